// A channel entity as a destination.

#include <limits>
#include <utility>

#include "common/log.h"
#include "common/statistic_manager.h"
#include "gateway/channel/channel_entity.h"
#include "gateway/channel/channel_timing.h"
#include "gateway/channel/dunx_stub.h"

namespace tvr {
namespace {

// The receiver learns a message's count as a signed number, and takes 0 for a link message.
bool FitsMessage(uint64_t length) {
    return length != LINK_MESSAGE_COUNT && length <= std::numeric_limits<int32_t>::max();
}

bool IsWrapped(Mbuf* mbuf) {
    uint32_t type = MBUF_TYPE_PLAIN;
    uint32_t typeLength = sizeof(type);
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the input of the query is the pointer itself
    const int32_t ret = halBuffGetInfo(BUFF_QUERY_MBUF_TYPE, &mbuf, sizeof(Mbuf*), &type, &typeLength);
    if (ret != DRV_OK) BKX_LOG_ERROR("halBuffGetInfo fail, ret: %d", ret);
    return ret == DRV_OK && type == MBUF_TYPE_WRAPPED;
}

void ReleaseSentMbuf(bkx::MbufPtr mbuf) {
    if (IsWrapped(mbuf.get())) {
        void* block = nullptr;
        uint64_t length = 0;
        const int32_t ret = halMbufUnBuild(mbuf.get(), &block, &length);
        if (ret == DRV_OK) {
            static_cast<void>(mbuf.release());
            // A block that is refused here is lost: there is no other way to give it back.
            if (const int32_t putRet = halBuffPut(nullptr, block); putRet != DRV_OK) {
                BKX_LOG_ERROR("halBuffPut fail, ret: %d", putRet);
            } else {
                BKX_LOG_INFO("Free head success");
            }
            return;
        }
        BKX_LOG_ERROR("halMbufUnBuild fail, ret: %d", ret);
    }
    mbuf.reset();
    BKX_LOG_INFO("Free mbuf.");
}

}  // namespace

FsmStatus ChannelEntity::SendDataForLink() {
    if (uncompReqQueue_.IsFull()) return FsmStatus::FSM_FAILED;
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    UncompletedRequest link;
    link.isLink = true;
    const int32_t ret = StartSend(nullptr, LINK_MESSAGE_COUNT, link.request);
    if (ret != DUNX_OK) {
        BKX_LOG_ERROR("Failed to call DunxIsend to send zero data for link establishment, entity:[%s], ret=[%d]",
                      GetDescription(), ret);
        statistics.AddIsendNotSuccess();
        return FsmStatus::FSM_FAILED;
    }
    statistics.AddIsendSuccess();
    RecordRequest(std::move(link));
    BKX_LOG_INFO("Success to send zero data for link establishment, entity:[%s].", GetDescription());
    return FsmStatus::FSM_SUCCESS;
}

bkx::MbufPtr* ChannelEntity::PrepareMbufToPush(DataObj& record, bkx::MbufPtr& copy) {
    // Only the head is left to send, and the channel has that buffer already.
    return frontRecordTaken_ ? &copy : SimpleEntity::PrepareMbufToPush(record, copy);
}

FsmStatus ChannelEntity::DoSendData(bkx::MbufPtr& mbuf) {
    const ApiPerfScope perf(bkx::PROF_DUNX_TRANS_DATA, transId_);
    const std::lock_guard lock(sendLock_);
    // Looked at with the lock held: a completion that sends the pending head meanwhile may break the link, and this
    // push, which would then find nothing left to send, is the last to hear of it.
    if (linkStatus_ == LINK_ABNORMAL) {
        BKX_LOG_ERROR("channel is abnormal send data failed.");
        return FsmStatus::FSM_ERROR;
    }

    // The head is that of this record, or of one that has been withdrawn. Either way it goes first.
    FsmStatus status = headPending_ ? SendMbufHead() : FsmStatus::FSM_SUCCESS;
    if (status != FsmStatus::FSM_SUCCESS || std::exchange(frontRecordTaken_, false)) return status;
    // The next buffer waits as for a full tag; the end of the withdrawal wakes it.
    if (*withdrawal_) return FsmStatus::FSM_DST_FULL;

    status = SendMbufData(mbuf);
    if (status != FsmStatus::FSM_SUCCESS) return status;
    status = SendMbufHead();
    frontRecordTaken_ = status != FsmStatus::FSM_SUCCESS;
    return status;
}

void ChannelEntity::SendPendingHead() {
    if (!headPending_ || linkStatus_ == LINK_ABNORMAL) return;
    const std::lock_guard lock(sendLock_);
    if (headPending_ && !uncompReqQueue_.IsFull() && SendMbufHead() == FsmStatus::FSM_ERROR) MarkLinkAbnormal();
}

bool ChannelEntity::HasRoomToSend() const {
    if (!uncompReqQueue_.IsFull()) return true;
    BKX_RUN_LOG_INFO("Uncompleted request queue of dst entity:[%s] is full.", GetDescription());
    return false;
}

FsmStatus ChannelEntity::ReadData(Mbuf* mbuf, void*& address, uint64_t& length) const {
    if (halMbufGetDataLen(mbuf, &length) != DRV_OK || length == 0) {
        const int32_t ret = halMbufGetBuffSize(mbuf, &length);
        if (ret != DRV_OK) {
            BKX_LOG_ERROR("Fail to get buff size for mbuf, entity:[%s], ret=[%d]", GetDescription(), ret);
            return FsmStatus::FSM_FAILED;
        }
    }
    if (!FitsMessage(length)) return Drop("data", length);
    const int32_t ret = halMbufGetBuffAddr(mbuf, &address);
    if (ret != DRV_OK || address == nullptr) {
        BKX_LOG_ERROR("Fail to get buff addr for mbuf, entity:[%s], ret=[%d]", GetDescription(), ret);
        return FsmStatus::FSM_FAILED;
    }
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus ChannelEntity::ReadHead(Mbuf* mbuf, HalfSentBuffer& buffer) const {
    const int32_t ret = halMbufGetPrivInfo(mbuf, &buffer.privInfo, &buffer.privSize);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Failed to get head info from mbuf, ret[%d].", ret);
        return FsmStatus::FSM_FAILED;
    }
    return FitsMessage(buffer.privSize) ? FsmStatus::FSM_SUCCESS : Drop("head", buffer.privSize);
}

FsmStatus ChannelEntity::Drop(const char* piece, uint64_t length) const {
    BKX_LOG_ERROR("Drop mbuf! Its %s of [%lu] bytes cannot be sent, entity:[%s].", piece, length, GetDescription());
    bkx::StatisticManager::GetInstance().AddNotSuccessCount(1);
    return FsmStatus::FSM_BUFFER_DROPPED;
}

FsmStatus ChannelEntity::SendMbufData(bkx::MbufPtr& mbuf) {
    if (!HasRoomToSend()) return FsmStatus::FSM_DST_FULL;

    // Whatever could keep the head from following is found out before the data leaves.
    void* address = nullptr;
    uint64_t length = 0;
    HalfSentBuffer buffer;
    FsmStatus status = ReadData(mbuf.get(), address, length);
    if (status == FsmStatus::FSM_SUCCESS) status = ReadHead(mbuf.get(), buffer);
    if (status != FsmStatus::FSM_SUCCESS) return status;

    BKX_LOG_INFO("Tag[%u] DunxIsend data[%lu]", channelPtr_->peerTagId, length);
    status = SendDataWithDunx(address, static_cast<uint32_t>(length), mbuf, false);
    if (status != FsmStatus::FSM_SUCCESS) {
        BKX_LOG_ERROR("Tag[%u] DunxIsend data[%lu] fail", channelPtr_->peerTagId, length);
        return status;
    }
    BKX_LOG_INFO("Success to call DunxIsend to send data for mbuf, entity:[%s], len:[%lu].", GetDescription(), length);
    buffer.mbuf = std::move(mbuf);
    unsent_ = std::move(buffer);
    headPending_ = true;
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus ChannelEntity::SendMbufHead() {
    if (!HasRoomToSend()) return FsmStatus::FSM_DST_FULL;
    const FsmStatus status = SendDataWithDunx(unsent_.privInfo, unsent_.privSize, unsent_.mbuf, true);
    headPending_ = unsent_.mbuf != nullptr;  // the request has taken it, or a refusal has put it aside
    if (status != FsmStatus::FSM_SUCCESS) {
        BKX_LOG_ERROR("Tag[%u] DunxIsend head fail", channelPtr_->peerTagId);
        return status;
    }
    BKX_LOG_INFO("Success to call DunxIsend to send head for mbuf, entity:[%s], len:[%u].", GetDescription(),
                 unsent_.privSize);
    return FsmStatus::FSM_SUCCESS;
}

// `mbuf` holds the memory that the message is sent from. The request takes it over if `handOver` is set and the send
// starts. A refusal after which the message may have gone out hands it to RetiredChannels, which keeps it while the
// library may read it.
FsmStatus ChannelEntity::SendDataWithDunx(const void* address, uint32_t count, bkx::MbufPtr& mbuf, bool handOver) {
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    UncompletedRequest send;
    int32_t ret = DUNX_OK;
    // A refusal that is not for a full tag would break the link for good, so one that posted nothing is asked about
    // again at once.
    for (uint32_t attempt = 0; attempt == 0 || (attempt < SEND_ATTEMPTS && MaySendAgainAtOnce(ret)); ++attempt) {
        ret = StartSend(address, count, send.request);
        if (ret != DUNX_OK && ret != DUNX_TAG_FULL) {
            counters_.sendFail.Add();
            statistics.AddIsendNotSuccess();
            BKX_LOG_ERROR("entity:[%s] fail to send data with dunx.", GetDescription());
            BKX_LOG_WARN("DunxIsend answered [%d], entity:[%s], attempt [%u] of [%u].", ret, GetDescription(),
                         attempt + 1, SEND_ATTEMPTS);
        }
    }
    if (ret == DUNX_TAG_FULL) {
        counters_.sendFull.Add();
        statistics.AddIsendFull();
        BKX_LOG_WARN("Failed to call DunxIsendWithEvent to send data for mbuf, tag full, entity:[%s], ret=[%d]",
                     GetDescription(), ret);
        return FsmStatus::FSM_DST_FULL;
    }
    if (ret != DUNX_OK) {
        if (!PostedNothing(ret)) LoseTrack(std::move(mbuf), ret, send.request);
        return FsmStatus::FSM_ERROR;
    }
    counters_.sendSuccess.Add();
    statistics.AddIsendSuccess();
    if (handOver) send.mbuf = std::move(mbuf);
    if (!RecordRequest(std::move(send))) {
        BKX_LOG_ERROR("entity:[%s] fail to push req into uncompReqQueue.", GetDescription());
        return FsmStatus::FSM_ERROR;
    }
    return FsmStatus::FSM_SUCCESS;
}

// Nothing more may go on the tag: the peer would misread it. The library may still read the buffer, and `request`,
// if the library gave one, tells when it no longer does.
void ChannelEntity::LoseTrack(bkx::MbufPtr mbuf, int32_t ret, DunxRequest request) {
    BKX_LOG_ERROR("DunxIsend answered [%d], and the message may have gone out; the peer is to be reset, entity:[%s].",
                  ret, GetDescription());
    RetiredChannels::GetInstance().KeepInUse(channelPtr_->handle, request, std::move(mbuf));
    lostTrack_ = true;
    MarkLinkAbnormal();
}

int32_t ChannelEntity::StartSend(const void* address, uint32_t count, DunxRequest& request) {
    BeginRequest();
    return Timed(profiler_, &bkx::ProfileManager::AddIsendCost, [&] {
        return DunxIsend(address, count, DUNX_TYPE_BYTE, channelPtr_->peerRankId, channelPtr_->peerTagId,
                         channelPtr_->handle, &request);
    });
}

FsmStatus ChannelEntity::ProcessSendCompletion(bkx::MbufPtr mbuf) {
    uint64_t size = 0;
    const int32_t ret = halMbufGetBuffSize(mbuf.get(), &size);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Unhandled error!! Fail to get buff size for mbuf, entity:[%s], ret=[%d]", GetDescription(), ret);
    }
    Timed(profiler_, &bkx::ProfileManager::AddMbufFreeCost, [&] { ReleaseSentMbuf(std::move(mbuf)); });
    counters_.freeMbuf.Add();
    bkx::StatisticManager::GetInstance().AddSendCompletionStat(size);
    BKX_LOG_INFO("Success to free mbuf for entity[%s] when processing send completion event.", GetDescription());
    return FsmStatus::FSM_SUCCESS;
}

}  // namespace tvr
