#include "gateway/entity_manager.h"
#include "gateway/fsm/state_manager.h"
#include "schedule/bind_relation.h"

namespace tvr {

// The endpoint is broken. Its routes turn abnormal, which deletes the entity and changes the tables that the pass is
// walking; so every step here answers FSM_ROUTES_CHANGED, on which the pass ends and a new one begins.
class ErrorState final : public StateBase {
public:
    FsmStatus PreProcess(Entity& entity) const override;
    FsmStatus ProcessMessage(Entity& entity, const InnerMsg& msg) const override;
    FsmStatus PostProcess(Entity& entity) const override;

private:
    static void ProcessAbnormalRelation(const Entity& entity);
    static void GiveUpRoutes(const Entity& entity);
};

static StateRegistration<ErrorState> errorState(FSM_ERROR_STATE, "FSM_ERROR_STATE",
                                                {ENTITY_QUEUE, ENTITY_TAG, ENTITY_GROUP});

FsmStatus ErrorState::PreProcess(Entity& entity) const {
    TVR_LOG_STATE(BKX_RUN_LOG_INFO, entity);
    ProcessAbnormalRelation(entity);
    return FsmStatus::FSM_ROUTES_CHANGED;
}

FsmStatus ErrorState::ProcessMessage(Entity& entity, const InnerMsg& msg) const {
    BKX_LOG_INFO("[FSM] Entity id:[%u] type:[%s] state:[%s] msg:[%s] desc:[%s].", entity.GetId(),
                 entity.GetEntityTypeName(), entity.GetStateName(FSM_ERROR_STATE), GetMsgName(msg.type),
                 entity.GetDescription());
    if (msg.type == INNER_MSG_RECOVER) return PostProcess(entity);

    while (!entity.GetRecvList().empty()) {
        entity.GetRecvList().front()->sendEntity->WithdrawReceiver(entity);
        BKX_LOG_INFO("Success to free mbuf for entity[%s] with state[%s].", entity.GetDescription(),
                     entity.GetStateName(FSM_ERROR_STATE));
    }
    ProcessAbnormalRelation(entity);
    return FsmStatus::FSM_ROUTES_CHANGED;
}

FsmStatus ErrorState::PostProcess(Entity& entity) const {
    TVR_LOG_STATE(BKX_LOG_INFO, entity);
    return entity.ChangeState(FSM_PUSH_STATE);
}

void ErrorState::ProcessAbnormalRelation(const Entity& entity) {
    entity.GetManager().RequestPass();
    if (!entity.IsGroupMember()) {
        GiveUpRoutes(entity);
        return;
    }
    // A member has no routes of its own. A source group is inside its dequeue now and breaks on the member's answer;
    // a destination group is in no call, and has to be told.
    if (entity.GetDirection() == DIRECTION_RECV) {
        for (const EntityPtr& group : entity.GetManager().GetHostGroups(entity)) group->SwitchToErrorState();
    }
}

void ErrorState::GiveUpRoutes(const Entity& entity) {
    bkx::EntityAttrs attrs;
    attrs.type = entity.GetType();
    attrs.queueType = entity.GetOwnQueueType();
    const bkx::EntityInfo key(entity.GetId(), entity.GetOwnDeviceId(), attrs);

    bkx::BindRelation& relations = bkx::BindRelation::GetInstance();
    {
        // One lock for both steps, so that no query sees a route twice.
        const auto lock = relations.LockTables();
        if (entity.GetDirection() == DIRECTION_SEND) {
            relations.MarkAbnormalSrc(key);
            relations.UnBindRelationBySrc(key);
        } else {
            relations.MarkAbnormalDst(key);
            relations.UnBindRelationByDst(key);
        }
    }
    relations.Order(entity.GetResIndex());
}

}  // namespace tvr
