#include "faults.h"

#include <utility>

#include "faults/fault_table.h"
#include "veltra/host_controls.h"

namespace veltra {
namespace {

thread_local bool threadIsSpared = false;

platform_faults::FaultTable& Table() {
    static auto* const table = new platform_faults::FaultTable(g_anyFaultSet);
    return *table;
}

}  // namespace

const int32_t* TakeFault(const char* function) {
    return threadIsSpared ? nullptr : Table().Take(function);
}

}  // namespace veltra

void hostFailCalls(const char* function, int32_t code, uint32_t skip, uint32_t count) {
    veltra::Table().Set(function, code, skip, count);
}

uint32_t hostCallsBeforeFault(const char* function) {
    return veltra::Table().CallsBefore(function);
}

bool hostSpareThread(bool spared) {
    return std::exchange(veltra::threadIsSpared, spared);
}

uint64_t hostFailedCalls() {
    return veltra::Table().FailedCalls();
}
