#include "faults.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "support.h"
#include "veltra/host_controls.h"

namespace veltra {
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

thread_local bool threadIsSpared = false;

}  // namespace

const int32_t* TakeFault(const char* function) {
    if (threadIsSpared) return nullptr;
    auto& table = Immortal<FaultTable>();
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

}  // namespace veltra

using namespace veltra;

void hostFailCalls(const char* function, int32_t code, uint32_t skip, uint32_t count) {
    if (function == nullptr) return;
    auto& table = Immortal<FaultTable>();
    const std::lock_guard lock(table.mutex);
    if (count == 0) {
        table.byFunction.erase(function);
    } else {
        table.byFunction[function] = {code, skip, count};
    }
    g_anyFaultSet = !table.byFunction.empty();
}

uint32_t hostCallsBeforeFault(const char* function) {
    if (function == nullptr) return 0;
    auto& table = Immortal<FaultTable>();
    const std::lock_guard lock(table.mutex);
    const auto entry = table.byFunction.find(std::string_view(function));
    return entry == table.byFunction.end() ? 0 : entry->second.skip;
}

bool hostSpareThread(bool spared) {
    return std::exchange(threadIsSpared, spared);
}

uint64_t hostFailedCalls() {
    auto& table = Immortal<FaultTable>();
    const std::lock_guard lock(table.mutex);
    return table.failedCalls;
}
