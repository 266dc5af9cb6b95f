// The failures that a test has ordered for the calls of one platform library: after `skip` more calls of a function,
// the next `count` answer `code` and do nothing else. Each library keeps one table, and never destroys it, since its
// user may call it while the process exits.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace platform_faults {

class FaultTable {
public:
    // The library tests `anySet` before it asks the table, which keeps it true while it holds a fault.
    explicit FaultTable(std::atomic<bool>& anySet) : anySet_(anySet) {}

    // A count of 0 takes the fault away.
    void Set(const char* function, int32_t code, uint32_t skip, uint32_t count) {
        if (function == nullptr) return;
        const std::lock_guard lock(mutex_);
        if (count == 0) {
            byFunction_.erase(function);
        } else {
            byFunction_[function] = {code, skip, count};
        }
        anySet_ = !byFunction_.empty();
    }

    // The code that this call must answer, or null. It stays valid on the calling thread until its next call.
    const int32_t* Take(const char* function) {
        const std::lock_guard lock(mutex_);
        const auto entry = byFunction_.find(std::string_view(function));
        if (entry == byFunction_.end()) return nullptr;
        Fault& fault = entry->second;
        if (fault.skip > 0) {
            --fault.skip;
            return nullptr;
        }
        thread_local int32_t code = 0;
        code = fault.code;
        ++failedCalls_;
        if (--fault.count == 0) byFunction_.erase(entry);
        anySet_ = !byFunction_.empty();
        return &code;
    }

    // What is left of `skip` for the function; 0 when it has no fault.
    uint32_t CallsBefore(const char* function) {
        if (function == nullptr) return 0;
        const std::lock_guard lock(mutex_);
        const auto entry = byFunction_.find(std::string_view(function));
        return entry == byFunction_.end() ? 0 : entry->second.skip;
    }

    uint64_t FailedCalls() {
        const std::lock_guard lock(mutex_);
        return failedCalls_;
    }

private:
    struct Fault {
        int32_t code;
        uint32_t skip;
        uint32_t count;
    };

    std::atomic<bool>& anySet_;
    std::mutex mutex_;
    std::map<std::string, Fault, std::less<>> byFunction_;
    uint64_t failedCalls_ = 0;
};

}  // namespace platform_faults
