/*
 * Turns events into progress on the channels of one resource index: a receive-request event probes
 * the source channels for messages, and the two completion events test the oldest request of each
 * channel. These three handlers share one frame: Take claims the busy flag of the kind, the work
 * runs up to a limit, and Finish frees the flag, acknowledges the event and submits it anew if
 * work may be left. The completion events meet in TestSide, which first moves the retired channels
 * on and then sweeps the live ones. A link that fails or waits too long is marked abnormal.
 */
#include "gateway/channel/dunx_process.h"

#include <array>

#include "common/clock.h"
#include "common/failure_streak.h"
#include "common/global_cfg.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/profile_manager.h"
#include "common/statistic_manager.h"
#include "gateway/channel/channel_entity.h"
#include "gateway/channel/dunx_stub.h"
#include "gateway/channel/retired_channels.h"
#include "gateway/entity_manager.h"
#include "router/router_server.h"

namespace tvr {
namespace {

// What one event does at most, so that no channel keeps a worker to itself. Another event takes up the rest.
constexpr uint32_t MAX_PROBES = 100;
// Bounds the calls of the library, not the requests: one sweep tests up to one request of each
// channel, so 100 sweeps over 8 channels can complete up to 800.
constexpr uint32_t MAX_SWEEPS = 100;

// Sixty seconds, as a double because the waited time is divided by a factor before the two are
// compared.
constexpr double LINK_SETUP_TIMEOUT_US = 60000000.0;
// One kind for each handler that takes a busy flag.
constexpr std::array KEEP_ALIVE_EVENTS = {EVENT_RECV_REQUEST, EVENT_SEND_COMPLETION, EVENT_RECV_COMPLETION};

// Refusals of DunxTestSome, for each side of each resource index. The keep-alive tests again ten times a second while a
// link is not up, so a refusal that lasts is told once.
bkx::FailureStreak& TestRefusals(bool isSrc, uint32_t resIndex) {
    // Slot 1 is the source side and slot 0 the other, so a success on one side does not end the
    // streak of the other.
    static std::array<bkx::PerResIndex<bkx::FailureStreak>, 2> streaks;
    return streaks[isSrc ? 1 : 0][bkx::ResSlot(resIndex)];
}

// Both times are unsigned, so the event must not carry a schedule time earlier than its submit
// time.
uint64_t GetSchedDelay(const event_info& event) {
    return event.scheduleTime - event.submitTime;
}

// Acknowledges the event to the driver and counts it by kind only once the driver has accepted
// that. A kind outside the three is logged, but the answer is still success because the
// acknowledgement went through.
FsmStatus ReplyDunxEvent(const event_info& event, uint32_t deviceId) {
    const int32_t ret = halEschedAckEvent(deviceId, event.eventId, event.subEventId, nullptr, 0);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Failed to reply event[%u], deviceId[%u], ret is %d.", event.eventId, deviceId, ret);
        return FsmStatus::FSM_FAILED;
    }
    BKX_LOG_INFO("reply event[%u], deviceId[%u] success.", event.eventId, deviceId);
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    switch (event.eventId) {
        case EVENT_RECV_REQUEST:
            statistics.AddRecvRequestEventCallback();
            break;
        case EVENT_SEND_COMPLETION:
            statistics.AddSendCompletionEventCallback();
            break;
        case EVENT_RECV_COMPLETION:
            statistics.AddRecvCompletionEventCallback();
            break;
        default:
            BKX_LOG_ERROR("Unsupported event[%u].", event.eventId);
    }
    return FsmStatus::FSM_SUCCESS;
}

// Answers how many messages it took on or cached.
uint32_t ProbeCommChannel(ChannelEntity& channel) {
    uint32_t total = 0;
    uint32_t cached = 0;
    // Ends when Probe fails, when a receive fails or at the limit. The caller takes an answer
    // equal to MAX_PROBES as a sign that more may be waiting.
    while (total < MAX_PROBES) {
        const FsmStatus status = channel.Probe();
        if (status == FsmStatus::FSM_FAILED) break;
        ++total;
        // A cached envelope calls for no receive in this round, and probing goes on. For the other
        // messages ReceiveData follows at once; if it fails, the message still counts, since total
        // was raised before.
        if (status == FsmStatus::FSM_ENVELOPE_CACHED) {
            ++cached;
        } else if (channel.ReceiveData() == FsmStatus::FSM_FAILED) {
            break;
        }
    }
    BKX_LOG_INFO("Probe comm channel success, total count is [%u], envelope cached count is [%u], entity:[%s].", total,
                 cached, channel.GetDescription());
    return total;
}

// Fails once a link request has waited 60 seconds of scaled time. With a time factor of 2, a
// request that started 100 seconds ago counts as 50 seconds and may go on; after 120 seconds it
// has timed out.
FsmStatus PreProcessSetUplinkReq(const UncompletedRequest& link) {
    const uint64_t now = bkx::NowUs();
    // Checked before the subtraction below, which is unsigned and would turn a start in the future
    // into a huge wait.
    if (link.startTimeUs > now) {
        BKX_LOG_ERROR("cur tick:%lu is smaller than SetUpTick:%lu.", now, link.startTimeUs);
        return FsmStatus::FSM_FAILED;
    }
    const double waited = static_cast<double>(now - link.startTimeUs) /
                          bkx::ProfileManager::GetInstance(bkx::MAIN_RES_INDEX).GetTimeFactor();
    if (waited < LINK_SETUP_TIMEOUT_US) return FsmStatus::FSM_SUCCESS;
    BKX_LOG_ERROR("curtick:%lu, setuptick:%lu, threshold:%.2f, linkSetUp timeout:%.2f.", now, link.startTimeUs,
                  LINK_SETUP_TIMEOUT_US, waited);
    return FsmStatus::FSM_FAILED;
}

// Only the oldest request of a channel is tested, so that its requests end in order. Answers 0 for none.
DunxRequest GetRequestToTest(ChannelEntity& channel) {
    // An abnormal link keeps its requests but offers none for testing, so one broken channel does
    // not disturb the sweep of the others.
    if (channel.GetLinkStatus() == LINK_ABNORMAL) return 0;
    const UncompletedRequest* front = channel.GetFrontUncompletedRequest();
    if (front == nullptr) return 0;
    if (!front->isLink) {
        BKX_LOG_DEBUG("Prepare to testsome req of entity[%s].", channel.GetDescription());
    } else if (PreProcessSetUplinkReq(*front) != FsmStatus::FSM_SUCCESS) {
        // The mark makes the check at the top answer 0 from the next sweep on, so the timeout is
        // not worked out again for this link.
        channel.MarkLinkAbnormal();
        BKX_LOG_ERROR("entity[%s] link setup timeout.", channel.GetDescription());
        return 0;
    }
    return front->request;
}

// Answers whether there is any.
bool CollectRequests(CommChannels& channels) {
    bool any = false;
    for (size_t i = 0; i < channels.entities.size(); ++i) {
        // Filled anew before each sweep, because completed requests have left their queues since
        // the last one. Channels without a request get 0 and keep their place, so that position i
        // means the same channel in requests and in entities.
        channels.requests[i] = GetRequestToTest(*channels.entities[i]);
        any = any || channels.requests[i] != 0;
    }
    if (!any) BKX_LOG_DEBUG("Not exist any request which need to be tested.");
    return any;
}

// Result k belongs to the channel at indices[k], not to channel k: with count 1 and indices[0]
// equal to 3, statuses[0] speaks of entities[3]. The tested request is still the front of that
// channel's queue.
void ProcTestSomeResults(int32_t count, CommChannels& channels, int32_t dunxRet) {
    for (int32_t k = 0; k < count; ++k) {
        const DunxStatus& status = channels.statuses[k];
        ChannelEntity& channel = *channels.entities[channels.indices[k]];
        // A discard that ended with an error is finished like a good one, since nobody waits for
        // its data.
        if (status.error == DUNX_OK || channel.GetFrontUncompletedRequest()->isDiscard) {
            channel.ProcessCompReq();
            continue;
        }
        BKX_LOG_ERROR("Comm channel[%s] test some failed, status:[rank:%d, tag:%d, error:%d], dunxRet[%d].",
                      channel.GetDescription(), status.srcRank, status.tag, status.error, dunxRet);
        // The failed request is not processed as complete. It stays with the channel, which offers
        // no more requests while its link is abnormal.
        channel.MarkLinkAbnormal();
        BKX_RUN_LOG_INFO("set entity link status is abnormal.");
    }
}

// Tests every channel once, and answers how many requests have completed; -1 when the library fails.
int32_t Sweep(CommChannels& channels, bool isSrc, uint32_t resIndex) {
    int32_t count = 0;
    const uint64_t startUs = bkx::NowUs();
    // The four arrays run in parallel to entities and must have room for as many entries. The
    // library writes the number of finished requests to count and fills that many indices and
    // statuses.
    const int32_t ret = DunxTestSome(static_cast<uint32_t>(channels.entities.size()), channels.requests.data(), &count,
                                     channels.indices.data(), channels.statuses.data());
    bkx::ProfileManager::GetInstance(resIndex).AddTestSomeCost(bkx::NowUs() - startUs, isSrc);
    bkx::FailureStreak& refusals = TestRefusals(isSrc, resIndex);
    // DUNX_UNREACHABLE is not a refusal of the call: the results are still handed on, and each
    // status tells which channel failed.
    if (ret != DUNX_OK && ret != DUNX_UNREACHABLE) {
        BKX_LOG_STREAK(refusals, "Failed to test some, ret is [%d].", ret);
        return -1;
    }
    if (refusals.Succeed()) BKX_LOG_INFO("Comm channels can be tested again, isSrc[%d].", isSrc);
    if (ret == DUNX_UNREACHABLE) BKX_LOG_INFO("Test some is unreachable, ret is [%d].", ret);
    if (count == 0) BKX_LOG_INFO("Not exist test completed request.");
    ProcTestSomeResults(count, channels, ret);
    return count;
}

// FSM_IN_PROGRESS when it has stopped at the limit.
FsmStatus TestSomeCommChannels(CommChannels& channels, bool isSrc, uint32_t& completed, uint32_t resIndex) {
    if (channels.requests.size() < channels.entities.size()) {
        BKX_LOG_ERROR("WARNING: Please check requests capacity[%zu] which is less than entities size[%zu].",
                      channels.requests.size(), channels.entities.size());
        return FsmStatus::FSM_FAILED;
    }
    FsmStatus status = FsmStatus::FSM_SUCCESS;
    uint32_t sweeps = 0;
    // A channel has one request in each sweep, so a queue of three finished requests takes three
    // sweeps to empty.
    while (status == FsmStatus::FSM_SUCCESS && CollectRequests(channels)) {
        const int32_t count = Sweep(channels, isSrc, resIndex);
        if (count < 0) {
            status = FsmStatus::FSM_FAILED;
            break;
        }
        ++sweeps;
        // Nothing finished, so another sweep at once would only ask about the same requests.
        if (count == 0) break;
        completed += static_cast<uint32_t>(count);
        // Reached only if the last sweep still completed something: 100 fruitful sweeps give
        // FSM_IN_PROGRESS, while 99 and an empty one give FSM_SUCCESS.
        if (sweeps == MAX_SWEEPS) status = FsmStatus::FSM_IN_PROGRESS;
    }
    if (!isSrc) {
        // Done on the sending side however the loop ended, even after a failure of the library.
        for (const ChannelEntityPtr& channel : channels.entities) channel->SendPendingHead();
        if (completed != 0) {
            // Completed sends may have made room, so those that wait for a full tag are woken.
            EntityManager::GetInstance(resIndex).SupplyEvent(EVENT_FULL_TO_NOT_FULL);
            BKX_LOG_INFO("Success to trigger tag f2nf event.");
        }
    }
    BKX_LOG_INFO("Test some comm channels success count is %u.", sweeps);
    return status;
}

// Reaps the retired channels before the live ones, so that what they still owe moves on with each
// completion event of either side. The channels then come from the entity manager, which hands
// them to the sweep together with the sum of completed requests.
FsmStatus TestSide(bool isSrc, uint32_t resIndex) {
    RetiredChannels::GetInstance().Reap();
    return EntityManager::GetInstance(resIndex).VisitCommChannels(
        [isSrc](CommChannels& channels, uint32_t& completed, uint32_t index) {
            return TestSomeCommChannels(channels, isSrc, completed, index);
        },
        isSrc);
}

// Claims the flag or leaves a debt with the worker that holds it. A caller that gets false must do
// no work and must not call Finish; one that gets true must call Finish.
bool Take(bkx::BusyFlag& busy) {
    if (!busy.AcquireOrOwe()) return false;
    busy.BeginRound();
    return true;
}

// Lets go of the flag, acknowledges the event, and submits it anew if work may be left.
FsmStatus Finish(bkx::BusyFlag& busy, FsmStatus status, const event_info& event, uint32_t deviceId, uint32_t resIndex) {
    // A refusal means that another worker was turned away during this round, perhaps for work that
    // came after it had looked. The flag is then released outright, and the event below makes up
    // for the one given up.
    const bool missed = !busy.TryRelease();
    if (missed) busy.Release();
    ReplyDunxEvent(event, deviceId);
    const bool unfinished = status == FsmStatus::FSM_IN_PROGRESS;
    // Submitted after the flag is free, so that the worker that gets the new event is not turned
    // away by this round.
    if (missed || unfinished) EntityManager::GetInstance(resIndex).SupplyEvent(event.eventId);
    // Stopping at the limit is no failure for the caller, since the rest is already on its way as
    // a new event.
    return unfinished ? FsmStatus::FSM_SUCCESS : status;
}

}  // namespace

