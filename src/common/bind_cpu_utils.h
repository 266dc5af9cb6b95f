// Where threads run: the CPUs of a device, affinity, real-time priority, and the semaphore of the start-up.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "veltra/hal_types.h"

namespace bkx {

struct CpuLayout {
    std::vector<uint32_t> ctrlCpuList;   // the control CPUs, as the operating system numbers them
    std::vector<uint32_t> workcoreList;  // the Workcore CPUs, numbered within the device
    uint32_t cpuNum = 0;                 // CPUs of the device that the operating system schedules
    uint32_t workcoreNum = 0;
};

// Device ids 32 to 63 name virtual functions. Those from 48 on have the CPUs of their physical function.
constexpr bool IsVirtualDevice(uint32_t deviceId) {
    constexpr uint32_t FIRST = 32;
    return deviceId >= FIRST && deviceId < DRV_MAX_DEVICES;
}

constexpr bool IsUpperVirtualDevice(uint32_t deviceId) {
    constexpr uint32_t FIRST = 48;
    return deviceId >= FIRST && deviceId < DRV_MAX_DEVICES;
}

// A namespace, so that tramline/tramline.h can declare the one exported function, AddToCgroup, on its own.
// Results are BkxStatus codes.
namespace BindCpuUtils {

// The start waits on this semaphore once for each worker, and each worker posts it once. Only the starting thread
// creates and destroys it.
int32_t InitSem();
int32_t WaitSem();
int32_t PostSem();
void DestroySem();

int32_t SetThreadAffinity(const pthread_t& thread, const std::vector<uint32_t>& cpus);

// These act on the calling thread.
void SetThreadFIFO(uint32_t deviceId);  // only on the Zel platform
int32_t BindWorkcore(uint32_t cpu);     // by itself or through the process manager, as the environment says

bool IsZel(uint32_t deviceId);

// Replaces `layout` on success.
int32_t GetDevCpuInfo(uint32_t deviceId, CpuLayout& layout);

}  // namespace BindCpuUtils
}  // namespace bkx
