// A handle is the number of a communicator and a serial that counts its messages and requests. So a request still
// names its communicator when that is gone, and no record has to outlive it.
#pragma once

#include <cstdint>

namespace dunx {

inline constexpr uint32_t SERIAL_BITS = 44;
inline constexpr uint64_t SERIAL_LIMIT = uint64_t{1} << SERIAL_BITS;
inline constexpr uint64_t COMM_NUMBER_LIMIT = uint64_t{1} << (64 - SERIAL_BITS);
inline constexpr uint64_t COMM_SERIAL = 0;  // in the handle of the communicator itself

constexpr uint64_t MakeHandle(uint64_t commNumber, uint64_t serial) {
    return commNumber << SERIAL_BITS | serial;
}

constexpr uint64_t CommNumberOf(uint64_t handle) {
    return handle >> SERIAL_BITS;
}

constexpr uint64_t SerialOf(uint64_t handle) {
    return handle % SERIAL_LIMIT;
}

}  // namespace dunx