DunxProcess& DunxProcess::GetInstance() {
    static bkx::NoDestructor<DunxProcess> instance;
    return *instance;
}

FsmStatus DunxProcess::ProcessRecvRequestEvent(const event_info& event, uint32_t deviceId, uint32_t resIndex) {
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    bkx::BusyFlag& busy = recvRequestBusy_[bkx::ResSlot(resIndex)];
    // The event is not acknowledged on this path, and no channel is touched. The debt left by Take
    // makes the busy worker submit the kind again.
    if (!Take(busy)) {
        statistics.AddRecvRequestEventIncorrectAwaken();
        BKX_LOG_INFO("Recv request event is being processed by other thread.");
        return FsmStatus::FSM_FAILED;
    }
    BKX_LOG_INFO("Begin to process recv request event.");
    const uint64_t startUs = bkx::NowUs();
    bkx::ProfileManager& profiler = bkx::ProfileManager::GetInstance(resIndex);
    profiler.ResetRecvReqMarker(statistics.AddRecvRequestEventSuccess(), GetSchedDelay(event));

    EntityManager& manager = EntityManager::GetInstance(resIndex);
    FsmStatus status = FsmStatus::FSM_SUCCESS;
    // Each channel has its own limit, and one that reaches it marks the whole round as unfinished.
    // No later channel sets the status back.
    manager.ProbeSrcCommChannel([&status](const ChannelEntityPtr& channel, uint32_t& count) {
        count = ProbeCommChannel(*channel);
        if (count == MAX_PROBES) status = FsmStatus::FSM_IN_PROGRESS;
    });

    profiler.DoMarkerForRecvReqEvent(startUs);
    status = Finish(busy, status, event, deviceId, resIndex);
    // Comes after Finish, when this round no longer holds the flag.
    manager.SupplyRecvRequestEvent();
    return status;
}

