#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "veltra/hal_types.h"

namespace bkx::client {

// The driver refused a call that a correct program expects to succeed.
class DriverError : public std::runtime_error {
public:
    DriverError(const char* call, int32_t result)
        : std::runtime_error(std::string(call) + " failed with " + std::to_string(result)) {}
};

inline void CheckDriver(const char* call, int32_t result) {
    if (result != DRV_OK) throw DriverError(call, result);
}

}  // namespace bkx::client
