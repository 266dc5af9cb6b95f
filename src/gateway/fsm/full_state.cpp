#include "gateway/entity_manager.h"
#include "gateway/fsm/state_manager.h"

namespace tvr {

// A destination has no room. Its senders need not wake anybody until it has, except those that wait for a dynamic
// decision: they may take more buffers meanwhile, and would not hear of them.
class FullState final : public StateBase {
public:
    FsmStatus PreProcess(Entity& entity) const override {
        TVR_LOG_STATE(BKX_LOG_INFO, entity);
        entity.GetManager().SetDstFull();
        if (entity.GetManager().PausesSenders()) {
            // Each pass that finds the queue still full comes back here, and a sender is paused once.
            for (const DataObj* record : entity.GetRecvList()) {
                Entity& sender = *record->sendEntity;
                if (!sender.WaitsForDecision() && !sender.IsPaused()) sender.PauseSubscribe(entity);
            }
        }
        return FsmStatus::FSM_SUCCESS;
    }

    FsmStatus ProcessMessage(Entity& entity, const InnerMsg& msg) const override {
        if (msg.type != INNER_MSG_F2NF) return FsmStatus::FSM_SUCCESS;
        entity.SetFullExitMsg(msg.type);
        const FsmStatus result = PostProcess(entity);
        // The queue has room, but a push failed or is still under way: the senders wait for no full destination any
        // more, and hear of their own data again while the push is repeated.
        if (entity.GetState() == FSM_WAIT_PUSH_STATE && entity.GetManager().PausesSenders()) {
            for (const DataObj* record : entity.GetRecvList()) record->sendEntity->ResumeIfPaused(entity);
        }
        return result;
    }

    FsmStatus PostProcess(Entity& entity) const override { return entity.ChangeState(FSM_PUSH_STATE); }
};

static StateRegistration<FullState> fullState(FSM_FULL_STATE, "FSM_FULL_STATE", {ENTITY_QUEUE, ENTITY_TAG});

}  // namespace tvr
