#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/bind_cpu_utils.h"
#include "common/global_cfg.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/platform_hooks.h"
#include "common/run_context.h"
#include "common/statistic_manager.h"
#include "common/tracto_manager.h"
#include "gateway/channel/dunx_so_manager.h"
#include "interface/tramline_sub_module_interface.h"
#include "schedule/tramline.h"
#include "tramline/tramline.h"

namespace bkx {
namespace {

// The driver may not know the host process yet; it is asked for about two minutes.
constexpr uint32_t HOST_PID_TRIES = 12000;
constexpr std::chrono::milliseconds HOST_PID_PAUSE{10};
constexpr uint32_t HOST_PID_TRIES_PER_LOG_LINE = 1000;
constexpr uint32_t CP_TYPE_UNKNOWN = 6;

int32_t ReadCpuLayouts(const InitKxParams& params, PerResIndex<CpuLayout>& layouts) {
    int32_t ret = BKX_OK;
    if (!InHostContext()) ret = BindCpuUtils::GetDevCpuInfo(params.deviceId, layouts[MAIN_RES_INDEX]);
    if (ret == BKX_OK && params.numaFlag) {
        ret = BindCpuUtils::GetDevCpuInfo(params.extraDeviceId, layouts[EXTRA_RES_INDEX]);
    }
    return ret;
}

bool NeedsHostPidCheck(const InitKxParams& params) {
    return !InHostContext() && params.starter != STARTER_UNSUPERVISED && params.deployMode != DEPLOY_MODE_THREAD;
}

uint32_t PhysIndex(const CpuLayout& layout, uint32_t deviceId, uint32_t index) {
    return layout.workcoreList[index] + deviceId * layout.cpuNum;
}

}  // namespace

// Never destroyed, so that a caller's own exit handlers may still ask for a stop after this library's has run.
struct TramlineInterface::State {
    std::mutex mutex;  // one start or stop at a time; the library's own threads never take it
    std::unique_ptr<Tramline> core;
    // Who started `core`. Written under the mutex while no thread of the library runs, and read by them.
    std::atomic<Starter> starter{Starter::CALLER};
    PerResIndex<CpuLayout> cpuLayouts;
    bool callersStopOwed = false;  // a caller's stop that found the daemon's start of `core` under way

    // Every release of a scheduler, with the mutex held.
    void Release() const {
        core->Destroy();
        SubModuleInterface::GetInstance().SchedulerReleased();
    }

