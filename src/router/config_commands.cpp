// Applying a recorded update on the workers, and reporting what became of it.
#include <cstddef>
#include <cstdlib>

#include "common/log.h"
#include "common/profile_manager.h"
#include "gateway/dynamic_sched_mgr.h"
#include "gateway/entity_manager.h"
#include "gateway/schedule_config.h"
#include "router/config_info_operator.h"
#include "schedule/bind_relation.h"

namespace bkx {
namespace {

// The code of the last route that was refused; without one, that of the first that the table did not take.
int32_t AggregateRoutes(const RouteBatch& routes) {
    int32_t aggregate = BKX_OK;
    for (const PendingRoute& route : routes) {
        if (route.isRefused || aggregate == BKX_OK) aggregate = route.result.value_or(BKX_OK);
    }
    return aggregate;
}

int32_t FirstFailure(const PerResIndex<std::optional<int32_t>>& results) {
    for (const std::optional<int32_t>& result : results) {
        if (result && *result != BKX_OK) return *result;
    }
    return BKX_OK;
}

uint32_t OtherIndex(uint32_t resIndex) {
    return resIndex == MAIN_RES_INDEX ? EXTRA_RES_INDEX : MAIN_RES_INDEX;
}

int32_t SetDunxProtocol(uint32_t protocol) {
    if (protocol != COMM_PROTOCOL_RDMA && protocol != COMM_PROTOCOL_TCP) {
        BKX_LOG_ERROR("Invalid protocol type[%d]", protocol);
        return BKX_PARAM_INVALID;
    }
    const int ret = setenv("DUNX_NPU_NET_PROTOCOL", protocol == COMM_PROTOCOL_RDMA ? "RDMA" : "TCP", 1);
    if (ret != 0) {
        BKX_LOG_ERROR("setenv DUNX_NPU_NET_PROTOCOL failed, ret[%d]", ret);
        return BKX_INNER_ERROR;
    }
    return BKX_OK;
}

}  // namespace

int32_t ConfigInfoOperator::ProcessUpdateConfig(uint32_t resIndex) {
    BKX_LOG_INFO("Update config[add/del group, bind/unbind route], stage [server:process]");
    UpdateConfigRecord& record = *updateCfgInfo_;
    if (record.IsRouteCommand()) return ProcessUpdateRoutes(resIndex);

    if (!record.soleIndex || ResSlot(*record.soleIndex) == ResSlot(resIndex)) {
        record.results[ResSlot(resIndex)] = ApplyCommand(resIndex);
    } else {
        BKX_LOG_INFO("Thread[%u] need not process cmd[%d]", resIndex, record.head.cmd);
    }
    return FirstFailure(record.results);
}

bool ConfigInfoOperator::HasUnsettledRoutes() const {
    return updateCfgInfo_ != nullptr && !AllSettled(updateCfgInfo_->routes);
}

void ConfigInfoOperator::FinishUpdateConfig(int32_t status) {
    // With the record go its keys, and so the channel records that no route or group has come to hold.
    const std::unique_ptr<const UpdateConfigRecord> record = std::move(updateCfgInfo_);
    if (record->IsRouteCommand()) {
        for (size_t i = 0; i < record->routes.size(); ++i) {
            record->WriteResult(i, record->routes[i].result.value_or(status));
        }
        return;
    }
    if (record->newGroupId) record->buffer.Write(offsetof(ConfigMsgHead, countOrId), *record->newGroupId);
    // What one index has done alone stands, even if the other one never acknowledged.
    const std::optional<uint32_t> sole = record->soleIndex;
    record->WriteResult(0, sole ? record->results[ResSlot(*sole)].value_or(status) : status);
}

int32_t ConfigInfoOperator::ApplyCommand(uint32_t resIndex) {
    switch (updateCfgInfo_->head.cmd) {
        case CMD_ADD_GROUP:
            return ProcessAddGroup();
        case CMD_DEL_GROUP:
            return ProcessDelGroup();
        case CMD_UPDATE_PROFILING:
            return ProcessUpdateProfiling();
        case CMD_UPDATE_COMM_PROTOCOL:
            return ProcessUpdateDunxProtocol();
        case CMD_INIT_DYNAMIC_SCHED:
            return ProcessInitDynamicSched(resIndex);
        case CMD_STOP_SCHEDULE:
            return ProcessStopSchedule(resIndex);
        case CMD_RESTART_SCHEDULE:
            return ProcessRestartSchedule(resIndex);
        default:
            BKX_LOG_WARN("cmd[%d] is invalid.", updateCfgInfo_->head.cmd);
            return BKX_PARAM_INVALID;
    }
}

int32_t ConfigInfoOperator::ProcessUpdateRoutes(uint32_t resIndex) {
    const uint32_t cmd = updateCfgInfo_->head.cmd;
    const RouteChange change = cmd == CMD_BIND_ROUTE ? RouteChange::BIND : RouteChange::UNBIND;
    ApplyRoutes(updateCfgInfo_->routes, change, resIndex, [cmd](const PendingRoute& route, int32_t result) {
        BKX_RUN_LOG_INFO(
            "Bind/unbind relation operate, cmd[%d], stage[server:process],relation[src:%s, dst:%s, result:%d]", cmd,
            route.src->description.c_str(), route.dst->description.c_str(), result);
    });
    return AggregateRoutes(updateCfgInfo_->routes);
}

int32_t ConfigInfoOperator::ProcessAddGroup() {
    UpdateConfigRecord& record = *updateCfgInfo_;
    uint32_t groupId = 0;
    const int32_t ret = BindRelation::GetInstance().CreateGroup(record.members, groupId);
    if (ret == BKX_OK) record.newGroupId = groupId;
    BKX_RUN_LOG_INFO("Add group operate, cmd[%d], stage[server:process], endpointNum[%zu], groupId[%u], result:[%d]",
                     record.head.cmd, record.members.size(), record.newGroupId.value_or(0), ret);
    return ret;
}

int32_t ConfigInfoOperator::ProcessDelGroup() const {
    const ConfigMsgHead& head = updateCfgInfo_->head;
    const int32_t ret = BindRelation::GetInstance().DeleteGroup(head.countOrId);
    BKX_RUN_LOG_INFO("Delete group operate, cmd[%d], stage[server:process], groupId[%u], result:[%d]", head.cmd,
                     head.countOrId, ret);
    return ret;
}

int32_t ConfigInfoOperator::ProcessUpdateProfiling() const {
    const ConfigMsgHead& head = updateCfgInfo_->head;
    int32_t ret = BKX_OK;
    for (uint32_t resIndex = 0; ret == BKX_OK && resIndex < GlobalCfg::GetInstance().GetResIndexCount(); ++resIndex) {
        ret = ProfileManager::GetInstance(resIndex).UpdateProfilingMode(head.countOrId);
    }
    BKX_RUN_LOG_INFO("Update profiling operate, cmd[%d], stage[server:process], profiling mode[%u], result:[%d]",
                     head.cmd, head.countOrId, ret);
    return ret;
}

int32_t ConfigInfoOperator::ProcessUpdateDunxProtocol() const {
    const ConfigMsgHead& head = updateCfgInfo_->head;
    const int32_t ret = SetDunxProtocol(head.countOrId);
    BKX_RUN_LOG_INFO("Update dunx_protocol operate, cmd[%d], stage[server:process], protocol[%d], result:[%d]",
                     head.cmd, head.countOrId, ret);
    return ret;
}

int32_t ConfigInfoOperator::ProcessStopSchedule(uint32_t resIndex) const {
    BKX_RUN_LOG_INFO("ProcessStopSchedule");
    if (!CheckRootModelIds()) return BKX_PARAM_INVALID;
    const std::vector<uint32_t>& ids = updateCfgInfo_->rootModelIds;
    for (const uint32_t id : ids) tvr::ScheduleConfig::GetInstance().AddStoppedKey(id);
    tvr::DynamicSchedMgr::GetInstance(resIndex).ClearCache();
    // A stopped channel drops what it receives, so one that was held back can go on.
    tvr::EntityManager::GetInstance(resIndex).SupplyRecvRequestEvent();

    const BindRelation::KeySet keys(ids.begin(), ids.end());
    const int32_t ret = BindRelation::GetInstance().MakeSureOutputCompletion(resIndex, keys);
    BKX_RUN_LOG_INFO("Finish ProcessStopSchedule, retCode is %d", ret);
    return ret;
}

int32_t ConfigInfoOperator::ProcessRestartSchedule(uint32_t resIndex) const {
    BKX_RUN_LOG_INFO("ProcessRestartSchedule");
    if (!CheckRootModelIds()) return BKX_PARAM_INVALID;
    const std::vector<uint32_t>& ids = updateCfgInfo_->rootModelIds;

    const BindRelation::KeySet keys(ids.begin(), ids.end());
    const int32_t ret = BindRelation::GetInstance().ClearInputQueue(resIndex, keys);
    if (ret == BKX_OK) {
        for (const uint32_t id : ids) tvr::DynamicSchedMgr::GetInstance(resIndex).DiscardPending(id);
        ResumeRootModels(resIndex);
    }
    BKX_RUN_LOG_INFO("Finish ProcessRestartSchedule");
    return ret;
}

// The stopped keys are shared by both indexes. Were they unmarked before both have dropped their input, the slower
// one would deliver it; so that is left to the second.
void ConfigInfoOperator::ResumeRootModels(uint32_t resIndex) const {
    const bool hasOther = GlobalCfg::GetInstance().GetNumaFlag();
    const uint32_t other = OtherIndex(resIndex);
    if (hasOther && updateCfgInfo_->results[other] != BKX_OK) return;

    for (const uint32_t id : updateCfgInfo_->rootModelIds) tvr::ScheduleConfig::GetInstance().RemoveStoppedKey(id);
    // This worker's own pass follows. The other index has passed over whatever arrived since its turn.
    if (hasOther) tvr::EntityManager::GetInstance(other).WakeWorkers(EVENT_FULL_TO_NOT_FULL);
}

bool ConfigInfoOperator::CheckRootModelIds() const {
    if (updateCfgInfo_->rootModelIds.size() == updateCfgInfo_->head.rootModelNum) return true;
    BKX_LOG_ERROR("Invalid rootModelIds");
    return false;
}

}  // namespace bkx
