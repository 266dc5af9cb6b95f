#pragma once

#include <atomic>
#include <cstdint>

#include "common/log.h"

namespace bkx {

// A call that keeps failing is told once at error level when its failures begin and at debug level after that, so a
// fault that lasts costs a line, not a flood; the first success after a streak may say that the call works again.
// One relaxed flag: any thread may report, and a line told twice in a race is harmless.
class FailureStreak {
public:
    // True for the first failure of a streak.
    bool Fail() { return !failing_.exchange(true, std::memory_order_relaxed); }
    // The same, where a failure with another code than the last one begins a streak of its own: a queue destroyed
    // under a call that was failing for a while is news.
    bool Fail(int32_t code) {
        const bool began = Fail();
        return code_.exchange(code, std::memory_order_relaxed) != code || began;
    }
    // True when this success ends a streak.
    bool Succeed() {
        return failing_.load(std::memory_order_relaxed) && failing_.exchange(false, std::memory_order_relaxed);
    }
    bool Failing() const { return failing_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> failing_{false};
    std::atomic<int32_t> code_{0};
};

}  // namespace bkx

// Logs a failure at error level if it begins a streak, and at debug level otherwise.
#define BKX_LOG_STREAK(streak, ...) ((streak).Fail() ? BKX_LOG_ERROR(__VA_ARGS__) : BKX_LOG_DEBUG(__VA_ARGS__))
// The same at warning level, for a failure that the call's own line has told at error level already.
#define BKX_WARN_STREAK(streak, ...) ((streak).Fail() ? BKX_LOG_WARN(__VA_ARGS__) : BKX_LOG_DEBUG(__VA_ARGS__))
