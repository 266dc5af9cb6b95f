/*
 * Merges several member endpoints into one source, and spreads a buffer over members as a
 * destination. Dequeue lets SelectSrcEntity prompt the members in turn, each of which then holds
 * at most one peeked buffer, and takes over the one whose transaction id is next after
 * lastTransId_. On the other side, SelectDstEntities either asks the group's strategy for members
 * or, for a dynamic group, puts the group itself into the selection; ReprocessInTryPush then adds
 * it to the source's request for a decision. Clearing, pausing and resuming are passed on to the
 * members.
 */
#include "gateway/group_entity.h"

#include "common/log.h"
#include "common/statistic_manager.h"
#include "gateway/entity_manager.h"
#include "gateway/strategy/strategy_manager.h"

namespace tvr {

GroupEntity::GroupEntity(const EntityCreateParams& params, uint32_t resIndex)
    : Entity(params, resIndex),
      groupPolicy_(params.groupPolicy),
      transIdStep_(params.transIdStep),
      firstTransId_(params.firstTransId),
      memberDeviceId_(params.deviceId),
      memberQueueType_(params.queueType) {}

const std::vector<EntityPtr>& GroupEntity::GetMembers() const {
    return manager_.GetGroupMembers(id_, direction_);
}

// ---- As a source ----

FsmStatus GroupEntity::Dequeue() {
    FsmStatus status = AllowDeque();
    if (status != FsmStatus::FSM_SUCCESS) return status;

    // The status is that of the last member peeked at. It can be FSM_SUCCESS although nobody was
    // chosen, when an earlier member is empty and the last one holds a later buffer, so null needs
    // its own test below.
    Entity* member = SelectSrcEntity(status);
    if (status == FsmStatus::FSM_ROUTES_CHANGED) return FsmStatus::FSM_ERROR;
    if (member == nullptr) return FsmStatus::FSM_FAILED;

    BKX_LOG_INFO("Set srcEntity[%u] entity[%u] transId to %lu, routelabel to %u", member->GetId(), id_,
                 member->GetTransId(), member->GetRouteLabel());
    // The group takes on the member's ids, buffer, device and queue type, so that the route sees a
    // single source. The member goes back to idle last, once everything has been read from it.
    transId_ = member->GetTransId();
    routeLabel_ = member->GetRouteLabel();
    mbuf_ = member->TakeMbuf();
    memberDeviceId_ = member->GetDeviceId();
    memberQueueType_ = member->GetQueueType();
    member->ReturnToIdle();

    ++dequeueCount_;
    // Counts from the id really taken, not from the awaited one. If 5 was awaited but 7 was taken,
    // a step of 1 makes 8 the next id.
    lastTransId_ = transId_;
    return FsmStatus::FSM_SUCCESS;
}

// With a first id of 5 and a step of 2, the group awaits 5, then 7, then 9. With a first id of 0,
// it begins by awaiting the step itself.
uint64_t GroupEntity::GetWaitTransId() const {
    return lastTransId_ == 0 && firstTransId_ != 0 ? firstTransId_ : lastTransId_ + transIdStep_;
}

// The first member in list order that holds the awaited buffer wins, and those behind it are not
// prompted. With 5 awaited and members holding 7 and 9, both count as holding and 7 is taken; if a
// third member is empty, the result is null and both buffers stay where they are for a later call.
Entity* GroupEntity::SelectSrcEntity(FsmStatus& status) const {
    const std::vector<EntityPtr>& members = GetMembers();
    if (members.empty()) {
        BKX_LOG_ERROR("No entities in group, group id:%u", id_);
        return nullptr;
    }
    const uint64_t waitTransId = GetWaitTransId();
    size_t holding = 0;
    for (const EntityPtr& member : members) {
        BKX_LOG_INFO("[FSM] Begin to peek mbuf from entity[%s] in group:%u, waitTransId:%lu.", member->GetDescription(),
                     id_, waitTransId);
        status = PeekFromEntityInGroup(*member, waitTransId);
        if (status == FsmStatus::FSM_ROUTES_CHANGED) {
            BKX_LOG_ERROR("[FSM] Peek mbuf from entity[%s] failed.", member->GetDescription());
            return nullptr;
        }
        if (status != FsmStatus::FSM_SUCCESS) continue;
        if (IsDue(*member, waitTransId, true)) {
            BKX_LOG_DEBUG("[FSM] Entity:[%s] state:[%s] transId:[%lu] has been selected from group entity:[%s].",
                          member->GetDescription(), GetStateName(FSM_PEEK_STATE), waitTransId, GetDescription());
            return member.get();
        }
        ++holding;
    }
    // The awaited buffer may still come through an empty member; when there is none, it will never come.
    if (holding == members.size()) return SelectEntityWithMinTransId(members);
    if (holding != 0) CheckTimeout(waitTransId);
    return nullptr;
}

// A buffer kept from an earlier call is judged before the member is asked for another. Stale ones
// are freed and the member prompted again until it holds a usable buffer or none: with 5 awaited,
// a member that yields 3, 4 and 6 loses 3 and 4 and keeps 6.
FsmStatus GroupEntity::PeekFromEntityInGroup(Entity& member, uint64_t waitTransId) const {
    do {
        if (member.HasPeekedData()) {
            if (IsDue(member, waitTransId, false)) return FsmStatus::FSM_SUCCESS;
            member.TakeMbuf().reset();
            BKX_RUN_LOG_INFO("[FSM] Peek mbuf with transId[%lu] from entity[%s], but wait transId is [%lu], free mbuf!",
                             member.GetTransId(), member.GetDescription(), waitTransId);
        }
        BKX_LOG_DEBUG("[FSM] Entity[%s]  try to peek data.", member.GetDescription());
        if (member.ProcessMessage(PUSH_MSG) == FsmStatus::FSM_ROUTES_CHANGED) return FsmStatus::FSM_ROUTES_CHANGED;
    } while (member.HasPeekedData());
    return FsmStatus::FSM_FAILED;
}

// A buffer with a route label, or any buffer in a dynamic group, is due whatever its transaction
// id. It is therefore never dropped as stale, and the first member found holding one is selected.
bool GroupEntity::IsDue(const Entity& member, uint64_t waitTransId, bool exact) const {
    return member.GetRouteLabel() != 0 || IsDynamic() || Match(member, waitTransId, exact);
}

// With 5 awaited, an id of 7 passes the loose test, so it is kept, but fails the exact one, so it
// is not yet taken. An id of 4 fails both.
bool GroupEntity::Match(const Entity& member, uint64_t waitTransId, bool exact) {
    BKX_LOG_INFO("entity transid[%lu] vs waitTransId[%lu]", member.GetTransId(), waitTransId);
    return exact ? member.GetTransId() == waitTransId : member.GetTransId() >= waitTransId;
}

// Needs at least one member, and a buffer in each, since an empty member's id would say nothing
// about what comes next. Among equal ids the last member wins: 7, 9, 7 gives the third.
Entity* GroupEntity::SelectEntityWithMinTransId(const std::vector<EntityPtr>& members) {
    Entity* oldest = members.front().get();
    for (const EntityPtr& member : members) {
        if (member->GetTransId() <= oldest->GetTransId()) oldest = member.get();
    }
    BKX_RUN_LOG_INFO("[FSM] Group entity[%s] get minTransId[%lu].", oldest->GetDescription(), oldest->GetTransId());
    return oldest;
}

// Only logs: waiting for an empty member has no time limit.
void GroupEntity::CheckTimeout(uint64_t waitTransId) {
    constexpr int64_t NO_TIMEOUT = -1;
    BKX_LOG_INFO("[FSM] no need check timeout, timeoutInterval:%ld, waitTransId:%lu.", NO_TIMEOUT, waitTransId);
}

// Stops at the first member that fails; the members before it are already cleared, but the group
// keeps its own buffers and its place in the id order. After a full clear it awaits the first id
// again.
FsmStatus GroupEntity::ClearQueue() {
    BKX_LOG_INFO("Entity[%s] clear queue", GetDescription());
    for (const EntityPtr& member : GetMembers()) {
        const FsmStatus result = member->ClearQueue();
        if (result != FsmStatus::FSM_SUCCESS) return result;
    }
    DropBuffersInFlight();
    lastTransId_ = 0;
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus GroupEntity::PauseSubscribe(const Entity& fullDst) {
    subscribeState_ = SubscribeState::PAUSED;
    for (const EntityPtr& member : GetMembers()) member->PauseSubscribe(fullDst);
    return FsmStatus::FSM_SUCCESS;
}

// A member that the driver refused owes the resume itself, and repeats it at its next message. A group that waits for
// a push peeks at no member meanwhile, but it takes nothing from them either, and the peek that follows the push
// repeats the resume before the member dequeues.
FsmStatus GroupEntity::ResumeSubscribe(const Entity& dst) {
    subscribeState_ = SubscribeState::RESUMED;
    for (const EntityPtr& member : GetMembers()) member->ResumeSubscribe(dst);
    return FsmStatus::FSM_SUCCESS;
}

// ---- As a destination ----

void GroupEntity::SelectDstEntities(uint64_t key, DstSelection& selection) {
    if (IsDynamic()) {
        // No member is chosen yet. The source has to send a request for the group before the
        // buffer is recorded for it.
        selection.dynamicGroups.push_back(this);
        return;
    }
    ChooseMembers(key);
    if (chosen_.empty()) bkx::StatisticManager::GetInstance().AddNotSuccessCount(1);
    for (Entity* member : chosen_) {
        // A broken member ends the walk, but members ahead of it have already joined the selection
        // and still get the buffer. The caller switches the group to its error state only after
        // distributing.
        if (member->GetState() == FSM_ERROR_STATE) {
            selection.errorGroups.push_back(this);
            return;
        }
        member->JoinSelection(selection);
    }
}

// Leaves chosen_ empty when the policy has no strategy, in which case this group adds nothing to
// the selection. The list is reused between buffers, so it must be emptied first.
void GroupEntity::ChooseMembers(uint64_t key) {
    chosen_.clear();
    const StrategyManager& strategies = StrategyManager::GetInstance();
    const Strategy* strategy = strategies.GetStrategy(groupPolicy_);
    if (strategy == nullptr) {
        BKX_LOG_ERROR("Strategy in group:%u with policy:%d is null. Please check!", id_,
                      static_cast<int32_t>(groupPolicy_));
        return;
    }
    BKX_LOG_INFO("Get strategy:%s success.", strategies.GetStrategyDesc(groupPolicy_));
    strategy->Search(id_, key, chosen_, resIndex_);
}

// The first dynamic group creates the request with the source's details, and later ones only
// append their id, so one request covers all groups of a buffer. If no group is dynamic, the
// request stays unset and nothing is sent.
void GroupEntity::ReprocessInTryPush(const Entity& sender, std::optional<DynamicSchedMgr::RequestInfo>& request,
                                     uint32_t& rootModelId) {
    if (!IsDynamic()) return;
    if (!request) {
        request.emplace();
        request->queueId = sender.GetId();
        request->logicId = sender.GetGlobalId();
        request->modelUuid = sender.GetModelUuid();
        request->buffers.push_back({sender.GetTransId(), sender.GetRouteLabel()});
    }
    request->groups.push_back(globalId_);
    rootModelId = schedCfgKey_;
}

void GroupEntity::WithdrawFrom(Entity& source) {
    // A send record can name the group itself, when it is dynamic, or its members, when a strategy
    // chose them, so both are withdrawn.
    source.WithdrawReceiver(*this);
    for (const EntityPtr& member : GetMembers()) source.WithdrawReceiver(*member);
    if (IsDynamic()) {
        DynamicSchedMgr::GetInstance(resIndex_).ForgetRequests(schedCfgKey_, source.GetGlobalId(), globalId_);
    }
}

// Ends at the first member that does not report success and returns its status. An empty group
// counts as complete.
FsmStatus GroupEntity::MakeSureOutputCompletion() {
    BKX_LOG_INFO("Entity[%s] MakeSureOutputCompletion", GetDescription());
    FsmStatus result = FsmStatus::FSM_SUCCESS;
    for (const EntityPtr& member : GetMembers()) {
        result = member->MakeSureOutputCompletion();
        if (result != FsmStatus::FSM_SUCCESS) break;
    }
    BKX_LOG_INFO("Entity[%s] Finish MakeSureOutputCompletion, ret is %d", GetDescription(), ToInt(result));
    return result;
}

}  // namespace tvr
