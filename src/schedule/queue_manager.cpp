/*
 * Creates, subscribes and tears down the library's wake queues on the main device and on the extra
 * one. Both ways in end in InitQueueSet, which starts the driver, has CreateQueueSet make the
 * queues of one index, and releases them again when one fails. A queue's id is stored only once it
 * is subscribed, and NO_QUEUE marks an id that is not set. InitQueueManager has to run before
 * InitExtra, which relies on the group name it stores.
 */
#include "schedule/queue_manager.h"

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/run_context.h"
#include "common/strings.h"
#include "tramline/status.h"
#include "veltra/bndsafe.h"

namespace bkx {

QueueManager& QueueManager::GetInstance() {
    // The class has no destructor of its own that would give the queues back, so that is left to
    // Destroy.
    static NoDestructor<QueueManager> instance;
    return *instance;
}

int32_t QueueManager::InitQueueManager(uint32_t deviceId, uint32_t groupId, bool /*hasWorkcore*/,
                                       const std::string& groupName) {
    BKX_LOG_INFO("QueueManager init begin, deviceId[%u], groupId[%u], groupName[%s].", deviceId, groupId,
                 groupName.c_str());
    groupName_ = groupName;
    {
        // Both flags are reset under the lock that guards them, so after an earlier Destroy the
        // posting threads wait anew for a worker to enter its loop.
        const std::lock_guard lock(initMutex_);
        stopped_ = false;
        for (Side& side : sides_) side.initSuccess = false;
    }
    const int32_t ret = InitSide(MAIN_RES_INDEX, deviceId, groupId);
    if (ret == BKX_OK) BKX_LOG_INFO("QueueManager init success, deviceId[%u], groupId[%u].", deviceId, groupId);
    return ret;
}

int32_t QueueManager::InitExtra(uint32_t extraDeviceId, uint32_t extraGroupId) {
    return InitSide(EXTRA_RES_INDEX, extraDeviceId, extraGroupId);
}

int32_t QueueManager::InitSide(uint32_t resIndex, uint32_t deviceId, uint32_t groupId) {
    sides_[resIndex].deviceId = deviceId;
    sides_[resIndex].groupId = groupId;
    // The device and the group are stored even without a name, because a later InitQueue or
    // InitQueueExtra takes them from sides_.
    if (groupName_.empty()) return BKX_OK;

    const int32_t ret = resIndex == MAIN_RES_INDEX ? InitQueue() : InitQueueExtra();
    if (ret != BKX_OK) BKX_LOG_ERROR("QueueManager Init failed, deviceId[%u], groupId[%u]", deviceId, groupId);
    return ret;
}

int32_t QueueManager::InitQueue() {
    const Side& side = sides_[MAIN_RES_INDEX];
    if (side.created) return BKX_OK;

    BKX_LOG_INFO("InitQueue begin, deviceId[%u].", side.deviceId);
    if (InHostContext()) {
        const QueueArea noInput{};
        halQueueSet(side.deviceId, QUEUE_SET_HOST_FLOW, &noInput);
    }
    const int32_t ret = InitQueueSet(MAIN_RES_INDEX);
    if (ret == BKX_OK) BKX_LOG_INFO("InitQueue success, deviceId[%u]", side.deviceId);
    return ret;
}

int32_t QueueManager::InitQueueExtra() {
    const Side& side = sides_[EXTRA_RES_INDEX];
    if (side.created) return BKX_OK;

    BKX_LOG_INFO("InitQueueExtra begin, deviceId[%u].", side.deviceId);
    const int32_t ret = InitQueueSet(EXTRA_RES_INDEX);
    if (ret == BKX_OK) BKX_LOG_INFO("InitQueue[%u] success, deviceId[%u].", side.relationQueueId.load(), side.deviceId);
    return ret;
}

int32_t QueueManager::InitQueueSet(uint32_t resIndex) {
    Side& side = sides_[resIndex];
    int32_t ret = halQueueInit(side.deviceId);
    // A driver that is already running for this device is as good as a fresh start, for instance
    // when the queues are created again after a Destroy.
    if (ret != DRV_OK && ret != DRV_ALREADY_INITIALISED) {
        BKX_LOG_ERROR("halQueueInit error, ret=[%d]", ret);
        return BKX_DRIVER_ERROR;
    }
    ret = CreateQueueSet(resIndex);
    side.created = ret == BKX_OK;
    // CreateQueueSet may have stopped halfway, say with the relation queue made and the F2NF queue
    // refused. The release skips ids that are still NO_QUEUE, so it fits every stage.
    if (!side.created) ReleaseResources(resIndex);
    return ret;
}

// The relation and F2NF queues are made for either index, under different names. The two copy
// queues belong to the main index alone, so the extra one is finished before them.
int32_t QueueManager::CreateQueueSet(uint32_t resIndex) {
    Side& side = sides_[resIndex];
    const bool isMain = resIndex == MAIN_RES_INDEX;
    int32_t ret =
        CreateAndSubscribeQueue(isMain ? "KXRelationEvent" : "KXRelationEventExtra", resIndex, side.relationQueueId);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("Create and subscribe relation queue error, ret=[%d]", ret);
        return ret;
    }
    ret = CreateAndSubscribeQueue(isMain ? "KXF2NFEvent" : "KXF2NFEventExtra", resIndex, side.f2nfQueueId);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("Create and subscribe F2NF queue error, ret=[%d]", ret);
        return ret;
    }
    if (!isMain) return BKX_OK;

    ret = CreateAndSubscribeQueue("KXAsyncMemDeBuffEvent", resIndex, GetCopyQueue(CopyKind::DEQUEUE).queueId);
    if (ret == BKX_OK) {
        // Tried only when the first copy queue exists, so ret carries the first failure to the log
        // and the caller.
        ret = CreateAndSubscribeQueue("KXAsyncMemEnBuffEvent", resIndex, GetCopyQueue(CopyKind::ENQUEUE).queueId);
    }
    if (ret != BKX_OK) BKX_LOG_ERROR("Create and subscribe AsyncMemBuff queue error, ret=[%d]", ret);
    return ret;
}

