/*
 * Moves buffers between one driver queue and the state machine. On the way in, Dequeue fetches a
 * buffer through DoDequeue, and ReadTrailer takes the transaction id and route label from its head
 * before the buffer counts as ready. On the way out, PushData chooses between the record's own
 * buffer, a reference and a DMA copy, and DoSendData enqueues it. Pausing and resuming the
 * subscription follow subscribeState_, and failures_ is shared by both directions to keep repeated
 * driver errors from filling the log.
 */
#include "gateway/simple_entity.h"

#include <cstring>

#include "common/clock.h"
#include "common/log.h"
#include "common/profile_manager.h"
#include "common/statistic_manager.h"
#include "gateway/entity_manager.h"
#include "gateway/sdma_copy.h"
#include "schedule/subscribe_manager.h"
#include "tramline/head_trailer.h"
#include "tramline/status.h"

namespace tvr {

using bkx::StatisticManager;

FsmStatus SimpleEntity::Uninit() {
    BKX_RUN_LOG_INFO("[%s] has dequeued[%lu], enqueued[%lu].", GetDescription(), dequeueSuccessCount_.Get(),
                     enqueueCount_.Get());
    return FsmStatus::FSM_SUCCESS;
}

// While a trailer is owed, the held buffer is read again and no new one is fetched, since a second
// buffer would take the place of the first.
FsmStatus SimpleEntity::Dequeue() {
    FsmStatus result = AllowDeque();
    if (result != FsmStatus::FSM_SUCCESS) return result;
    // A clear may have dropped the buffer meanwhile.
    if (trailerOwed_ && mbuf_ != nullptr) return ReadTrailer();

    profiler_.AddDequeueNum();
    result = DoDequeue();
    switch (result) {
        case FsmStatus::FSM_SUCCESS:
            return AcceptDequeued();
        case FsmStatus::FSM_IN_PROGRESS:
            return result;
        // An empty queue is the normal end of a stream, so it is neither counted as a failure nor
        // retried; the caller just learns that there is nothing to do.
        case FsmStatus::FSM_QUEUE_EMPTY:
            dequeueEmptyCount_.Add();
            BKX_LOG_DEBUG("QueueId[%u] on device[%u] has been dequeued to empty.", GetQueueId(), deviceId_);
            return FsmStatus::FSM_FAILED;
        default:
            dequeueFailCount_.Add();
            StatisticManager::GetInstance().AddNotSuccessCount(1);
            OweRetry();
            return result;
    }
}

// Counting and PostDeque happen here, once for each buffer, and not in ReadTrailer, which may run
// several times for the same one. dequeueCount_ rises only when the trailer has been dealt with.
FsmStatus SimpleEntity::AcceptDequeued() {
    BKX_LOG_INFO("Success to dequeue mbuf for entity[%s] in peek state.", GetDescription());
    manager_.CountDequeue();
    dequeueSuccessCount_.Add();
    PostDeque();
    return ReadTrailer();
}

// A driver that cannot tell where the head is loses no buffer: the source holds it, and reads again once its back-off
// lets it, before it takes another one.
FsmStatus SimpleEntity::ReadTrailer() {
    const FsmStatus result = RefreshWithData();
    trailerOwed_ = result == FsmStatus::FSM_IN_PROGRESS;
    if (trailerOwed_) {
        OweRetry();
    } else if (result == FsmStatus::FSM_SUCCESS) {
        ++dequeueCount_;
    } else {
        // Dropping the buffer ends this turn, but not the stream behind it.
        mbuf_.reset();
        manager_.RequestPass();
    }
    return result;
}

// A buffer in hand means success, whatever the return code. An empty queue also ends a run of
// failures, because the driver did answer.
FsmStatus SimpleEntity::DoDequeueMbuf(bkx::MbufPtr& out) {
    const uint32_t queueId = GetQueueId();
    const int32_t ret = bkx::DequeueMbuf(deviceId_, queueId, out);
    if (out != nullptr || ret == DRV_QUEUE_EMPTY) {
        if (failures_.Succeed())
            BKX_LOG_INFO("DeQueue from queueId[%u] on device[%u] works again.", queueId, deviceId_);
    }
    if (out != nullptr) return FsmStatus::FSM_SUCCESS;
    if (ret == DRV_QUEUE_EMPTY) {
        BKX_LOG_DEBUG("QueueId[%u] on device[%u] has been dequeued to empty.", queueId, deviceId_);
        return FsmStatus::FSM_QUEUE_EMPTY;
    }
    BKX_LOG_STREAK(failures_, "DeQueue from queueId[%u] on device[%u] failed, ret:[%d]", queueId, deviceId_, ret);
    return ToFailure(ret);
}

// The two kinds of failure matter to ReadTrailer: FSM_IN_PROGRESS, when the driver call fails,
// keeps the buffer for another try, while FSM_FAILED, for a null or too short head, drops it, as
// reading again would not help. An entity that needs no transaction id succeeds without touching
// the head.
FsmStatus SimpleEntity::RefreshWithData() {
    if (!needTransId_) return FsmStatus::FSM_SUCCESS;

    void* head = nullptr;
    uint32_t headSize = 0;
    if (halMbufGetPrivInfo(mbuf_.get(), &head, &headSize) != DRV_OK) {
        BKX_LOG_STREAK(failures_, "halMbufGetPrivInfo from mbuf in entity[%s] failed.", GetDescription());
        return FsmStatus::FSM_IN_PROGRESS;
    }
    failures_.Succeed();
    if (head == nullptr) {
        BKX_LOG_ERROR("halMbufGetPrivInfo from mbuf in entity[%s] failed.", GetDescription());
        return FsmStatus::FSM_FAILED;
    }
    if (headSize < bkx::MIN_HEAD_SIZE) {
        BKX_LOG_ERROR("mbuf head size:%u in entity[%s] is invalid.", headSize, GetDescription());
        return FsmStatus::FSM_FAILED;
    }
    // The trailer fills the last bytes of the head: were it 64 bytes in a head of 256, it would
    // start at offset 192. The fields are copied bytewise because that address need not be aligned
    // for them.
    const char* trailer = static_cast<const char*>(head) + headSize - sizeof(bkx::HeadTrailer);
    std::memcpy(&transId_, trailer + offsetof(bkx::HeadTrailer, transId), sizeof(transId_));
    std::memcpy(&routeLabel_, trailer + offsetof(bkx::HeadTrailer, routeLabel), sizeof(routeLabel_));
    return FsmStatus::FSM_SUCCESS;
}

// Drains the queue until the driver reports it empty; each stale buffer is released at the end of
// its round. A buffer dropped on the way counts as drained, but any other failure ends the clear
// early, with the buffers in flight still held.
FsmStatus SimpleEntity::ClearQueue() {
    BKX_LOG_INFO("Entity[%s] clear queue", GetDescription());
    for (;;) {
        bkx::MbufPtr stale;
        const FsmStatus result = DoDequeueMbuf(stale);
        if (result == FsmStatus::FSM_QUEUE_EMPTY) break;
        if (result != FsmStatus::FSM_SUCCESS && result != FsmStatus::FSM_BUFFER_DROPPED) {
            BKX_LOG_ERROR("DeQueue from queueId[%u] in device[%u] failed, ret:[%d]", GetQueueId(), deviceId_,
                          ToInt(result));
            return FsmStatus::FSM_FAILED;
        }
        PostDeque();
    }
    DropBuffersInFlight();
    BKX_LOG_INFO("Entity[%s] clear queue finish", GetDescription());
    return FsmStatus::FSM_SUCCESS;
}

bkx::SubscribeManager* SimpleEntity::GetSubscriber() const {
    bkx::SubscribeManager* subscriber = bkx::FindSubscribeManager(bkx::GetSubscribeManagers(), resIndex_, deviceId_);
    if (subscriber == nullptr) {
        BKX_LOG_ERROR("Failed to find subscribeManager for resIndex: %u, device: %u, queueType: %d", resIndex_,
                      deviceId_, queueType_);
    }
    return subscriber;
}

FsmStatus SimpleEntity::PauseSubscribe(const Entity& fullDst) {
    if (subscribeState_ == SubscribeState::PAUSED) {
        BKX_LOG_WARN("No need to pause subscribe for entity[%s].", GetDescription());
        return FsmStatus::FSM_SUCCESS;
    }
    BKX_LOG_INFO("[FSM] Pause subscribe src entity[%s] because dst entity[id:%u, type:%s] full.", GetDescription(),
                 fullDst.GetId(), fullDst.GetEntityTypeName());
    // Set before the look-up, so a second pause returns early even if no subscriber was found.
    subscribeState_ = SubscribeState::PAUSED;
    bkx::SubscribeManager* subscriber = GetSubscriber();
    if (subscriber == nullptr) return FsmStatus::FSM_FAILED;

    // A pause that fails only costs a few needless passes.
    subscriber->PauseSubscribe(GetQueueId(), fullDst.GetId(), false);
    return FsmStatus::FSM_SUCCESS;
}

// Only RESUMED returns early. RESUME_OWED passes the test, which is what lets a repeated call
// reach the driver again.
FsmStatus SimpleEntity::ResumeSubscribe(const Entity& dst) {
    if (subscribeState_ == SubscribeState::RESUMED) {
        BKX_LOG_WARN("No need to resume subscribe for entity[%s].", GetDescription());
        return FsmStatus::FSM_SUCCESS;
    }
    BKX_LOG_INFO("[FSM] Resume subscribe src entity[%s] because dst entity[id:%u, type:%s] not full.", GetDescription(),
                 dst.GetId(), dst.GetEntityTypeName());
    subscribeState_ = SubscribeState::RESUMED;
    bkx::SubscribeManager* subscriber = GetSubscriber();
    if (subscriber == nullptr) return FsmStatus::FSM_FAILED;

    // A resume that fails would leave the source deaf for good, so the source's next message repeats it.
    if (subscriber->ResumeSubscribe(GetQueueId(), dst.GetId()) == bkx::BKX_DRIVER_ERROR) {
        // Replaces the RESUMED set above; left as it was, the repeat would be taken for needless.
        subscribeState_ = SubscribeState::RESUME_OWED;
        OweRetry();
    }
    return FsmStatus::FSM_SUCCESS;
}

// A single endpoint has nothing to choose between, so the key plays no part.
void SimpleEntity::SelectDstEntities(uint64_t /*key*/, DstSelection& selection) {
    JoinSelection(selection);
}

FsmStatus SimpleEntity::PushData(DataObj& record) {
    // Declared here because the pointer returned below may refer to it, and it has to outlive the
    // send. If the send fails, the copy goes with this call and a later attempt prepares a new
    // one.
    bkx::MbufPtr copy;
    bkx::MbufPtr* mbuf = PrepareMbufToPush(record, copy);
    if (mbuf == nullptr) return FsmStatus::FSM_FAILED;

    const FsmStatus result = DoSendData(*mbuf);
    if (result == FsmStatus::FSM_SUCCESS) enqueueCount_.Add();
    // A dropped buffer can never pass, so the record sees success and moves on, though
    // enqueueCount_ leaves it out.
    return result == FsmStatus::FSM_BUFFER_DROPPED ? FsmStatus::FSM_SUCCESS : result;
}

// Take a record from device 0 whose receivers are on devices 0 and 1: the one on 1 gets a DMA
// copy, the one on 0 a new reference to the same data. A sole receiver on the record's own device
// gets the record's buffer itself. Null means that a copy failed.
bkx::MbufPtr* SimpleEntity::PrepareMbufToPush(DataObj& record, bkx::MbufPtr& copy) {
    // What came out of a client queue has been copied into this process already.
    if (record.deviceId != deviceId_ && record.queueType != bkx::QUEUE_TYPE_CLIENT) {
        copy = SdmaCopy(record.mbuf.get(), deviceId_, failures_);
    } else if (record.receivers.size() > 1) {
        copy = CopyRef(record);
    } else {
        return &record.mbuf;
    }
    return copy == nullptr ? nullptr : &copy;
}

bkx::MbufPtr SimpleEntity::CopyRef(const DataObj& record) {
    bkx::MbufPtr copy;
    const uint64_t startUs = bkx::NowUs();
    const int32_t ret = bkx::CopyMbufRef(record.mbuf.get(), copy);
    // The time is recorded for failed copies too.
    profiler_.AddCopyCost(bkx::NowUs() - startUs);
    if (copy == nullptr) {
        if (failures_.Fail()) {
            BKX_RUN_LOG_WARN("MbufCopy failed when from queue[%u] to queue[%u] in device[%u], error=[%d].",
                             record.sendEntity->GetId(), id_, deviceId_, ret);
        } else {
            BKX_LOG_DEBUG("MbufCopy failed when from queue[%u] to queue[%u] in device[%u], error=[%d].",
                          record.sendEntity->GetId(), id_, deviceId_, ret);
        }
        StatisticManager::GetInstance().AddNotSuccessCount(1);
    }
    return copy;
}

FsmStatus SimpleEntity::DoSendData(bkx::MbufPtr& mbuf) {
    const int32_t ret = bkx::EnqueueMbuf(deviceId_, id_, mbuf);
    BKX_LOG_INFO("%s halQueueEnQueue queue id:[%u] device id:[%u] result:[%d].", GetDescription(), id_, deviceId_, ret);
    if (ret == DRV_OK) {
        manager_.CountEnqueue();
        if (failures_.Succeed())
            BKX_LOG_INFO("[%s] halQueueEnQueue queue id:[%u] works again.", GetEntityTypeName(), id_);
        return FsmStatus::FSM_SUCCESS;
    }
    // A full queue is back-pressure, not a fault: it neither starts nor ends a run of failures,
    // and the caller gets its own status for it.
    if (ret == DRV_QUEUE_FULL) {
        StatisticManager::GetInstance().AddDstQueueFull();
        BKX_LOG_INFO("[%s] halQueueEnQueue queue id:[%u] FULL!!!!.", GetEntityTypeName(), id_);
        return FsmStatus::FSM_DST_FULL;
    }
    StatisticManager::GetInstance().AddDstQueueNotSuccess();
    // Repeats within a run drop to debug level, so a broken queue that is tried again and again
    // does not flood the log.
    if (failures_.Fail(ret)) {
        BKX_LOG_ERROR("[%s] halQueueEnQueue queue id:[%u] FAILED!!!!.", GetEntityTypeName(), id_);
    } else {
        BKX_LOG_DEBUG("[%s] halQueueEnQueue queue id:[%u] FAILED!!!!.", GetEntityTypeName(), id_);
    }
    return ToFailure(ret);
}

}  // namespace tvr
