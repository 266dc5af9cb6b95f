#include <iostream>
#include <string_view>

#include "channel_bench.h"
#include "figures.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == bench::CONSUMER_OPTION) {
        bench::RunConsumer({argv + 2, argv + argc});
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    bench::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!bench::IsBriefRun()) reporter.PrintTable(std::cout);
    benchmark::Shutdown();
    return 0;
}
