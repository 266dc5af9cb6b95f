#include "schedule/tramline.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <utility>

#include "common/bind_cpu_utils.h"
#include "common/kovd_client.h"
#include "common/log.h"
#include "common/profile_manager.h"
#include "common/run_context.h"
#include "common/scope_guard.h"
#include "common/statistic_manager.h"
#include "gateway/channel/dunx_process.h"
#include "gateway/channel/dunx_stub.h"
#include "gateway/client_entity.h"
#include "gateway/entity_manager.h"
#include "gateway/schedule_config.h"
#include "interface/tramline_sub_module_interface.h"
#include "router/router_server.h"
#include "schedule/bind_relation.h"
#include "schedule/bkx_server.h"
#include "schedule/queue_manager.h"
#include "schedule/subscribe_manager.h"
#include "tramline/tramline.h"

namespace bkx {
namespace {

constexpr uint32_t DEFAULT_RESCHED_INTERVAL_MS = 30;
constexpr uint32_t DEFAULT_ABNORMAL_INTERVAL_S = 10;
constexpr uint32_t MAX_ABNORMAL_INTERVAL_S = 999;
constexpr uint32_t HIGHEST_PID_PRIORITY = 0;
constexpr size_t HOST_NAME_SIZE = 128;
constexpr const char* HOST_WITHOUT_WORKCORES = "QPV_TN";

uint32_t ChooseAbnormalInterval(uint32_t wanted) {
    return wanted >= 1 && wanted <= MAX_ABNORMAL_INTERVAL_S ? wanted : DEFAULT_ABNORMAL_INTERVAL_S;
}

int32_t AttachDevice(uint32_t deviceId) {
    const int32_t ret = halEschedAttachDevice(deviceId);
    if (ret == DRV_OK || ret == DRV_ALREADY_ATTACHED) return BKX_OK;
    BKX_LOG_ERROR("Failed to attach device[%u] for eSched, result[%d].", deviceId, ret);
    return BKX_DRIVER_ERROR;
}

}  // namespace

Tramline::Tramline(const InitKxParams& params)
    : params_(params),
      deviceId_(params.deviceId),
      enqueGroupId_(params.enqueGroupId),
      f2nfGroupId_(params.f2nfGroupId),
      reschedInterval_(params.reschedInterval == 0 ? DEFAULT_RESCHED_INTERVAL_MS : params.reschedInterval),
      abnormalInterval_(ChooseAbnormalInterval(params.abnormalInterval)) {}

// ---- Start ----

int32_t Tramline::StartTramline() {
    needsStop_ = true;
    needsDestroy_ = true;
    int32_t ret = StartServices();
    if (ret != BKX_OK) return ret;

    uint32_t count = 0;
    ret = ChooseThreadCount(count);
    if (ret != BKX_OK) return ret;
    isZel_ = !InHostContext() && BindCpuUtils::IsZel(deviceId_);

    ret = InitDrvSchedModule(deviceId_, enqueGroupId_);
    if (ret != BKX_OK) return ret;
    ret = QueueManager::GetInstance().InitQueueManager(deviceId_, enqueGroupId_, hasWorkcore_, params_.kxInitGroupName);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("QueueManager Init failed, ret=%d.", ret);
        return ret;
    }
    InitResIndex(MAIN_RES_INDEX, deviceId_);

    ret = StartWorkers(count);
    if (ret == BKX_OK) RouterServer::GetInstance().NotifyInitSuccess();
    return ret;
}

int32_t Tramline::StartServices() {
    GlobalCfg::GetInstance().Init(params_);
    int32_t ret = BkxServer::GetInstance().InitBkxServer(params_.kxInitGroupName, deviceId_);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("BkxServer Init failed, ret=%d.", ret);
        return ret;
    }
    ret = RouterServer::GetInstance().InitRouterServer(params_);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("RouterServer Init failed, ret=%d.", ret);
        return ret;
    }
    StatisticManager::GetInstance().StartStatisticManager(abnormalInterval_, params_.hostPid, params_.numaFlag);
    return BKX_OK;
}

// The count matters only outside the host run context.
int32_t Tramline::ChooseThreadCount(uint32_t& count) {
    std::array<char, HOST_NAME_SIZE> hostName{};
    const int ret = gethostname(hostName.data(), hostName.size() - 1);
    if (ret < 0) {
        BKX_LOG_ERROR("gethostname failed, ret=%d.", ret);
        return BKX_INNER_ERROR;
    }
    hasWorkcore_ = std::strcmp(hostName.data(), HOST_WITHOUT_WORKCORES) != 0;
    BKX_LOG_INFO("StartTramline schedPolicy:[%lu].", params_.schedPolicy);

    count = 1;
    if (hasWorkcore_ && !InHostContext()) {
        const uint32_t workcores = TramlineInterface::GetInstance().GetCpuLayout(MAIN_RES_INDEX).workcoreNum;
        BKX_RUN_LOG_INFO("the number of WORKCORE cores: %d", workcores);
        noWorkcoreCores_ = workcores == 0;
        count = std::max(workcores, 1U);
    }
    BKX_RUN_LOG_INFO("Has workcore:%d, numaFlag:%d, deviceId_:%u.", hasWorkcore_, params_.numaFlag, deviceId_);
    return BKX_OK;
}

