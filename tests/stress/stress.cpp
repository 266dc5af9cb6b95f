#include "stress/stress.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_guard.h"
#include "support/waiting.h"
#include "veltra/host_controls.h"

// Defined by the runtime of each sanitizer, and by nothing else.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace bkx::test {
namespace {

using client::Clock;

constexpr uint64_t DEFAULT_SECONDS = 3;
constexpr auto POLL_INTERVAL = std::chrono::microseconds(50);
// Finding out whether the library sleeps takes long, so it is not asked sooner.
constexpr auto PATIENCE = std::chrono::milliseconds(50);
// While it waits to try a failed call again: a thread that spins takes all of a core, and one that sleeps on a timer
// next to nothing, even under a sanitizer. The allowance is for the moments in which it does try. On a device the
// watchdog tries every period, which for a client queue's copy starts a thread each time: about 4% of a core under
// the thread sanitizer. The bound keeps a factor of five from that and from a spin.
constexpr uint32_t SLEEPING_CPU_PERCENT = 20;
constexpr auto SLEEPING_CPU_ALLOWANCE = std::chrono::milliseconds(20);
constexpr auto RETRY_POLL_INTERVAL = std::chrono::milliseconds(1);

// Read by signal handlers, so plain bytes: the length is 0 while they change.
char lastWords[512];
std::atomic<size_t> lastWordsLength{0};
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM};
struct sigaction previousActions[NSIG];

void Say(const char* text, size_t length) {
    while (length != 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0) return;
        text += written;
        length -= written;
    }
}

void SayLastWords() {
    static constexpr char INTRO[] = "\nThe process ends during this, which repeats it: ";
    const size_t length = lastWordsLength.load();
    if (length == 0) return;
    Say(INTRO, sizeof(INTRO) - 1);
    Say(lastWords, length);
    Say("\n", 1);
}

void OnFatalSignal(int signal, siginfo_t* info, void* /*context*/) {
    SayLastWords();
    // Whoever handled the signal before has it next: a fault of the program strikes again as soon as this returns, and
    // a signal that was sent is sent again.
    sigaction(signal, &previousActions[signal], nullptr);
    if (info->si_code <= 0) raise(signal);
}

void ListenForTheEnd() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = OnFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (const int signal : FATAL_SIGNALS) sigaction(signal, &action, &previousActions[signal]);
        // A sanitizer that has found something reports it and ends the process without a signal.
        if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(SayLastWords);
    });
}

std::chrono::nanoseconds CpuTime(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

std::chrono::nanoseconds CpuTimeOfOtherThreads() {
    return CpuTime(CLOCK_PROCESS_CPUTIME_ID) - CpuTime(CLOCK_THREAD_CPUTIME_ID);
}

// The library sleeps with buffers left to move: it may be waiting to try a failed driver call again. Succeeds when a
// step moves a buffer, and fails once the driver has worked for RETRY_ALLOWANCE without one, or when the library has
// used a spinning thread's CPU time meanwhile.
testing::AssertionResult AwaitsRetry(const std::function<bool()>& step, const std::function<bool()>& recovered) {
    const Clock::time_point start = Clock::now();
    const std::chrono::nanoseconds cpuBefore = CpuTimeOfOtherThreads();
    const uint64_t failedBefore = hostFailedCalls();
    Clock::time_point recoveredSince = start;
    const auto spins = [&]() -> testing::AssertionResult {
        const auto waited = Clock::now() - start;
        const auto used = CpuTimeOfOtherThreads() - cpuBefore;
        if (used <= waited * SLEEPING_CPU_PERCENT / 100 + SLEEPING_CPU_ALLOWANCE) return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "the library has used " << std::chrono::duration_cast<std::chrono::milliseconds>(used).count()
               << " ms of CPU time in " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
               << " ms while it waited to try again, with " << hostFailedCalls() - failedBefore << " failed calls";
    };
    while (!step()) {
        const Clock::time_point now = Clock::now();
        if (!recovered()) recoveredSince = now;
        if (now - recoveredSince >= RETRY_ALLOWANCE) {
            if (testing::AssertionResult spinning = spins(); !spinning) return spinning;
            return testing::AssertionFailure() << "the library sleeps with buffers left to move, "
                                               << RETRY_ALLOWANCE.count() << " s after the driver has recovered ("
                                               << hostFailedCalls() - failedBefore << " calls failed meanwhile)";
        }
        std::this_thread::sleep_for(RETRY_POLL_INTERVAL);
    }
    return spins();
}

constexpr auto QUIET_WINDOW = std::chrono::milliseconds(500);
constexpr size_t BUSIEST_THREADS_SHOWN = 5;

struct ThreadTime {
    std::string name;
    std::chrono::nanoseconds used{0};
};

// Every thread of the process but the caller's, by id: what it has run so far, to the nanosecond.
std::map<std::string, ThreadTime> OtherThreadTimes() {
    const std::string self = std::to_string(gettid());
    std::map<std::string, ThreadTime> threads;
    std::error_code gone;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", gone)) {
        const std::string id = task.path().filename();
        if (id == self) continue;
        ThreadTime thread;
        int64_t running = 0;
        if (!(std::ifstream(task.path() / "schedstat") >> running)) continue;  // it has just ended
        std::getline(std::ifstream(task.path() / "comm"), thread.name);
        thread.used = std::chrono::nanoseconds(running);
        threads.emplace(id, std::move(thread));
    }
    return threads;
}

