#pragma once

#include <cstdint>
#include <limits>

#include "common/failure_streak.h"

namespace bkx {

// A driver call of a cycle's own, outside the entities, that keeps the pace of the retries: once it has failed, the
// passes that other routes bring skip it until the next round of retries begins. Its failures are told at error level
// once when they begin. Of the holder of the busy flag.
class PacedCall {
public:
    // Whether the call waits for a later round than `round`, the one under way.
    bool Waits(uint64_t round) const { return failedRound_ == round; }
    // What the call answered when it failed last.
    int32_t LastError() const { return lastError_; }
    // True for the first failure of a streak.
    bool Fail(uint64_t round, int32_t error) {
        failedRound_ = round;
        lastError_ = error;
        return streak_.Fail();
    }
    // True when this success ends a streak.
    bool Succeed() {
        failedRound_ = NO_ROUND;
        return streak_.Succeed();
    }

private:
    static constexpr uint64_t NO_ROUND = std::numeric_limits<uint64_t>::max();

    uint64_t failedRound_ = NO_ROUND;
    int32_t lastError_ = 0;
    FailureStreak streak_;
};

}  // namespace bkx

// Notes a failure of the call in the round under way, and logs it at error level if it begins a streak, and at debug
// level otherwise.
#define BKX_LOG_PACED(pace, round, error, ...) \
    ((pace).Fail(round, error) ? BKX_LOG_ERROR(__VA_ARGS__) : BKX_LOG_DEBUG(__VA_ARGS__))
