// What the stress tests share. Three variables steer them:
//
//     TRAMLINE_STRESS_SECONDS   how long each test goes on; a few seconds by default
//     TRAMLINE_STRESS_SEED      repeats the choices of an earlier run, though not the timing of its threads
//     TRAMLINE_STRESS_FAULT     repeats one fault of the sweep, and nothing else, until the time is up
//
// A failure names what repeats it, and so do a crash, a sanitizer's report and a hang, which end the process before
// any check can. The sweep's plan depends on how often a run happens to call the driver, so its seed alone does not
// bring a fault back; the fault's own line does, given to the program that printed it:
//
//     TRAMLINE_STRESS_FAULT='2 halQueueEnQueue 17' bin/stress_test --gtest_filter='FaultSweep.*'
//     TRAMLINE_STRESS_FAULT='1 halQueueCtrlEvent 3' bin/stress_device_test
//     TRAMLINE_STRESS_FAULT='1 halQueueSubEvent 4 50' bin/stress_test --gtest_filter='FaultSweep.*'
//     TRAMLINE_STRESS_FAULT='DunxIsend 3 once' bin/collective_sweep_test
//     TRAMLINE_STRESS_SEED=1234 bin/stress_test --gtest_filter='Churn.*'
//
// The last number of a fault, where there is one, is the length of a run of calls that fail one after another. The
// fault counts calls, and a few of them come sooner or later from one run to the next, so it may take some
// repeats, and a longer TRAMLINE_STRESS_SECONDS, to strike the same place. Under the thread sanitizer, add
// halt_on_error=1 to TSAN_OPTIONS: a race then ends the process, and names its fault or round, rather than only the
// exit code at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "client/buffer.h"
#include "client/event_group.h"
#include "client/queue.h"
#include "client/root_model_wire.h"
#include "support/log_capture.h"

namespace bkx::test {

// What to print should the process end without a word: on a fatal signal, on a sanitizer's report, or when the work
// at hand has not ended by its deadline, which then aborts the process. One at a time; it is made on the test's thread.
class LastWords {
public:
    using Deadline = std::optional<std::chrono::seconds>;

    LastWords();
    ~LastWords();
    LastWords(const LastWords&) = delete;
    LastWords& operator=(const LastWords&) = delete;

    // From now on `words` are the ones; without a deadline, a hang is left to the caller.
    void Set(const std::string& words, Deadline deadline = std::nullopt);
    void Clear();

private:
    void Watch();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by mutex_
    std::chrono::seconds limit_{0};                                  // likewise
    bool over_ = false;                                              // likewise
    std::thread watchdog_;
};

// Well above the longest run of a sweep; a hang would otherwise last until the test's time-out, which names no fault.
inline constexpr LastWords::Deadline LONGEST_RUN = std::chrono::seconds(120);
// What a sweep makes a call answer: no code that the library knows, and easy to find in the log.
inline constexpr int32_t FAULT_CODE = 987654321;
inline constexpr uint32_t NEVER = std::numeric_limits<uint32_t>::max();

// A library that is just handing work from one thread to another may look asleep once.
inline constexpr uint32_t SLEEPS_TO_BE_SURE = 2;

// Prints the seed too.
uint64_t ChooseSeed();
client::Clock::time_point ChooseEnd();

class Dice {
public:
    explicit Dice(uint64_t seed) : engine_(seed) {}

    uint64_t Seed() { return engine_(); }
    uint32_t Below(size_t limit) { return engine_() % limit; }
    bool OneIn(uint32_t cases) { return Below(cases) == 0; }
    template <typename Items>
    auto& Among(Items& items) {
        return items[Below(std::size(items))];
    }

private:
    std::mt19937_64 engine_;
};

// Repeats `step`, which answers whether it has moved a buffer, until `done`. Fails as soon as the library sleeps and no
// step is possible, so that a lost wake-up cannot hide behind the next timer.
//
// With `recovered`, which answers whether the driver works again after a run of failed calls, the library may also
// sleep while it waits to try a failed call again by itself: as long as the driver fails, and for RETRY_ALLOWANCE after
// it has recovered. Meanwhile the library must sleep indeed, with no more CPU time than a spinning thread would never
// use; a bound on spinning, not on speed.
[[nodiscard]] testing::AssertionResult MovesUntil(const std::function<bool()>& done, const std::function<bool()>& step,
                                                  const std::function<bool()>& recovered = nullptr);

// The library tries a failed driver call again with a back-off of up to about a second; this leaves room for the wait
// and for a slow machine.
inline constexpr std::chrono::seconds RETRY_ALLOWANCE{3};

// Once a scenario is over and the driver works, the library has nothing to do, and must sleep: over a quiet half second
// its threads use far less than a core (SPINNING_CPU_SHARE) and write no line of the log twice. What was under way may
// take a while to end, a retry that is still owed among it; the library has RETRY_ALLOWANCE to fall quiet.
[[nodiscard]] testing::AssertionResult SleepsWithNothingToDo(const LogCapture& log);

// The peer of dynamic groups. It never blocks, so one thread can play it along with other roles.
class RootModel {
public:
    using Decide = std::function<void(client::SchedEntry&)>;

    RootModel(uint32_t depth, uint32_t deviceId) : requests_(depth, deviceId), responses_(depth, deviceId) {}

    const client::Queue& Requests() const { return requests_; }
    const client::Queue& Responses() const { return responses_; }

    // Answers whether it has taken a request or sent a response.
    bool Step(const Decide& decide);

private:
    const client::Queue requests_;
    const client::Queue responses_;
    client::Buffer unsent_;
};

}  // namespace bkx::test
