#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/failure_streak.h"
#include "common/mbuf.h"
#include "common/retry_backoff.h"
#include "gateway/channel/comm_channel_manager.h"
#include "gateway/data_obj.h"
#include "gateway/dynamic_sched_mgr.h"
#include "gateway/fsm_types.h"
#include "tramline/config_protocol.h"

namespace bkx {
class ProfileManager;
}

namespace tvr {

class EntityManager;

inline constexpr int32_t NO_HOST_GROUP = -1;

struct EntityCreateParams {
    EntityType type = ENTITY_QUEUE;
    Direction direction = DIRECTION_SEND;
    uint32_t id = 0;
    uint32_t globalId = 0;
    uint32_t modelUuid = 0;
    uint32_t schedCfgKey = 0;
    uint32_t deviceId = 0;
    int32_t hostGrpId = NO_HOST_GROUP;
    CommChannelPtr commChannel;
    bkx::GroupPolicy groupPolicy = bkx::GroupPolicy::HASH;
    uint32_t transIdStep = 1;
    uint32_t firstTransId = 0;
    uint32_t queueType = bkx::QUEUE_TYPE_PLAIN;
};

// Where the destinations of a source want one buffer to go.
struct DstSelection {
    std::vector<Entity*> direct;         // take it now
    std::vector<Entity*> dynamicGroups;  // need a decision first
    std::vector<Entity*> errorGroups;    // chose a broken member
    uint64_t serial = 0;                 // tells this buffer's selection from all earlier ones

    void Clear() {
        ++serial;
        direct.clear();
        dynamicGroups.clear();
        errorGroups.clear();
    }
};

// One side of an endpoint, and its place in the forwarding state machine.
//
// An entity belongs to the worker that holds the busy flag of its resource index; nothing here is locked. The
// registry owns it, and keeps a deleted one until the scheduling cycle ends, so an entity outlives every call into it.
class Entity {
public:
    // How many buffers a source takes in one turn, and how many may wait behind a dynamic decision.
    static constexpr uint32_t MAX_DEQUEUE_COUNT = 100;
    static constexpr size_t MAX_WAITING_RECORDS = 100;

    Entity(const EntityCreateParams& params, uint32_t resIndex);
    virtual ~Entity() = default;
    Entity(const Entity&) = delete;
    Entity& operator=(const Entity&) = delete;

    // The registry calls each once: Init after construction, Uninit when the last route has gone.
    virtual FsmStatus Init(FsmState state, Direction direction);
    virtual FsmStatus Uninit() { return FsmStatus::FSM_SUCCESS; }

    // ---- The state machine ----

    FsmStatus ProcessMessage(const InnerMsg& msg);
    // Runs the entry of the new state at once and answers its result.
    FsmStatus ChangeState(FsmState state);
    virtual FsmStatus ReturnToIdle() { return FsmStatus::FSM_SUCCESS; }
    virtual FsmStatus SwitchToErrorState() { return FsmStatus::FSM_SUCCESS; }
    // An idle source that will never take in anything more, whose routes are to turn abnormal.
    virtual bool IsBroken() const { return false; }

    // ---- As a source ----

    // Takes one buffer and holds it until a record, or the entity's group, takes it over.
    virtual FsmStatus Dequeue() = 0;
    virtual bool HasPeekedData() const { return false; }
    virtual void ResetDataState() {}
    // Drops whatever waits in the endpoint, is held, or is in flight.
    virtual FsmStatus ClearQueue() = 0;
    virtual FsmStatus PauseSubscribe(const Entity& fullDst) = 0;
    virtual FsmStatus ResumeSubscribe(const Entity& dst) = 0;
    void ResumeIfPaused(const Entity& dst);

    void AddDestination(Entity& dst) { destinations_.push_back(&dst); }
    // Also withdraws the destination from the buffers in flight; the others still get them.
    void RemoveDestination(Entity& dst);
    const std::vector<Entity*>& GetDestinations() const { return destinations_; }

