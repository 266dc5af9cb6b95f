#include "faults.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "veltra/dunx_controls.h"

namespace dunx {
namespace {

struct Fault {
    int32_t code;
    uint32_t skip;
    uint32_t count;
};

struct FaultTable {
    std::mutex mutex;
    std::map<std::string, Fault, std::less<>> byFunction;
    uint64_t failedCalls = 0;
};

// Never destroyed: the library's user may call it while the process exits.
FaultTable& Table() {
    static FaultTable* const table = new FaultTable;
    return *table;
}

}  // namespace

const int32_t* TakeFault(const char* function) {
    FaultTable& table = Table();
    const std::lock_guard lock(table.mutex);
    const auto entry = table.byFunction.find(std::string_view(function));
    if (entry == table.byFunction.end()) return nullptr;
    Fault& fault = entry->second;
    if (fault.skip > 0) {
        --fault.skip;
        return nullptr;
    }
    thread_local int32_t code = 0;
    code = fault.code;
    ++table.failedCalls;
    if (--fault.count == 0) table.byFunction.erase(entry);
    g_anyFaultSet = !table.byFunction.empty();
    return &code;
}

}  // namespace dunx

using dunx::Table;

void dunxFailCalls(const char* function, int32_t code, uint32_t skip, uint32_t count) {
    if (function == nullptr) return;
    auto& table = Table();
    const std::lock_guard lock(table.mutex);
    if (count == 0) {
        table.byFunction.erase(function);
    } else {
        table.byFunction[function] = {code, skip, count};
    }
    dunx::g_anyFaultSet = !table.byFunction.empty();
}

uint32_t dunxCallsBeforeFault(const char* function) {
    if (function == nullptr) return 0;
    auto& table = Table();
    const std::lock_guard lock(table.mutex);
    const auto entry = table.byFunction.find(std::string_view(function));
    return entry == table.byFunction.end() ? 0 : entry->second.skip;
}

uint64_t dunxFailedCalls() {
    auto& table = Table();
    const std::lock_guard lock(table.mutex);
    return table.failedCalls;
}
