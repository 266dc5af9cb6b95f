// A channel entity as a source: from an admitted message to a buffer in the completed queue.

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/statistic_manager.h"
#include "gateway/channel/channel_entity.h"
#include "gateway/channel/channel_timing.h"
#include "gateway/channel/dunx_stub.h"

namespace tvr {
namespace {

// Attempts in a row at one message within one event. After them the message waits for a later one: a missing buffer
// for any event, a refusal that took nothing for the keep-alive's next tick at the latest.
constexpr uint32_t RECEIVE_ATTEMPTS = 3;

}  // namespace

FsmStatus ChannelEntity::ReceiveData() {
    receiveRet_ = DUNX_OK;
    const FsmStatus status = Receive(*admitted_);
    if (status == FsmStatus::FSM_SUCCESS) {
        sequence_.Advance(admitted_->count);
        admitted_.reset();
        if (receiveFailures_ != 0) receiveFailures_ = 0;
        OweReceive(false);
        return status;
    }
    if (status == FsmStatus::FSM_ERROR && !TookNothing(receiveRet_)) {
        // Taken or not, no later probe matches the message again, so the next receiver knows where it stands. The
        // pair of this message is lost, and the link says so.
        BKX_LOG_ERROR(
            "DunxImrecv answered [%d], and the message may have been taken; it is not asked for again, "
            "entity:[%s].",
            receiveRet_, GetDescription());
        sequence_.Advance(admitted_->count);
        admitted_.reset();
        OweReceive(false);
        TurnAbnormal();
        return FsmStatus::FSM_FAILED;
    }
    // The message is still on the tag, and stays admitted however long the library refuses.
    if (++receiveFailures_ < RECEIVE_ATTEMPTS) return FsmStatus::FSM_IN_PROGRESS;
    if (status == FsmStatus::FSM_ERROR) OweReceive(true);
    return FsmStatus::FSM_FAILED;
}

// While the library refuses a receive or a count that took nothing, the keep-alive asks the prober back at every tick,
// whatever else comes.
void ChannelEntity::OweReceive(bool owed) {
    if (receiveOwed_ == owed) return;
    receiveOwed_ = owed;
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    owed ? statistics.IncSupplyPending() : statistics.DecSupplyPending();
}

// FSM_FAILED when there is no buffer, FSM_ERROR when the library refuses.
FsmStatus ChannelEntity::Receive(const CachedEnvelope& envelope) {
    if (envelope.count == LINK_MESSAGE_COUNT) return ReceiveDataForLink(envelope.message);

    const double cost = static_cast<double>(bkx::NowUs() - envelope.probeTimeUs) / profiler_.GetTimeFactor();
    if (IsSlow(cost, ++envelopeCount_)) {
        BKX_RUN_LOG_INFO("Time cost to process envelope is %.2f, count:[%lu], entity:[%s].", cost, envelopeCount_,
                         GetDescription());
    }
    if (sequence_.next == MessageSequence::DATA) return ReceiveMbufData(envelope);
    const bool isReset = sequence_.next == MessageSequence::HEAD && envelope.count >= RESET_MESSAGE_COUNT;
    if (recvMbuf_ != nullptr && !isReset) return ReceiveMbufHead(envelope);

    // An earlier entity has taken the data of this head, or has lost track of the pairs. The drops until the next link
    // message are told once.
    if (sequence_.next == MessageSequence::UNKNOWN) {
        BKX_LOG_STREAK(drops_, "Drop message! The link was abnormal and the peer has not linked anew, entity:[%s].",
                       GetDescription());
    }
    if (isReset) {
        BKX_LOG_STREAK(drops_, "Drop message! The peer has lost track of its messages and links anew, entity:[%s].",
                       GetDescription());
    }
    UncompletedRequest discard;
    discard.isDiscard = true;
    if (!StartCountedReceive(nullptr, 0, envelope.message, discard.request)) {
        KeepRefused(discard.request, recvMbuf_);
        return FsmStatus::FSM_ERROR;
    }
    discard.mbuf = std::move(recvMbuf_);  // its data may still be coming, so it goes once this request has ended
    return RecordReceive(std::move(discard));
}

FsmStatus ChannelEntity::ReceiveDataForLink(DunxMessage message) {
    UncompletedRequest link;
    link.isLink = true;
    const int32_t ret = StartReceive(nullptr, LINK_MESSAGE_COUNT, message, link.request);
    if (ret != DUNX_OK) {
        BKX_LOG_ERROR("Fail to call DunxImrecv to recv link zero data, entity:[%s], ret:[%d].", GetDescription(), ret);
        bkx::MbufPtr none;
        KeepRefused(link.request, none);
        return FsmStatus::FSM_ERROR;
    }
    if (drops_.Succeed()) BKX_LOG_INFO("The peer links anew, entity:[%s].", GetDescription());
    if (!RecordRequest(std::move(link))) {
        BKX_LOG_ERROR("Unhandled error! Failed to enqueue uncompleted request for link establishment, entity[%s].",
                      GetDescription());
        return FsmStatus::FSM_ERROR;
    }
    BKX_RUN_LOG_INFO("Success to receive zero data for link establishment, entity:[%s].", GetDescription());
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus ChannelEntity::ReceiveMbufData(const CachedEnvelope& envelope) {
    bkx::MbufPtr mbuf;
    void* address = nullptr;
    if (AllocMbuf(envelope.count, mbuf, address) != FsmStatus::FSM_SUCCESS) return FsmStatus::FSM_FAILED;
    counters_.allocMbuf.Add();

    UncompletedRequest data;
    if (!StartCountedReceive(address, envelope.count, envelope.message, data.request)) {
        KeepRefused(data.request, mbuf);
        if (mbuf != nullptr) BKX_LOG_INFO("Free Mbuf for entity[%s].", GetDescription());
        return FsmStatus::FSM_ERROR;
    }
    BKX_LOG_INFO("Success to call DunxImrecv to recv data, data size:[%u], entity:[%s]", envelope.count,
                 GetDescription());
    recvMbuf_ = std::move(mbuf);
    recvPairGeneration_ = envelope.generation;
    return RecordReceive(std::move(data));
}

FsmStatus ChannelEntity::ReceiveMbufHead(const CachedEnvelope& envelope) {
    UncompletedRequest head;
    if (!StartCountedReceive(recvPrivInfo_, recvPrivSize_, envelope.message, head.request)) {
        KeepRefused(head.request, recvMbuf_);
        return FsmStatus::FSM_ERROR;
    }
    head.mbuf = std::move(recvMbuf_);
    head.generation = std::min(recvPairGeneration_, envelope.generation);
    return RecordReceive(std::move(head));
}

// Also notes where the head of the new buffer lies.
FsmStatus ChannelEntity::AllocMbuf(uint64_t recvDataLen, bkx::MbufPtr& mbuf, void*& data) {
    int32_t ret = DRV_OK;
    {
        const ApiPerfScope perf(bkx::PROF_ALLOC_MBUF, profItemId_);
        ret =
            Timed(profiler_, &bkx::ProfileManager::AddMbufAllocCost, [&] { return bkx::AllocMbuf(recvDataLen, mbuf); });
    }
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Failed to call halMbufAlloc, dataLen:[%lu], ret=[%d].", recvDataLen, ret);
        return FsmStatus::FSM_FAILED;
    }
    bkx::StatisticManager::GetInstance().AddAllocMbufStat(recvDataLen);

    ret = halMbufSetDataLen(mbuf.get(), recvDataLen);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Failed to call halMbufSetDataLen, ret=[%d].", ret);
        return FsmStatus::FSM_FAILED;
    }
    ret = halMbufGetPrivInfo(mbuf.get(), &recvPrivInfo_, &recvPrivSize_);
    if (ret != DRV_OK || recvPrivInfo_ == nullptr) {
        BKX_LOG_ERROR("Failed to call halMbufGetPrivInfo, ret=[%d].", ret);
        return FsmStatus::FSM_FAILED;
    }
    ret = halMbufGetBuffAddr(mbuf.get(), &data);
    if (ret != DRV_OK || data == nullptr) {
        BKX_LOG_ERROR("Failed to call halMbufGetBuffAddr, ret=[%d].", ret);
        return FsmStatus::FSM_FAILED;
    }
    BKX_LOG_DEBUG("Success to alloc mbuf, dataLen:[%lu].", recvDataLen);
    return FsmStatus::FSM_SUCCESS;
}

