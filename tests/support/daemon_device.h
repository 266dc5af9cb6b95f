// A device that the daemon's sub-module shares with the daemon's other modules, the orders in which the daemon's start
// and a caller's replace each other on it or on another device, and a race of a caller's stop with the daemon's start.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "support/library_test.h"
#include "tramline/tramline.h"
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

// How each side starts and stops in a race of a caller's stop against the daemon's start.
struct StartRace {
    std::function<int32_t()> callerStart;
    std::function<void()> callerStop;
    std::function<int32_t()> daemonStart;   // on the device of the race
    std::function<void()> afterDaemonStop;  // checks what the daemon was told, and that no thread is left
};

// Rounds of a caller's stop, in a thread of its own, against the daemon's start on `device`; the stop lands in the
// start's first moments in some of them. After each start the daemon's other modules make their group there, and the
// daemon's stop must leave it standing.
inline void ExpectTheDaemonsDeviceSurvivesTheRace(uint32_t device, uint32_t groupFlags, const StartRace& race) {
    constexpr uint32_t ROUNDS = 20;
    uint32_t lost = 0;
    for (uint32_t round = 0; round < ROUNDS && !testing::Test::HasFailure(); ++round) {
        ASSERT_EQ(race.callerStart(), BKX_OK);
        std::thread caller(race.callerStop);
        const int32_t started = race.daemonStart();
        caller.join();
        ASSERT_EQ(started, 0);
        ASSERT_THAT(halEschedAttachDevice(device), testing::AnyOf(DRV_OK, DRV_ALREADY_ATTACHED));
        ASSERT_EQ(halEschedCreateGrp(device, OTHER_MODULES_GROUP, groupFlags), DRV_OK);
        EXPECT_EQ(StopTramlineModule(nullptr), 0);
        if (!OthersGroupStands(device)) ++lost;
        race.afterDaemonStop();
        static_cast<void>(halEschedDettachDevice(device));
    }
    EXPECT_EQ(lost, 0U) << "of " << ROUNDS << " rounds, the daemon's stop detached its device";
}

}  // namespace bkx::test
