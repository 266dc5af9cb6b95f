// The functions of the external profiler, looked up by name when they are first called.
#pragma once

#include <cstdint>

#include "common/bkx_so_manager.h"
#include "veltra/tracto_types.h"

namespace bkx {

enum TractoStatus : int32_t {
    TRACTO_OK = 0,
    TRACTO_CONFIG_INVALID = 1,
    TRACTO_CTRL_DATA_INVALID = 2,
    TRACTO_CALL_FAILED = 3,
    TRACTO_FUNCTION_MISSING = 4,
};

// The first call opens the profiler's library. The loader is never destroyed; BkxTractoManager closes it.
SoManager& GetProfilerSoManager();

int32_t TractoInit(SoManager& loader, uint32_t kind, const void* data, uint32_t length);
int32_t TractoFinalize(SoManager& loader);
int32_t TractoRegTypeInfo(SoManager& loader, uint16_t level, uint32_t typeId, const char* typeName);
int32_t TractoRegisterCallback(SoManager& loader, uint32_t moduleId, TractoCallback callback);
int32_t TractoReportApi(SoManager& loader, uint32_t flag, const TractoApiRecord* record);

// The profiler's clock; 0 when it has none.
uint64_t TractoSysCycleTime(SoManager& loader);

// Only while BkxTractoManager::IsReporting(), since it would open the library.
inline uint64_t TractoSysCycleTime() {
    return TractoSysCycleTime(GetProfilerSoManager());
}

}  // namespace bkx
