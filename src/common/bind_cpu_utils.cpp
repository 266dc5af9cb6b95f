#include "common/bind_cpu_utils.h"

#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/platform_hooks.h"
#include "common/strings.h"
#include "tramline/tramline.h"
#include "veltra/hal.h"

namespace bkx::BindCpuUtils {
namespace {

// A start whose wait failed destroys the semaphore while workers may still post it.
std::mutex g_semMutex;
bool g_semInited = false;
sem_t g_sem;

constexpr std::array<uint8_t, 3> ZEL_VERSIONS = {2, 11, 12};
constexpr int VERSION_SHIFT = 8;

// The numbers of the CPUs that fit into a set; the others are left out.
cpu_set_t MakeCpuSet(const std::vector<uint32_t>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const uint32_t cpu : cpus) {
        if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    }
    return set;
}

int32_t WriteTidToCpuSet() {
    const std::string command = "cd /var/  && sudo ./add_workcore_tid_to_tasks.sh" + Format(" %lu", GetTid());
    const int ret = std::system(command.c_str());
    if (ret != 0) {
        BKX_LOG_WARN("write tid[%lu] to /sys/fs/cgroup/cpuset/WORKCORE/tasks failed, ret[%d], strerror[%s]", GetTid(),
                     ret, strerror(errno));
        return BKX_INNER_ERROR;
    }
    return BKX_OK;
}

int32_t BindWorkcoreBySelf(uint32_t cpu) {
    if (const int32_t ret = WriteTidToCpuSet(); ret != BKX_OK) {
        BKX_LOG_WARN("Write tid to cpuset file failed, maybe cause bind cpu failed, ret=%d.", ret);
    }
    cpu_set_t set = MakeCpuSet({cpu});
    if (const int ret = pthread_setaffinity_np(pthread_self(), sizeof(set), &set); ret != 0) {
        BKX_LOG_ERROR("Set affinity with cpu[%u] failed, ret=%d.", cpu, ret);
        return BKX_INNER_ERROR;
    }
    CPU_ZERO(&set);
    if (const int ret = pthread_getaffinity_np(pthread_self(), sizeof(set), &set); ret != 0) {
        BKX_LOG_ERROR("Getaffinity failed, ret=%d", ret);
        return BKX_INNER_ERROR;
    }
    if (!CPU_ISSET(cpu, &set)) {
        BKX_LOG_INFO("Check CPU_ISSET with cpu[%u] not success", cpu);
        return BKX_INNER_ERROR;
    }
    BKX_LOG_INFO("Set affinity with cpu[%u] successful", cpu);
    return BKX_OK;
}

int32_t BindWorkcoreByPm(uint32_t cpu) {
    const auto tid = static_cast<uint32_t>(GetTid());
    if (const int32_t ret = ProcMgrBindThread(tid, {cpu}); ret != 0) {
        BKX_LOG_ERROR("set affinity failed ret[%d], workcore bindCpuIndex[%u], tid[%u]", ret, cpu, tid);
        return BKX_INNER_ERROR;
    }
    return BKX_OK;
}

// system() cannot learn the exit status while SIGCHLD is ignored or caught.
int RunWithDefaultSigchld(const std::string& command) {
    struct sigaction standard {};
    struct sigaction previous {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &standard, &previous);
    const int ret = std::system(command.c_str());
    sigaction(SIGCHLD, &previous, nullptr);
    return ret;
}

// The kinds of CPU that a device has.
constexpr std::array CPU_KINDS = {MODULE_CTRL_CPU, MODULE_DATA_CPU, MODULE_WORKCORE, MODULE_TASK_CPU};
constexpr size_t CTRL_KIND = 0;
using PerCpuKind = std::array<int64_t, CPU_KINDS.size()>;

struct CpuInfo {
    PerCpuKind coreNum{};
    PerCpuKind osScheduled{};
};

int32_t QueryCpuKinds(uint32_t deviceId, DeviceInfoType infoType, PerCpuKind& values) {
    for (size_t kind = 0; kind < CPU_KINDS.size(); ++kind) {
        if (const int32_t ret = halGetDeviceInfo(deviceId, CPU_KINDS[kind], infoType, &values[kind]); ret != DRV_OK) {
            BKX_LOG_ERROR("get device[%u] cpu info failed, ret = %d.", deviceId, ret);
            return ret;
        }
    }
    return DRV_OK;
}

int32_t GetCpuInfo(uint32_t deviceId, CpuInfo& info) {
    const int32_t ret = QueryCpuKinds(deviceId, INFO_CORE_NUM, info.coreNum);
    return ret != DRV_OK ? ret : QueryCpuKinds(deviceId, INFO_OS_SCHEDULED, info.osScheduled);
}

// A query that fails leaves the device without Workcore CPUs.
void ReadWorkcores(uint32_t deviceId, CpuLayout& layout) {
    const bool isVirtual = IsVirtualDevice(deviceId);
    int64_t number = 0;
    int64_t bitmap = 0;
    halGetDeviceInfo(deviceId, MODULE_WORKCORE, isVirtual ? INFO_VF_CORE_NUM : INFO_CORE_NUM, &number);
    halGetDeviceInfo(deviceId, MODULE_WORKCORE, isVirtual ? INFO_VF_CORE_BITMAP : INFO_CORE_BITMAP, &bitmap);
    layout.workcoreNum = static_cast<uint32_t>(number);
    BKX_LOG_INFO("get device[%u] workcore cpu info success, workcoreBitMap[%lld], workcoreNum[%u]", deviceId,
                 static_cast<long long>(bitmap), layout.workcoreNum);

    const std::bitset<64> workcores(static_cast<uint64_t>(bitmap));
    for (uint32_t cpu = 0; cpu < workcores.size(); ++cpu) {
        if (workcores[cpu]) layout.workcoreList.push_back(cpu);
    }
}

void ListCtrlCpus(uint32_t deviceId, const CpuInfo& info, CpuLayout& layout) {
    const auto number = static_cast<int32_t>(info.coreNum[CTRL_KIND]);
    const auto osScheduled = static_cast<int32_t>(info.osScheduled[CTRL_KIND]);
    BKX_LOG_INFO("get device[%u] ctrl cpu info success, ccpuNum[%d], ccpuOsSched[%d]", deviceId, number, osScheduled);
    if (osScheduled <= 0 || IsUpperVirtualDevice(deviceId)) return;
    for (int32_t i = 0; i < number; ++i) layout.ctrlCpuList.push_back(layout.cpuNum * deviceId + i);
}

}  // namespace