    void ReleaseCore() {
        // The statistics thread reads the pointer, so it has to end before the pointer changes.
        if (core != nullptr) Release();
        core.reset();
    }
};

TramlineInterface& TramlineInterface::GetInstance() {
    static NoDestructor<State> state;
    static TramlineInterface instance(*state);
    return instance;
}

TramlineInterface::TramlineInterface(State& state) : state_(state) {
    // What is constructed earlier is destroyed later: these three must outlast the threads that use them.
    StatisticManager::GetInstance();
    BkxTractoManager::GetInstance();
    tvr::DunxSoManager::GetInstance();
}

TramlineInterface::~TramlineInterface() {
    const std::lock_guard lock(state_.mutex);
    state_.ReleaseCore();
}

int32_t TramlineInterface::InitTramliner(const InitKxParams& params) {
    return Start(params, Starter::CALLER, [] {});
}

int32_t TramlineInterface::InitTramliner(const InitKxParams& params, const std::function<void()>& takeOver) {
    return Start(params, Starter::DAEMON, takeOver);
}

int32_t TramlineInterface::Start(const InitKxParams& params, Starter starter, const std::function<void()>& takeOver) {
    const std::lock_guard lock(state_.mutex);
    BKX_LOG_INFO("Start up BkxInterface.numaFlag[%d]", params.numaFlag);
    PerResIndex<CpuLayout> cpuLayouts;
    if (const int32_t ret = ReadCpuLayouts(params, cpuLayouts); ret != BKX_OK) {
        BKX_LOG_ERROR("GetDevCpuInfo error");
        return ret;
    }

    // The old scheduler is released as its own starter's, and the new one is judged as this start's from its first
    // thread on.
    state_.ReleaseCore();
    takeOver();
    state_.starter = starter;
    state_.callersStopOwed = false;
    state_.cpuLayouts = std::move(cpuLayouts);
    state_.core.reset(new (std::nothrow) Tramline(params));
    if (state_.core == nullptr) {
        BKX_LOG_ERROR("Fail to alllocate Tramline");
        return BKX_INNER_ERROR;
    }

    BKX_LOG_INFO("Prepare bind process with host process, deviceId[%u], RunContext is [%u]", params.deviceId,
                 GetRunContext());
    if (const int32_t ret = NeedsHostPidCheck(params) ? CheckBindHostPid(params.hostPid) : BKX_OK; ret != BKX_OK) {
        BKX_LOG_ERROR("BindHostPid failed");
        return ret;
    }
    BkxTractoManager::GetInstance().InitBkxTractoManager(params.profFlag, params.profCfgData);
    const int32_t ret = state_.core->StartTramline();
    if (ret != BKX_OK) BKX_LOG_ERROR("Tramline start failed, ret=%d", ret);
    return ret;
}

void TramlineInterface::WaitForStop() {
    const std::lock_guard lock(state_.mutex);
    if (state_.core != nullptr && !LeftToDaemon("WaitForStop")) state_.core->WaitForStop();
}

int32_t TramlineInterface::Destroy() const {
    const std::lock_guard lock(state_.mutex);
    if (state_.core != nullptr && !LeftToDaemon("Destroy")) state_.Release();
    return BKX_OK;
}

// A caller's stop, like the daemon's, ends only what its own side started: a scheduler that the daemon's start made and
// the daemon still counts as its own is for the daemon's stop. One that the daemon refused is anybody's.
bool TramlineInterface::LeftToDaemon(const char* call) const {
    const SubModuleInterface& subModule = SubModuleInterface::GetInstance();
    if (!subModule.RunsDaemonsScheduler()) return false;
    if (!subModule.IsStarted()) state_.callersStopOwed = true;
    BKX_RUN_LOG_INFO("%s: the running scheduler was started by the daemon's sub-module, and is left running.", call);
    return true;
}

void TramlineInterface::StopIfCallerAsked() {
    const std::lock_guard lock(state_.mutex);
    if (!std::exchange(state_.callersStopOwed, false) || state_.core == nullptr) return;
    BKX_RUN_LOG_INFO("The daemon refused the start of the running scheduler, which a caller asked to stop: it stops.");
    state_.core->WaitForStop();
    state_.Release();
}

bool TramlineInterface::StopDaemonsScheduler() {
    const std::lock_guard lock(state_.mutex);
    if (state_.starter != Starter::DAEMON) return false;
    if (state_.core != nullptr) {
        state_.core->WaitForStop();
        state_.Release();
    }
    return true;
}

bool TramlineInterface::LeaveDevicesToCallersScheduler() {
    const std::lock_guard lock(state_.mutex);
    if (state_.starter != Starter::CALLER || state_.core == nullptr || state_.core->IsReleased()) return false;
    SubModuleInterface::GetInstance().HoldDevicesForCallersScheduler();
    return true;
}

bool TramlineInterface::HoldsDaemonsScheduler() const {
    return state_.starter == Starter::DAEMON;
}

void TramlineInterface::ReportAbnormal() {
    if (state_.core != nullptr) state_.core->ReportAbnormal();
}

const CpuLayout& TramlineInterface::GetCpuLayout(uint32_t resIndex) const {
    return state_.cpuLayouts[ResSlot(resIndex)];
}

uint32_t TramlineInterface::GetWorkcorePhysIndex(uint32_t deviceId, uint32_t index) const {
    const CpuLayout& layout = GetCpuLayout(MAIN_RES_INDEX);
    if (index < layout.workcoreList.size()) return PhysIndex(layout, deviceId, index);
    BKX_LOG_INFO("Get workcore index not success");
    return 0;
}

uint32_t TramlineInterface::GetExtraWorkcorePhysIndex(uint32_t deviceId, uint32_t index) const {
    const CpuLayout& layout = GetCpuLayout(EXTRA_RES_INDEX);
    if (index < layout.workcoreList.size()) return PhysIndex(layout, deviceId, index);
    BKX_LOG_ERROR("Get workcore index error");
    return 0;
}

int32_t TramlineInterface::CheckBindHostPid(uint32_t hostPid) {
    BKX_RUN_LOG_INFO("Start query process host pid");
    if (&drvQueryProcessHostPid == nullptr) {
        BKX_LOG_INFO("drvQueryProcessHostPid is not exist");
        return BKX_OK;
    }
    const pid_t pid = getpid();
    uint32_t boundPid = 0;
    uint32_t cpType = CP_TYPE_UNKNOWN;
    int32_t ret = DRV_TRY_AGAIN;
    for (uint32_t attempt = 1; ret == DRV_TRY_AGAIN && attempt <= HOST_PID_TRIES; ++attempt) {
        ret = drvQueryProcessHostPid(pid, 0, 0, &boundPid, &cpType);
        if (attempt == 1 || attempt % HOST_PID_TRIES_PER_LOG_LINE == 0) {
            BKX_RUN_LOG_INFO("Query process host pid end, ret=%d, hostpid=%u, expect=%u, cpType=%u", ret, boundPid,
                             hostPid, cpType);
        }
        if (ret == DRV_TRY_AGAIN) {
            BKX_LOG_INFO("call drvQueryProcessHostPid trg again");
            std::this_thread::sleep_for(HOST_PID_PAUSE);
        }
    }

    if (ret == DRV_TRY_AGAIN) {
        BKX_LOG_ERROR("CheckBindHostPid failed, try timeout. ret[%d], pid[%d], hostpid[%d], cpType[%d]", ret, pid,
                      boundPid, cpType);
        return BKX_DRIVER_ERROR;
    }
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("call drvQueryProcessHostPid failed, ret[%d]", ret);
        return BKX_DRIVER_ERROR;
    }
    BKX_LOG_INFO("call drvQueryProcessHostPid result, hostpid[%d], cpType[%d]", boundPid, cpType);
    if (boundPid != hostPid) {
        BKX_LOG_ERROR("CheckBindHostPid failed, hostpid not right. ret[%d], pid[%d], hostpid[%d], cpType[%d]", ret, pid,
                      boundPid, cpType);
        return BKX_DRIVER_ERROR;
    }
    BKX_RUN_LOG_INFO("call drvQueryProcessHostPid success, hostpid[%d]", boundPid);
    return BKX_OK;
}

}  // namespace bkx
