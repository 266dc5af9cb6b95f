#include "interface/tramline_sub_module_interface.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/kovd_client.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/run_context.h"
#include "common/scope_guard.h"
#include "common/strings.h"
#include "interface/kx_args_parser.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

constexpr int32_t MODULE_OK = 0;
constexpr int32_t MODULE_FAILED = -1;
constexpr size_t MAX_ARGS_LINES = 12;
constexpr int32_t HOST_ATTACH_TIMEOUT_MS = 3000;

}  // namespace

SubModuleInterface& SubModuleInterface::GetInstance() {
    static NoDestructor<SubModuleInterface> instance;
    return *instance;
}

int32_t SubModuleInterface::StartTramlineModule(const ModuleStartRecord* record) {
    BKX_RUN_LOG_INFO("enter tramline sub module start process.");
    if (record == nullptr) {
        BKX_LOG_ERROR("The start record is null.");
        return MODULE_FAILED;
    }
    deviceId_ = record->deviceId;
    hostPid_ = record->hostPid;
    vfId_ = record->vfId;

    ArgsParser parser;
    if (!ParseArgsFromFile(parser)) {
        BKX_LOG_ERROR("Read workcore submodule start paras from file failed");
        return MODULE_FAILED;
    }
    if (!KxSubModuleAttachGroup(parser)) {
        BKX_LOG_ERROR("AttachHostGroup error");
        ReportErrMsgToKovd(BKX_ATTACH_GROUP_FAILED);
        return MODULE_FAILED;
    }
    InitKxParams params;
    FillInitKxParams(params, parser);
    const ScopeGuard started([this] { EndStart(); });
    if (const int32_t ret = StartScheduler(params); ret != BKX_OK) {
        ReportErrMsgToKovd(ret);
        return MODULE_FAILED;
    }
    BKX_RUN_LOG_INFO("Tramline init finished.");

    if (const int32_t ret = SendResponse(KOVD_RESPONSE_STARTED); ret != 0) {
        BKX_LOG_ERROR("Kovd wait for shut down return not ok, error code[%d].", ret);
        // The refused scheduler is nobody's now; a caller that asked to stop it meanwhile has it stopped.
        EndStart();
        TramlineInterface::GetInstance().StopIfCallerAsked();
        return MODULE_FAILED;
    }
    started_ = true;
    BKX_RUN_LOG_INFO("tramline sub module start success");
    return MODULE_OK;
}

int32_t SubModuleInterface::StopTramlineModule() {
    BKX_RUN_LOG_INFO("enter tramline sub module stop process.");
    if (!started_) {
        BKX_RUN_LOG_INFO("no need to stop kx submodule.");
        return MODULE_OK;
    }
    // A caller's start that replaced the daemon's scheduler has ended it already; the daemon is told so all the same.
    // The caller's scheduler keeps the daemon's device attached until it is released.
    TramlineInterface& interface = TramlineInterface::GetInstance();
    if (!interface.StopDaemonsScheduler() && interface.LeaveDevicesToCallersScheduler()) {
        BKX_RUN_LOG_INFO("The running scheduler was started by a caller, and is left running.");
    }
    BKX_RUN_LOG_INFO("tramline stopped.");

    if (const int32_t ret = SendResponse(KOVD_RESPONSE_STOPPED); ret != 0) {
        BKX_LOG_ERROR("tramline stop response return not ok, error code[%d].", ret);
        return MODULE_FAILED;
    }
    {
        const std::lock_guard lock(devicesMutex_);
        started_ = false;
        HandBackDevicesUnlessHeld();
    }
    BKX_RUN_LOG_INFO("tramline sub module stop success");
    return MODULE_OK;
}

// A start that fails before it parts with the scheduler that runs leaves that one running, with the started flag and
// the stop that go with it; one that fails later stops what it started.
int32_t SubModuleInterface::StartScheduler(const InitKxParams& params) {
    bool replaced = false;
    // The device is served before the scheduler found running is released, so that the release leaves attached what
    // this start attaches anew: a detach in between would drop the event groups of the daemon's other modules there.
    // The sub-module road serves one device.
    ServeDevice(params.deviceId);
    const int32_t ret = TramlineInterface::GetInstance().InitTramliner(params, [this, &replaced] {
        replaced = true;
        // Clients may bind as soon as the new scheduler runs, before the daemon has taken the response; they must find
        // the groups of this start already attached.
        starting_ = true;
    });
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("Tramline start failed, ret=%d.", ret);
        if (replaced) TramlineInterface::GetInstance().StopDaemonsScheduler();
    }
    return ret;
}

bool SubModuleInterface::RunsDaemonsScheduler() const {
    return (starting_ || started_) && TramlineInterface::GetInstance().HoldsDaemonsScheduler();
}

bool SubModuleInterface::DaemonServesDevice(uint32_t deviceId) const {
    const std::lock_guard lock(devicesMutex_);
    return servedDevices_.count(deviceId) != 0;
}

void SubModuleInterface::DetachUnlessDaemonServes(uint32_t deviceId) const {
    if (!DaemonServesDevice(deviceId)) halEschedDettachDevice(deviceId);
}

