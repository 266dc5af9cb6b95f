#pragma once

#include <cstdint>

#include "common/failure_streak.h"
#include "common/retry_backoff.h"

namespace bkx {

// A driver call of a cycle's own, outside the entities, that keeps a back-off of its own: once it has failed, the
// passes that other routes bring skip it until it is due again. Its failures are told at error level once when they
// begin. Of the holder of the busy flag.
class PacedCall {
public:
    // Whether the call is not due yet. The clock is read only after a failure.
    bool Waits() const { return backoff_.DueNs() != 0 && !backoff_.IsDue(RetryBackoff::NowNs()); }
    // When the call is due again; zero while it works.
    uint64_t DueNs() const { return backoff_.DueNs(); }
    // What the call answered when it failed last.
    int32_t LastError() const { return lastError_; }
    // True for the first failure of a streak.
    bool Fail(int32_t error) {
        backoff_.Fail(RetryBackoff::NowNs());
        lastError_ = error;
        return streak_.Fail();
    }
    // True when this success ends a streak.
    bool Succeed() {
        backoff_.Succeed();
        return streak_.Succeed();
    }

private:
    RetryBackoff backoff_;
    int32_t lastError_ = 0;
    FailureStreak streak_;
};

}  // namespace bkx

// Notes a failure of the call, and logs it at error level if it begins a streak, and at debug level otherwise.
#define BKX_LOG_PACED(pace, error, ...) ((pace).Fail(error) ? BKX_LOG_ERROR(__VA_ARGS__) : BKX_LOG_DEBUG(__VA_ARGS__))
