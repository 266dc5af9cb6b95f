#include "schedule/subscribe_manager.h"

#include <utility>

#include "common/global_cfg.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/run_context.h"
#include "common/statistic_manager.h"
#include "tramline/status.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

// A queue that is gone has no subscription either.
bool IsUnsubscribed(int32_t ret) {
    return ret == DRV_OK || ret == DRV_NO_SUCH_QUEUE;
}

bool IsF2nfUnsubscribed(int32_t ret) {
    return IsUnsubscribed(ret) || ret == DRV_NO_F2NF_SUBSCRIPTION;
}

int32_t RefuseEventType(QueueEventType type) {
    BKX_LOG_ERROR("Invalid event type %d", type);
    return BKX_DRIVER_ERROR;
}

}  // namespace

void SubscribeManager::Init(uint32_t deviceId, uint32_t groupId, uint32_t f2nfLogGroupId, uint32_t resDevice) {
    deviceId_ = deviceId;
    groupId_ = groupId;
    f2nfLogGroupId_ = f2nfLogGroupId;
    resDevice_ = resDevice;
    enhanced_ = InHostContext() || GlobalCfg::GetInstance().GetNumaFlag();
    subscribedQueues_.clear();
    f2nfQueues_.clear();
}

// ---- The data-arrived event ----

// An entry outlives its queue when that was a root model's, or could not be unsubscribed. Since the id may name a new
// queue by now, the driver is asked in any case.
int32_t SubscribeManager::Subscribe(uint32_t queueId) {
    const auto entry = subscribedQueues_.find(queueId);
    const bool known = entry != subscribedQueues_.end();
    const bool paused = known && !entry->second;
    const int32_t ret = paused ? DRV_ALREADY_SUBSCRIBED : EnhancedSubscribe(queueId, QUEUE_EVENT_ENQUEUE);
    if (known && ret == DRV_ALREADY_SUBSCRIBED) {
        BKX_LOG_INFO("queue[%u] devId[%u] is subscribed, no need to subscribe.", queueId, deviceId_);
        return BKX_OK;
    }
    if (ret != DRV_OK && ret != DRV_ALREADY_SUBSCRIBED) return SubscribeFailed(queueId, ret);
    if (ret == DRV_ALREADY_SUBSCRIBED && Resubscribe(queueId) != BKX_OK) {
        BKX_LOG_ERROR("ReSubscribeBuffQueue queue[%u] on device[%u] in group[%u] failed.", queueId, deviceId_,
                      groupId_);
        return BKX_DRIVER_ERROR;
    }
    subscribedQueues_[queueId] = true;
    BKX_LOG_INFO("halQueueSubscribe queue[%u], deviceId[%u] in group[%u] success.", queueId, deviceId_, groupId_);
    return BKX_OK;
}

int32_t SubscribeManager::Resubscribe(uint32_t queueId) const {
    int32_t ret = EnhancedUnsubscribe(queueId, QUEUE_EVENT_ENQUEUE);
    if (!IsUnsubscribed(ret)) return UnsubscribeFailed(queueId, ret);
    ret = EnhancedSubscribe(queueId, QUEUE_EVENT_ENQUEUE);
    return ret == DRV_OK ? BKX_OK : SubscribeFailed(queueId, ret);
}

int32_t SubscribeManager::Unsubscribe(uint32_t queueId) {
    const auto entry = subscribedQueues_.find(queueId);
    if (entry == subscribedQueues_.end()) {
        BKX_LOG_INFO("queue[%u] devId[%u] is not subscribed, no need to unsubscribe.", queueId, deviceId_);
        return BKX_OK;
    }
    if (!entry->second) {
        BKX_LOG_INFO("queue[%u] on device[%u] is pause subscribed, no need to unsubscribe.", queueId, deviceId_);
        StatisticManager::GetInstance().SubPauseNum();
    } else if (const int32_t ret = EnhancedUnsubscribe(queueId, QUEUE_EVENT_ENQUEUE); ret == DRV_OK) {
        BKX_LOG_INFO("halQueueUnsubscribe queue[%u] on device[%u] success.", queueId, deviceId_);
    } else if (IsUnsubscribed(ret)) {
        BKX_RUN_LOG_WARN("halQueueUnsubscribe return abnormal, queue[%u], device[%u], ret[%d].", queueId, deviceId_,
                         ret);
    } else {
        return UnsubscribeFailed(queueId, ret);
    }
    subscribedQueues_.erase(entry);
    return BKX_OK;
}