void SubModuleInterface::ServeDevice(uint32_t deviceId) {
    const std::lock_guard lock(devicesMutex_);
    startUnderWay_ = true;
    servedDevices_.insert(deviceId);
}

// A caller's stop may release its scheduler at any moment of a start, also before the start has parted with it: the
// device stays served until the start is over.
void SubModuleInterface::EndStart() {
    starting_ = false;
    const std::lock_guard lock(devicesMutex_);
    startUnderWay_ = false;
    HandBackDevicesUnlessHeld();
}

void SubModuleInterface::HoldDevicesForCallersScheduler() {
    const std::lock_guard lock(devicesMutex_);
    callersSchedulerHolds_ = true;
}

void SubModuleInterface::SchedulerReleased() {
    const std::lock_guard lock(devicesMutex_);
    callersSchedulerHolds_ = false;
    HandBackDevicesUnlessHeld();
}

void SubModuleInterface::HandBackDevicesUnlessHeld() {
    if (!startUnderWay_ && !started_ && !callersSchedulerHolds_) servedDevices_.clear();
}

std::string SubModuleInterface::GetArgsFilePath() const {
    const char* monitored = std::getenv("REGISTER_TO_VELTRAMONITOR");
    const std::string folder =
        monitored != nullptr && std::strcmp(monitored, "0") == 0 ? "/home/zel/" : "/home/Pavrinel/";
    return folder + "tramline_start_param_" + Format("%u_%u_%d", deviceId_, vfId_, getpid());
}

bool SubModuleInterface::ParseArgsFromFile(ArgsParser& parser) const {
    const std::string path = GetArgsFilePath();
    const ScopeGuard removal([&path] { DeleteArgsFile(path); });
    std::ifstream file(path);
    if (!file.is_open()) {
        BKX_LOG_ERROR("Start file[%s] open failed, reason=%s", path.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> lines;
    for (std::string line; lines.size() < MAX_ARGS_LINES && std::getline(file, line);) lines.push_back(line);
    return parser.ParseArgs(lines);
}

void SubModuleInterface::DeleteArgsFile(const std::string& path) {
    if (const int ret = std::remove(path.c_str()); ret != 0) {
        BKX_LOG_ERROR("Remove file[%s] failed, ret=%d, reason=%s", path.c_str(), ret, strerror(errno));
        return;
    }
    BKX_RUN_LOG_INFO("Remove file[%s] success", path.c_str());
}

bool SubModuleInterface::KxSubModuleAttachGroup(const ArgsParser& parser) {
    BKX_LOG_INFO("Begin to attach group.");
    const StartOptions& options = parser.GetOptions();
    if (!options.withGroupName) {
        BKX_LOG_INFO("withGroupName is false, no need attach now.");
        return true;
    }
    if (options.kxInitGroupName.empty()) {
        BKX_LOG_INFO("grpName is empty.");
        return true;
    }
    const int32_t timeout = InHostContext() ? HOST_ATTACH_TIMEOUT_MS : DRV_WAIT_FOREVER;
    for (const std::string& name : Split(options.kxInitGroupName, ',')) {
        if (const int32_t ret = halGrpAttach(name.c_str(), timeout); ret != DRV_OK) {
            BKX_LOG_ERROR("halGrpAttach group[%s] failed. ret[%d]", name.c_str(), ret);
            return false;
        }
        BKX_RUN_LOG_INFO("halGrpAttach group[%s] success.", name.c_str());
    }
    return true;
}

void SubModuleInterface::FillInitKxParams(InitKxParams& params, const ArgsParser& parser) {
    const StartOptions& options = parser.GetOptions();
    params.deviceId = options.deviceId;
    params.enqueGroupId = DEFAULT_ENQUE_GROUP_ID;
    params.f2nfGroupId = DEFAULT_F2NF_GROUP_ID;
    params.reschedInterval = static_cast<uint32_t>(options.reschedInterval);
    params.deployMode = options.deployMode;
    params.hostPid = static_cast<uint32_t>(options.hostPid);
    params.vfId = options.vfId;
    params.pidSign = options.pidSign;
    params.kxInitGroupName = options.kxInitGroupName;
    params.schedPolicy = options.schedPolicy;
    params.starter = static_cast<uint32_t>(options.starter);
    params.profCfgData = options.profCfgData;
    params.abnormalInterval = options.abnormalInterval;
    params.profFlag = options.profFlag;
}

void SubModuleInterface::ReportErrMsgToKovd(int32_t code) const {
    BKX_RUN_LOG_WARN("ReportErrorMsg errcode is %d.", code);
    const char* text = code == BKX_ATTACH_GROUP_FAILED ? "EM9001" : "EM9002";
    BKX_RUN_LOG_WARN("ReportErrorMsg msg is %s.", text);
    KovdReportErrorMsg(deviceId_, KOVD_MODULE_TRAMLINE, hostPid_, vfId_, text,
                       static_cast<uint32_t>(std::strlen(text)));
}

int32_t SubModuleInterface::SendResponse(uint32_t response) const {
    return KovdSendModuleResponse(deviceId_, KOVD_MODULE_TRAMLINE, hostPid_, vfId_, response);
}

}  // namespace bkx
