#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/statistic_manager.h"
#include "gateway/client_entity.h"
#include "tramline/head_trailer.h"

namespace tvr {
namespace {

bool IsHeadValid(uint32_t headSize) {
    if (headSize < bkx::MIN_HEAD_SIZE) BKX_LOG_ERROR("mbuf head size:%u is invalid.", headSize);
    return headSize >= bkx::MIN_HEAD_SIZE;
}

BuffIovec Describe(void* head, uint32_t headSize, void* data, uint64_t length) {
    return {head, headSize, /*segmentCount=*/1, /*padding=*/0, data, length};
}

}  // namespace

FsmStatus ClientEntity::DoDequeueMbuf(bkx::MbufPtr& out) {
    BKX_LOG_INFO("Entity[%s] Start AsyncMemBuffDeQueueEvent", GetDescription());
    uint64_t length = 0;
    FsmStatus result = PeekLength(length);
    if (result != FsmStatus::FSM_SUCCESS) return result;
    // The buffer that was just seen may have been sent after the unbind, for a route bound since.
    if (abandoned_) return FsmStatus::FSM_BUFFER_DROPPED;

    // An empty buffer cannot be forwarded, but it has to be taken out all the same, or it would block the queue.
    bkx::MbufPtr mbuf;
    const int32_t ret = bkx::AllocMbuf(std::max<uint64_t>(length, 1), mbuf);
    if (mbuf == nullptr) {
        BKX_LOG_STREAK(copyFailures_, "halMbufAlloc fail for entity[%s], size[%zu], ret=[%d].", GetDescription(),
                       length, ret);
        return FsmStatus::FSM_FAILED;
    }
    result = FillMbufWithDeque(length, mbuf.get());
    if (result != FsmStatus::FSM_SUCCESS) return result;
    if (length == 0) {
        bkx::StatisticManager::GetInstance().AddNotSuccessCount(1);
        return FsmStatus::FSM_BUFFER_DROPPED;
    }
    out = std::move(mbuf);
    if (copyFailures_.Succeed()) BKX_LOG_INFO("Copies out of queue[%u] on device[%u] work again.", id_, deviceId_);
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus ClientEntity::PeekLength(uint64_t& length) {
    uint32_t fillState = 0;
    int32_t ret = halQueueGetStatus(deviceId_, GetQueueId(), QUEUE_ITEM_FILL_STATE, sizeof(fillState), &fillState);
    if (ret != DRV_OK) {
        if (copyFailures_.Fail()) {
            BKX_LOG_WARN("queue[%u] on device[%u] halQueueGetStatus ret=%d", GetQueueId(), deviceId_, ret);
        } else {
            BKX_LOG_DEBUG("queue[%u] on device[%u] halQueueGetStatus ret=%d", GetQueueId(), deviceId_, ret);
        }
        return ToFailure(ret);
    }
    if (fillState == QUEUE_STATE_EMPTY) {
        BKX_LOG_DEBUG("Entity[%s] has been dequeued to empty", GetDescription());
        return FsmStatus::FSM_QUEUE_EMPTY;
    }

    BKX_LOG_INFO("Entity[%s] Begin halQueuePeek", GetDescription());
    ret = halQueuePeek(deviceId_, GetQueueId(), &length, DRV_WAIT_FOREVER);
    if (ret == DRV_QUEUE_EMPTY) return FsmStatus::FSM_QUEUE_EMPTY;
    if (ret != DRV_OK || length == 0) {
        BKX_LOG_STREAK(copyFailures_, "halQueuePeek from queue[%u] in device[%u] failed, ret[%d], deqLen[%lu]",
                       GetQueueId(), deviceId_, ret, length);
    }
    if (ret != DRV_OK) return ToFailure(ret);
    BKX_LOG_INFO("Entity[%s] Finish halQueuePeek", GetDescription());
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus ClientEntity::FillMbufWithDeque(uint64_t length, Mbuf* mbuf) {
    int32_t ret = halMbufSetDataLen(mbuf, length);
    if (ret != DRV_OK) {
        BKX_LOG_STREAK(copyFailures_, "Failed to call halMbufSetDataLen for entity[%s], ret=[%d].", GetDescription(),
                       ret);
        return FsmStatus::FSM_FAILED;
    }
    void* head = nullptr;
    uint32_t headSize = 0;
    ret = halMbufGetPrivInfo(mbuf, &head, &headSize);
    if (ret != DRV_OK) {
        BKX_LOG_STREAK(copyFailures_, "halMbufGetPrivInfo from mbuf for entity[%s] failed, ret is %d.",
                       GetDescription(), ret);
        return FsmStatus::FSM_FAILED;
    }
    if (!IsHeadValid(headSize)) return FsmStatus::FSM_FAILED;
    void* data = nullptr;
    ret = halMbufGetBuffAddr(mbuf, &data);
    if (ret != DRV_OK || data == nullptr) {
        BKX_LOG_STREAK(copyFailures_, "Failed to get data or data is nullptr, retCode[%d].", ret);
        return FsmStatus::FSM_FAILED;
    }

    const BuffIovec into = Describe(head, headSize, data, length);
    ret = halQueueDeQueueBuff(deviceId_, id_, &into, DRV_WAIT_FOREVER);
    if (ret != DRV_OK) {
        BKX_LOG_STREAK(copyFailures_, "halQueueDeQueueBuff queue[%u] on device[%u] fail, ret is %d.", id_, deviceId_,
                       ret);
        return FsmStatus::FSM_FAILED;
    }
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus ClientEntity::DoEnqueueMbuf(Mbuf* mbuf) {
    void* head = nullptr;
    uint32_t headSize = 0;
    int32_t ret = halMbufGetPrivInfo(mbuf, &head, &headSize);
    if (ret != DRV_OK) {
        BKX_LOG_STREAK(copyFailures_, "halMbufGetPrivInfo from mbuf failed, ret is %d.", ret);
        return FsmStatus::FSM_FAILED;
    }
    if (!IsHeadValid(headSize)) return FsmStatus::FSM_BUFFER_DROPPED;
    uint64_t length = 0;
    ret = halMbufGetDataLen(mbuf, &length);
    if (ret != DRV_OK || length == 0) {
        if (ret == DRV_OK) {
            BKX_LOG_ERROR("Fail to get buff size for mbuf, ret=[%d], dataLen[%lu]", ret, length);
            return FsmStatus::FSM_BUFFER_DROPPED;
        }
        BKX_LOG_STREAK(copyFailures_, "Fail to get buff size for mbuf, ret=[%d], dataLen[%lu]", ret, length);
        return FsmStatus::FSM_FAILED;
    }
    void* data = nullptr;
    ret = halMbufGetBuffAddr(mbuf, &data);
    if (ret != DRV_OK || data == nullptr) {
        BKX_LOG_STREAK(copyFailures_, "Failed to get data or data is nullptr, ret[%d].", ret);
        return FsmStatus::FSM_FAILED;
    }

    const BuffIovec from = Describe(head, headSize, data, length);
    BKX_LOG_INFO("Entity[%s] Begin halQueueEnQueueBuff", GetDescription());
    ret = halQueueEnQueueBuff(deviceId_, id_, &from, DRV_WAIT_FOREVER);
    BKX_LOG_INFO("entity:[%s] halQueueEnQueueBuff queue id:[%u] device id:[%u] result:[%d].", GetDescription(), id_,
                 deviceId_, ret);
    if (ret == DRV_OK) {
        if (copyFailures_.Succeed()) BKX_LOG_INFO("Copies into queue[%u] on device[%u] work again.", id_, deviceId_);
        if (fullTold_.load(std::memory_order_relaxed)) fullTold_.store(false, std::memory_order_relaxed);
        return FsmStatus::FSM_SUCCESS;
    }
    if (ret == DRV_QUEUE_FULL) {
        // Each pass that other routes bring tries the full queue again; it is told once until a copy goes in.
        if (!fullTold_.exchange(true, std::memory_order_relaxed)) {
            BKX_LOG_WARN("halQueueEnQueue queue id:[%u] on device:[%u] FULL!!!!.", id_, deviceId_);
        } else {
            BKX_LOG_DEBUG("halQueueEnQueue queue id:[%u] on device:[%u] FULL!!!!.", id_, deviceId_);
        }
        return FsmStatus::FSM_DST_FULL;
    }
    BKX_LOG_STREAK(copyFailures_, "halQueueEnQueueBuff queue id:[%u] on device:[%u] FAILED!!!!.", id_, deviceId_);
    return ToFailure(ret);
}

}  // namespace tvr
