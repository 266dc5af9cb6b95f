// The library within one process.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "figures.h"
#include "library.h"
#include "veltra/host_controls.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr size_t IDLE_ROUTES = 1000;
constexpr size_t BIND_SOURCES = 100;
constexpr int BIND_SAMPLES = 5;
constexpr uint64_t WARM_UP_BUFFERS = 1'000'000;
constexpr uint64_t ENDURANCE_BUFFERS = 50'000'000;

void Route(benchmark::State& state, size_t bufferSize, Waiting waiting, size_t destinations) {
    RunningLibrary library;
    LibraryRoute route(library, bufferSize, waiting, destinations);
    MeasureThroughput(state, route.In(), route.Outs());
}

void RouteLatency(benchmark::State& state) {
    RunningLibrary library;
    LibraryRoute route(library, SMALL_BUFFER, Waiting::SLEEP);
    MeasureLatency(state, route.In(), *route.Outs().front());
}

class IdleRoutes {
public:
    explicit IdleRoutes(RunningLibrary& library) : sources_(IDLE_ROUTES), destinations_(IDLE_ROUTES) {
        std::vector<bkx::client::Route> routes;
        for (size_t i = 0; i < IDLE_ROUTES; ++i) {
            routes.push_back({EndpointOf(sources_[i]), EndpointOf(destinations_[i])});
        }
        library.Bind(routes);
    }

private:
    std::deque<DriverQueue> sources_;
    std::deque<DriverQueue> destinations_;
};

void RouteAmongIdle(benchmark::State& state) {
    RunningLibrary library;
    const IdleRoutes idle(library);
    LibraryRoute route(library, SMALL_BUFFER, Waiting::SLEEP);
    MeasureThroughput(state, route.In(), route.Outs());
}

// The measured route, beside a fan-out whose copies of a reference fail for as long as the benchmark runs, or beside
// the same fan-out with nothing to copy. The fault is set on both sides, so that both pay for its look-ups.
void RouteBesideFault(benchmark::State& state, bool failing) {
    constexpr const char* FAILING_CALL = "halMbufCopyRef";
    RunningLibrary library;
    const DriverQueue fanOutSource;
    const std::deque<DriverQueue> fanOut(2);
    library.Bind(
        {{EndpointOf(fanOutSource), EndpointOf(fanOut[0])}, {EndpointOf(fanOutSource), EndpointOf(fanOut[1])}});
    hostFailCalls(FAILING_CALL, DRV_NO_RESOURCE, 0, UINT32_MAX);
    if (failing) QueueSender(fanOutSource, SMALL_BUFFER, Waiting::SLEEP).Send(0);

    LibraryRoute route(library, SMALL_BUFFER, Waiting::SLEEP);
    MeasureThroughput(state, route.In(), route.Outs());
    hostFailCalls(FAILING_CALL, DRV_OK, 0, 0);
}