// What the other threads have used since `before`; a thread that has ended meanwhile is not counted.
std::vector<ThreadTime> UsedSince(const std::map<std::string, ThreadTime>& before) {
    std::vector<ThreadTime> used;
    for (auto& [id, thread] : OtherThreadTimes()) {
        const auto earlier = before.find(id);
        if (earlier != before.end()) thread.used -= earlier->second.used;
        used.push_back(std::move(thread));
    }
    std::sort(used.begin(), used.end(), [](const ThreadTime& a, const ThreadTime& b) { return a.used > b.used; });
    return used;
}

// One quiet window, in which the library does not spin and writes no line twice.
testing::AssertionResult StaysQuiet(const LogCapture& log) {
    const size_t logStart = log.Text().size();
    const std::map<std::string, ThreadTime> before = OtherThreadTimes();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(QUIET_WINDOW);
    const std::vector<ThreadTime> threads = UsedSince(before);
    const auto elapsed = Clock::now() - start;
    std::chrono::nanoseconds used{0};
    for (const ThreadTime& thread : threads) used += thread.used;
    const bool spins = used > std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed * SPINNING_CPU_SHARE);
    const std::optional<Flood> repeated =
        FindFlood(log.Text().substr(logStart), 1, std::chrono::duration_cast<std::chrono::microseconds>(elapsed));
    if (!spins && !repeated) return testing::AssertionSuccess();

    const auto ms = [](std::chrono::nanoseconds duration) { return static_cast<double>(duration.count()) / 1e6; };
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "with nothing to do, over " << ms(elapsed) << " ms, the other "
         << threads.size() << " threads used " << ms(used) << " ms of CPU time (";
    for (size_t i = 0; i < std::min(threads.size(), BUSIEST_THREADS_SHOWN); ++i)
        text << (i == 0 ? "" : ", ") << threads[i].name << " " << ms(threads[i].used) << " ms";
    text << ")";
    if (repeated) text << " and wrote " << repeated->count << " times " << repeated->line << ": " << repeated->example;
    return testing::AssertionFailure() << text.str();
}

std::string ReadLine(const std::filesystem::path& path) {
    std::string line;
    std::getline(std::ifstream(path), line);
    return line;
}

// Each kind of thread once, by its name without the index, with where the kernel has it wait: the workers all in their
// wait for events, say, or a copy thread in its back-off.
std::string DescribeThreads() {
    std::map<std::string, uint32_t> kinds;
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::string name = ReadLine(task.path() / "comm");
        name.erase(name.find_last_not_of("0123456789") + 1);
        const std::string stat = ReadLine(task.path() / "stat");
        const size_t nameEnd = stat.rfind(") ");
        const char state = nameEnd == std::string::npos ? '?' : stat[nameEnd + 2];
        kinds[name + (state == 'S' ? " asleep in " : std::string(" in state ") + state + " at ") +
              ReadLine(task.path() / "wchan")]++;
    }
    std::string text;
    for (const auto& [kind, count] : kinds) text += "\n  " + std::to_string(count) + " x " + kind;
    return text;
}