int32_t SubscribeManager::UpdateSubscribe(uint32_t queueId) {
    const auto entry = subscribedQueues_.find(queueId);
    if (entry == subscribedQueues_.end()) {
        BKX_LOG_INFO("queue[%u] devId[%u] is not subscribed, no need to update subscribe.", queueId, deviceId_);
        return BKX_OK;
    }
    const int32_t ret = EnhancedSubscribe(queueId, QUEUE_EVENT_ENQUEUE);
    if (ret != DRV_OK && ret != DRV_ALREADY_SUBSCRIBED) return SubscribeFailed(queueId, ret);
    if (ret == DRV_ALREADY_SUBSCRIBED && Resubscribe(queueId) != BKX_OK) {
        BKX_LOG_ERROR("ReSubscribeBuffQueue queue[%u] on device[%u] failed.", queueId, deviceId_);
        return BKX_DRIVER_ERROR;
    }
    if (!std::exchange(entry->second, true)) StatisticManager::GetInstance().SubPauseNum();
    BKX_LOG_INFO("UpdateSubscribe queue[%u] on device[%u] in group[%u] success.", queueId, deviceId_, groupId_);
    return BKX_OK;
}

int32_t SubscribeManager::PauseSubscribe(uint32_t queueId, uint32_t tagOrQueueId, bool printLog) {
    const auto entry = subscribedQueues_.find(queueId);
    if (entry == subscribedQueues_.end()) {
        BKX_LOG_INFO("queue[%u] devId[%u] is not subscribed, no need to pause subscribe.", queueId, deviceId_);
        return BKX_OK;
    }
    if (!entry->second) {
        if (printLog) {
            BKX_LOG_INFO("queue[%u] on device[%u] is pause subscribed, no need to pause subscribe.", queueId,
                         deviceId_);
        }
        return BKX_OK;
    }
    const int32_t ret = EnhancedUnsubscribe(queueId, QUEUE_EVENT_ENQUEUE);
    if (!IsUnsubscribed(ret)) return printLog ? UnsubscribeFailed(queueId, ret) : BKX_DRIVER_ERROR;

    entry->second = false;
    StatisticManager::GetInstance().AddPauseNum();
    BKX_LOG_INFO("Pause subscribe queue[%u] on device[%u] as queue or tag[%u] full or get status not success.", queueId,
                 deviceId_, tagOrQueueId);
    return BKX_OK;
}

int32_t SubscribeManager::ResumeSubscribe(uint32_t queueId, uint32_t tagOrQueueId) {
    const auto entry = subscribedQueues_.find(queueId);
    if (entry == subscribedQueues_.end()) {
        BKX_LOG_ERROR("queue[%u] devId[%u] is not subscribed, can't resume subscribe.", queueId, deviceId_);
        return BKX_PARAM_INVALID;
    }
    if (entry->second) {
        BKX_LOG_INFO("queue[%u] on device[%u] is subscribed, no need to resume subscribe.", queueId, deviceId_);
        return BKX_OK;
    }
    const int32_t ret = EnhancedSubscribe(queueId, QUEUE_EVENT_ENQUEUE);
    if (ret != DRV_OK) return SubscribeFailed(queueId, ret);

    entry->second = true;
    StatisticManager::GetInstance().SubPauseNum();
    BKX_LOG_INFO("Resume subscribe queue[%u] on device[%u] as queue or tag[%u] be not full success.", queueId,
                 deviceId_, tagOrQueueId);
    return BKX_OK;
}

int32_t SubscribeManager::SubscribeFailed(uint32_t queueId, int32_t ret) const {
    BKX_LOG_ERROR("halQueueSubscribe queue[%u] on device[%u] in group[%u] failed, ret=%d.", queueId, deviceId_,
                  groupId_, ret);
    return BKX_DRIVER_ERROR;
}

int32_t SubscribeManager::UnsubscribeFailed(uint32_t queueId, int32_t ret) const {
    BKX_LOG_ERROR("halQueueUnsubscribe queue[%u] on device[%u] failed, ret=%d.", queueId, deviceId_, ret);
    return BKX_DRIVER_ERROR;
}

// ---- The full-to-not-full event ----

