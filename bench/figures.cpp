/*
 * Collects the results of benchmark runs and sets their medians against fixed goals in a Markdown
 * table. ReportRuns files results under the benchmark's function name, and PrintTable looks up the
 * names in ROWS among those filed so far. Results stay as they come, seconds for an iteration or a
 * counter's value; a rate is formed only for display and for the ratio.
 */
#include "figures.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

enum class Unit { RATE, TIME, PER_CENT, KIB };
enum class Goal { AT_LEAST, AT_MOST };

// With a yardstick the goal bounds the ratio of the two results; without one, the result itself.
struct Row {
    const char* work;
    const char* benchmark;
    const char* yardstickName;
    const char* yardstick;
    Unit unit;
    Goal goal;
    // Without a yardstick this is in the unit of the stored result: 0.1 with TIME is 0.1 s, shown
    // as 100 ms.
    double bound;
};

// The names must match the registered ones exactly, as BENCHMARK_CAPTURE(Route, sleeping, ...)
// gives Route/sleeping; a name that matches nothing drops its row without a message.
constexpr Row ROWS[] = {
    {"bare forwarding loop, 64 B", "BareLoop/sleeping", "`zmq_proxy`", "Proxy/sleeping", Unit::RATE, Goal::AT_LEAST, 4},
    {"one route, 64 B", "Route/sleeping", "`zmq_proxy`", "Proxy/sleeping", Unit::RATE, Goal::AT_LEAST, 3},
    {"one route, 64 B", "Route/sleeping", "the bare loop", "BareLoop/sleeping", Unit::RATE, Goal::AT_LEAST, 0.5},
    {"the same, ends that yield", "Route/yielding", "`zmq_proxy`", "Proxy/yielding", Unit::RATE, Goal::AT_LEAST, 3},
    {"the same, ends that yield", "Route/yielding", "the bare loop", "BareLoop/yielding", Unit::RATE, Goal::AT_LEAST,
     0.5},
    {"one source to four, 4 KiB", "Route/fan_out", "publish and subscribe", "ProxyFanOut", Unit::RATE, Goal::AT_LEAST,
     2},
    {"one route, 1 MiB", "Route/sleeping_1MiB", "64 B", "Route/sleeping", Unit::RATE, Goal::AT_LEAST, 0.5},
    {"one buffer to a sleeping consumer", "RouteLatency", "`zmq_proxy`", "ProxyLatency", Unit::TIME, Goal::AT_MOST, 1},
    {"one busy route among 1000 idle", "RouteAmongIdle", "alone", "Route/sleeping", Unit::RATE, Goal::AT_LEAST, 0.33},
    {"one route beside another whose copies keep failing", "RouteBesideFault/failing", "beside a sound one",
     "RouteBesideFault/healthy", Unit::RATE, Goal::AT_LEAST, 0.8},
    {"one buffer whose push fails once, beside a lasting fault", "PassingFailure/beside_lasting_fault", "alone",
     "PassingFailure/alone", Unit::TIME, Goal::AT_MOST, 2},
    {"a buffer once a lasting fault has ended", "RecoveryAfterFault", nullptr, nullptr, Unit::TIME, Goal::AT_MOST, 0.1},
    {"binding 8000 routes", "Bind/8000", "1000 routes", "Bind/1000", Unit::TIME, Goal::AT_MOST, 12},
    {"one route beside 10,000 root models that have ended", "RouteBesideEndedModels/10000", "beside one",
     "RouteBesideEndedModels/1", Unit::RATE, Goal::AT_LEAST, 0.5},
    {"registering a root model after 10,000 that have ended", "RegistrationAfterEndedModels/10000", "after one",
     "RegistrationAfterEndedModels/1", Unit::TIME, Goal::AT_MOST, 2},
    {"one route beside 10,000 that ended with a request unanswered", "RouteBesideEndedModels/10000_unanswered",
     "beside one", "RouteBesideEndedModels/1_unanswered", Unit::RATE, Goal::AT_LEAST, 0.5},
    {"registering after 10,000 that ended with a request unanswered", "RegistrationAfterEndedModels/10000_unanswered",
     "after one", "RegistrationAfterEndedModels/1_unanswered", Unit::TIME, Goal::AT_MOST, 2},
    {"a decision after 1000 restarts of a peer without ids", "DecisionAfterRestarts/1000", "after none",
     "DecisionAfterRestarts/0", Unit::TIME, Goal::AT_MOST, 2},
    {"a channel between processes, 64 KiB", "Channel", "plain ZeroMQ", "PlainZmq", Unit::RATE, Goal::AT_LEAST, 0.5},
    {"idle, with 1000 routes", "Idle", nullptr, nullptr, Unit::PER_CENT, Goal::AT_MOST, 1},
    {"blocked on a full destination", "Blocked", nullptr, nullptr, Unit::PER_CENT, Goal::AT_MOST, 1},
    {"memory from 1 to 50 million buffers", "Endurance", nullptr, nullptr, Unit::KIB, Goal::AT_MOST, 1024},
};