FsmStatus DunxProcess::ProcessSendCompletionEvent(const event_info& event, uint32_t deviceId, uint32_t resIndex) {
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    bkx::BusyFlag& busy = sendCompletionBusy_[bkx::ResSlot(resIndex)];
    if (!Take(busy)) {
        statistics.AddSendCompletionEventIncorrectAwaken();
        BKX_LOG_INFO("Send completion event is being processed by other thread.");
        return FsmStatus::FSM_FAILED;
    }
    BKX_LOG_INFO("Begin to process send completion event.");
    const uint64_t startUs = bkx::NowUs();
    bkx::ProfileManager& profiler = bkx::ProfileManager::GetInstance(resIndex);
    profiler.ResetSendCompMarker(statistics.AddSendCompletionEventSuccess(), GetSchedDelay(event));
    // False picks the sending side, whose sweep also sends pending heads and wakes those that wait
    // for room.
    const FsmStatus status = TestSide(false, resIndex);
    profiler.DoMarkerForSendCompEvent(startUs);
    return Finish(busy, status, event, deviceId, resIndex);
}

FsmStatus DunxProcess::ProcessRecvCompletionEvent(const event_info& event, uint32_t deviceId, uint32_t resIndex) {
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    bkx::BusyFlag& busy = recvCompletionBusy_[bkx::ResSlot(resIndex)];
    if (!Take(busy)) {
        statistics.AddRecvCompletionEventIncorrectAwaken();
        BKX_LOG_INFO("Recv completion event is being processed by other thread.");
        return FsmStatus::FSM_FAILED;
    }
    BKX_LOG_INFO("Begin to process recv completion event.deviceId[%u]", deviceId);
    const uint64_t startUs = bkx::NowUs();
    bkx::ProfileManager& profiler = bkx::ProfileManager::GetInstance(resIndex);
    profiler.ResetRecvCompMarker(statistics.AddRecvCompletionEventSuccess(), GetSchedDelay(event));
    // True picks the source side, where a completed request wakes nobody from here.
    const FsmStatus status = TestSide(true, resIndex);
    profiler.DoMarkerForRecvCompEvent(startUs);
    return Finish(busy, status, event, deviceId, resIndex);
}

// Needs no busy flag, since it only logs and counts and touches no channel.
FsmStatus DunxProcess::ProcessCongestionReliefEvent(const event_info& /*event*/, uint32_t /*deviceId*/,
                                                    uint32_t /*resIndex*/) {
    BKX_LOG_ERROR("WARNING! Receive congestion relief event!");
    bkx::StatisticManager::GetInstance().AddCongestionReliefCount();
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus DunxProcess::SupplyEvents(uint32_t resIndex) {
    const EntityManager& manager = EntityManager::GetInstance(resIndex);
    manager.SupplyEvent(EVENT_FULL_TO_NOT_FULL);
    // The three library events are submitted only once the router has been asked for a handle; the
    // full-to-not-full event above goes out either way.
    if (bkx::RouterServer::GetInstance().IsMivoHandleRequested()) {
        for (const EventId eventId : KEEP_ALIVE_EVENTS) manager.SupplyEvent(eventId);
        BKX_LOG_INFO("Supply event success.");
    }
    return FsmStatus::FSM_SUCCESS;
}

// Finalizes the communicators through the retired channels and drops the buffers kept for them.
void DunxProcess::Shutdown() {
    RetiredChannels::GetInstance().Clear();
}

}  // namespace tvr
