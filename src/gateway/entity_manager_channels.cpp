/*
 * Keeps an entity manager's source and destination channel lists and submits the events that get
 * them handled. Starting a receiver puts its channel in the source list and raises an event;
 * probes and visits then walk a list under its shared lock, while insertion and removal take that
 * lock exclusively. Each list has its own lock, and CheckLinkStatus releases the first before it
 * takes the second. The one-argument SupplyEvent fills in the device and group that this manager
 * serves and repeats the three-argument one until it succeeds or the tries run out.
 */
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/global_cfg.h"
#include "common/log.h"
#include "common/statistic_manager.h"
#include "gateway/channel/channel_entity.h"
#include "gateway/entity_manager.h"

namespace tvr {
namespace {

using bkx::StatisticManager;

constexpr size_t WORKING_ARRAY_STEP = 32;

// A copy of what was seen under the lock, so that CheckLinkStatus can log it after the lock is
// released.
struct Unlinked {
    uint32_t queueId;
    LinkStatus status;
};

// The first channel that waits for its link, or whose link has turned abnormal.
std::optional<Unlinked> FindUnlinked(CommChannels& channels) {
    const std::shared_lock lock(channels.lock);
    for (const ChannelEntityPtr& channel : channels.entities) {
        // Read once, so that the status tested is also the one reported, even if the link changes
        // in between.
        const LinkStatus status = channel->GetLinkStatus();
        if (status != LINK_CONNECTED) return Unlinked{channel->GetQueueId(), status};
    }
    return std::nullopt;
}

bool HasReceiveWork(CommChannels& channels) {
    const std::shared_lock lock(channels.lock);
    return std::any_of(channels.entities.begin(), channels.entities.end(),
                       [](const ChannelEntityPtr& channel) { return channel->CheckRecvReqEventContinue(); });
}

}  // namespace

// An unknown key is ignored. For a group the members are started one by one, and those that are no
// channels are passed over.
void EntityManager::StartReceivers(const EntityKey& source) {
    const EntityPtr entity = FindEntity(source);
    if (entity == nullptr) return;
    const auto start = [this](const EntityPtr& candidate) {
        if (candidate->GetType() != ENTITY_TAG) return;
        // The cast is unchecked and relies on the type test above. The channel enters the list
        // only if Start() succeeds.
        ChannelEntityPtr channel = std::static_pointer_cast<ChannelEntity>(candidate);
        if (channel->Start()) InsertCommChannel(channel, true);
    };
    if (source.type != ENTITY_GROUP) {
        start(entity);
        return;
    }
    for (const EntityPtr& member : GetGroupMembers(source.id, source.direction)) start(member);
}

void EntityManager::InsertCommChannel(const ChannelEntityPtr& channel, bool isSrc) {
    CommChannels& channels = GetCommChannels(isSrc);
    // Exclusive, because growing the vectors may move elements that a reader under the shared lock
    // is walking.
    std::unique_lock lock(channels.lock);
    channels.entities.push_back(channel);
    const size_t count = channels.entities.size();
    const size_t capacity = channels.requests.size();
    // One step is enough, since each call adds one channel: with a capacity of 32, the 33rd
    // channel raises all three arrays to 64. They grow together because the size of requests
    // stands for all of them, and EraseCommChannel does not shrink them.
    if (count > capacity) {
        channels.requests.resize(capacity + WORKING_ARRAY_STEP);
        channels.indices.resize(capacity + WORKING_ARRAY_STEP);
        channels.statuses.resize(capacity + WORKING_ARRAY_STEP);
        BKX_LOG_INFO("Success to reserve requests capacity, primary:[%zu], current:[%zu]", capacity,
                     channels.requests.size());
    }
    // Released before the event goes out, so that a handler it wakes need not wait for this
    // thread. From here on only the saved count may be used, as the list can change.
    lock.unlock();
    BKX_LOG_INFO("Success to save comm channel entity:[%s], isSrc:[%d] comm channels size:[%zu].",
                 channel->GetDescription(), isSrc, count);
    // Messages may have come, or the link request may have completed, while no handler knew of the channel.
    SupplyEvent(isSrc ? EVENT_RECV_REQUEST : EVENT_SEND_COMPLETION);
}

void EntityManager::EraseCommChannel(const ChannelEntityPtr& channel, bool isSrc) {
    CommChannels& channels = GetCommChannels(isSrc);
    std::unique_lock lock(channels.lock);
    // Removes the first match and keeps the order of the rest; a channel that is not listed leaves
    // the list as it was. The argument must not refer to an element of this list, because it is
    // read again after the erase.
    const auto found = std::find(channels.entities.begin(), channels.entities.end(), channel);
    if (found != channels.entities.end()) {
        channels.entities.erase(found);
        BKX_LOG_INFO("Success to erase entity:[%s]", channel->GetDescription());
    }
    const size_t count = channels.entities.size();
    lock.unlock();
    BKX_LOG_INFO("Success to erase comm channel entity, entity:[%s], isSrc:[%d] comm channels size:[%zu].",
                 channel->GetDescription(), isSrc, count);
}

// The shared lock is held during every callback, so a probe must not insert or erase a source
// channel: that would wait for a lock its own thread holds.
void EntityManager::ProbeSrcCommChannel(const ProbeCallback& probe) {
    const std::shared_lock lock(srcCommChannels_.lock);
    BKX_LOG_INFO("EntityManager[%u] srcCommChannels_'s size is %zu", resIndex_, srcCommChannels_.entities.size());
    bool anyWork = false;
    for (const ChannelEntityPtr& channel : srcCommChannels_.entities) {
        // Starts at zero for each channel; one nonzero count is enough to keep the round from
        // being counted as empty.
        uint32_t count = 0;
        probe(channel, count);
        anyWork |= count != 0;
    }
    if (!anyWork) StatisticManager::GetInstance().AddRecvRequestEventEmptySched();
}

FsmStatus EntityManager::VisitCommChannels(const VisitCallback& visit, bool isSrc) {
    CommChannels& channels = GetCommChannels(isSrc);
    const std::shared_lock lock(channels.lock);
    uint32_t count = 0;
    // The visitor reports its work through count and its outcome through the result. The two are
    // independent: a visit that leaves count at 0 is recorded as empty, yet its result is returned
    // unchanged.
    const FsmStatus result = visit(channels, count, resIndex_);
    if (count == 0 && isSrc) StatisticManager::GetInstance().AddRecvCompletionEventEmptySched();
    if (count == 0 && !isSrc) StatisticManager::GetInstance().AddSendCompletionEventEmptySched();
    return result;
}

// Sources are looked at first, and the first unlinked channel ends the check, so one call logs at
// most one queue. Two empty lists count as connected.
FsmStatus EntityManager::CheckLinkStatus() {
    // A broken link is no connected one: it answers as one that waits, until its route is given up or unbound.
    if (const auto found = FindUnlinked(srcCommChannels_)) {
        if (found->status == LINK_UNCONNECTED) {
            BKX_LOG_INFO("CheckLinkStatus srcCommChannels queueId[%u] unconnected", found->queueId);
        } else {
            BKX_LOG_INFO("CheckLinkStatus srcCommChannels queueId[%u] abnormal", found->queueId);
        }
        return FsmStatus::FSM_FAILED;
    }
    if (const auto found = FindUnlinked(dstCommChannels_)) {
        if (found->status == LINK_UNCONNECTED) {
            BKX_LOG_INFO("CheckLinkStatus dstCommChannels_ queueId[%u] unconnected", found->queueId);
        } else {
            BKX_LOG_INFO("CheckLinkStatus dstCommChannels_ queueId[%u] abnormal", found->queueId);
        }
        return FsmStatus::FSM_FAILED;
    }
    BKX_LOG_INFO("CheckLinkStatus connect success");
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus EntityManager::SupplyEvent(uint32_t eventId, uint32_t deviceId, uint32_t groupId) {
    // With one device the collective events have workers of their own.
    const bkx::GlobalCfg& config = bkx::GlobalCfg::GetInstance();
    // Overrides whatever device and group the caller passed. The test is a range over event ids,
    // so it depends on their numeric order, and an id added between the two ends would be
    // redirected too.
    if (!config.GetNumaFlag() && eventId >= EVENT_RECV_REQUEST && eventId <= EVENT_RECV_COMPLETION) {
        deviceId = config.GetServedDevice(bkx::MAIN_RES_INDEX).deviceId;
        groupId = config.GetF2nfGroupId();
    }

    EventSubmission event{};
    event.pid = static_cast<uint32_t>(getpid());
    event.groupId = groupId;
    event.eventId = eventId;
    event.dstEngine = EVENT_ENGINE_LOCAL;
    const int32_t ret = halEschedSubmitEvent(deviceId, &event);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Call halEschedSumbmitEvent failed, event:[%u], deviceId[%u], groupId[%u], ret:[%d].", eventId,
                      deviceId, groupId, ret);
        return FsmStatus::FSM_FAILED;
    }
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus EntityManager::SupplyEvent(uint32_t eventId) const {
    const auto& served = bkx::GlobalCfg::GetInstance().GetServedDevice(resIndex_);
    FsmStatus result = FsmStatus::FSM_FAILED;
    // The first try is not a retry, so a limit of 3 would allow four submissions. They follow each
    // other without a pause, and each failure logs its own error.
    for (uint32_t retries = 0; retries <= MAX_RETRIES && result != FsmStatus::FSM_SUCCESS; ++retries) {
        result = SupplyEvent(eventId, served.deviceId, served.enqueGroupId);
    }
    return result;
}

bool EntityManager::WakeWorkers(uint32_t eventId) const {
    return SupplyEvent(eventId) == FsmStatus::FSM_SUCCESS;
}

void EntityManager::SupplyEventForRecvRequest(uint32_t eventId) {
    // The lock is released again before the event is submitted, so the answer is a snapshot.
    if (!HasReceiveWork(srcCommChannels_)) return;
    SupplyEvent(eventId);
    StatisticManager::GetInstance().AddSupplyRecvRequestEventTimes();
    BKX_LOG_DEBUG("Supply receive request event[%u].", eventId);
}

}  // namespace tvr
