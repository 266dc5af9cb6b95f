// Services of a device's operating system that a host does not have. platform_hooks.cpp stands in for them, and a
// build for the device links the real ones in its place.
#pragma once

#include <cstdint>
#include <vector>

namespace bkx {

// Has the process manager bind a thread to CPUs. 0 on success.
int32_t ProcMgrBindThread(uint32_t tid, const std::vector<uint32_t>& cpus);

}  // namespace bkx

// Asks which host process `pid` serves; answers a DrvResult. Not every driver has it: compare its address with null.
extern "C" __attribute__((weak)) int32_t drvQueryProcessHostPid(uint32_t pid, uint32_t reserved0, uint32_t reserved1,
                                                                uint32_t* hostPid, uint32_t* cpType);
