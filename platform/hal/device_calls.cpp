// Every device has the same layout: a control CPU, up to two Workcore CPUs, and no data or task CPU.
#include <sched.h>
#include <unistd.h>

#include <bitset>
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "faults.h"
#include "support.h"
#include "veltra/hal.h"
#include "veltra/host_controls.h"

using namespace veltra;

namespace {

using CpuSet = std::bitset<64>;

constexpr int64_t HOST_VERSION = 0x0100;
constexpr size_t MAX_WORKCORES = 2;

// What the host controls have set.
struct Overrides {
    std::mutex mutex;
    std::map<std::tuple<uint32_t, int32_t, int32_t>, int64_t> deviceInfo;  // by device, module and info type
    std::map<uint32_t, uint32_t> localDevices;                             // by host device
    uint32_t vdevCount = 0;
};

// CPUs that the process may run on, so that a thread can be bound to them. CPU 0 is the control CPU, and doubles as
// a Workcore only where there is no other.
CpuSet ChooseWorkcores() {
    cpu_set_t allowed{};
    sched_getaffinity(getpid(), sizeof(allowed), &allowed);
    CpuSet workcores;
    for (size_t cpu = 1; cpu < workcores.size() && workcores.count() < MAX_WORKCORES; ++cpu) {
        workcores[cpu] = CPU_ISSET(cpu, &allowed);
    }
    return workcores.any() ? workcores : CpuSet(1);
}

std::optional<CpuSet> CpusOf(int32_t module) {
    static const CpuSet workcores = ChooseWorkcores();
    switch (module) {
        case MODULE_WORKCORE:
            return workcores;
        case MODULE_CTRL_CPU:
            return CpuSet(1);
        case MODULE_DATA_CPU:
        case MODULE_TASK_CPU:
            return CpuSet();
        default:
            return std::nullopt;
    }
}

std::optional<int64_t> DefaultInfo(int32_t module, int32_t infoType) {
    if (module == MODULE_SYSTEM && infoType == INFO_VERSION) return HOST_VERSION;
    if (module == MODULE_SYSTEM && infoType == INFO_PF_DEVICE_ID) return 0;
    const auto cpus = CpusOf(module);
    if (!cpus) return std::nullopt;
    switch (infoType) {
        case INFO_CORE_NUM:
        case INFO_VF_CORE_NUM:
            return cpus->count();
        case INFO_CORE_BITMAP:
        case INFO_VF_CORE_BITMAP:
            return cpus->to_ullong();
        case INFO_OS_SCHEDULED:
            return cpus->any() ? 1 : 0;
        default:
            return std::nullopt;
    }
}

}  // namespace

int32_t halGetDeviceInfo(uint32_t dev, int32_t module, int32_t infoType, int64_t* value) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (dev >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    if (value == nullptr) return DRV_INVALID_ARGUMENT;
    auto& overrides = Immortal<Overrides>();
    const std::lock_guard lock(overrides.mutex);
    const auto set = overrides.deviceInfo.find({dev, module, infoType});
    const auto info = set != overrides.deviceInfo.end() ? set->second : DefaultInfo(module, infoType);
    if (!info) return DRV_NOT_SUPPORTED;
    *value = *info;
    return DRV_OK;
}

int32_t drvDeviceGetBareTgid() {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return getpid();
}

int32_t halSdmaCopy(void* dst, uint64_t dstSize, const void* src, uint64_t length) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (dst == nullptr || src == nullptr || length > dstSize) return DRV_INVALID_ARGUMENT;
    std::memmove(dst, src, length);
    return DRV_OK;
}

int32_t halGetVdevNum(uint32_t* count) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (count == nullptr) return DRV_INVALID_ARGUMENT;
    auto& overrides = Immortal<Overrides>();
    const std::lock_guard lock(overrides.mutex);
    *count = overrides.vdevCount;
    return DRV_OK;
}

int32_t drvGetLocalDevIDByHostDevID(uint32_t hostDev, uint32_t* localDev) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (localDev == nullptr) return DRV_INVALID_ARGUMENT;
    auto& overrides = Immortal<Overrides>();
    const std::lock_guard lock(overrides.mutex);
    const auto mapped = overrides.localDevices.find(hostDev);
    if (mapped == overrides.localDevices.end() && hostDev >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    *localDev = mapped != overrides.localDevices.end() ? mapped->second : hostDev;
    return DRV_OK;
}

void hostSetDeviceInfo(uint32_t dev, int32_t module, int32_t infoType, int64_t value) {
    auto& overrides = Immortal<Overrides>();
    const std::lock_guard lock(overrides.mutex);
    overrides.deviceInfo[{dev, module, infoType}] = value;
}

void hostSetVdevNum(uint32_t count) {
    auto& overrides = Immortal<Overrides>();
    const std::lock_guard lock(overrides.mutex);
    overrides.vdevCount = count;
}

void hostMapDevice(uint32_t hostDev, uint32_t localDev) {
    auto& overrides = Immortal<Overrides>();
    const std::lock_guard lock(overrides.mutex);
    overrides.localDevices[hostDev] = localDev;
}
