#include "common/platform_hooks.h"

#include "veltra/hal_types.h"

int32_t bkx::ProcMgrBindThread(uint32_t /*tid*/, const std::vector<uint32_t>& /*cpus*/) {
    return 0;
}

int32_t drvQueryProcessHostPid(uint32_t /*pid*/, uint32_t /*reserved0*/, uint32_t /*reserved1*/, uint32_t* /*hostPid*/,
                               uint32_t* /*cpType*/) {
    return DRV_OK;
}
