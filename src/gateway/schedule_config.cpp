/*
 * Keeps the stopped and the dynamic root models in sets under one mutex, with an atomic flag
 * beside each kind. Every change updates the flag while the lock is held, so readers can test the
 * flag first and skip the lock when it is false.
 */
#include "gateway/schedule_config.h"

#include "common/no_destructor.h"

namespace tvr {

ScheduleConfig& ScheduleConfig::GetInstance() {
    static bkx::NoDestructor<ScheduleConfig> instance;
    return *instance;
}

void ScheduleConfig::AddStoppedKey(uint32_t key) {
    const std::lock_guard lock(mutex_);
    stoppedKeys_.insert(key);
    anyStopped_ = true;
}

void ScheduleConfig::RemoveStoppedKey(uint32_t key) {
    const std::lock_guard lock(mutex_);
    stoppedKeys_.erase(key);
    // Falls only with the last key: with 3 and 7 stopped, removing 3 leaves it true.
    anyStopped_ = !stoppedKeys_.empty();
}

bool ScheduleConfig::FindStoppedKey(uint32_t key) const {
    const std::lock_guard lock(mutex_);
    return stoppedKeys_.count(key) != 0;
}

void ScheduleConfig::AddDynamicSchedConfig(uint32_t key, const DynamicQueueAttr& requestQueue,
                                           const DynamicQueueAttr& responseQueue) {
    const std::lock_guard lock(mutex_);
    dynamicKeys_.insert(key);
    dynamicQueues_[key] = {requestQueue, responseQueue};
    anyDynamic_ = true;
}

// The passes and the unbinds go on asking the dynamic-scheduling clients, which know the models of their own index.
void ScheduleConfig::RemoveDynamicSchedKey(uint32_t key) {
    const std::lock_guard lock(mutex_);
    // anyDynamic_ stays true even when the last key goes; only Reset lowers it.
    dynamicKeys_.erase(key);
    dynamicQueues_.erase(key);
}

std::unordered_set<uint32_t> ScheduleConfig::GetDynamicSchedKeys() const {
    const std::lock_guard lock(mutex_);
    return dynamicKeys_;
}

void ScheduleConfig::Reset() {
    const std::lock_guard lock(mutex_);
    stoppedKeys_.clear();
    dynamicKeys_.clear();
    dynamicQueues_.clear();
    anyStopped_ = false;
    anyDynamic_ = false;
}

}  // namespace tvr