int32_t InitSem() {
    const std::lock_guard lock(g_semMutex);
    if (!g_semInited && sem_init(&g_sem, 0, 0) != 0) {
        BKX_LOG_ERROR("sem init failed, %s", strerror(errno));
        return BKX_INNER_ERROR;
    }
    g_semInited = true;
    return BKX_OK;
}

int32_t WaitSem() {
    if (const std::lock_guard lock(g_semMutex); !g_semInited) {
        BKX_LOG_ERROR("sem wait failed, sem not init");
        return BKX_INNER_ERROR;
    }
    if (sem_wait(&g_sem) != 0) {
        BKX_LOG_ERROR("sem wait failed, %s", strerror(errno));
        return BKX_INNER_ERROR;
    }
    return BKX_OK;
}

int32_t PostSem() {
    const std::lock_guard lock(g_semMutex);
    if (!g_semInited) {
        BKX_LOG_ERROR("sem post failed, sem not init");
        return BKX_INNER_ERROR;
    }
    if (sem_post(&g_sem) != 0) {
        BKX_LOG_ERROR("sem post failed, %s", strerror(errno));
        return BKX_INNER_ERROR;
    }
    return BKX_OK;
}

void DestroySem() {
    const std::lock_guard lock(g_semMutex);
    if (g_semInited) sem_destroy(&g_sem);
    g_semInited = false;
}

int32_t SetThreadAffinity(const pthread_t& thread, const std::vector<uint32_t>& cpus) {
    for (const uint32_t cpu : cpus) BKX_LOG_INFO("prepare bind threadId=%lu to cpuId=%u", thread, cpu);
    cpu_set_t set = MakeCpuSet(cpus);
    BKX_RUN_LOG_INFO("begin call pthread_setaffinity_np threadId=%lu", thread);
    if (const int ret = pthread_setaffinity_np(thread, sizeof(set), &set); ret != 0) {
        BKX_LOG_ERROR("BindCpu threadId=%lu setaffinity failed, ret=%d", thread, ret);
        return BKX_INNER_ERROR;
    }
    if (const int ret = pthread_getaffinity_np(thread, sizeof(set), &set); ret != 0) {
        BKX_LOG_ERROR("BindCpu threadId=%lu getaffinity failed, ret=%d", thread, ret);
        return BKX_INNER_ERROR;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) BKX_LOG_INFO("BindCpu threadId=%lu to cpuId=%d success", thread, cpu);
    }
    return BKX_OK;
}