bool Tramline::BindsToWorkcores() const {
    return !InHostContext() && hasWorkcore_ && !noWorkcoreCores_;
}

int32_t Tramline::InitDrvSchedModule(uint32_t deviceId, uint32_t enqueGroupId) const {
    BKX_LOG_INFO("Attach device[%u] to drv scheduler", deviceId);
    int32_t ret = AttachDevice(deviceId);
    if (ret == BKX_OK) ret = InitFurtherDevices();
    if (ret == BKX_OK) {
        if (InHostContext() || isZel_) halEschedSetPidPriority(deviceId, HIGHEST_PID_PRIORITY);
        ret = CreateEventGroups(deviceId, enqueGroupId);
    }
    if (ret != BKX_OK) BKX_LOG_ERROR("InitDrvSchedModule failed, ret=%d.", ret);
    return ret;
}

int32_t Tramline::InitFurtherDevices() const {
    for (const uint32_t deviceId : params_.devIds) {
        if (AttachDevice(deviceId) != BKX_OK) return BKX_DRIVER_ERROR;
        if (deviceId == deviceId_) continue;

        const QueueArea noInput{};
        halQueueSet(deviceId, QUEUE_SET_HOST_FLOW, &noInput);
        const int32_t ret = halQueueInit(deviceId);
        if (ret != DRV_OK && ret != DRV_ALREADY_INITIALISED) {
            BKX_LOG_ERROR("host flow halQueueInit error, ret=[%d]", ret);
            return BKX_DRIVER_ERROR;
        }
    }
    return BKX_OK;
}

int32_t Tramline::CreateEventGroups(uint32_t deviceId, uint32_t enqueGroupId) const {
    const EventGroupType type = BindsToWorkcores() ? EVENT_GROUP_BOUND_CPU : EVENT_GROUP_ANY_CPU;
    BKX_LOG_INFO("Create enqueGroup[%u] type[%d] on device[%u].", enqueGroupId, type, deviceId);
    int32_t ret = halEschedCreateGrp(deviceId, enqueGroupId, type);
    if (ret != DRV_OK) {
        SubModuleInterface::GetInstance().DetachUnlessDaemonServes(deviceId);
        BKX_LOG_ERROR("Failed to create enqueGroup, groupId[%u] result[%d].", enqueGroupId, ret);
        return BKX_DRIVER_ERROR;
    }
    if (params_.numaFlag) return BKX_OK;

    BKX_LOG_INFO("Create f2nfGroup[%u], type[%d]", f2nfGroupId_, type);
    ret = halEschedCreateGrp(deviceId, f2nfGroupId_, type);
    if (ret != DRV_OK) {
        SubModuleInterface::GetInstance().DetachUnlessDaemonServes(deviceId);
        BKX_LOG_ERROR("Failed to create f2nfGroup, groupId[%u] result[%d].", f2nfGroupId_, ret);
        return BKX_DRIVER_ERROR;
    }
    return BKX_OK;
}

// The routes of either resource index may name the queues of every known device.
void Tramline::InitResIndex(uint32_t resIndex, uint32_t deviceId) const {
    std::set<uint32_t> devices(params_.devIds.begin(), params_.devIds.end());
    devices.insert(deviceId_);
    if (params_.numaFlag) devices.insert(params_.extraDeviceId);
    InitSubscribeManagers(GetSubscribeManagers(), devices, deviceId);

    ProfileManager::GetInstance(resIndex).InitProfileManager(deviceId);
    tvr::EntityManager::GetInstance(resIndex).Init((params_.schedPolicy & SCHED_POLICY_KEEP_SUBSCRIBED) == 0);
}

