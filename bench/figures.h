// From the runs of the benchmarks to the table of figures, each a median held against its goal.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

// The counter of a benchmark whose result is not a time.
inline constexpr const char* FIGURE = "figure";

// True when the benchmarks only have to show that they work.
bool IsBriefRun();

// Reports as usual, and keeps every result.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    FigureReporter() : ConsoleReporter(OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override;

    // In Markdown. A row is left out when its benchmarks have not run.
    void PrintTable(std::ostream& out) const;

private:
    std::optional<double> Median(const std::string& name) const;

    std::map<std::string, std::vector<double>> results_;  // seconds for an iteration, or the FIGURE
};

}  // namespace bench
