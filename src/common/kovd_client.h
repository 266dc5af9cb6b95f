// Calls to the task-scheduling daemon. Each answers 0 when the daemon has accepted it.
#pragma once

#include <cstdint>

namespace bkx {

inline constexpr uint32_t KOVD_MODULE_TRAMLINE = 3;

enum KovdResponse : uint32_t { KOVD_RESPONSE_STARTED = 33, KOVD_RESPONSE_STOPPED = 37 };

int32_t KovdSendModuleResponse(uint32_t deviceId, uint32_t module, uint32_t hostPid, uint32_t vfId, uint32_t response);
int32_t KovdReportErrorMsg(uint32_t deviceId, uint32_t module, uint32_t hostPid, uint32_t vfId, const char* text,
                           uint32_t length);
int32_t KovdReportAbnormal(uint32_t deviceId, uint32_t module, uint32_t hostPid, uint32_t vfId);

}  // namespace bkx
