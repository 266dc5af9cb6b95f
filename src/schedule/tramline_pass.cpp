// The scheduling pass: every source of a resource index gets one turn.

#include "common/log.h"
#include "common/profile_manager.h"
#include "common/scope_guard.h"
#include "common/statistic_manager.h"
#include "gateway/entity_manager.h"
#include "gateway/schedule_config.h"
#include "schedule/bind_relation.h"
#include "schedule/tramline.h"

namespace bkx {

using tvr::FsmStatus;

namespace {

// A full destination tries again on every pass, whichever queue's event began it.
FsmStatus PushAgain(tvr::Entity& dst) {
    // Most destinations have nothing to push, and the message would have no effect but its log lines.
    if (dst.GetState() == tvr::FSM_WAIT_PUSH_STATE && dst.GetRecvList().empty() && LogLevelSnapshot::IsOff(DLOG_INFO)) {
        return FsmStatus::FSM_SUCCESS;
    }
    return dst.ProcessMessage(dst.GetState() == tvr::FSM_FULL_STATE ? tvr::F2NF_MSG : tvr::PUSH_MSG);
}

}  // namespace

// FSM_ROUTES_CHANGED means that the lists walked here have just been rebuilt, so each loop leaves at once. The entity
// that broke has asked for another pass.
void Tramline::ScheduleDataBuffAll(bool countEmpty, uint32_t resIndex) {
    const LogLevelSnapshot logLevel;
    BKX_LOG_INFO("the [%u]th thread ScheduleDataBuffAll.", resIndex);
    const BindRelation& relations = BindRelation::GetInstance();
    const std::vector<EntityInfo>& sources = resIndex == MAIN_RES_INDEX ? relations.GetOrderedSubscribeQueueId()
                                                                        : relations.GetOrderedSubscribeQueueIdExtra();
    ProfileManager::GetInstance(resIndex).SetSrcQueueNum(static_cast<uint32_t>(sources.size()));
    tvr::EntityManager& entities = tvr::EntityManager::GetInstance(resIndex);
    entities.BeginPass();
    const ScopeGuard endPass([&entities] {
        entities.ReportCounts();
        entities.ReleaseDeletedEntities();
    });

    const tvr::ScheduleConfig& config = tvr::ScheduleConfig::GetInstance();
    const bool dstFirst = entities.IsDstFirst();
    bool moved = false;
    for (const EntityInfo& src : sources) {
        if (config.IsKeyStopped(src.schedCfgKey)) {
            BKX_LOG_INFO("Skip schedule src[%s] for it has been stopped.", src.description.c_str());
            continue;
        }
        tvr::Entity& source = *src.entityPtr;
        if (ScheduleSource(source, dstFirst) == FsmStatus::FSM_ROUTES_CHANGED) return;
        moved |= source.GetDequeueCount() != 0;
    }
    DynamicSchedule(resIndex);

    if (!moved && countEmpty) StatisticManager::GetInstance().AddSchedEmptyCount();
    if (moved && !isZel_) entities.SupplyRecvRequestEvent();
}

FsmStatus Tramline::ScheduleSource(tvr::Entity& source, bool dstFirst) {
    // In either mode, a buffer whose push failed or is still being copied gets its next attempt here.
    if (dstFirst || source.GetSendListSize() != 0) {
        if (source.GetDestinations().empty()) BKX_LOG_WARN("Can't find dst queues for queue[%u].", source.GetId());
        for (tvr::Entity* dst : source.GetDestinations()) {
            if (ProcessDstEntity(*dst) == FsmStatus::FSM_ROUTES_CHANGED) {
                BKX_LOG_ERROR("Skip scheduler for routes maybe has been modified");
                return FsmStatus::FSM_ROUTES_CHANGED;
            }
        }
    }
    const FsmStatus result = source.ProcessMessage(tvr::PUSH_MSG);
    if (result == FsmStatus::FSM_ROUTES_CHANGED) BKX_LOG_ERROR("skip scheduler for routes maybe have been modified");
    return result;
}

FsmStatus Tramline::ProcessDstEntity(tvr::Entity& dst) {
    if (dst.GetType() != tvr::ENTITY_GROUP) {
        BKX_LOG_DEBUG("Process dst entity, id[%u], type[%s].", dst.GetId(), dst.GetEntityTypeName());
        return PushAgain(dst);
    }
    for (const tvr::EntityPtr& member : dst.GetManager().GetGroupMembers(dst.GetId(), tvr::DIRECTION_RECV)) {
        BKX_LOG_DEBUG("Process dst entity in group[%u], id[%u], type[%s].", dst.GetId(), member->GetId(),
                      member->GetEntityTypeName());
        if (PushAgain(*member) == FsmStatus::FSM_ROUTES_CHANGED) return FsmStatus::FSM_ROUTES_CHANGED;
    }
    return FsmStatus::FSM_SUCCESS;
}

}  // namespace bkx
