// The daemon's own client library is not linked: on a host nobody listens, and every call counts as accepted.
#include "common/kovd_client.h"

namespace bkx {

int32_t KovdSendModuleResponse(uint32_t /*deviceId*/, uint32_t /*module*/, uint32_t /*hostPid*/, uint32_t /*vfId*/,
                               uint32_t /*response*/) {
    return 0;
}

int32_t KovdReportErrorMsg(uint32_t /*deviceId*/, uint32_t /*module*/, uint32_t /*hostPid*/, uint32_t /*vfId*/,
                           const char* /*text*/, uint32_t /*length*/) {
    return 0;
}

int32_t KovdReportAbnormal(uint32_t /*deviceId*/, uint32_t /*module*/, uint32_t /*hostPid*/, uint32_t /*vfId*/) {
    return 0;
}

}  // namespace bkx