// One buffer through a route whose push fails once, beside a fan-out whose copies keep failing, long enough for their
// retries to wait their longest, or alone. An iteration is the time from the send to the arrival.
void PassingFailure(benchmark::State& state, bool besideLastingFault) {
    constexpr const char* LASTING_CALL = "halMbufCopyRef";
    constexpr const char* PASSING_CALL = "halQueueEnQueue";
    const Seconds settle(IsBriefRun() ? 0.2 : 1.0);
    RunningLibrary library;
    const DriverQueue fanOutSource;
    const std::deque<DriverQueue> fanOut(2);
    library.Bind(
        {{EndpointOf(fanOutSource), EndpointOf(fanOut[0])}, {EndpointOf(fanOutSource), EndpointOf(fanOut[1])}});
    LibraryRoute route(library, SMALL_BUFFER, Waiting::SLEEP);
    // The ends' own calls never fail.
    const bool spared = hostSpareThread(true);
    if (besideLastingFault) {
        hostFailCalls(LASTING_CALL, DRV_NO_RESOURCE, 0, UINT32_MAX);
        QueueSender(fanOutSource, SMALL_BUFFER, Waiting::SLEEP).Send(0);
        std::this_thread::sleep_for(settle);
    }
    uint64_t number = 0;
    for (auto _ : state) {
        hostFailCalls(PASSING_CALL, DRV_NO_RESOURCE, 0, 1);
        const Clock::time_point start = Clock::now();
        route.In().Send(number);
        ReceiveExpected(*route.Outs().front(), number++);
        state.SetIterationTime(Seconds(Clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hostFailCalls(PASSING_CALL, DRV_OK, 0, 0);
    hostFailCalls(LASTING_CALL, DRV_OK, 0, 0);
    hostSpareThread(spared);
}

// A push fails for long enough that its retries wait their longest. An iteration is the time from the end of the fault
// to the arrival of the buffer.
void RecoveryAfterFault(benchmark::State& state) {
    constexpr const char* FAILING_CALL = "halQueueEnQueue";
    const Seconds lasting(IsBriefRun() ? 0.2 : 1.0);
    RunningLibrary library;
    LibraryRoute route(library, SMALL_BUFFER, Waiting::SLEEP);
    const bool spared = hostSpareThread(true);
    uint64_t number = 0;
    for (auto _ : state) {
        hostFailCalls(FAILING_CALL, DRV_NO_RESOURCE, 0, UINT32_MAX);
        route.In().Send(number);
        std::this_thread::sleep_for(lasting);
        const Clock::time_point lifted = Clock::now();
        hostFailCalls(FAILING_CALL, DRV_OK, 0, 0);
        ReceiveExpected(*route.Outs().front(), number++);
        state.SetIterationTime(Seconds(Clock::now() - lifted).count());
    }
    hostSpareThread(spared);
}

// One request that binds every source to every destination.
void Bind(benchmark::State& state, size_t routeCount) {
    RunningLibrary library;
    const std::deque<DriverQueue> sources(BIND_SOURCES);
    const std::deque<DriverQueue> destinations(routeCount / BIND_SOURCES);
    std::vector<bkx::client::Route> routes;
    for (const DriverQueue& source : sources) {
        for (const DriverQueue& destination : destinations) {
            routes.push_back({EndpointOf(source), EndpointOf(destination)});
        }
    }
    while (state.KeepRunning()) {
        const Clock::time_point start = Clock::now();
        library.Bind(routes);
        state.SetIterationTime(Seconds(Clock::now() - start).count());
        Require(library.Client().RemoveRoutes(routes).result == bkx::BKX_OK, "unbind");
    }
}

// The processor time of the whole process while the caller sleeps, in per cent of one core.
void MeasureRest(benchmark::State& state) {
    const Seconds rest(IsBriefRun() ? 0.1 : 2.0);
    while (state.KeepRunning()) {
        const std::clock_t start = std::clock();
        std::this_thread::sleep_for(rest);
        const Seconds used(static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
        state.counters[FIGURE] = used / rest * 100;
    }
}

void Idle(benchmark::State& state) {
    RunningLibrary library;
    const IdleRoutes idle(library);
    MeasureRest(state);
}

void Blocked(benchmark::State& state) {
    RunningLibrary library;
    LibraryRoute route(library, SMALL_BUFFER, Waiting::SLEEP);
    // Both queues are full then, and one buffer waits between them.
    for (uint64_t number = 0; number <= uint64_t{2} * QUEUE_DEPTH; ++number) route.In().Send(number);
    MeasureRest(state);
}

double ResidentKiB() {
    uint64_t totalPages = 0;
    uint64_t residentPages = 0;
    Require(!(std::ifstream("/proc/self/statm") >> totalPages >> residentPages).fail(), "read the resident size");
    return static_cast<double>(residentPages * getpagesize()) / 1024;
}

// How much the resident memory grows after the first million buffers.
void Endurance(benchmark::State& state) {
    RunningLibrary library;
    LibraryRoute route(library, SMALL_BUFFER, Waiting::SLEEP);
    while (state.KeepRunning()) {
        Stream(route.In(), route.Outs(), WARM_UP_BUFFERS);
        const double before = ResidentKiB();
        Stream(route.In(), route.Outs(), IsBriefRun() ? WARM_UP_BUFFERS : ENDURANCE_BUFFERS - WARM_UP_BUFFERS);
        state.counters[FIGURE] = ResidentKiB() - before;
    }
}

BENCHMARK_CAPTURE(Route, sleeping, SMALL_BUFFER, Waiting::SLEEP, 1)->UseRealTime();
BENCHMARK_CAPTURE(Route, yielding, SMALL_BUFFER, Waiting::YIELD, 1)->UseRealTime();
BENCHMARK_CAPTURE(Route, sleeping_1MiB, LARGE_BUFFER, Waiting::SLEEP, 1)->UseRealTime();
BENCHMARK_CAPTURE(Route, fan_out, FAN_OUT_BUFFER, Waiting::SLEEP, FAN_OUT)->UseRealTime();
BENCHMARK(RouteLatency)->UseManualTime()->Iterations(LATENCY_SAMPLES);
BENCHMARK(RouteAmongIdle)->UseRealTime();
BENCHMARK_CAPTURE(RouteBesideFault, healthy, false)->UseRealTime();
BENCHMARK_CAPTURE(RouteBesideFault, failing, true)->UseRealTime();
BENCHMARK_CAPTURE(PassingFailure, alone, false)->UseManualTime()->Iterations(50);
BENCHMARK_CAPTURE(PassingFailure, beside_lasting_fault, true)->UseManualTime()->Iterations(50);
BENCHMARK(RecoveryAfterFault)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(Bind, 1000, 1000)->UseManualTime()->Iterations(BIND_SAMPLES);
BENCHMARK_CAPTURE(Bind, 8000, 8000)->UseManualTime()->Iterations(BIND_SAMPLES);
BENCHMARK(Idle)->Iterations(1);
BENCHMARK(Blocked)->Iterations(1);
BENCHMARK(Endurance)->Iterations(1);

}  // namespace
}  // namespace bench
