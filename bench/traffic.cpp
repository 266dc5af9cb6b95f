#include "traffic.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Many times as long as any thread stays awake without work.
constexpr std::chrono::microseconds TIME_TO_FALL_ASLEEP{300};

}  // namespace

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::abort();
}

void ReceiveExpected(Receiver& receiver, uint64_t number) {
    Require(receiver.Receive() == number, "buffers arrive once and in order");
}

void Stream(Sender& sender, const std::vector<Receiver*>& receivers, uint64_t count) {
    std::vector<std::thread> consumers;
    consumers.reserve(receivers.size());
    for (Receiver* receiver : receivers) {
        consumers.emplace_back([receiver, count] {
            for (uint64_t number = 0; number < count; ++number) ReceiveExpected(*receiver, number);
        });
    }
    for (uint64_t number = 0; number < count; ++number) sender.Send(number);
    for (std::thread& consumer : consumers) consumer.join();
}

void MeasureThroughput(benchmark::State& state, Sender& sender, const std::vector<Receiver*>& receivers) {
    while (state.KeepRunningBatch(state.max_iterations)) Stream(sender, receivers, state.max_iterations);
    state.SetItemsProcessed(state.iterations());
}

void MeasureLatency(benchmark::State& state, Sender& sender, Receiver& receiver) {
    const auto count = static_cast<uint64_t>(state.max_iterations);
    std::vector<Clock::time_point> sendTimes(count);
    std::vector<Clock::time_point> arrivalTimes(count);
    std::atomic<uint64_t> arrived{0};
    while (state.KeepRunningBatch(state.max_iterations)) {
        std::thread consumer([&] {
            for (uint64_t number = 0; number < count; ++number) {
                ReceiveExpected(receiver, number);
                arrivalTimes[number] = Clock::now();
                ++arrived;
            }
        });
        for (uint64_t number = 0; number < count; ++number) {
            while (arrived < number) std::this_thread::sleep_for(TIME_TO_FALL_ASLEEP);
            std::this_thread::sleep_for(TIME_TO_FALL_ASLEEP);
            sendTimes[number] = Clock::now();
            sender.Send(number);
        }
        consumer.join();

        std::vector<std::chrono::duration<double>> times(count);
        std::transform(arrivalTimes.begin(), arrivalTimes.end(), sendTimes.begin(), times.begin(), std::minus<>());
        std::sort(times.begin(), times.end());
        state.SetIterationTime(times[count / 2].count() * static_cast<double>(count));
    }
}

}  // namespace bench