void SetThreadFIFO(uint32_t deviceId) {
    if (!IsZel(deviceId)) return;
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (param.sched_priority == -1) {
        BKX_LOG_WARN("Tramline sched_get_priority_max failed, errno[%d].", errno);
    } else if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        BKX_LOG_WARN("Tramline sched_setscheduler failed, errno[%d].", errno);
    } else {
        BKX_LOG_INFO("Tramline sched_setscheduler and sched_get_priority_max success.");
    }
}

int32_t BindWorkcore(uint32_t cpu) {
    const char* setting = std::getenv("PROCMGR_WORKCORE_CPUSET");
    const std::string flag = setting == nullptr ? "" : setting;
    if (flag == "1") {
        const int32_t ret = BindWorkcoreByPm(cpu);
        BKX_RUN_LOG_INFO("Kx bind tid by pm, cpuSetFlag:[%s], index[%u], res[%d].", flag.c_str(), cpu, ret);
        return ret;
    }
    const int32_t ret = BindWorkcoreBySelf(cpu);
    BKX_RUN_LOG_INFO("Kx bind tid by self, cpuSetFlag:[%s] index[%u], res[%d].", flag.c_str(), cpu, ret);
    return ret;
}

bool IsZel(uint32_t deviceId) {
    int64_t value = 0;
    if (const int32_t ret = halGetDeviceInfo(deviceId, MODULE_SYSTEM, INFO_VERSION, &value); ret != DRV_OK) {
        BKX_LOG_ERROR("get device[%u] cpu info failed, ret[%d].", deviceId, ret);
        return false;
    }
    const auto version = static_cast<uint8_t>(value >> VERSION_SHIFT);
    BKX_RUN_LOG_INFO("Get hardware version[%d] success.", version);
    return std::find(ZEL_VERSIONS.begin(), ZEL_VERSIONS.end(), version) != ZEL_VERSIONS.end();
}

bool AddToCgroup(uint32_t deviceId, uint32_t vfId) {
    if (IsZel(deviceId)) return true;
    BKX_RUN_LOG_INFO("AddToCgroup, deviceId = %u, vfId = %u", deviceId, vfId);
    const char* script = access("/var/kovdaemon_add_to_usermemory.sh", F_OK) == 0
                             ? "cd /var/  && sudo ./kovdaemon_add_to_usermemory.sh"
                             : "cd /usr/local/Veltra/driver/tools/  && sudo ./kovdaemon_add_to_usermemory.sh";
    const std::string command = Format("%s %d %u %u", script, drvDeviceGetBareTgid(), deviceId, vfId);
    if (const int ret = RunWithDefaultSigchld(command); ret != 0) {
        BKX_LOG_ERROR("Add to cgroup failed, ret:[%d], cmd:[%s]", ret, command.c_str());
        return false;
    }
    BKX_RUN_LOG_INFO("Add to cgroup success, cmd:[%s].", command.c_str());
    return true;
}

int32_t GetDevCpuInfo(uint32_t deviceId, CpuLayout& layout) {
    uint32_t queryId = deviceId;
    if (IsUpperVirtualDevice(deviceId)) {
        int64_t physical = 0;
        if (const int32_t ret = halGetDeviceInfo(deviceId, MODULE_SYSTEM, INFO_PF_DEVICE_ID, &physical);
            ret != DRV_OK) {
            BKX_LOG_ERROR("halGetDeviceInfo get pfDeviceId fail in device[%d], ret[%d]", deviceId, ret);
            return BKX_DRIVER_ERROR;
        }
        queryId = static_cast<uint32_t>(physical);
    }
    CpuInfo info;
    if (const int32_t ret = GetCpuInfo(queryId, info); ret != DRV_OK) {
        BKX_LOG_ERROR("get device[%u] cpu info failed, ret = %d.", queryId, ret);
        return BKX_DRIVER_ERROR;
    }

    layout = {};
    for (size_t kind = 0; kind < CPU_KINDS.size(); ++kind) {
        layout.cpuNum += static_cast<uint32_t>(info.coreNum[kind]) * static_cast<uint32_t>(info.osScheduled[kind]);
    }
    BKX_LOG_INFO("get device[%u] cpu num [%u] success", queryId, layout.cpuNum);
    ReadWorkcores(deviceId, layout);
    ListCtrlCpus(deviceId, info, layout);
    return BKX_OK;
}

}  // namespace bkx::BindCpuUtils