int32_t ChannelEntity::StartReceive(void* address, uint32_t count, DunxMessage message, DunxRequest& request) {
    BeginRequest();
    const int32_t ret = Timed(profiler_, &bkx::ProfileManager::AddImrecvCost,
                              [&] { return DunxImrecv(address, count, DUNX_TYPE_BYTE, &message, &request); });
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    if (ret == DUNX_OK) {
        statistics.AddImrecvSuccess();
    } else {
        statistics.AddImrecvNotSuccess();
        receiveRet_ = ret;
    }
    return ret;
}

// After a refusal that may have taken the message, the library may still write into the buffer, and ends the request
// if it gave one. Otherwise `mbuf` stays for the next attempt.
void ChannelEntity::KeepRefused(DunxRequest request, bkx::MbufPtr& mbuf) {
    if (TookNothing(receiveRet_)) return;
    RetiredChannels::GetInstance().KeepInUse(channelPtr_->handle, request, std::move(mbuf));
}

// The entity's own counters leave link messages out.
bool ChannelEntity::StartCountedReceive(void* address, uint32_t count, DunxMessage message, DunxRequest& request) {
    const int32_t ret = StartReceive(address, count, message, request);
    if (ret != DUNX_OK) {
        BKX_LOG_STREAK(receiveRefusals_, "DunxImrecv fail for entity:[%s], ret:[%d].", GetDescription(), ret);
    } else if (receiveRefusals_.Succeed()) {
        BKX_LOG_INFO("DunxImrecv works again for entity:[%s].", GetDescription());
    }
    (ret == DUNX_OK ? counters_.recvSuccess : counters_.recvFail).Add();
    return ret == DUNX_OK;
}

