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

void ScheduleConfig::Reset() {
    const std::lock_guard lock(mutex_);
    stoppedKeys_.clear();
    anyStopped_ = false;
    anyDynamic_ = false;
}

}  // namespace tvr