int32_t QueueManager::CreateAndSubscribeQueue(const char* name, uint32_t resIndex, QueueId& out) {
    const Side& side = sides_[resIndex];
    uint32_t queueId = 0;
    int32_t ret = CreateQueue(name, WAKE_QUEUE_DEPTH, queueId, side.deviceId);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("Create buff queue[name:%s, depth:%u] failed, ret=%d.", name, WAKE_QUEUE_DEPTH, ret);
        return ret;
    }
    ret = SubscribeQueue(queueId, resIndex);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Subscribe buff queue[name:%s, id:%u] failed, deviceId[%u], groupId[%u], ret=%d.", name, queueId,
                      side.deviceId, side.groupId, ret);
        // The id has not reached out yet, so ReleaseResources would not find this queue. It has to
        // be destroyed here.
        DestroyQueue(queueId, side.deviceId);
        return BKX_DRIVER_ERROR;
    }
    if (resIndex == MAIN_RES_INDEX) {
        BKX_LOG_INFO("Subscribe buff queue[name:%s, id:%u] success, deviceId[%u], groupId[%u]", name, queueId,
                     side.deviceId, side.groupId);
    } else {
        BKX_LOG_INFO("Subscribe buff queue[name:%s, id:%u] success, deviceId[%u], groupId[%u].", name, queueId,
                     side.deviceId, side.groupId);
    }
    // Stored last, so a thread that reads the id while the workers already run sees either
    // NO_QUEUE or a queue that is attached and subscribed.
    out = queueId;
    return BKX_OK;
}