    bkx::MbufPtr TakeMbuf() { return std::move(mbuf_); }
    // Moves the held buffer into a new record, without receivers, at the end of the send list.
    DataObj& AddDataObjToSendList();
    // Hands the oldest record to those of its receivers that need no decision. Answers success or routes changed.
    FsmStatus OfferFrontSendObject();
    // The destination has taken the buffer of the oldest record.
    void RemoveDstFromFrontSendObject(const Entity& dst);
    // The receiver gets none of the buffers that are in flight now.
    void WithdrawReceiver(Entity& receiver);
    // Applies a dynamic decision to the oldest record that lists the group.
    bool UpdateSendObject(const Entity& group, Entity& member);
    size_t GetSendListSize() const { return sendList_.size(); }
    const DataObj& GetFrontSendObject() const { return sendList_.front(); }

    // ---- As a destination ----

    virtual void SelectDstEntities(uint64_t key, DstSelection& selection) = 0;
    // A member that a group lists twice, or that two routes reach, is served once.
    void JoinSelection(DstSelection& selection) {
        if (std::exchange(lastSelection_, selection.serial) != selection.serial) selection.direct.push_back(this);
    }
    // Adds a dynamic group to the request for the buffer that `sender` holds.
    virtual void ReprocessInTryPush(const Entity& /*sender*/, std::optional<DynamicSchedMgr::RequestInfo>& /*request*/,
                                    uint32_t& /*rootModelId*/) {}
    // Always called with the front of the receive list, again and again until it succeeds or AbandonPush is called.
    virtual FsmStatus PushData(DataObj& /*record*/) { return FsmStatus::FSM_SUCCESS; }
    // The front of the receive list has been withdrawn: whatever was started for it is not to be credited to the next.
    virtual void AbandonPush() {}
    // Takes this destination, with its members, out of the records of the source.
    virtual void WithdrawFrom(Entity& source) { source.WithdrawReceiver(*this); }
    virtual FsmStatus MakeSureOutputCompletion() { return FsmStatus::FSM_SUCCESS; }

    void AddDataObjToRecvList(DataObj& record);
    void PopRecvList() { recvList_.erase(recvList_.begin()); }
    const std::vector<DataObj*>& GetRecvList() const { return recvList_; }

    // ---- Identity ----

    EntityType GetType() const { return type_; }
    uint32_t GetId() const { return id_; }
    virtual uint32_t GetQueueId() const { return id_; }
    // These two answer for the buffer held; a source group answers for the member it came from.
    virtual uint32_t GetDeviceId() const { return deviceId_; }
    virtual uint32_t GetQueueType() const { return queueType_; }
    uint32_t GetOwnDeviceId() const { return deviceId_; }
    uint32_t GetOwnQueueType() const { return queueType_; }
    int32_t GetHostGroupId() const { return hostGrpId_; }
    bool IsGroupMember() const { return hostGrpId_ != NO_HOST_GROUP; }
    uint32_t GetGlobalId() const { return globalId_; }
    uint32_t GetModelUuid() const { return modelUuid_; }
    uint32_t GetSchedCfgKey() const { return schedCfgKey_; }
    uint32_t GetResIndex() const { return resIndex_; }
    Direction GetDirection() const { return direction_; }
    EntityManager& GetManager() const { return manager_; }
    bkx::ProfileManager& GetProfiler() const { return profiler_; }
    const char* GetDescription() const { return description_.c_str(); }
    const char* GetEntityTypeName() const;
    const char* GetStateName(FsmState state) const;

    // ---- What the states read and write ----

