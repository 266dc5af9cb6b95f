#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "veltra/hal_types.h"

namespace bkx {

// The queue events of one device that are subscribed to the enqueue group of one resource index. It belongs to the
// worker that holds the busy flag of that index.
//
// Unless said otherwise, an operation answers BKX_OK when it is done or has nothing to do, and BKX_DRIVER_ERROR, with
// its record unchanged, when the driver refuses.
class SubscribeManager {
public:
    // `resDevice` is the device of the group that receives the events.
    void Init(uint32_t deviceId, uint32_t groupId, uint32_t f2nfLogGroupId, uint32_t resDevice);

    int32_t Subscribe(uint32_t queueId);
    int32_t Unsubscribe(uint32_t queueId);
    // Subscribes a recorded queue anew, which also ends a pause.
    int32_t UpdateSubscribe(uint32_t queueId);
    // `tagOrQueueId` names the destination that is the cause, for the log.
    int32_t PauseSubscribe(uint32_t queueId, uint32_t tagOrQueueId, bool printLog);
    // BKX_PARAM_INVALID for a queue that is not recorded.
    int32_t ResumeSubscribe(uint32_t queueId, uint32_t tagOrQueueId);

    int32_t SubscribeFullToNotFull(uint32_t queueId);
    int32_t UnsubscribeFullToNotFull(uint32_t queueId);
    int32_t UpdateSubscribeFullToNotFull(uint32_t queueId);

    // Removes what is still subscribed, when the library stops.
    void UnsubscribeAll();

private:
    // For a queue that the driver says has a subscription already.
    int32_t Resubscribe(uint32_t queueId) const;
    int32_t ResubscribeF2NF(uint32_t queueId) const;
    bool RenewF2nf(uint32_t queueId) const;

    // These four answer the driver's result.
    int32_t EnhancedSubscribe(uint32_t queueId, QueueEventType type) const;
    int32_t DefalutSubscribe(uint32_t queueId, QueueEventType type) const;
    int32_t EnhancedUnsubscribe(uint32_t queueId, QueueEventType type) const;
    int32_t DefalutUnSubscribe(uint32_t queueId, QueueEventType type) const;

    // These log the driver's result and answer BKX_DRIVER_ERROR.
    int32_t SubscribeFailed(uint32_t queueId, int32_t ret) const;
    int32_t UnsubscribeFailed(uint32_t queueId, int32_t ret) const;
    int32_t SubscribeF2nfFailed(uint32_t queueId, int32_t ret) const;

    uint32_t deviceId_ = 0;
    uint32_t groupId_ = 0;
    uint32_t f2nfLogGroupId_ = 0;
    uint32_t resDevice_ = 0;
    bool enhanced_ = false;                                // use the driver calls that take a parameter block
    std::unordered_map<uint32_t, bool> subscribedQueues_;  // false while paused
    std::unordered_set<uint32_t> f2nfQueues_;
};

// By resource index, then by device. Filled at the start, before any route exists, and emptied at the stop.
using SubscribeManagers = std::unordered_map<uint32_t, std::unordered_map<uint32_t, SubscribeManager>>;

SubscribeManagers& GetSubscribeManagers();
SubscribeManager* FindSubscribeManager(SubscribeManagers& managers, uint32_t resIndex, uint32_t deviceId);
// Makes a manager for each device, under the resource index that serves `ownDeviceId`.
void InitSubscribeManagers(SubscribeManagers& managers, const std::set<uint32_t>& deviceIds, uint32_t ownDeviceId);
void ReleaseSubscribeManagers(SubscribeManagers& managers);

}  // namespace bkx
