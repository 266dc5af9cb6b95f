// The life of a channel entity, and what its two directions share.

#include "gateway/channel/channel_entity.h"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/statistic_manager.h"
#include "common/status.h"
#include "gateway/channel/channel_timing.h"
#include "gateway/entity_manager.h"
#include "schedule/queue_manager.h"
#include "schedule/subscribe_manager.h"

namespace tvr {
namespace {

// The two allow 1000 sleeps of 100 us. The limit has to stay a multiple of the step, because the
// wait in MakeSureOutputCompletion compares the two for equality and a sum that stepped over the
// limit would run on.
constexpr uint32_t COMPLETION_WAIT_LIMIT_US = 100000;
constexpr uint32_t COMPLETION_WAIT_STEP_US = 100;

}  // namespace

ChannelEntity::ChannelEntity(const EntityCreateParams& params, uint32_t resIndex)
    : SimpleEntity(params, resIndex), channelPtr_(params.commChannel) {
    // A missing channel is tolerated here and turned down by Init, since a constructor has no
    // status to return.
    if (channelPtr_ != nullptr) description_ += ", " + channelPtr_->description;
}

ChannelEntity::~ChannelEntity() {
    BKX_RUN_LOG_INFO("Success to destruct tag entity[%s].", GetDescription());
}

// The checks before the claim have nothing to undo. From the claim on, a failure goes through
// ReleaseStream, or the tag would stay taken in this direction. The supply counters at the end are
// raised only when nothing can fail any more, so a failed Init has none of them to take back.
FsmStatus ChannelEntity::Init(FsmState state, Direction direction) {
    if (channelPtr_ == nullptr) {
        BKX_LOG_ERROR("channelPtr_ is nullptr in comm channel entity[%s].", GetDescription());
        return FsmStatus::FSM_FAILED;
    }
    RetiredChannels& retired = RetiredChannels::GetInstance();
    withdrawal_ = retired.WatchWithdrawal(channelPtr_->handle);
    if (*withdrawal_) {
        BKX_LOG_ERROR(
            "The handle keeps too many buffers that the library may still use, and takes no channel until they are "
            "freed, entity:[%s].",
            GetDescription());
        return FsmStatus::FSM_FAILED;
    }
    if (!retired.Claim(*channelPtr_, direction)) {
        // DIRECTION_SEND marks a source, the end that receives from the peer, as in IsSource. The
        // other entity therefore works the opposite way round from what the name suggests.
        BKX_LOG_ERROR("Another entity %s the peer on this tag, entity:[%s].",
                      direction == DIRECTION_SEND ? "receives from" : "sends to", GetDescription());
        return FsmStatus::FSM_FAILED;
    }
    holdsStream_ = true;
    SimpleEntity::Init(state, direction);
    // Budget and ring get the same size, so that each admitted message can have its request in the
    // ring. If a buffer takes two messages, a depth of 8 gives 16 units, and GiveBackBuffer
    // returns two of them at a time.
    maxCachedReqCount_ = MESSAGES_PER_BUFFER * channelPtr_->localTagDepth;
    FsmStatus status = uncompReqQueue_.Init(maxCachedReqCount_);
    if (status == FsmStatus::FSM_SUCCESS) status = IsSource() ? InitReceiver() : InitSender();
    if (status != FsmStatus::FSM_SUCCESS) {
        ReleaseStream();
        return status;
    }

    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    // A peer that has stayed bound since an earlier entity sends no second link message.
    awaitsLink_ = !sequence_.linked;
    linkStatus_ = awaitsLink_ ? LINK_UNCONNECTED : LINK_CONNECTED;
    // Only a tag that still waits for its link raises the count. awaitsLink_ remembers this, and
    // whichever of ProcessLinkRequest and Uninit comes first clears it and lowers the count, so
    // that it is lowered once.
    const uint32_t unlinked = awaitsLink_ ? statistics.IncSupplyPending() : statistics.GetSupplyPending();
    statistics.IncSupplyPeriodic();
    BKX_RUN_LOG_INFO("Success to init entity:[%s], current unlink tag count is [%u].", GetDescription(), unlinked);
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus ChannelEntity::InitSender() {
    // A link message sent now would come between the data of an earlier buffer and its head, so
    // the bind fails until that tag has nothing left to send.
    if (!RetiredChannels::GetInstance().MaySend(*channelPtr_)) {
        BKX_LOG_ERROR(
            "The head of an earlier buffer, or the reset of the peer, is still to be sent on the tag, entity:[%s].",
            GetDescription());
        return FsmStatus::FSM_FAILED;
    }
    return SendDataForLink();
}

// Once the completed queue exists, the only failing exit is the last one, and it destroys the
// queue. Failures before that leave no queue behind, because CreateAndSubscribeCompletedQueue
// cleans up after itself.
FsmStatus ChannelEntity::InitReceiver() {
    FsmStatus status = cachedEnvelopeQueue_.Init(MESSAGES_PER_BUFFER * channelPtr_->peerTagDepth);
    if (status == FsmStatus::FSM_SUCCESS) status = CreateAndSubscribeCompletedQueue();
    if (status != FsmStatus::FSM_SUCCESS) return status;
    description_ += ", compReqQueue:" + std::to_string(compReqQueue_);
    RetiredChannels& retired = RetiredChannels::GetInstance();
    sequence_ = retired.GetSequence(*channelPtr_);

    // A message that an earlier receiver matched shows that the library knows the handle and the peer's rank.
    CachedEnvelope envelope;
    if (std::optional<CachedEnvelope> handedOn = retired.TakeHandedOn(*channelPtr_)) {
        envelope = *handedOn;
        // The old stamp was taken from the earlier receiver's counter and means nothing against
        // this one's, so the message gets the current generation like one that has just been
        // probed.
        envelope.generation = generation_;
        cachedEnvelopeQueue_.Push(envelope);
        return FsmStatus::FSM_SUCCESS;
    }
    // A sender learns from its link message whether the library knows them; a receiver asks with a probe. A message
    // that this probe matches waits in the cache for the first receive-request event after Start. A refusal that may
    // pass leaves the probing to those events.
    status = DoProbe(envelope);
    if (status == FsmStatus::FSM_SUCCESS) cachedEnvelopeQueue_.Push(envelope);
    // DoProbe answers FSM_FAILED for an empty tag, for a count that is still owed and for a count
    // that is lost. The first two do not stop the bind. Only the link status tells the third
    // apart, so the returned status alone is not enough.
    if (status != FsmStatus::FSM_ERROR && linkStatus_ != LINK_ABNORMAL) return FsmStatus::FSM_SUCCESS;

    // The message that could not be counted has cost the tag its pairs, and the bind says so. The next receiver drops
    // what comes until the peer links anew.
    if (linkStatus_ == LINK_ABNORMAL) {
        BKX_LOG_ERROR("The first message on the tag cannot be counted, entity:[%s].", GetDescription());
        // The list is empty because no receive has been started yet. The uncounted message itself
        // lies in the envelope cache, where ReadCount put it.
        RetireReceiver({});
    }
    DestroyCompletedQueue();
    return FsmStatus::FSM_FAILED;
}

FsmStatus ChannelEntity::CreateAndSubscribeCompletedQueue() {
    bkx::SubscribeManager* subscriber = GetSubscriber();
    if (subscriber == nullptr) return FsmStatus::FSM_FAILED;

    const std::string name = "CommChannelQueue_" + std::to_string(id_) + "_";
    // A depth of 8 asks for 9 entries. The budget admits no more messages than 8 buffers are made
    // of, and a buffer keeps its units until it leaves this queue, so a completed buffer finds
    // room.
    int32_t ret =
        bkx::QueueManager::CreateQueue(name.c_str(), channelPtr_->localTagDepth + 1, compReqQueue_, deviceId_);
    if (ret != bkx::BKX_OK) {
        BKX_LOG_ERROR("Create completed queue failed, queueName[%s], ret[%d].", name.c_str(), ret);
        return FsmStatus::FSM_FAILED;
    }
    ret = subscriber->Subscribe(compReqQueue_);
    if (ret != bkx::BKX_OK) {
        BKX_LOG_ERROR("Subscribe completed queue failed, queueName[%s], queueId[%u], ret[%d].", name.c_str(),
                      compReqQueue_, ret);
        // InitReceiver returns at once when this method fails, so the queue has to go here.
        bkx::QueueManager::DestroyQueue(compReqQueue_, deviceId_);
        return FsmStatus::FSM_FAILED;
    }
    return FsmStatus::FSM_SUCCESS;
}

// Once only: after that the stream may be another entity's.
void ChannelEntity::ReleaseStream() {
    if (std::exchange(holdsStream_, false)) RetiredChannels::GetInstance().Release(*channelPtr_, direction_);
}

// What is left over is handed to RetiredChannels before the stream is released, because the next
// entity to claim the tag asks there: a sender through MaySend, a receiver through GetSequence and
// TakeHandedOn. The requests are taken out before the ring is torn down. The channel pointer goes
// after ReleaseStream, which still dereferences it.
FsmStatus ChannelEntity::Uninit() {
    FsmStatus status = FsmStatus::FSM_SUCCESS;
    if (IsSource()) {
        RetireReceiver(TakeRequests());
        cachedEnvelopeQueue_.Uninit();
        status = DestroyCompletedQueue();
    } else {
        // A half-sent buffer goes along with the requests, since the peer is still owed its head.
        RetiredChannels::GetInstance().RetireSender(*channelPtr_, description_, TakeRequests(), std::move(unsent_),
                                                    std::exchange(lostTrack_, false));
    }
    uncompReqQueue_.Uninit();

    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    // True only for a tag that goes away before its link was established; otherwise
    // ProcessLinkRequest has already lowered the count.
    if (std::exchange(awaitsLink_, false)) statistics.DecSupplyPending();
    OweReceive(false);
    statistics.DecSupplyPeriodic();
    ReleaseStream();
    channelPtr_.reset();
    Dump();
    return status;
}

// The queue is destroyed even if there is no subscriber. The failure then only tells that nothing
// could be unsubscribed.
FsmStatus ChannelEntity::DestroyCompletedQueue() {
    bkx::SubscribeManager* subscriber = GetSubscriber();
    if (subscriber != nullptr) subscriber->Unsubscribe(compReqQueue_);
    bkx::QueueManager::DestroyQueue(compReqQueue_, deviceId_);
    return subscriber != nullptr ? FsmStatus::FSM_SUCCESS : FsmStatus::FSM_FAILED;
}

// Empties the ring from the oldest request on. The buffers move along with their requests, so they
// stay alive while the library may still work on them.
RetiredChannels::Requests ChannelEntity::TakeRequests() {
    RetiredChannels::Requests requests;
    while (std::optional<UncompletedRequest> request = uncompReqQueue_.Pop()) {
        if (request->mbuf != nullptr && !IsSource()) counters_.freeMbuf.Add();
        counters_.ringPop.Add();
        requests.push_back(std::move(*request));
        BKX_RUN_LOG_INFO("Success to pop from uncompleted req queue when uninit entity:[%s].", GetDescription());
    }
    return requests;
}

FsmStatus ChannelEntity::MakeSureOutputCompletion() {
    BKX_LOG_INFO("Entity[%s] start to wait send completion", GetDescription());
    FsmStatus status = FsmStatus::FSM_SUCCESS;
    uint32_t waitedUs = 0;
    // The requests of an abnormal link are tested no more.
    for (; headPending_ || (linkStatus_ != LINK_ABNORMAL && !uncompReqQueue_.IsEmpty());
         waitedUs += COMPLETION_WAIT_STEP_US) {
        // The loop condition is tested before this, so work that ends during the last sleep still
        // counts as success. waitedUs adds up the requested sleeps, and as a sleep may take
        // longer, the real wait can exceed the limit.
        if (waitedUs == COMPLETION_WAIT_LIMIT_US) {
            BKX_RUN_LOG_INFO("Entity[%s] fail to finish sending in [%u] us", GetDescription(), waitedUs);
            status = FsmStatus::FSM_FAILED;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(COMPLETION_WAIT_STEP_US));
    }
    BKX_LOG_INFO("Entity[%s] Finish to wait send completion, cost [%u] us, left [%u] requests", GetDescription(),
                 waitedUs, uncompReqQueue_.Size());
    return status;
}

bool ChannelEntity::RecordRequest(UncompletedRequest&& request) {
    // Stamped before the push, because the tester may pop the request as soon as it is in the
    // ring. isLink is copied for the same reason: the request is moved away.
    request.startTimeUs = bkx::NowUs();
    const bool isLink = request.isLink;
    if (!uncompReqQueue_.Push(std::move(request))) return false;
    if (!isLink) counters_.ringPush.Add();
    // BeginRequest cleared the flag before the request was started. If it is set now, the tester
    // came between the start and the push, and its event may have been the one for this request,
    // so another is supplied.
    if (foundRingEmpty_) manager_.SupplyEvent(IsSource() ? EVENT_RECV_COMPLETION : EVENT_SEND_COMPLETION);
    return true;
}

const UncompletedRequest* ChannelEntity::GetFrontUncompletedRequest() {
    if (const UncompletedRequest* front = uncompReqQueue_.Front()) return front;
    // Either the second look finds a request that is being recorded, or its recorder finds the flag.
    foundRingEmpty_ = true;
    // The flag must be set before this look, as RecordRequest pushes first and reads the flag
    // afterwards. The other way round, a request pushed between the two steps could be missed by
    // both sides.
    return uncompReqQueue_.Front();
}

// Pops without testing, so the caller must know that the front request has completed. A link
// request ends in ProcessLinkRequest, one without a buffer was for data only, and one with a
// buffer was for the head, which makes the buffer whole and sends it on.
FsmStatus ChannelEntity::ProcessCompReq() {
    std::optional<UncompletedRequest> done = uncompReqQueue_.Pop();
    if (!done) {
        BKX_LOG_ERROR("Failed to get front from uncompleted req queue, entity:[%s].", GetDescription());
        return FsmStatus::FSM_FAILED;
    }
    if (IsSource()) {
        // Link and dropped messages never reach the completed queue, so no dequeue will return
        // their units, and they are returned here. A dropped head that carries its buffer returns
        // two, taking a count of 5 to 3. Other messages keep theirs until GiveBackBuffer.
        if (done->isLink || done->isDiscard) ReduceCachedReqCount();
        if (done->isDiscard && done->mbuf != nullptr) {
            ReduceCachedReqCount();  // for the data of the dropped buffer
            done->mbuf.reset();
        }
        WakeProber();  // under a stopped key it may be the ring's slot that an envelope waits for
    }
    const uint64_t costUs = bkx::NowUs() - done->startTimeUs;
    const double cost = profiler_.AddReqProcCompCost(costUs, IsSource());
    if (done->isLink) return ProcessLinkRequest(cost);

    compReqCount_.Add();
    if (IsSlow(cost, compReqCount_.Get())) {
        BKX_RUN_LOG_INFO("Time cost to complete requestis %.2f, count:[%lu], entity:[%s], isSrc[%d].", cost,
                         compReqCount_.Get(), GetDescription(), IsSource());
    }
    counters_.ringPop.Add();
    BKX_LOG_DEBUG("Success to pop request from uncompleted req queue, entity:[%s].", GetDescription());
    if (done->mbuf == nullptr) {
        counters_.bodyCost.Add(costUs);
        BKX_LOG_DEBUG("Mbuf is nullptr, no need to process!");
        return FsmStatus::FSM_SUCCESS;
    }
    counters_.headCost.Add(costUs);
    return IsSource() ? ProcessReceiveCompletion(std::move(done->mbuf), done->generation)
                      : ProcessSendCompletion(std::move(done->mbuf));
}

FsmStatus ChannelEntity::ProcessLinkRequest(double cost) {
    BKX_RUN_LOG_INFO("Time cost to complete link request is %.2f, entity:[%s], isSrc[%d].", cost, GetDescription(),
                     IsSource());
    BKX_LOG_INFO("Success to pop link request from uncompleted req queue, entity:[%s].", GetDescription());
    LinkStatus expected = LINK_UNCONNECTED;
    // Only an unconnected link may become connected. A plain store could overwrite LINK_ABNORMAL,
    // which is final.
    linkStatus_.compare_exchange_strong(expected, LINK_CONNECTED);

    // A peer that is bound again sends another link message.
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    const uint32_t unlinked =
        std::exchange(awaitsLink_, false) ? statistics.DecSupplyPending() : statistics.GetSupplyPending();
    BKX_RUN_LOG_INFO("Success to establish a link for entity:[%s], current unlink tag count is [%u]", GetDescription(),
                     unlinked);
    return FsmStatus::FSM_SUCCESS;
}

void ChannelEntity::MarkLinkAbnormal() {
    // Set before the status changes, so that a thread that sees the link abnormal through this
    // call also finds the pairs marked as lost.
    pairsLost_ = true;
    TurnAbnormal();
}

void ChannelEntity::TurnAbnormal() {
    // The exchange lets only the first caller log the change, even if several threads get here
    // together.
    if (linkStatus_.exchange(LINK_ABNORMAL) != LINK_ABNORMAL) {
        BKX_LOG_ERROR("Link of entity[%s] turns abnormal.", GetDescription());
    }
    // A full destination waits for completions that will not come; its next push finds the link broken. A receiver
    // gives up its routes at the next pass that finds its completed queue empty.
    manager_.SupplyEvent(EVENT_FULL_TO_NOT_FULL);
}

void ChannelEntity::CostStatistic::Add(uint64_t costUs) {
    constexpr auto RELAXED = std::memory_order_relaxed;
    // Load and store need no compare-exchange, because the tester alone adds. min_ starts at 0, so
    // the first time is taken whatever its size, and count_ has to be raised last for that test to
    // work. Times of 7 and 3 leave a maximum of 7, a minimum of 3 and an average of 5.
    if (costUs > max_.load(RELAXED)) max_.store(costUs, RELAXED);
    if (costUs < min_.load(RELAXED) || count_.Get() == 0) min_.store(costUs, RELAXED);
    total_.Add(costUs);
    count_.Add();
}

double ChannelEntity::CostStatistic::Average() const {
    // Read once, so that the test for zero and the division use the same value even while the
    // tester adds.
    const uint64_t count = count_.Get();
    return count == 0 ? 0.0 : static_cast<double>(total_.Get()) / static_cast<double>(count);
}

// Uninit calls this after it has reset channelPtr_, so nothing here may read the channel. Counters
// are read one by one while others may still add, so the figures need not match each other
// exactly.
void ChannelEntity::Dump() const {
    const Counters& c = counters_;
    // The cost statistics hold plain differences of NowUs, and the profiler's factor is applied
    // only when they are printed.
    const double factor = profiler_.GetTimeFactor();
    BKX_RUN_LOG_INFO(
        "%s entity statistic info: desc=[%s], DunxImprobe=[succ:%lu, fail:%lu, total:%lu], alloc mbuf=[%lu], DunxImrecv=[succ:%lu, fail:%lu], DunxTestSome=[succ:%lu], uncompReqQueue=[push:%lu, pop:%lu], bodyCostUs=[max: %.2f, avg: %.2f, min: %.2f], headCostUs=[max: %.2f, avg: %.2f, min: %.2f], DunxIsend=[succ:%lu, full:%lu, fail:%lu], free mbuf=[%lu], dunx enqueue=[succ:%lu, fail:%lu], dequeue=[succ:%lu, fail:%lu], cached envelope=[%u], link status=[%d].",
        IsSource() ? "Src" : "Dst", GetDescription(), c.probeSuccess.Get(), c.probeFail.Get(), c.probeTotal.Get(),
        c.allocMbuf.Get(), c.recvSuccess.Get(), c.recvFail.Get(), compReqCount_.Get(), c.ringPush.Get(),
        c.ringPop.Get(), c.bodyCost.Max() / factor, c.bodyCost.Average() / factor, c.bodyCost.Min() / factor,
        c.headCost.Max() / factor, c.headCost.Average() / factor, c.headCost.Min() / factor, c.sendSuccess.Get(),
        c.sendFull.Get(), c.sendFail.Get(), c.freeMbuf.Get(), c.enqueueSuccess.Get(), c.enqueueFail.Get(),
        dequeueSuccessCount_.Get(), dequeueFailCount_.Get(), cachedEnvelopeQueue_.Size(),
        static_cast<int32_t>(GetLinkStatus()));
}

}  // namespace tvr