// Keeps about three digits: 4 gives 4.00, 42.12 gives 42.1 and 250 gives 250.
std::string Number(double value, const char* unit) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*f%s", value < 10 ? 2 : (value < 100 ? 1 : 0), value, unit);
    return text.data();
}

std::string Show(double result, Unit unit) {
    switch (unit) {
        case Unit::RATE:
            // The inverse of seconds for an iteration: 2.5e-7 s gives 4.00 M/s, and 2e-5 s gives
            // 50.0 k/s.
            return result < 1e-6 ? Number(1e-6 / result, " M/s") : Number(1e-3 / result, " k/s");
        case Unit::TIME:
            return result < 1e-3 ? Number(result * 1e6, " µs") : Number(result * 1e3, " ms");
        case Unit::PER_CENT:
            return Number(result, " % of a core");
        default:
            return "+" + std::to_string(static_cast<int64_t>(result)) + " KiB";
    }
}

}  // namespace

bool IsBriefRun() {
    // Only the presence of the variable counts, so a value of 0 also makes the run brief.
    return std::getenv("TRAMLINE_BENCH_BRIEF") != nullptr;
}

void FigureReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        // Aggregates over repetitions are skipped, since a mean or a deviation would count as one
        // more sample.
        if (run.run_type != Run::RT_Iteration) continue;
        const auto figure = run.counters.find(FIGURE);
        // The function name lacks suffixes such as the iteration count, so repetitions gather
        // under one key. The accumulated time covers all iterations, hence the division; with
        // UseManualTime it sums the times that the benchmark set.
        results_[run.run_name.function_name].push_back(
            figure != run.counters.end() ? figure->second.value
                                         : run.real_accumulated_time / static_cast<double>(run.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
}

std::optional<double> FigureReporter::Median(const std::string& name) const {
    const auto found = results_.find(name);
    if (found == results_.end()) return std::nullopt;
    std::vector<double> results = found->second;
    std::sort(results.begin(), results.end());
    // An entry is made only together with its first result, so the list is never empty. An even
    // count takes the upper of the middle two: of four results, the third smallest.
    return results[results.size() / 2];
}

void FigureReporter::PrintTable(std::ostream& out) const {
    out << "\n| work | measured | against | ratio | goal | met |\n|---|---|---|---|---|---|\n";
    for (const Row& row : ROWS) {
        const std::optional<double> result = Median(row.benchmark);
        // The 1.0 lets a row without a yardstick pass the check below and leaves its result
        // unchanged by the division.
        const std::optional<double> yardstick = row.yardstick != nullptr ? Median(row.yardstick) : 1.0;
        if (!result || !yardstick) continue;

        // Fewer seconds mean a higher rate, so a rate divides the other way round: 2.5e-7 s
        // against 1e-6 s gives 4, four times the yardstick's rate.
        const double figure = row.unit == Unit::RATE ? *yardstick / *result : *result / *yardstick;
        const char* relation = row.goal == Goal::AT_LEAST ? "≥ " : "≤ ";
        out << "| " << row.work << " | " << Show(*result, row.unit) << " | ";
        if (row.yardstick != nullptr) {
            out << row.yardstickName << ": " << Show(*yardstick, row.unit) << " | " << Number(figure, "") << " | "
                << relation << row.bound;
        } else {
            out << "| | " << relation << Show(row.bound, row.unit);
        }
        // Judged before rounding, bounds included: 0.496 prints as 0.50 yet misses a goal of at
        // least 0.5.
        const bool met = row.goal == Goal::AT_LEAST ? figure >= row.bound : figure <= row.bound;
        out << " | " << (met ? "yes" : "**no**") << " |\n";
    }
}

}  // namespace bench
