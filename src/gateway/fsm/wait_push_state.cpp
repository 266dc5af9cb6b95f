/*
 * Entering this state does no work, so the entity rests until a message arrives: INNER_MSG_PUSH
 * moves it on to FSM_PUSH_STATE through PostProcess, and any other message is logged and leaves
 * the state unchanged.
 */
#include "gateway/fsm/state_manager.h"

namespace tvr {

// Where a destination rests between buffers, and while a push is still under way or has failed.
class WaitPushState final : public StateBase {
public:
    FsmStatus PreProcess(Entity& entity) const override {
        TVR_LOG_STATE(BKX_LOG_INFO, entity);
        return FsmStatus::FSM_SUCCESS;
    }

    FsmStatus ProcessMessage(Entity& entity, const InnerMsg& msg) const override {
        if (msg.type == INNER_MSG_PUSH) return PostProcess(entity);
        BKX_LOG_INFO("[FSM] Entity id:[%u] type:[%s] state:[%s] desc:[%s] ignore msg:[%s].", entity.GetId(),
                     entity.GetEntityTypeName(), entity.GetStateName(FSM_WAIT_PUSH_STATE), entity.GetDescription(),
                     GetMsgName(msg.type));
        // An ignored message is no failure, so the sender sees success and the entity stays where
        // it is.
        return FsmStatus::FSM_SUCCESS;
    }

    FsmStatus PostProcess(Entity& entity) const override { return entity.ChangeState(FSM_PUSH_STATE); }
};

static StateRegistration<WaitPushState> waitPushState(FSM_WAIT_PUSH_STATE, "FSM_WAIT_PUSH_STATE",
                                                      {ENTITY_QUEUE, ENTITY_TAG, ENTITY_GROUP});

}  // namespace tvr
