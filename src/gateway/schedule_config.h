#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tramline/config_protocol.h"

namespace tvr {

using DynamicQueueAttr = bkx::DynamicQueueAttr;

// Which root models are stopped, and which are scheduled dynamically. Any thread may call; while no key is stopped
// or dynamic, the questions that each pass asks take no lock.
class ScheduleConfig {
public:
    using KeyList = std::shared_ptr<const std::vector<uint32_t>>;

    static ScheduleConfig& GetInstance();

    void AddStoppedKey(uint32_t key);
    void RemoveStoppedKey(uint32_t key);
    bool IsKeyStopped(uint32_t key) const { return anyStopped_.load() && FindStoppedKey(key); }

    void AddDynamicSchedConfig(uint32_t key, const DynamicQueueAttr& requestQueue,
                               const DynamicQueueAttr& responseQueue);
    bool HasDynamicSchedKeys() const { return anyDynamic_.load(); }
    // A snapshot, never null.
    KeyList GetDynamicSchedKeys() const;

    // Forgets every key, when the library stops.
    void Reset();

private:
    bool FindStoppedKey(uint32_t key) const;

    std::atomic<bool> anyStopped_{false};
    std::atomic<bool> anyDynamic_{false};

    mutable std::mutex mutex_;  // guards what follows
    std::unordered_set<uint32_t> stoppedKeys_;
    KeyList dynamicKeys_ = std::make_shared<std::vector<uint32_t>>();
    std::unordered_map<uint32_t, std::pair<DynamicQueueAttr, DynamicQueueAttr>> dynamicQueues_;
};

}  // namespace tvr