int32_t QueueManager::CreateQueue(const char* name, uint32_t depth, uint32_t& queueId, uint32_t deviceId) {
    // A process with id 1234 gets KXF2NFEvent1234, which keeps the queues of several processes on
    // one device apart.
    const std::string fullName = Format("%s%u", name, static_cast<uint32_t>(drvDeviceGetBareTgid()));
    QueueCreateAttr attr{};
    // The copy takes the characters without a terminator, and the zeroed attr supplies it. A name
    // longer than the field makes memcpy_s fail before any queue exists.
    int32_t ret = memcpy_s(attr.name, sizeof(attr.name), fullName.data(), fullName.size());
    if (ret != 0) {
        BKX_LOG_ERROR("CreateAndSubscribeQueue memcpy_s failed, ret[%d].", ret);
        return BKX_INNER_ERROR;
    }
    attr.depth = depth;
    attr.flags = InHostContext() ? QUEUE_FLAG_HOST : 0;
    BKX_LOG_INFO("CreateAndSubscribeQueue queue depth[%d]", depth);

    ret = halQueueCreate(deviceId, &attr, &queueId);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Create buff queue[%s] error, ret=%d", fullName.c_str(), ret);
        return BKX_DRIVER_ERROR;
    }
    ret = halQueueAttach(deviceId, queueId, DRV_NO_WAIT);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Fail to attach queue[%ud], result[%d]", queueId, ret);
        // queueId is already written at this point, but after an error the caller has no queue to
        // give back.
        DestroyQueue(queueId, deviceId);
        return BKX_DRIVER_ERROR;
    }
    BKX_RUN_LOG_INFO("Create buff queue[%s] on device[%u] success, queue[%u].", fullName.c_str(), deviceId, queueId);
    return BKX_OK;
}

int32_t QueueManager::DestroyQueue(uint32_t queueId, uint32_t deviceId) {
    const int32_t ret = halQueueDestroy(deviceId, queueId);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("halQueueDestroy failed, queue id:[%u], ret:[%d]", queueId, ret);
        return BKX_DRIVER_ERROR;
    }
    BKX_RUN_LOG_INFO("Destroy queue[%u] on deviceId[%u] success.", queueId, deviceId);
    return BKX_OK;
}

// The second device's queues take the plain calls in either run context.
int32_t QueueManager::SubscribeQueue(uint32_t queueId, uint32_t resIndex) const {
    const Side& side = sides_[resIndex];
    if (resIndex != MAIN_RES_INDEX || !InHostContext()) {
        // The driver's code is passed on as it is, so the caller has to compare it with DRV_OK and
        // not with BKX_OK.
        return halQueueSubscribe(side.deviceId, queueId, side.groupId, QUEUE_SUBSCRIBE_GROUP_FLAG);
    }
    QueueSubscribeParams params{};
    params.deviceId = side.deviceId;
    params.queueId = queueId;
    params.groupFlag = QUEUE_SUBSCRIBE_GROUP_FLAG;
    params.eventType = QUEUE_EVENT_ENQUEUE;
    params.groupId = side.groupId;
    params.mode = QUEUE_SUBSCRIBE_OWN_DEVICE;
    return halQueueSubEvent(&params);
}

void QueueManager::UnsubscribeQueue(uint32_t queueId, uint32_t resIndex) const {
    const uint32_t deviceId = sides_[resIndex].deviceId;
    const QueueUnsubscribeParams params{deviceId, queueId, QUEUE_EVENT_ENQUEUE, {}};
    // The condition mirrors the one in SubscribeQueue, so that a queue leaves by the counterpart
    // of the call that subscribed it. The two have to change together.
    const int32_t ret = resIndex != MAIN_RES_INDEX || !InHostContext() ? halQueueUnsubscribe(deviceId, queueId)
                                                                       : halQueueUnsubEvent(&params);
    // A queue that the driver no longer knows has no subscription left to end, so this is not
    // reported. Other failures are logged but do not stop the caller from destroying the queue.
    if (ret != DRV_OK && ret != DRV_NO_SUCH_QUEUE) {
        BKX_LOG_ERROR("halQueueUnsubscribe queue[%u] failed, ret=%d.", queueId, ret);
    }
}

void QueueManager::UnsubscribeAndDestroyQueue(QueueId& queue, uint32_t resIndex) {
    // The exchange gives the id to one caller only: a second call finds NO_QUEUE and returns, so
    // no queue is destroyed twice. It also comes before the driver calls, so that other threads
    // stop finding the id while the queue goes away.
    const uint32_t queueId = queue.exchange(NO_QUEUE);
    if (queueId == NO_QUEUE) return;
    UnsubscribeQueue(queueId, resIndex);
    DestroyQueue(queueId, sides_[resIndex].deviceId);
}

