// Failures that a test has ordered with hostFailCalls. Every driver call asks here first.
#pragma once

#include <atomic>
#include <cstdint>

namespace veltra {

inline std::atomic<bool> g_anyFaultSet{false};

__attribute__((cold)) const int32_t* TakeFault(const char* function);

// The code that this call of the named function must answer instead of doing its work, or null. (An optional
// would go through the stack here, which takes longer than most calls do.)
inline const int32_t* InjectedFault(const char* function) {
    if (!g_anyFaultSet.load(std::memory_order_relaxed)) return nullptr;
    return TakeFault(function);
}

}  // namespace veltra
