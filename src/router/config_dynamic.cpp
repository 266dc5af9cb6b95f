// ConfigInfoOperator: registering a root model for dynamic scheduling.
#include "common/log.h"
#include "common/run_context.h"
#include "common/status.h"
#include "gateway/dynamic_sched_mgr.h"
#include "gateway/schedule_config.h"
#include "router/config_info_operator.h"
#include "schedule/subscribe_manager.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

using RootModelInfo = tvr::DynamicSchedMgr::RootModelInfo;

constexpr uint32_t WORK_MODE_DEVICE = 0;  // the driver takes this setting on device 0, wherever the queue is

bool AttachQueue(const DynamicQueueAttr& queue) {
    const int32_t ret = halQueueAttach(queue.deviceId, queue.queueId, DRV_NO_WAIT);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Fail to attach queue[%u], device[%u], ret[%d]", queue.queueId, queue.deviceId, ret);
    }
    return ret == DRV_OK;
}

void SetPushMode(uint32_t queueId) {
    QueueWorkModeSetting setting{queueId, QUEUE_MODE_PUSH};
    const QueueArea input{&setting, sizeof(setting)};
    static_cast<void>(halQueueSet(WORK_MODE_DEVICE, QUEUE_SET_WORK_MODE, &input));
    BKX_RUN_LOG_INFO("Set queue[%u] work mode to push for dynamic schedule.", queueId);
}

}  // namespace

uint32_t ConfigInfoOperator::ParseDeviceId(uint32_t hostDeviceId) {
    if (InHostContext() || &drvGetLocalDevIDByHostDevID == nullptr) return hostDeviceId;
    uint32_t localDeviceId = 0;
    if (drvGetLocalDevIDByHostDevID(hostDeviceId, &localDeviceId) == DRV_OK) return localDeviceId;
    BKX_LOG_INFO("host devid(%u) transform to local devid not success.", hostDeviceId);
    return hostDeviceId;
}

int32_t ConfigInfoOperator::SubscribeQueueEvent(const DynamicQueueAttr& queue, uint32_t resIndex, bool isEnqueueEvent) {
    SubscribeManager* manager = FindSubscribeManager(GetSubscribeManagers(), resIndex, queue.deviceId);
    if (manager == nullptr) {
        BKX_LOG_ERROR("Failed to find subscribeManager for isLocalQ:%d, device: %u, resIndex: %u", queue.isClientQ == 0,
                      queue.deviceId, resIndex);
        return BKX_INNER_ERROR;
    }
    return isEnqueueEvent ? manager->Subscribe(queue.queueId) : manager->SubscribeFullToNotFull(queue.queueId);
}

uint32_t ConfigInfoOperator::LocateRootModel(DynamicSchedRecord& record) {
    record.requestQueue.deviceId = ParseDeviceId(record.requestQueue.deviceId);
    record.responseQueue.deviceId = ParseDeviceId(record.responseQueue.deviceId);
    const GlobalCfg& cfg = GlobalCfg::GetInstance();
    return cfg.GetNumaFlag() ? cfg.GetDeviceRole(record.requestQueue.deviceId).resIndex : MAIN_RES_INDEX;
}

int32_t ConfigInfoOperator::ProcessInitDynamicSched(uint32_t resIndex) {
    BKX_LOG_INFO("ProcessInitDynamicSched");
    const DynamicSchedRecord& record = updateCfgInfo_->dynamicSched;
    RootModelInfo info{record.rootModelId, record.requestQueue, record.responseQueue};
    const DynamicQueueAttr& request = info.requestQueue;
    const DynamicQueueAttr& response = info.responseQueue;
    if (!AttachQueue(request) || !AttachQueue(response)) return BKX_DRIVER_ERROR;

    tvr::DynamicSchedMgr& client = tvr::DynamicSchedMgr::GetInstance(resIndex);
    const tvr::FsmStatus added = client.AddRootModelInfo(info);
    if (added != tvr::FsmStatus::FSM_SUCCESS) {
        BKX_LOG_ERROR("Fail to add dynamic sched config, rootModelId[%u], ret[%d]", info.rootModelId,
                      tvr::ToInt(added));
        return BKX_DYNAMIC_SCHED_REFUSED;
    }

    SetPushMode(response.queueId);
    if (SubscribeQueueEvent(request, resIndex, false) != BKX_OK ||
        SubscribeQueueEvent(response, resIndex, true) != BKX_OK) {
        BKX_LOG_ERROR(
            "Fail to subscribe enque event of [qid:%u-deviceId:%u-isclientQ:%d] or subscribe f2nf of [qid:%u-deviceId:%u-isclientQ:%d]",
            response.queueId, response.deviceId, response.isClientQ, request.queueId, request.deviceId,
            request.isClientQ);
        // Left registered, the model would be sent requests whose responses nobody reads, and refuse a second try.
        client.RemoveRootModelInfo(info.rootModelId);
        return BKX_INNER_ERROR;
    }

    tvr::ScheduleConfig::GetInstance().AddDynamicSchedConfig(info.rootModelId, request, response);
    BKX_RUN_LOG_INFO("Init dynamicSched[%u] operate, cmd[%d], stage[server:process], rootModelId[%u], result:[%d]",
                     request.deviceId, CMD_INIT_DYNAMIC_SCHED, info.rootModelId, BKX_OK);
    return BKX_OK;
}

}  // namespace bkx
