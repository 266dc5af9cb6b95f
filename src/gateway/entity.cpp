#include "gateway/entity.h"

#include <algorithm>

#include "common/log.h"
#include "common/profile_manager.h"
#include "common/strings.h"
#include "gateway/entity_manager.h"
#include "gateway/fsm/state_manager.h"

namespace tvr {

Entity::Entity(const EntityCreateParams& params, uint32_t resIndex)
    : type_(params.type),
      id_(params.id),
      deviceId_(params.deviceId),
      queueType_(params.queueType),
      hostGrpId_(params.hostGrpId),
      manager_(EntityManager::GetInstance(resIndex)),
      profiler_(bkx::ProfileManager::GetInstance(resIndex)),
      globalId_(params.globalId),
      modelUuid_(params.modelUuid),
      schedCfgKey_(params.schedCfgKey),
      resIndex_(resIndex),
      description_(bkx::Format(
          "qid:%u, type:%d, globalId:%u, schedCfgKey:%u, hostGrpId:%d, deviceId:%u, resIndex:%u, queue type:%u", id_,
          type_, globalId_, schedCfgKey_, hostGrpId_, deviceId_, resIndex_, queueType_)) {}

FsmStatus Entity::Init(FsmState state, Direction direction) {
    state_ = state;
    direction_ = direction;
    description_ += bkx::Format(", direction:%d", direction);
    return FsmStatus::FSM_SUCCESS;
}

const char* Entity::GetEntityTypeName() const {
    return StateManager::GetEntityTypeName(type_);
}

const char* Entity::GetStateName(FsmState state) const {
    return StateManager::GetInstance().GetStateName(state, type_);
}

// The message itself, inlined into both paths, so that an entity that never failed pays no call for the test.
[[gnu::always_inline]] inline FsmStatus Entity::Dispatch(const InnerMsg& msg) {
    const StateBase* state = StateManager::GetInstance().GetState(state_, type_);
    if (state == nullptr) {
        BKX_LOG_ERROR("[FSM] Entity qid:[%u] type:[%s] state:[%s] get state failed.", id_, GetEntityTypeName(),
                      GetStateName(state_));
        return FsmStatus::FSM_FAILED;
    }
    return state->ProcessMessage(*this, msg);
}

FsmStatus Entity::ProcessMessage(const InnerMsg& msg) {
    BKX_LOG_DEBUG("[FSM] Entity qid:[%u] type:[%s] state:[%s] ProcessMessage.", id_, GetEntityTypeName(),
                  GetStateName(state_));
    if (msg.type == INNER_MSG_F2NF && state_ != FSM_FULL_STATE) return FsmStatus::FSM_SUCCESS;
    // Zero unless a call of this entity has failed: an entity that never failed pays this one test, and what a failure
    // leaves behind (a refused resume, a run of failures to end) is looked at only past it.
    if (retry_.DueNs() != 0) return ProcessMessageOnceDue(msg);
    return Dispatch(msg);
}

// Passes that other routes bring do not repeat a failed call before its back-off lets it.
[[gnu::noinline]] FsmStatus Entity::ProcessMessageOnceDue(const InnerMsg& msg) {
    if (!retry_.IsDue(bkx::RetryBackoff::NowNs())) {
        manager_.OweRetryAt(retry_.DueNs());
        return FsmStatus::FSM_SUCCESS;
    }
    const uint64_t due = retry_.DueNs();
    const uint32_t failures = retry_.Failures();
    // Whatever state a source rests in, it must not stay deaf to its queue.
    if (subscribeState_ == SubscribeState::RESUME_OWED) ResumeSubscribe(*this);
    const FsmStatus result = Dispatch(msg);
    if (retry_.DueNs() == due && retry_.Failures() == failures) {
        retry_.Succeed();
        statusFailureTold_ = false;
    }
    return result;
}

void Entity::OweRetry() {
    retry_.Fail(bkx::RetryBackoff::NowNs());
    manager_.OweRetryAt(retry_.DueNs());
}

void Entity::WaitUntil(uint64_t dueNs) {
    retry_.WaitUntil(dueNs);
    manager_.OweRetryAt(retry_.DueNs());
}

FsmStatus Entity::ChangeState(FsmState state) {
    BKX_LOG_DEBUG("[FSM] Entity qid:[%u] type:[%s] change from state:[%s] to state:[%s].", id_, GetEntityTypeName(),
                  GetStateName(state_), GetStateName(state));
    state_ = state;
    const StateBase* next = StateManager::GetInstance().GetState(state, type_);
    return next == nullptr ? FsmStatus::FSM_FAILED : next->PreProcess(*this);
}

FsmStatus Entity::AllowDeque() {
    if (dequeueCount_ >= MAX_DEQUEUE_COUNT) {
        // What is left in the queue has had its event already.
        manager_.RequestPass();
        return FsmStatus::FSM_FAILED;
    }
    if (sendList_.size() <= (waitDecision_ ? MAX_WAITING_RECORDS : 0)) return FsmStatus::FSM_SUCCESS;

    BKX_LOG_DEBUG("[FSM] Entity:[%s] state:[%s] not finish count:[%zu].", GetDescription(),
                  GetStateName(FSM_PEEK_STATE), sendList_.size());
    return waitDecision_ ? FsmStatus::FSM_FAILED : FsmStatus::FSM_IN_PROGRESS;
}

void Entity::StartWaitForDecision(uint64_t nowNs) {
    waitDecision_ = true;
    waitStartTime_ = nowNs;
    // From now on this source may take buffers ahead of its destinations, so it must hear of them.
    ResumeIfPaused(*this);
}

DataObj& Entity::AddDataObjToSendList() {
    if (spareRecords_.empty()) spareRecords_.emplace_back();
    sendList_.splice(sendList_.end(), spareRecords_, spareRecords_.begin());

    DataObj& record = sendList_.back();
    record.sendEntity = this;
    record.mbuf = std::move(mbuf_);
    record.deviceId = GetDeviceId();
    record.queueType = GetQueueType();
    record.parked = false;
    return record;
}

FsmStatus Entity::OfferFrontSendObject() {
    if (sendList_.empty()) return FsmStatus::FSM_SUCCESS;
    // Receivers leave the list as they take the buffer or break. Once all have left, the record is a spare one, which
    // nothing reuses before this source dequeues again.
    DataObj& record = sendList_.front();
    FsmStatus result = FsmStatus::FSM_SUCCESS;
    for (size_t next = 0; next < record.receivers.size();) {
        Entity& receiver = *record.receivers[next];
        const size_t listed = record.receivers.size();
        if (receiver.type_ != ENTITY_GROUP) {
            receiver.AddDataObjToRecvList(record);
            if (receiver.ProcessMessage(PUSH_MSG) == FsmStatus::FSM_ROUTES_CHANGED) {
                // A broken member takes its whole group along, from anywhere in the list.
                WithdrawReceiver(receiver);
                result = FsmStatus::FSM_ROUTES_CHANGED;
                next = 0;
                continue;
            }
        }
        if (record.receivers.size() == listed) ++next;
    }
    record.parked = true;
    return result;
}

void Entity::RemoveDstFromFrontSendObject(const Entity& dst) {
    // The record may have been withdrawn already, with the last of its receivers.
    if (sendList_.empty()) {
        waitDecision_ = false;
        return;
    }
    DataObj& record = sendList_.front();
    record.RemoveRecvEntity(dst);
    if (!record.receivers.empty()) return;

    if (record.mbuf != nullptr) BKX_LOG_INFO("Entity[%s] free mbuf", dst.GetDescription());
    // This source may have had its turn in the current pass, and then nothing else would tell it to go on.
    if (record.parked) manager_.RequestPass();
    RecycleDataObj(sendList_.begin());
}

void Entity::WithdrawReceiver(Entity& receiver) {
    for (auto next = sendList_.begin(); next != sendList_.end();) {
        const auto record = next++;
        if (!record->RemoveRecvEntity(receiver)) continue;
        receiver.RemoveDataObjFromRecvList(*record);
        if (record->receivers.empty()) RemoveDataObjFromSendList(record);
    }
}

void Entity::RemoveDataObjFromSendList(SendList::iterator record) {
    BKX_LOG_INFO("[FSM] id:[%u] type:[%s] state:[%s], remove id:[%u].", id_, GetEntityTypeName(), GetStateName(state_),
                 record->sendEntity->id_);
    RecycleDataObj(record);
    BKX_LOG_INFO("Entity[%s] remove one sendDataObj", GetDescription());
}

void Entity::RecycleDataObj(SendList::iterator record) {
    record->mbuf.reset();
    spareRecords_.splice(spareRecords_.begin(), sendList_, record);
    if (sendList_.empty()) waitDecision_ = false;
}

bool Entity::UpdateSendObject(const Entity& group, Entity& member) {
    for (DataObj& record : sendList_) {
        BKX_LOG_INFO("Try to replace group[%s] with elem[%s] in Entity[%s].", group.GetDescription(),
                     member.GetDescription(), GetDescription());
        if (record.ReplaceRecvEntity(group, member)) {
            BKX_LOG_INFO("replace group[%s] with elem[%s] in Entity[%s].", group.GetDescription(),
                         member.GetDescription(), GetDescription());
            return true;
        }
    }
    BKX_LOG_ERROR("Invalid UpdateSendObject for dst[%s] with elem[%s] in Entity[%s].", group.GetDescription(),
                  member.GetDescription(), GetDescription());
    return false;
}

void Entity::RemoveDestination(Entity& dst) {
    destinations_.erase(std::remove(destinations_.begin(), destinations_.end(), &dst), destinations_.end());
    dst.WithdrawFrom(*this);
    // A destination that is still full pauses this source again on the next pass.
    if (!destinations_.empty()) ResumeIfPaused(dst);
}

void Entity::DropBuffersInFlight() {
    for (Entity* dst : destinations_) dst->WithdrawFrom(*this);
    mbuf_.reset();
    if (state_ == FSM_TRY_PUSH_STATE) state_ = FSM_PEEK_STATE;
    ResumeIfPaused(*this);
}

void Entity::ResumeIfPaused(const Entity& dst) {
    if (subscribeState_ == SubscribeState::PAUSED) ResumeSubscribe(dst);
}

void Entity::AddDataObjToRecvList(DataObj& record) {
    if (std::find(recvList_.begin(), recvList_.end(), &record) != recvList_.end()) {
        BKX_LOG_INFO("Skip AddDataObjToRecvList");
        return;
    }
    recvList_.push_back(&record);
}

void Entity::RemoveDataObjFromRecvList(const DataObj& record) {
    const auto found = std::find(recvList_.begin(), recvList_.end(), &record);
    if (found == recvList_.end()) return;
    if (found == recvList_.begin()) AbandonPush();
    recvList_.erase(found);
}

}  // namespace tvr
