#include <utility>

#include "common/log.h"
#include "common/statistic_manager.h"
#include "gateway/entity_manager.h"
#include "router/router_server.h"
#include "schedule/bkx_server.h"
#include "schedule/queue_manager.h"
#include "tramline/status.h"

namespace bkx {
namespace {

constexpr uint64_t TOKEN_SIZE = 1;
constexpr uint64_t F2NF_TOKEN_SIZE = 72;

// A queue that does not exist yet refuses the token like any other unknown queue.
int32_t PostToken(uint32_t deviceId, uint32_t queueId, MbufPtr& token) {
    const int32_t ret = EnqueueMbuf(deviceId, queueId, token);
    if (ret == DRV_OK) return BKX_OK;
    BKX_LOG_ERROR("halQueueEnQueue error, queue id:[%u], ret=[%d]", queueId, ret);
    return BKX_DRIVER_ERROR;
}

void FreeToken(uint32_t queueId, MbufPtr& token) {
    const int32_t ret = halMbufFree(token.release());
    if (ret != DRV_OK) BKX_LOG_ERROR("halMbufFree error, queue id:[%u], ret=[%d]", queueId, ret);
}

}  // namespace

// Answers the driver's result. A queue that does not exist yet counts as empty. A take that failed is made again once
// its back-off lets it, and answers its last error until then.
int32_t QueueManager::TakeToken(uint32_t queueId, uint32_t resIndex, MbufPtr& token, PacedCall& pace) const {
    if (queueId == NO_QUEUE) return DRV_QUEUE_EMPTY;
    tvr::EntityManager& entities = tvr::EntityManager::GetInstance(resIndex);
    if (pace.Waits()) {
        entities.OweRetryAt(pace.DueNs());
        return pace.LastError();
    }
    const int32_t ret = DequeueMbuf(sides_[ResSlot(resIndex)].deviceId, queueId, token);
    if (ret == DRV_OK || ret == DRV_QUEUE_EMPTY) {
        if (pace.Succeed()) BKX_LOG_INFO("halQueueDeQueue of queue[%u] works again.", queueId);
        return ret;
    }
    if (pace.Fail(ret)) {
        BKX_LOG_ERROR("halQueueDeQueue error, queue id:[%u], ret=[%d]", queueId, ret);
    } else {
        BKX_LOG_DEBUG("halQueueDeQueue error, queue id:[%u], ret=[%d]", queueId, ret);
    }
    entities.OweRetryAt(pace.DueNs());
    return ret;
}

// ---- Route and configuration changes ----

void QueueManager::NotifyInitSuccess(uint32_t resIndex) {
    const std::lock_guard lock(initMutex_);
    if (std::exchange(sides_[ResSlot(resIndex)].initSuccess, true)) return;
    initCv_.notify_all();
    resIndex == MAIN_RES_INDEX ? BKX_LOG_INFO("Tramline init success.") : BKX_LOG_INFO("Tramline extra init success.");
}

int32_t QueueManager::PostRelationToken(uint32_t resIndex) {
    const Side& side = sides_[resIndex];
    {
        std::unique_lock lock(initMutex_);
        while (!side.initSuccess && !stopped_) {
            BKX_LOG_INFO("Relation msg enqueue wait for init success.");
            initCv_.wait(lock);
        }
        if (stopped_) {
            BKX_LOG_INFO("Queue manager has been stoped, no need to enqueue relation.");
            return BKX_OK;
        }
    }
    return EnqueueRelationEventToQ(side.deviceId, side.relationQueueId);
}

int32_t QueueManager::EnqueueRelationEventToQ(uint32_t deviceId, uint32_t queueId) {
    BKX_LOG_INFO("QueueManager EnqueueRelationEvent begin");
    MbufPtr token;
    const int32_t ret = AllocMbuf(TOKEN_SIZE, token);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("halMbufAlloc error, queue id:[%u], ret=[%d]", queueId, ret);
        return BKX_DRIVER_ERROR;
    }
    if (PostToken(deviceId, queueId, token) != BKX_OK) return BKX_DRIVER_ERROR;

    StatisticManager::GetInstance().AddRelationEnqueueCount();
    BKX_LOG_INFO("QueueManager EnqueueRelationEvent end, queueId[%u] deviceId[%u]", queueId, deviceId);
    return BKX_OK;
}

bool QueueManager::HandleRelationEvent(uint32_t resIndex) {
    Side& side = sides_[ResSlot(resIndex)];
    const uint32_t queueId = side.relationQueueId;
    bool handled = false;
    for (MbufPtr token; TakeToken(queueId, resIndex, token, side.relationTake) == DRV_OK; handled = true) {
        BKX_LOG_INFO("HandleRelationEvent dequeue deviceId[%u], relationQ[%u]", side.deviceId, queueId);
        StatisticManager::GetInstance().AddRelationDequeueCount();
        FreeToken(queueId, token);
    }
    if (!handled) return false;

    RouterServer& router = RouterServer::GetInstance();
    if (router.GetPipelineQueueId() < QUEUE_ID_LIMIT) {
        router.BindMsgProc(resIndex);
    } else {
        BkxServer::GetInstance().BindMsgProc();
    }
    BKX_LOG_INFO("HandleRelationEvent end.");
    return true;
}