    FsmState GetState() const { return state_; }
    uint64_t GetTransId() const { return transId_; }
    uint32_t GetRouteLabel() const { return routeLabel_; }
    uint32_t GetDequeueCount() const { return dequeueCount_; }
    void ResetDequeueCount() { dequeueCount_ = 0; }
    bool NeedsTransId() const { return needTransId_; }
    void SetNeedTransId() { needTransId_ = true; }
    bool WaitsForDecision() const { return waitDecision_; }
    uint64_t GetWaitStartTime() const { return waitStartTime_; }
    void StartWaitForDecision(uint64_t nowNs);
    // The run of refusals of this source's requests for a dynamic decision, which ends when one goes out.
    bkx::FailureStreak& RequestRefusals() { return requestRefusals_; }
    // True for the first failed status query in the source's run of failures, the one to tell at error level. The run
    // ends with the first message that fails at nothing, as the back-off's does, so a source that has never failed
    // keeps nothing to end.
    bool BeginsStatusFailures() { return !std::exchange(statusFailureTold_, true); }
    // The destination has left the full state on room, and has not rested since.
    bool HasLeftFull() const { return fullExitMsg_ == INNER_MSG_F2NF; }
    void SetFullExitMsg(InnerMsgType type) { fullExitMsg_ = type; }
    bool IsResumeOwed() const { return subscribeState_ == SubscribeState::RESUME_OWED; }
    bool IsPaused() const { return subscribeState_ == SubscribeState::PAUSED; }
    // A driver call of this entity failed. Until its back-off lets the call be made again the entity takes no
    // message, and every cycle that brings it one ends owing a retry at that time. The first message after it that
    // fails at nothing ends the run of failures.
    void OweRetry();
    // A call of this entity has failed, and nothing has worked since.
    bool RetriesAFailure() const { return retry_.Failures() != 0; }
    // The entity takes no message before `dueNs`: it waits for a call that is not its own, whose back-off says when
    // it is due.
    void WaitUntil(uint64_t dueNs);

protected:
    enum class SubscribeState : uint32_t {
        PAUSED,
        RESUMED,
        UNTOUCHED,
        RESUME_OWED,  // the driver refused the resume, which owes a retry: the first message due after it repeats it
    };

    // The gate in front of every dequeue.
    FsmStatus AllowDeque();
    // The entity's own share of ClearQueue: the held buffer, the records, the wait for a decision and the pause.
    void DropBuffersInFlight();

    // What a pass reads of an idle entity comes first, to keep it within few cache lines.
    const EntityType type_;
    FsmState state_ = FSM_IDLE_STATE;
    bkx::RetryBackoff retry_;  // its due time is zero while no call of the entity has failed
    const uint32_t id_;
    const uint32_t deviceId_;
    uint32_t dequeueCount_ = 0;  // since the idle state last took a message
    SubscribeState subscribeState_ = SubscribeState::UNTOUCHED;
    bool waitDecision_ = false;
    bool needTransId_ = false;
    bool statusFailureTold_ = false;  // in the current run of failures; only an entity that has failed reads it
    const uint32_t queueType_;

private:
    using SendList = std::list<DataObj>;

    void RemoveDataObjFromSendList(SendList::iterator record);
    void RecycleDataObj(SendList::iterator record);
    void RemoveDataObjFromRecvList(const DataObj& record);
    FsmStatus ProcessMessageOnceDue(const InnerMsg& msg);
    FsmStatus Dispatch(const InnerMsg& msg);

    // Oldest first. Receivers are only ever handed the front record; there are more only while waitDecision_ is set.
    SendList sendList_;
    std::vector<Entity*> destinations_;  // mirrors the routing table, so that no buffer needs a look-up
    std::vector<DataObj*> recvList_;     // oldest first; at most one record of each source
    SendList spareRecords_;
    uint64_t lastSelection_ = 0;
    bkx::FailureStreak requestRefusals_;

protected:
    bkx::MbufPtr mbuf_;  // held between the dequeue and the try-push state
    uint64_t transId_ = 0;
    uint32_t routeLabel_ = 0;
    InnerMsgType fullExitMsg_ = INNER_MSG_INVALID;
    const int32_t hostGrpId_;
    Direction direction_ = DIRECTION_SEND;
    EntityManager& manager_;
    bkx::ProfileManager& profiler_;
    const uint32_t globalId_;
    const uint32_t modelUuid_;
    const uint32_t schedCfgKey_;
    const uint32_t resIndex_;
    uint64_t waitStartTime_ = 0;
    std::string description_;  // complete once Init has returned, and from then on safe to read from any thread
};

using EntityPtr = std::shared_ptr<Entity>;

}  // namespace tvr