FsmStatus ChannelEntity::RecordReceive(UncompletedRequest&& request) {
    if (!RecordRequest(std::move(request))) {
        BKX_LOG_ERROR("Unhandled error! Failed to enqueue uncompleted request for entity[%s].", GetDescription());
        return FsmStatus::FSM_ERROR;
    }
    BKX_LOG_INFO("Success to enqueue uncompleted request and mbuf for entity[%s].", GetDescription());
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus ChannelEntity::ProcessReceiveCompletion(bkx::MbufPtr mbuf, uint64_t generation) {
    BKX_LOG_INFO("Tag[%u] recv completion", channelPtr_->peerTagId);
    const std::lock_guard lock(deliveryLock_);
    if (generation != generation_ || IsKeyStopped()) {
        BKX_LOG_INFO("Entity[%s] discard mbuf for schedule_stopped", GetDescription());
        GiveBackBuffer();
        return FsmStatus::FSM_SUCCESS;
    }

    const ApiPerfScope perf(bkx::PROF_ENQUEUE_DATA, profItemId_);
    const int32_t ret = Timed(profiler_, &bkx::ProfileManager::AddEnqueueCost,
                              [&] { return bkx::EnqueueMbuf(deviceId_, compReqQueue_, mbuf); });
    BKX_LOG_INFO("%s halQueueEnQueue queue id:[%u] device id:[%u] result:[%d].", GetDescription(), compReqQueue_,
                 deviceId_, ret);
    if (ret != DRV_OK) {
        counters_.enqueueFail.Add();
        BKX_LOG_ERROR("Drop mbuf! Failed to enqueue completed req mbuf, entity:[%s], ret:[%d].", GetDescription(), ret);
        GiveBackBuffer();
        return FsmStatus::FSM_FAILED;
    }
    counters_.enqueueSuccess.Add();
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus ChannelEntity::RefreshWithData() {
    const FsmStatus status = SimpleEntity::RefreshWithData();
    profItemId_.store(transId_, std::memory_order_relaxed);
    return status;
}

void ChannelEntity::RetireReceiver(RetiredChannels::Requests requests) {
    RetiredChannels& retired = RetiredChannels::GetInstance();
    // Unstarted, it has taken nothing in, and its cache holds at most what its first probe matched.
    if (!started_ && linkStatus_ != LINK_ABNORMAL) {
        if (const std::optional<CachedEnvelope> envelope = cachedEnvelopeQueue_.Pop()) {
            retired.HandOn(*channelPtr_, *envelope);
        }
    }
    if (recvMbuf_ != nullptr) requests.emplace_back().mbuf = std::move(recvMbuf_);
    if (pairsLost_) sequence_ = {MessageSequence::UNKNOWN, false};

    // No later entity could match these messages again, and the peer's sends would wait for ever.
    std::deque<DunxMessage> undiscarded;
    const auto discard = [&](const CachedEnvelope& envelope) {
        sequence_.Advance(envelope.count);
        UncompletedRequest request;
        receiveRet_ = DUNX_OK;
        if (StartCountedReceive(nullptr, 0, envelope.message, request.request)) {
            requests.push_back(std::move(request));
        } else if (TookNothing(receiveRet_)) {
            undiscarded.push_back(envelope.message);
        } else {
            bkx::MbufPtr none;
            KeepRefused(request.request, none);
        }
    };
    for (auto envelope = admitted_ ? admitted_ : cachedEnvelopeQueue_.Pop(); envelope;
         envelope = cachedEnvelopeQueue_.Pop()) {
        discard(*envelope);
    }
    // Nobody can tell what the uncounted message was, so the next receiver drops what comes until the peer links anew.
    if (uncounted_) {
        uncounted_->count = UNKNOWN_MESSAGE_COUNT;
        discard(*std::exchange(uncounted_, std::nullopt));
    }
    admitted_.reset();
    retired.RetireReceiver(*channelPtr_, description_, std::move(requests), sequence_, std::move(undiscarded));
}

}  // namespace tvr