// ---- A full-to-not-full event that met a running cycle ----

MbufPtr QueueManager::MakeUpMbuf() {
    MbufPtr token;
    int32_t ret = AllocMbuf(F2NF_TOKEN_SIZE, token);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Failed to malloc mbuf, ret=[%d]", ret);
        return nullptr;
    }
    ret = halMbufSetDataLen(token.get(), F2NF_TOKEN_SIZE);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Set data len for mbuf failed, dataLen:[%zu], ret=[%d]", F2NF_TOKEN_SIZE, ret);
        return nullptr;
    }
    return token;
}

int32_t QueueManager::EnqueueFullToNotFullEvent(uint32_t resIndex) {
    Side& side = sides_[ResSlot(resIndex)];
    const std::lock_guard lock(side.f2nfLock);
    if (!side.f2NfQueueEmptyFlag) {
        BKX_LOG_DEBUG("EnqueueFullToNotFullEvent f2NfQueueEmptyFlag is false, index is %u.", resIndex);
        return BKX_OK;
    }
    if (side.mbufForF2nf == nullptr) {
        resIndex == MAIN_RES_INDEX ? BKX_LOG_INFO("make up mbufForF2nf_") : BKX_LOG_INFO("make up mbufForF2nfExtra_");
        side.mbufForF2nf = MakeUpMbuf();
    }
    if (side.mbufForF2nf == nullptr) {
        BKX_LOG_ERROR("Failed to malloc mbuf for f2nf event, index is %u.", resIndex);
        return BKX_INNER_ERROR;
    }

    BKX_LOG_INFO("Begin to enqueue f2nf event, index is %u.", resIndex);
    const int32_t ret = EnqueueMbuf(side.deviceId, side.f2nfQueueId, side.mbufForF2nf);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("halQueueEnQueue error, ret=[%d], index is %u.", ret, resIndex);
        return BKX_DRIVER_ERROR;
    }
    side.f2NfQueueEmptyFlag = false;
    StatisticManager::GetInstance().AddF2nfEnqueueCount();
    BKX_LOG_INFO("Finish to enqueue f2nf event, index is %u,", resIndex);
    return BKX_OK;
}

bool QueueManager::HandleFullToNotFullEvent(uint32_t resIndex) {
    Side& side = sides_[ResSlot(resIndex)];
    const std::lock_guard lock(side.f2nfLock);
    if (side.f2NfQueueEmptyFlag || TakeToken(side.f2nfQueueId, resIndex, side.mbufForF2nf, side.f2nfTake) != DRV_OK)
        return false;
    side.f2NfQueueEmptyFlag = true;
    StatisticManager::GetInstance().AddF2nfDequeueCount();
    return true;
}

// ---- Finished copies of client queues ----

int32_t QueueManager::EnqueueAsynMemBuffEvent(CopyKind kind) {
    const std::lock_guard lock(initMutex_);
    MbufPtr token;
    const int32_t ret = AllocMbuf(TOKEN_SIZE, token);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("halMbufAlloc error, queue id:[%u]/[%u], ret=[%d]",
                      GetCopyQueue(CopyKind::DEQUEUE).queueId.load(), GetCopyQueue(CopyKind::ENQUEUE).queueId.load(),
                      ret);
        return BKX_DRIVER_ERROR;
    }
    CopyQueue& queue = GetCopyQueue(kind);
    queue.pending = true;
    if (PostToken(sides_[MAIN_RES_INDEX].deviceId, queue.queueId, token) != BKX_OK) return BKX_DRIVER_ERROR;
    StatisticManager::GetInstance().AddAsynMemEnqueueCount();
    return BKX_OK;
}

bool QueueManager::HandleAsynMemBuffEvent(uint32_t resIndex) {
    if (resIndex != MAIN_RES_INDEX) return true;
    for (CopyQueue& queue : copyQueues_) {
        if (!queue.pending) continue;
        // With the lock, no token can slip in between the end of the drain and the clearing of the flag.
        const std::lock_guard lock(initMutex_);
        int32_t ret = DRV_OK;
        for (MbufPtr token; (ret = TakeToken(queue.queueId, resIndex, token, queue.take)) == DRV_OK;) {
            StatisticManager::GetInstance().AddAsynMemDequeueCount();
            FreeToken(queue.queueId, token);
        }
        queue.pending = ret != DRV_QUEUE_EMPTY;
    }
    return true;
}

}  // namespace bkx
