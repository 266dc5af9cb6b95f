#pragma once

#include <chrono>
#include <cstdint>

namespace bkx {

// The monotonic clock in microseconds.
inline uint64_t NowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace bkx
