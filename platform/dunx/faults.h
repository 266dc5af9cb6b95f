// Failures that a test has ordered with dunxFailCalls. Every exported function asks here first; the library's own
// threads never call those, so a fault always strikes a call of its user.
#pragma once

#include <atomic>
#include <cstdint>

namespace dunx {

inline std::atomic<bool> g_anyFaultSet{false};

__attribute__((cold)) const int32_t* TakeFault(const char* function);

// The code that this call of the named function must answer instead of doing its work, or null.
inline const int32_t* InjectedFault(const char* function) {
    if (!g_anyFaultSet.load(std::memory_order_relaxed)) return nullptr;
    return TakeFault(function);
}

}  // namespace dunx