int32_t SubscribeManager::SubscribeFullToNotFull(uint32_t queueId) {
    const int32_t ret = EnhancedSubscribe(queueId, QUEUE_EVENT_F2NF);
    if (f2nfQueues_.count(queueId) != 0 && ret == DRV_ALREADY_SUBSCRIBED) {
        BKX_LOG_INFO("queue[%u] on device[%u] full to not full event is subscribed, no need to subscribe.", queueId,
                     deviceId_);
        return BKX_OK;
    }
    if (ret != DRV_OK && ret != DRV_ALREADY_SUBSCRIBED) return SubscribeF2nfFailed(queueId, ret);
    if (ret == DRV_ALREADY_SUBSCRIBED && !RenewF2nf(queueId)) return BKX_DRIVER_ERROR;

    f2nfQueues_.insert(queueId);
    BKX_LOG_INFO("halQueueSubF2NFEvent for queue[%u] in group[%u], deviceId[%u] success.", queueId, f2nfLogGroupId_,
                 deviceId_);
    return BKX_OK;
}

bool SubscribeManager::RenewF2nf(uint32_t queueId) const {
    if (ResubscribeF2NF(queueId) == BKX_OK) return true;
    BKX_LOG_ERROR("ReHalQueueSubEvent queue[%u] on device[%u] failed.", queueId, deviceId_);
    return false;
}

int32_t SubscribeManager::ResubscribeF2NF(uint32_t queueId) const {
    int32_t ret = EnhancedUnsubscribe(queueId, QUEUE_EVENT_F2NF);
    if (!IsF2nfUnsubscribed(ret)) {
        BKX_LOG_ERROR("halQueueUnsubF2NFEvent for queue[%u], deviceId[%u] failed, ret=%d.", queueId, deviceId_, ret);
        return BKX_DRIVER_ERROR;
    }
    ret = EnhancedSubscribe(queueId, QUEUE_EVENT_F2NF);
    return ret == DRV_OK ? BKX_OK : SubscribeF2nfFailed(queueId, ret);
}

int32_t SubscribeManager::UnsubscribeFullToNotFull(uint32_t queueId) {
    if (f2nfQueues_.count(queueId) == 0) {
        BKX_LOG_INFO("queue[%u] on device[%u] full to not full event is not subscribed, no need to unsubscribe.",
                     queueId, deviceId_);
        return BKX_OK;
    }
    const int32_t ret = EnhancedUnsubscribe(queueId, QUEUE_EVENT_F2NF);
    if (ret == DRV_OK) {
        BKX_LOG_INFO("halQueueUnsubEvent for queue[%u] on device[%u] success.", queueId, deviceId_);
    } else if (IsF2nfUnsubscribed(ret)) {
        BKX_LOG_WARN("halQueueUnsubF2NFEvent return abnormal, queue[%u] on device[%u], ret=%d.", queueId, deviceId_,
                     ret);
    } else {
        BKX_LOG_ERROR("halQueueUnsubEvent for queue[%u] on device[%u] failed, ret=%d.", queueId, deviceId_, ret);
        return BKX_DRIVER_ERROR;
    }
    f2nfQueues_.erase(queueId);
    return BKX_OK;
}

int32_t SubscribeManager::UpdateSubscribeFullToNotFull(uint32_t queueId) {
    if (f2nfQueues_.count(queueId) == 0) {
        BKX_LOG_INFO("queue[%u] on device[%u] full to not full event is not subscribed, no need to update subscribe.",
                     queueId, deviceId_);
        return BKX_OK;
    }
    const int32_t ret = EnhancedSubscribe(queueId, QUEUE_EVENT_F2NF);
    if (ret != DRV_OK && ret != DRV_ALREADY_SUBSCRIBED) {
        BKX_LOG_ERROR("halQueueSubF2NFEvent for queue[%u] on device[%u] in group[%u] failed, ret=%d.", queueId,
                      deviceId_, f2nfLogGroupId_, ret);
        return BKX_DRIVER_ERROR;
    }
    if (ret == DRV_ALREADY_SUBSCRIBED && !RenewF2nf(queueId)) return BKX_DRIVER_ERROR;
    BKX_LOG_INFO("UpdateSubscribeFullToNotFull for queue[%u] on device[%u] in group[%u] success.", queueId, deviceId_,
                 f2nfLogGroupId_);
    return BKX_OK;
}

