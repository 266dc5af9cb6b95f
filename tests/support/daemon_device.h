// A device that the daemon's sub-module shares with the daemon's other modules, and the orders in which the daemon's
// start and a caller's replace each other on it or on another device.
#pragma once

#include <cstdint>

#include "support/library_test.h"
#include "veltra/hal.h"

namespace bkx::test {

// The event group that another of the daemon's modules keeps on the device.
inline constexpr uint32_t OTHER_MODULES_GROUP = 20;

// False once a detach of the device has dropped the group.
inline bool OthersGroupStands(uint32_t device) {
    return halEschedSubscribeEvent(device, OTHER_MODULES_GROUP, 0, 1) == DRV_OK;
}

struct StartOrder {
    const char* what;
    bool daemonFirst;
    uint32_t daemonsDevice;
};

inline constexpr StartOrder START_ORDERS[] = {
    {"the caller replaces the daemon on its device", true, MAIN_DEVICE},
    {"the caller replaces the daemon on another device", true, 2},
    {"the daemon replaces the caller on its device", false, MAIN_DEVICE},
    {"the daemon replaces the caller on another device", false, 2},
};

}  // namespace bkx::test
