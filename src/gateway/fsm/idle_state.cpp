/*
 * Runs the turn of a source that rests in the idle state. BeginTurn first offers records that
 * still wait for a decision and may refuse the turn; then a queue or channel is asked for its fill
 * state, while a group skips that question. If there is something to take, PostProcess moves the
 * entity on to the peek state, which itself calls ProcessWaitingData when a message finds a source
 * resting there.
 */
#include "gateway/fsm/idle_state.h"

#include <algorithm>

#include "gateway/entity_manager.h"
#include "gateway/fsm/state_manager.h"

namespace tvr {
namespace {

StateRegistration<IdleState> idleState(FSM_IDLE_STATE, "FSM_IDLE_STATE", {ENTITY_QUEUE});
StateRegistration<ChannelIdleState> channelIdleState(FSM_IDLE_STATE, "FSM_IDLE_STATE", {ENTITY_TAG});
StateRegistration<GroupIdleState> groupIdleState(FSM_IDLE_STATE, "FSM_IDLE_STATE", {ENTITY_GROUP});

// Each source tells its own run of failures once at error level, whatever the other sources meet meanwhile.
FsmStatus HandleStatusFailure(Entity& entity, int32_t ret) {
    // A missing queue ends any source, but a vanished client ends only one whose own queue is of
    // the client type. For other queue types the same code is an ordinary failure: the state stays
    // idle and a later turn asks again.
    if (ret == DRV_NO_SUCH_QUEUE || (ret == DRV_CLIENT_GONE && entity.GetOwnQueueType() == bkx::QUEUE_TYPE_CLIENT)) {
        return entity.ChangeState(FSM_ERROR_STATE);
    }
    if (entity.BeginsStatusFailures()) {
        BKX_LOG_ERROR("halQueueGetStatus failed, queueId=[%u], ret=[%d].", entity.GetQueueId(), ret);
    } else {
        BKX_LOG_DEBUG("halQueueGetStatus failed, queueId=[%u], ret=[%d].", entity.GetQueueId(), ret);
    }
    entity.OweRetry();
    return FsmStatus::FSM_FAILED;
}

// Serves the log only: a record for a queue, a channel and a group counts 2.
size_t CountKnownReceivers(const DataObj& record) {
    return std::count_if(record.receivers.begin(), record.receivers.end(),
                         [](const Entity* receiver) { return receiver->GetType() != ENTITY_GROUP; });
}

}  // namespace

[[gnu::always_inline]] inline FsmStatus IdleState::TakeTurn(Entity& entity, bool mayBreak) const {
    BKX_LOG_INFO("[FSM] Entity qid:[%u] type:[%s] state:[%s] desc:[%s].", entity.GetId(), entity.GetEntityTypeName(),
                 entity.GetStateName(FSM_IDLE_STATE), entity.GetDescription());
    FsmStatus result = FsmStatus::FSM_SUCCESS;
    if (!BeginTurn(entity, result)) return result;

    uint32_t fillState = 0;
    const int32_t ret = halQueueGetStatus(entity.GetOwnDeviceId(), entity.GetQueueId(), QUEUE_ITEM_FILL_STATE,
                                          sizeof(fillState), &fillState);
    if (ret != DRV_OK) return HandleStatusFailure(entity, ret);

    if (fillState != QUEUE_STATE_EMPTY) return PostProcess(entity);
    // Reached only with an empty queue, so buffers that are still there are taken before a broken
    // link ends the source.
    return mayBreak && entity.IsBroken() ? entity.ChangeState(FSM_ERROR_STATE) : FsmStatus::FSM_SUCCESS;
}

FsmStatus IdleState::ProcessMessage(Entity& entity, const InnerMsg& /*msg*/) const {
    return TakeTurn(entity, false);
}

// Only a channel breaks for good, so only its own state object asks.
FsmStatus ChannelIdleState::ProcessMessage(Entity& entity, const InnerMsg& /*msg*/) const {
    return TakeTurn(entity, true);
}

FsmStatus GroupIdleState::ProcessMessage(Entity& entity, const InnerMsg& /*msg*/) const {
    FsmStatus result = FsmStatus::FSM_SUCCESS;
    return BeginTurn(entity, result) ? PostProcess(entity) : result;
}

bool IdleState::BeginTurn(Entity& entity, FsmStatus& result) {
    entity.ResetDequeueCount();
    if (!entity.WaitsForDecision()) return true;

    BKX_LOG_INFO("Enitity[%s] ProcessWaitingData", entity.GetDescription());
    result = ProcessWaitingData(entity);
    // A refused turn can still answer success: if the limit were 2, three records left over would
    // keep the source idle without any error, and two would let it dequeue.
    if (result == FsmStatus::FSM_SUCCESS && entity.GetSendListSize() <= Entity::MAX_WAITING_RECORDS) return true;
    BKX_LOG_WARN("processRet is %d, cached data size is %zu", ToInt(result), entity.GetSendListSize());
    return false;
}

FsmStatus IdleState::ProcessWaitingData(Entity& entity) {
    // Repeated here because the peek state calls this function without asking first.
    if (!entity.WaitsForDecision()) return FsmStatus::FSM_SUCCESS;

    BKX_LOG_INFO("Entity[%s] current send objects is %zu", entity.GetDescription(), entity.GetSendListSize());
    // A list that did not shrink means the front record is unfinished, and later ones must not
    // overtake it. With three records of which only the first finishes, the size goes from 3 to 2,
    // stays 2, and the loop ends.
    while (const size_t waiting = entity.GetSendListSize()) {
        BKX_LOG_INFO("Entity[%s] has %zu recvEntity to process", entity.GetDescription(),
                     CountKnownReceivers(entity.GetFrontSendObject()));
        if (entity.OfferFrontSendObject() == FsmStatus::FSM_ROUTES_CHANGED) return FsmStatus::FSM_ROUTES_CHANGED;
        if (entity.GetSendListSize() == waiting) break;
    }
    BKX_LOG_INFO("Entity[%s] send objects is %zu after process", entity.GetDescription(), entity.GetSendListSize());
    return FsmStatus::FSM_SUCCESS;
}

}  // namespace tvr
