#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace bkx {

// When a driver call that failed is to be made again. The first QUICK_RETRIES retries of a run of failures follow at
// once; after that the waits double from FIRST_RETRY_WAIT up to LAST_RETRY_WAIT. So a call that keeps failing costs
// about ten attempts a second, and one whose fault has ended works again within LAST_RETRY_WAIT. Each failing call
// keeps a record of its own, of the one thread that makes the call.
class RetryBackoff {
public:
    static constexpr uint32_t QUICK_RETRIES = 3;
    static constexpr std::chrono::nanoseconds FIRST_RETRY_WAIT = std::chrono::milliseconds(5);
    static constexpr std::chrono::nanoseconds LAST_RETRY_WAIT = std::chrono::milliseconds(100);

    // The monotonic clock in nanoseconds; never zero, which stands for no retry.
    static uint64_t NowNs() {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return std::max<uint64_t>(static_cast<uint64_t>(std::chrono::nanoseconds(now).count()), 1);
    }

    // The wait before the next attempt, after `failures` in a row.
    static constexpr uint64_t WaitAfterNs(uint32_t failures) {
        if (failures <= QUICK_RETRIES) return 0;
        uint64_t wait = FIRST_RETRY_WAIT.count();
        for (uint32_t doubled = QUICK_RETRIES + 1; doubled < failures && wait < LAST_RETRY_WAIT.count(); ++doubled) {
            wait *= 2;
        }
        return std::min<uint64_t>(wait, LAST_RETRY_WAIT.count());
    }

    // When the call is due again; zero while it has not failed since it last worked.
    uint64_t DueNs() const { return dueNs_; }
    bool IsDue(uint64_t nowNs) const { return dueNs_ <= nowNs; }
    uint32_t Failures() const { return failures_; }

    // One more failure in a row, at `nowNs`.
    void Fail(uint64_t nowNs) {
        failures_ = std::max(failures_ + 1, failures_);
        dueNs_ = nowNs + WaitAfterNs(failures_);
    }
    // The call waits for another one, whose own record says when it is due.
    void WaitUntil(uint64_t dueNs) { dueNs_ = std::max<uint64_t>(dueNs, 1); }
    void Succeed() {
        failures_ = 0;
        dueNs_ = 0;
    }

private:
    uint64_t dueNs_ = 0;
    uint32_t failures_ = 0;
};

static_assert(RetryBackoff::WaitAfterNs(RetryBackoff::QUICK_RETRIES) == 0);
static_assert(RetryBackoff::WaitAfterNs(RetryBackoff::QUICK_RETRIES + 1) == 5'000'000);
static_assert(RetryBackoff::WaitAfterNs(RetryBackoff::QUICK_RETRIES + 2) == 10'000'000);
static_assert(RetryBackoff::WaitAfterNs(RetryBackoff::QUICK_RETRIES + 5) == 80'000'000);
static_assert(RetryBackoff::WaitAfterNs(RetryBackoff::QUICK_RETRIES + 6) == 100'000'000);
static_assert(RetryBackoff::WaitAfterNs(0xFFFFFFFF) == 100'000'000);

}  // namespace bkx
