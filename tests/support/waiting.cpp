#include "support/waiting.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace bkx::test {
namespace {

using client::Clock;
using std::chrono::nanoseconds;

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(1);
constexpr auto IDLE_WINDOW = std::chrono::milliseconds(20);
// Leaves room for the threads that wake from a timed wait only to wait again.
constexpr auto IDLE_CPU_ALLOWANCE = IDLE_WINDOW / 5;

nanoseconds CpuTime(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return std::chrono::seconds(time.tv_sec) + nanoseconds(time.tv_nsec);
}

nanoseconds CpuTimeOfOtherThreads() {
    return CpuTime(CLOCK_PROCESS_CPUTIME_ID) - CpuTime(CLOCK_THREAD_CPUTIME_ID);
}

// Also true of a thread that has work to do and gets no CPU for it.
bool AnotherThreadIsRunnable() {
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        const size_t nameEnd = stat.rfind(") ");
        if (nameEnd != std::string::npos && stat[nameEnd + 2] != 'S') return true;
    }
    return false;
}

bool StaysIdleForAWindow() {
    if (AnotherThreadIsRunnable()) return false;
    const nanoseconds before = CpuTimeOfOtherThreads();
    std::this_thread::sleep_for(IDLE_WINDOW);
    return CpuTimeOfOtherThreads() - before < IDLE_CPU_ALLOWANCE && !AnotherThreadIsRunnable();
}

}  // namespace

testing::AssertionResult Eventually(const std::function<bool()>& condition, client::Timeout timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return testing::AssertionFailure() << "not within " << timeout.count() << " ms";
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return testing::AssertionSuccess();
}

double CpuShareOfOtherThreads(std::chrono::milliseconds window) {
    const nanoseconds before = CpuTimeOfOtherThreads();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(window);
    const auto elapsed = std::chrono::duration_cast<nanoseconds>(Clock::now() - start);
    return static_cast<double>((CpuTimeOfOtherThreads() - before).count()) / static_cast<double>(elapsed.count());
}

testing::AssertionResult BecomesIdle() {
    if (Eventually(StaysIdleForAWindow)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "some thread keeps running";
}

}  // namespace bkx::test