// Tokens that are in flight go with their queues.
void QueueManager::ReleaseResources(uint32_t resIndex) {
    Side& side = sides_[resIndex];
    // Cleared so that a later InitQueue or InitQueueExtra builds the set again and does not return
    // early.
    side.created = false;
    UnsubscribeAndDestroyQueue(side.relationQueueId, resIndex);
    {
        // The token, the flag and the queue go under one lock, so whoever holds it sees either the
        // old state or the full reset. The flag returns to true because the next queue starts
        // without a token.
        const std::lock_guard lock(side.f2nfLock);
        side.mbufForF2nf.reset();
        side.f2NfQueueEmptyFlag = true;
        UnsubscribeAndDestroyQueue(side.f2nfQueueId, resIndex);
    }
    // Releasing the extra index must leave the copy queues alone, since they live on the main
    // device.
    if (resIndex != MAIN_RES_INDEX) return;
    for (CopyQueue& queue : copyQueues_) {
        queue.pending = false;
        UnsubscribeAndDestroyQueue(queue.queueId, resIndex);
    }
}

void QueueManager::Destroy() {
    BKX_LOG_INFO("QueueManager Destroy begin");
    {
        const std::lock_guard lock(initMutex_);
        // Set under the mutex, so a thread that has just tested the flag cannot miss the wake-up
        // before it sleeps. All waiters are woken, since both indexes share one condition variable
        // and no worker will come for them any more.
        stopped_ = true;
        initCv_.notify_all();
    }
    for (uint32_t resIndex = 0; resIndex < RES_INDEX_COUNT; ++resIndex) ReleaseResources(resIndex);
    BKX_LOG_INFO("QueueManager Destroy success");
}

void QueueManager::LogErrorRelationQueueStatus() const {
    LogErrorQueueStatus(sides_[MAIN_RES_INDEX].relationQueueId);
}

// The device is that of the main index, so only ids of its queues fit here. The second query is
// made even if the first one fails, and neither result reaches the caller.
void QueueManager::LogErrorQueueStatus(uint32_t queueId) const {
    const uint32_t deviceId = sides_[MAIN_RES_INDEX].deviceId;
    QueueInfo info{};
    int32_t ret = halQueueQueryInfo(deviceId, queueId, &info);
    if (ret == DRV_OK) {
        BKX_LOG_ERROR(
            "halQueueQueryInfo get queue info, deviceId_:%u, queueId:%u, size:%d, depth:%d, status:%d, workMode:%d, "
            "type:%d, subGroupId:%d,subPid:%d, subF2NFGroupId:%d, subF2NFPid:%d, enqueCnt:%lu, dequeCnt:%lu, "
            "enqueFailCnt:%lu, dequeFailCnt:%lu, enqueEventOk:%lu, enqueEventFail:%lu, f2nfEventOk:%lu, "
            "f2nfEventFail:%lu, lastEnqueTime.tv_sec:%ld, lastEnqueTime.tv_usec:%ld, lastDequeTime.tv_sec:%ld, "
            "lastDequeTime.tv_usec:%ld.",
            deviceId, queueId, info.size, info.depth, info.status, info.workMode, info.type, info.subGroupId,
            info.subPid, info.subF2NFGroupId, info.subF2NFPid, info.enqueCnt, info.dequeCnt, info.enqueFailCnt,
            info.dequeFailCnt, info.enqueEventOk, info.enqueEventFail, info.f2nfEventOk, info.f2nfEventFail,
            info.lastEnqueTime.tv_sec, info.lastEnqueTime.tv_usec, info.lastDequeTime.tv_sec,
            info.lastDequeTime.tv_usec);
    } else {
        BKX_LOG_ERROR("halQueueQueryInfo error, deviceId_:[%u], queueId:[%u], ret:[%d]", deviceId, queueId, ret);
    }

    uint32_t fillState = 0;
    ret = halQueueGetStatus(deviceId, queueId, QUEUE_ITEM_FILL_STATE, sizeof(fillState), &fillState);
    if (ret == DRV_OK) {
        BKX_LOG_DEBUG("halQueueGetStatus succ, queueId:[%u] status:[%d].", queueId, fillState);
    } else {
        BKX_LOG_ERROR("halQueueGetStatus failed, queueId:[%u], ret:[%d].", queueId, ret);
    }
}

}  // namespace bkx
