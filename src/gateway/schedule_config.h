#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tramline/config_protocol.h"

namespace tvr {

using DynamicQueueAttr = bkx::DynamicQueueAttr;

// Which root models are stopped, and which are scheduled dynamically. Any thread may call; while no key is stopped
// or dynamic, the questions that each pass asks take no lock.
class ScheduleConfig {
public:
    static ScheduleConfig& GetInstance();

    void AddStoppedKey(uint32_t key);
    void RemoveStoppedKey(uint32_t key);
    bool IsKeyStopped(uint32_t key) const { return anyStopped_.load() && FindStoppedKey(key); }

    // A root model has been registered for dynamic scheduling, with the queues of its peer; a later registration of
    // the key replaces them. The key stays until the dynamic-scheduling client has forgotten the model.
    void AddDynamicSchedConfig(uint32_t key, const DynamicQueueAttr& requestQueue,
                               const DynamicQueueAttr& responseQueue);
    void RemoveDynamicSchedKey(uint32_t key);
    // The keys of the root models that the dynamic-scheduling clients know, at the time of the call.
    std::unordered_set<uint32_t> GetDynamicSchedKeys() const;
    // Whether any model has been dynamic since the library started.
    bool HasDynamicSchedKeys() const { return anyDynamic_.load(); }

    // Forgets every key, when the library stops.
    void Reset();

private:
    bool FindStoppedKey(uint32_t key) const;

    std::atomic<bool> anyStopped_{false};
    std::atomic<bool> anyDynamic_{false};

    mutable std::mutex mutex_;  // guards what follows
    std::unordered_set<uint32_t> stoppedKeys_;
    std::unordered_set<uint32_t> dynamicKeys_;
    std::unordered_map<uint32_t, std::pair<DynamicQueueAttr, DynamicQueueAttr>> dynamicQueues_;
};

}  // namespace tvr