int32_t Tramline::StartWorkers(uint32_t count) {
    running_ = true;
    if (BindCpuUtils::InitSem() != BKX_OK) {
        BKX_LOG_ERROR("InitSem failed");
        return BKX_INNER_ERROR;
    }
    const ScopeGuard destroySem([] { BindCpuUtils::DestroySem(); });
    // The second index's subscriptions are made while the first one's workers run already; they must find a table of
    // indexes that no longer grows.
    if (params_.numaFlag) GetSubscribeManagers()[EXTRA_RES_INDEX];

    int32_t ret = StartThreadGroup(count, deviceId_, enqueGroupId_, MAIN_RES_INDEX);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("StartThreadGroup failed");
        return ret;
    }
    if (!params_.numaFlag) return BKX_OK;
    ret = InitExtraSchedule(count);
    if (ret != BKX_OK) BKX_LOG_ERROR("InitExtraSchedule failed, ret is %d.", ret);
    return ret;
}

int32_t Tramline::InitExtraSchedule(uint32_t count) {
    const uint32_t deviceId = params_.extraDeviceId;
    const uint32_t groupId = params_.extraEnqueGroupId;
    int32_t ret = InitDrvSchedModule(deviceId, groupId);
    if (ret == BKX_OK) ret = QueueManager::GetInstance().InitExtra(deviceId, groupId);
    if (ret != BKX_OK) return ret;
    InitResIndex(EXTRA_RES_INDEX, deviceId);

    if (hasWorkcore_ && !InHostContext()) {
        const uint32_t workcores = TramlineInterface::GetInstance().GetCpuLayout(EXTRA_RES_INDEX).workcoreNum;
        BKX_RUN_LOG_INFO("the number of Extra WORKCORE cores: %d", workcores);
        count = std::max(workcores, 1U);
    }
    ret = StartThreadGroup(count, deviceId, groupId, EXTRA_RES_INDEX);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("StartThreadGroup failed");
        return ret;
    }
    ret = tvr::DunxSetGrpIdCallback(GetGrpIdCallback);
    if (ret != DUNX_OK) {
        BKX_LOG_ERROR("SetCallback failed, res is %d", ret);
        return BKX_DUNX_ERROR;
    }
    return BKX_OK;
}

// ---- Stop ----

void Tramline::WaitForStop() {
    BKX_RUN_LOG_INFO("WaitForStop begin");
    // The control server goes first, so that no change is handed to workers that have gone.
    RouterServer::GetInstance().DestroyIfInited();
    NotifyStop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    needsStop_ = false;
    BKX_LOG_INFO("WaitForStop end");
}

void Tramline::NotifyStop() {
    running_ = false;
    tvr::ClientEntity::StopCopies();
    const std::lock_guard lock(mutex_);
    cv_.notify_all();
    StatisticManager::GetInstance().PrintProcMemInfo();
    StatisticManager::GetInstance().StopStatisticManager();
    ProfileManager::GetInstance(MAIN_RES_INDEX).StopProfileManager();
    if (params_.numaFlag) ProfileManager::GetInstance(EXTRA_RES_INDEX).StopProfileManager();
}

void Tramline::Destroy() {
    if (!std::exchange(needsDestroy_, false)) return;
    if (needsStop_) WaitForStop();
    ReleaseRoutes();
    QueueManager::GetInstance().Destroy();

    // Whoever started this scheduler, a device that the daemon's sub-module serves is the daemon's to detach.
    const auto release = [](uint32_t deviceId) {
        if (SubModuleInterface::GetInstance().DaemonServesDevice(deviceId)) {
            BKX_RUN_LOG_INFO("sub module no need process detach main module do it");
            return;
        }
        halEschedDettachDevice(deviceId);
    };
    release(deviceId_);
    if (params_.numaFlag) release(params_.extraDeviceId);
}

// Leaves the process-wide tables as a first start finds them, and frees every buffer in flight.
void Tramline::ReleaseRoutes() {
    BindRelation::GetInstance().Clear();
    tvr::ClientEntity::WaitForCopyThreads();
    for (uint32_t resIndex = 0; resIndex < RES_INDEX_COUNT; ++resIndex) {
        tvr::EntityManager::GetInstance(resIndex).ReleaseDeletedEntities();
        tvr::DynamicSchedMgr::GetInstance(resIndex).Reset();
    }
    tvr::DunxProcess::GetInstance().Shutdown();
    tvr::ScheduleConfig::GetInstance().Reset();
    ReleaseSubscribeManagers(GetSubscribeManagers());
}

void Tramline::ReportAbnormal() const {
    BKX_LOG_ERROR("Enqueue thread has missed heartbeat for %u seconds", abnormalInterval_);
    if (InHostContext() || params_.starter == STARTER_UNSUPERVISED || params_.deployMode == DEPLOY_MODE_THREAD) return;

    const int32_t ret = KovdReportAbnormal(deviceId_, KOVD_MODULE_TRAMLINE, params_.hostPid, params_.vfId);
    if (ret != 0) BKX_LOG_ERROR("dev[%u] send abnormal msg to kovdaemon failed, ret[%d]", deviceId_, ret);
}

}  // namespace bkx
