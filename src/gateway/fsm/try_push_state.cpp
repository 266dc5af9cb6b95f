#include <optional>

#include "gateway/entity_manager.h"
#include "gateway/fsm/idle_state.h"
#include "gateway/fsm/state_manager.h"

namespace tvr {

// A source hands the buffer that it holds to its destinations. It rests here, with the buffer, only while its request
// for a dynamic decision is refused.
class TryPushState final : public StateBase {
public:
    FsmStatus PreProcess(Entity& entity) const override;
    FsmStatus ProcessMessage(Entity& entity, const InnerMsg& msg) const override;
    FsmStatus PostProcess(Entity& entity) const override { return entity.ChangeState(FSM_PEEK_STATE); }

private:
    static void SelectReceivers(const Entity& source, DstSelection& selection);
    static FsmStatus SendRequestForDynamicGroup(Entity& source, const std::vector<Entity*>& groups);
    static FsmStatus Distribute(Entity& source, const DstSelection& selection);
};

static StateRegistration<TryPushState> tryPushState(FSM_TRY_PUSH_STATE, "FSM_TRY_PUSH_STATE",
                                                    {ENTITY_QUEUE, ENTITY_TAG, ENTITY_GROUP});

FsmStatus TryPushState::PreProcess(Entity& entity) const {
    TVR_LOG_STATE(BKX_LOG_INFO, entity);
    DstSelection& selection = entity.GetManager().GetSelection();
    SelectReceivers(entity, selection);
    if (!selection.dynamicGroups.empty()) {
        const FsmStatus result = SendRequestForDynamicGroup(entity, selection.dynamicGroups);
        if (result != FsmStatus::FSM_SUCCESS) return result;
    }

    bool routesChanged = Distribute(entity, selection) == FsmStatus::FSM_ROUTES_CHANGED;
    for (Entity* group : selection.errorGroups) {
        routesChanged |= group->SwitchToErrorState() == FsmStatus::FSM_ROUTES_CHANGED;
    }
    if (!routesChanged) return PostProcess(entity);
    entity.ChangeState(FSM_IDLE_STATE);
    return FsmStatus::FSM_ROUTES_CHANGED;
}

FsmStatus TryPushState::ProcessMessage(Entity& entity, const InnerMsg& /*msg*/) const {
    const FsmStatus result = IdleState::ProcessWaitingData(entity);
    return result == FsmStatus::FSM_SUCCESS ? PreProcess(entity) : result;
}

void TryPushState::SelectReceivers(const Entity& source, DstSelection& selection) {
    selection.Clear();
    if (source.GetDestinations().empty()) BKX_LOG_WARN("Can't find dst entities for entity:%u", source.GetId());
    for (Entity* dst : source.GetDestinations()) {
        BKX_LOG_INFO("Find dst entity, id:[%u] type:[%s].", dst->GetId(), dst->GetEntityTypeName());
        dst->SelectDstEntities(source.GetTransId() + source.GetRouteLabel(), selection);
    }
}

FsmStatus TryPushState::SendRequestForDynamicGroup(Entity& source, const std::vector<Entity*>& groups) {
    std::optional<DynamicSchedMgr::RequestInfo> request;
    uint32_t rootModelId = 0;
    for (Entity* group : groups) group->ReprocessInTryPush(source, request, rootModelId);
    if (!request) return FsmStatus::FSM_SUCCESS;

    DynamicSchedMgr& dynamic = DynamicSchedMgr::GetInstance(source.GetResIndex());
    const FsmStatus result = dynamic.SendRequest(rootModelId, {*request}, source.RequestRefusals().Failing());
    if (result != FsmStatus::FSM_SUCCESS) {
        // Told once for each run of the source's refusals: the model's own call tells the driver's failure.
        BKX_WARN_STREAK(source.RequestRefusals(), "Entity:[%s] sendRequest fail, ret is %d.", source.GetDescription(),
                        ToInt(result));
        // The passes that other routes bring would ask again at once, and the request would wait all the same.
        if (const uint64_t due = dynamic.GetRequestDueNs(rootModelId); due != 0) source.WaitUntil(due);
        return result;
    }
    source.RequestRefusals().Succeed();
    BKX_LOG_INFO("Entity[%s] SetWaitDecisionState to true", source.GetDescription());
    source.StartWaitForDecision(DynamicSchedMgr::NowNs());
    return FsmStatus::FSM_SUCCESS;
}

FsmStatus TryPushState::Distribute(Entity& source, const DstSelection& selection) {
    if (selection.direct.empty() && selection.dynamicGroups.empty()) {
        source.TakeMbuf().reset();
        return FsmStatus::FSM_SUCCESS;
    }
    DataObj& record = source.AddDataObjToSendList();
    for (Entity* receiver : selection.direct) record.AddRecvEntity(*receiver);
    for (Entity* group : selection.dynamicGroups) record.AddRecvEntity(*group);

    // A record behind an unfinished one is offered when its turn comes, which keeps every destination's order.
    return source.GetSendListSize() == 1 ? source.OfferFrontSendObject() : FsmStatus::FSM_SUCCESS;
}

}  // namespace tvr