uint64_t FromEnvironment(const char* name, uint64_t otherwise) {
    const char* text = std::getenv(name);
    return text == nullptr ? otherwise : std::stoull(text);
}

}  // namespace

LastWords::LastWords() {
    ListenForTheEnd();
    watchdog_ = std::thread(&LastWords::Watch, this);
}

LastWords::~LastWords() {
    Clear();
    {
        const std::lock_guard lock(mutex_);
        over_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
}

void LastWords::Set(const std::string& words, Deadline deadline) {
    lastWordsLength = 0;
    const size_t length = std::min(words.size(), sizeof(lastWords));
    std::copy_n(words.data(), length, lastWords);
    lastWordsLength = length;
    {
        const std::lock_guard lock(mutex_);
        deadline_.reset();
        if (deadline) deadline_ = std::chrono::steady_clock::now() + *deadline;
        limit_ = deadline.value_or(std::chrono::seconds(0));
    }
    changed_.notify_all();
}

void LastWords::Clear() {
    lastWordsLength = 0;
    {
        const std::lock_guard lock(mutex_);
        deadline_.reset();
    }
    changed_.notify_all();
}

void LastWords::Watch() {
    std::unique_lock lock(mutex_);
    while (!over_) {
        if (!deadline_) {
            changed_.wait(lock);
            continue;
        }
        const std::chrono::steady_clock::time_point deadline = *deadline_;
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline) {
            std::cerr << "\nNot over after " << limit_.count() << " s: a hang." << std::endl;
            std::abort();
        }
    }
}

uint64_t ChooseSeed() {
    const uint64_t seed = FromEnvironment("TRAMLINE_STRESS_SEED", std::random_device()());
    std::cout << "TRAMLINE_STRESS_SEED=" << seed << std::endl;
    return seed;
}

Clock::time_point ChooseEnd() {
    return Clock::now() + std::chrono::seconds(FromEnvironment("TRAMLINE_STRESS_SECONDS", DEFAULT_SECONDS));
}

testing::AssertionResult MovesUntil(const std::function<bool()>& done, const std::function<bool()>& step,
                                    const std::function<bool()>& recovered) {
    Clock::time_point lastMove = Clock::now();
    uint32_t sleeps = 0;
    while (!done()) {
        if (step()) {
            lastMove = Clock::now();
            sleeps = 0;
        } else if (Clock::now() - lastMove < PATIENCE) {
            std::this_thread::sleep_for(POLL_INTERVAL);
        } else if (sleeps++ == SLEEPS_TO_BE_SURE) {
            if (!recovered) {
                return testing::AssertionFailure()
                       << "the library sleeps with buffers left to move: no step has moved a buffer for "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastMove).count()
                       << " ms, in which the library was found idle " << SLEEPS_TO_BE_SURE
                       << " times, every thread of the process but this one asleep and using no CPU. Its threads, "
                          "by name and where they wait:"
                       << DescribeThreads() << "\n";
            }
            if (testing::AssertionResult retried = AwaitsRetry(step, recovered); !retried) return retried;
            lastMove = Clock::now();
            sleeps = 0;
        } else if (testing::AssertionResult idle = BecomesIdle(); !idle) {
            return idle;
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult SleepsWithNothingToDo(const LogCapture& log) {
    const Clock::time_point deadline = Clock::now() + RETRY_ALLOWANCE;
    for (;;) {
        testing::AssertionResult quiet = StaysQuiet(log);
        if (quiet || Clock::now() >= deadline) return quiet;
    }
}

bool RootModel::Step(const Decide& decide) {
    if (unsent_) return responses_.TrySend(unsent_);
    const client::Buffer request = requests_.TryReceive();
    if (!request) return false;
    std::vector<client::SchedEntry> entries = client::DecodeSchedRequest(request.Contents()).entries;
    for (client::SchedEntry& entry : entries) decide(entry);
    unsent_ = client::Buffer::Of(client::EncodeSchedResponse(entries));
    return true;
}

}  // namespace bkx::test