int32_t SubscribeManager::SubscribeF2nfFailed(uint32_t queueId, int32_t ret) const {
    BKX_LOG_ERROR("halQueueSubF2NFEvent for queue[%u] in group[%u], deviceId[%u] failed, ret=%d.", queueId,
                  f2nfLogGroupId_, deviceId_, ret);
    return BKX_DRIVER_ERROR;
}

void SubscribeManager::UnsubscribeAll() {
    // Each loop walks a copy, since an unsubscription erases its entry.
    for (const auto& [queueId, active] : decltype(subscribedQueues_)(subscribedQueues_)) Unsubscribe(queueId);
    for (const uint32_t queueId : decltype(f2nfQueues_)(f2nfQueues_)) UnsubscribeFullToNotFull(queueId);
}

// ---- The two driver interfaces ----

int32_t SubscribeManager::EnhancedSubscribe(uint32_t queueId, QueueEventType type) const {
    if (!enhanced_) return DefalutSubscribe(queueId, type);
    QueueSubscribeParams params{};
    params.deviceId = deviceId_;
    params.queueId = queueId;
    params.groupFlag = type == QUEUE_EVENT_ENQUEUE ? QUEUE_SUBSCRIBE_GROUP_FLAG : 0;
    params.eventType = type;
    params.groupId = groupId_;
    params.mode = QUEUE_SUBSCRIBE_RES_DEVICE;
    params.resDevice = resDevice_;
    BKX_RUN_LOG_INFO("Subscribe event[%d] of queue[%u] on device[%u] to group[%u] on resDevice[%u]", type, queueId,
                     deviceId_, groupId_, resDevice_);
    return halQueueSubEvent(&params);
}

int32_t SubscribeManager::DefalutSubscribe(uint32_t queueId, QueueEventType type) const {
    if (deviceId_ != resDevice_) {
        BKX_LOG_ERROR("Subscribe queue[%u] on device[%u] to device[%u] fail for not support.", queueId, deviceId_,
                      resDevice_);
        return DRV_NOT_SUPPORTED;
    }
    if (type == QUEUE_EVENT_ENQUEUE) return halQueueSubscribe(deviceId_, queueId, groupId_, QUEUE_SUBSCRIBE_GROUP_FLAG);
    return type == QUEUE_EVENT_F2NF ? halQueueSubF2NFEvent(deviceId_, queueId, groupId_) : RefuseEventType(type);
}

int32_t SubscribeManager::EnhancedUnsubscribe(uint32_t queueId, QueueEventType type) const {
    if (!enhanced_) return DefalutUnSubscribe(queueId, type);
    const QueueUnsubscribeParams params{deviceId_, queueId, type, {}};
    return halQueueUnsubEvent(&params);
}

int32_t SubscribeManager::DefalutUnSubscribe(uint32_t queueId, QueueEventType type) const {
    if (type == QUEUE_EVENT_ENQUEUE) return halQueueUnsubscribe(deviceId_, queueId);
    return type == QUEUE_EVENT_F2NF ? halQueueUnsubF2NFEvent(deviceId_, queueId) : RefuseEventType(type);
}

// ---- The registry ----

SubscribeManagers& GetSubscribeManagers() {
    static NoDestructor<SubscribeManagers> managers;
    return *managers;
}

SubscribeManager* FindSubscribeManager(SubscribeManagers& managers, uint32_t resIndex, uint32_t deviceId) {
    const auto ofIndex = managers.find(resIndex);
    if (ofIndex == managers.end()) return nullptr;
    const auto manager = ofIndex->second.find(deviceId);
    return manager == ofIndex->second.end() ? nullptr : &manager->second;
}

void InitSubscribeManagers(SubscribeManagers& managers, const std::set<uint32_t>& deviceIds, uint32_t ownDeviceId) {
    const GlobalCfg::DeviceRole role = GlobalCfg::GetInstance().GetDeviceRole(ownDeviceId);
    for (const uint32_t deviceId : deviceIds) {
        managers[role.resIndex][deviceId].Init(deviceId, role.enqueGroupId, role.enqueGroupId, ownDeviceId);
    }
}

void ReleaseSubscribeManagers(SubscribeManagers& managers) {
    for (auto& [resIndex, ofIndex] : managers) {
        for (auto& [deviceId, manager] : ofIndex) manager.UnsubscribeAll();
    }
    managers.clear();
}

}  // namespace bkx
