#include "common/profile_manager.h"
#include "common/statistic_manager.h"
#include "gateway/entity_manager.h"
#include "gateway/fsm/state_manager.h"

namespace tvr {

// A destination pushes the records it was handed, oldest first. It never rests here.
class PushState final : public StateBase {
public:
    FsmStatus PreProcess(Entity& entity) const override;
    FsmStatus ProcessMessage(Entity& /*entity*/, const InnerMsg& /*msg*/) const override {
        return FsmStatus::FSM_SUCCESS;
    }
    // A destination that rests has left its run of full pushes behind.
    FsmStatus PostProcess(Entity& entity) const override {
        entity.SetFullExitMsg(INNER_MSG_INVALID);
        return entity.ChangeState(FSM_WAIT_PUSH_STATE);
    }

private:
    FsmStatus HandleFailure(Entity& entity, FsmStatus result) const;
};

static StateRegistration<PushState> pushState(FSM_PUSH_STATE, "FSM_PUSH_STATE", {ENTITY_QUEUE, ENTITY_TAG});

FsmStatus PushState::PreProcess(Entity& entity) const {
    TVR_LOG_STATE(BKX_LOG_INFO, entity);
    while (!entity.GetRecvList().empty()) {
        DataObj& record = *entity.GetRecvList().front();
        Entity& sender = *record.sendEntity;
        BKX_LOG_INFO("Begin to sendEntity:[%s] mbuf for entity:[%s].", sender.GetDescription(),
                     entity.GetDescription());
        entity.GetProfiler().AddEnqueueNum();

        const FsmStatus result = entity.PushData(record);
        if (result == FsmStatus::FSM_IN_PROGRESS) break;
        if (result != FsmStatus::FSM_SUCCESS) return HandleFailure(entity, result);

        BKX_LOG_INFO("Push to %s[%u] in device[%u], owneredDevId[%u], ret is %d.", entity.GetEntityTypeName(),
                     entity.GetId(), entity.GetOwnDeviceId(), entity.GetOwnDeviceId(), ToInt(result));
        if (entity.HasLeftFull() && entity.GetManager().PausesSenders()) sender.ResumeIfPaused(entity);
        entity.PopRecvList();
        sender.RemoveDstFromFrontSendObject(entity);
    }
    return PostProcess(entity);
}

// The record stays first in the receive list, for the next attempt. A full destination is tried again on every pass
// that other routes bring, and a failed call once its back-off lets it, so each run of failures is told once, when it
// begins: a full one lasts until the destination rests again, any other until a push works.
FsmStatus PushState::HandleFailure(Entity& entity, FsmStatus result) const {
    const bool full = result == FsmStatus::FSM_DST_FULL;
    if (full ? entity.HasLeftFull() : entity.RetriesAFailure()) {
        BKX_LOG_DEBUG("Push to %s[%u] in device[%u] failed, error=[%d].", entity.GetEntityTypeName(), entity.GetId(),
                      entity.GetOwnDeviceId(), ToInt(result));
    } else {
        BKX_LOG_WARN("Push to %s[%u] in device[%u] failed, error=[%d].", entity.GetEntityTypeName(), entity.GetId(),
                     entity.GetOwnDeviceId(), ToInt(result));
    }
    bkx::StatisticManager::GetInstance().AddNotSuccessCount(1);
    if (full) return entity.ChangeState(FSM_FULL_STATE);
    if (result == FsmStatus::FSM_ERROR) return entity.ChangeState(FSM_ERROR_STATE);
    entity.OweRetry();
    return PostProcess(entity);
}

}  // namespace tvr
