#pragma once

#include <cstdint>

#include "common/clock.h"
#include "common/profile_manager.h"
#include "common/scope_guard.h"
#include "common/tracto_manager.h"

namespace tvr {

// Makes the call, and hands its duration to one of the profiler's accumulators.
template <typename Call>
auto Timed(bkx::ProfileManager& profiler, void (bkx::ProfileManager::*addCost)(uint64_t), Call call) {
    const bkx::ScopeGuard stopwatch([&, startUs = bkx::NowUs()] { (profiler.*addCost)(bkx::NowUs() - startUs); });
    return call();
}

// Whether the time that a channel's `count`th message has taken is worth a log line. The first few wait for the peer.
constexpr bool IsSlow(double costUs, uint64_t count) {
    constexpr double SLOW_US = 500000.0;
    constexpr uint64_t WARM_UP_COUNT = 10;
    return costUs > SLOW_US && count > WARM_UP_COUNT;
}

// Reports its own lifetime to the external profiler, if that wants records.
class ApiPerfScope {
public:
    ApiPerfScope(bkx::TvrProfInfoType type, uint64_t itemId)
        : reporting_(bkx::BkxTractoManager::GetInstance().IsReporting()),
          info_{type, itemId, reporting_ ? bkx::TractoSysCycleTime() : 0} {}
    ~ApiPerfScope() {
        if (reporting_) bkx::BkxTractoManager::GetInstance().ReportApiPerf(info_);
    }
    ApiPerfScope(const ApiPerfScope&) = delete;
    ApiPerfScope& operator=(const ApiPerfScope&) = delete;

private:
    const bool reporting_;
    const bkx::TvrProfInfo info_;
};

}  // namespace tvr
