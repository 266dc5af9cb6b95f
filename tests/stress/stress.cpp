#include "stress/stress.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "support/waiting.h"

// Defined by the runtime of each sanitizer, and by nothing else.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace bkx::test {
namespace {

using client::Clock;

constexpr uint64_t DEFAULT_SECONDS = 3;
constexpr auto POLL_INTERVAL = std::chrono::microseconds(50);
// Finding out whether the library sleeps takes long, so it is not asked sooner.
constexpr auto PATIENCE = std::chrono::milliseconds(50);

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

testing::AssertionResult MovesUntil(const std::function<bool()>& done, const std::function<bool()>& step) {
    Clock::time_point lastMove = Clock::now();
    uint32_t sleeps = 0;
    while (!done()) {
        if (step()) {
            lastMove = Clock::now();
            sleeps = 0;
        } else if (Clock::now() - lastMove < PATIENCE) {
            std::this_thread::sleep_for(POLL_INTERVAL);
        } else if (sleeps++ == SLEEPS_TO_BE_SURE) {
            return testing::AssertionFailure() << "the library sleeps with buffers left to move";
        } else if (testing::AssertionResult idle = BecomesIdle(); !idle) {
            return idle;
        }
    }
    return testing::AssertionSuccess();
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
