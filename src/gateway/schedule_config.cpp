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
    anyStopped_ = !stoppedKeys_.empty();
}

bool ScheduleConfig::FindStoppedKey(uint32_t key) const {
    const std::lock_guard lock(mutex_);
    return stoppedKeys_.count(key) != 0;
}

void ScheduleConfig::AddDynamicSchedConfig(uint32_t key, const DynamicQueueAttr& requestQueue,
                                           const DynamicQueueAttr& responseQueue) {
    const std::lock_guard lock(mutex_);
    if (!dynamicQueues_.insert_or_assign(key, std::pair(requestQueue, responseQueue)).second) return;

    auto keys = std::make_shared<std::vector<uint32_t>>(*dynamicKeys_);
    keys->push_back(key);
    dynamicKeys_ = std::move(keys);
    anyDynamic_ = true;
}

ScheduleConfig::KeyList ScheduleConfig::GetDynamicSchedKeys() const {
    const std::lock_guard lock(mutex_);
    return dynamicKeys_;
}

void ScheduleConfig::Reset() {
    const std::lock_guard lock(mutex_);
    stoppedKeys_.clear();
    dynamicQueues_.clear();
    dynamicKeys_ = std::make_shared<std::vector<uint32_t>>();
    anyStopped_ = false;
    anyDynamic_ = false;
}

}  // namespace tvr
