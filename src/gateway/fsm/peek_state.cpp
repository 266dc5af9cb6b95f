#include "gateway/fsm/idle_state.h"
#include "gateway/fsm/state_manager.h"

namespace tvr {

// A source takes one buffer. It rests here while its last record is unfinished or a copy runs, and a group member
// rests here with the buffer that it holds for its group.
class PeekState : public StateBase {
public:
    FsmStatus PreProcess(Entity& entity) const override {
        TVR_LOG_STATE(BKX_LOG_INFO, entity);
        switch (entity.Dequeue()) {
            case FsmStatus::FSM_FAILED:
                return entity.ChangeState(FSM_IDLE_STATE);
            case FsmStatus::FSM_IN_PROGRESS:
                return FsmStatus::FSM_SUCCESS;
            case FsmStatus::FSM_ERROR:
                return entity.ChangeState(FSM_ERROR_STATE);
            default:
                return PostProcess(entity);
        }
    }

    FsmStatus ProcessMessage(Entity& entity, const InnerMsg& /*msg*/) const override {
        const FsmStatus result = IdleState::ProcessWaitingData(entity);
        return result == FsmStatus::FSM_SUCCESS ? PreProcess(entity) : result;
    }

    FsmStatus PostProcess(Entity& entity) const override {
        if (entity.IsGroupMember()) return FsmStatus::FSM_SUCCESS;
        entity.ResetDataState();
        return entity.ChangeState(FSM_TRY_PUSH_STATE);
    }
};

class GroupPeekState : public PeekState {
public:
    FsmStatus PostProcess(Entity& entity) const override { return entity.ChangeState(FSM_TRY_PUSH_STATE); }
};

static StateRegistration<PeekState> peekState(FSM_PEEK_STATE, "FSM_PEEK_STATE", {ENTITY_QUEUE, ENTITY_TAG});
static StateRegistration<GroupPeekState> groupPeekState(FSM_PEEK_STATE, "FSM_PEEK_STATE", {ENTITY_GROUP});

}  // namespace tvr
