#include "faults.h"

#include "faults/fault_table.h"
#include "registry.h"
#include "veltra/dunx_controls.h"

namespace dunx {
namespace {

platform_faults::FaultTable& Table() {
    static auto* const table = new platform_faults::FaultTable(g_anyFaultSet);
    return *table;
}

}  // namespace

const int32_t* TakeFault(const char* function) {
    return Table().Take(function);
}

}  // namespace dunx

void dunxFailCalls(const char* function, int32_t code, uint32_t skip, uint32_t count) {
    dunx::Table().Set(function, code, skip, count);
}

uint32_t dunxCallsBeforeFault(const char* function) {
    return dunx::Table().CallsBefore(function);
}

uint64_t dunxFailedCalls() {
    return dunx::Table().FailedCalls();
}

uint64_t dunxLiveRequests() {
    return dunx::Registry::Instance().CountRequests();
}
