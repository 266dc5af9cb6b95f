// A device that the daemon's sub-module shares with the daemon's other modules, the orders in which the daemon's start
// and a caller's replace each other on it or on another device, the moments at which a caller's release may meet the
// daemon's stop, and a race of a caller's stop with the daemon's start.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/kovd_client.h"
#include "interface/fake_daemon.h"
#include "interface/library_threads.h"
#include "support/library_test.h"
#include "support/log_capture.h"
#include "tramline/tramline.h"
#include "veltra/hal.h"

namespace bkx::test {

// The event group that another of the daemon's modules keeps on the device.
inline constexpr uint32_t OTHER_MODULES_GROUP = 20;

// False once a detach of the device has dropped the group.
inline bool OthersGroupStands(uint32_t device) {
    return halEschedSubscribeEvent(device, OTHER_MODULES_GROUP, 0, 1) == DRV_OK;
}

// What differs between the run contexts: how each side starts and stops, and what the daemon hears.
struct DaemonAndCaller {
    std::function<int32_t(const InitKxParams&)> callerStart;
    std::function<void()> callerStop;
    std::function<int32_t(uint32_t device)> daemonStart;  // 0 or -1
    FakeDaemon& daemon;
    std::function<std::string(uint32_t response, uint32_t device)> told;  // a response to the start on `device`
    uint32_t groupFlags;                                                  // of the other modules' group
    std::function<void(uint32_t device)> expectForwarding;                // by an in-device client on `device`
};

// Whichever side starts second replaces the other's scheduler, on the daemon's device or on another, which may be the
// caller's second device. The caller's stop that follows ends only a scheduler that the caller started, and detaches
// no device that the daemon serves, where the daemon's other modules keep an event group; the daemon's stop ends what
// is left, and the daemon detaches its device.
inline void ExpectTheCallersStopToEndOnlyItsOwn(const DaemonAndCaller& sides, LogCapture& log) {
    constexpr uint32_t OTHER_DEVICE = 2;
    const struct {
        const char* what;
        bool daemonFirst;
        uint32_t daemonsDevice;
        InitKxParams callers;
    } orders[] = {
        {"the caller replaces the daemon on its device", true, MAIN_DEVICE, OneDevice()},
        {"the caller replaces the daemon on another device", true, OTHER_DEVICE, OneDevice()},
        {"the caller replaces the daemon on the caller's second device", true, SECOND_DEVICE, TwoDevices()},
        {"the daemon replaces the caller on its device", false, MAIN_DEVICE, OneDevice()},
        {"the daemon replaces the caller on another device", false, OTHER_DEVICE, OneDevice()},
        {"the daemon replaces the caller on the caller's second device", false, SECOND_DEVICE, TwoDevices()},
    };
    log.SetLevel(DLOG_INFO);
    for (const auto& [what, daemonFirst, daemonsDevice, callers] : orders) {
        SCOPED_TRACE(what);
        if (!daemonFirst) {
            ASSERT_EQ(sides.callerStart(callers), BKX_OK);
            // The daemon's other modules came first; its start must keep their group.
            ASSERT_THAT(halEschedAttachDevice(daemonsDevice), testing::AnyOf(DRV_OK, DRV_ALREADY_ATTACHED));
            ASSERT_EQ(halEschedCreateGrp(daemonsDevice, OTHER_MODULES_GROUP, sides.groupFlags), DRV_OK);
        }
        ASSERT_EQ(sides.daemonStart(daemonsDevice), 0);
        if (daemonFirst) {
            ASSERT_EQ(halEschedCreateGrp(daemonsDevice, OTHER_MODULES_GROUP, sides.groupFlags), DRV_OK);
            ASSERT_EQ(sides.callerStart(callers), BKX_OK);
        } else {
            EXPECT_TRUE(OthersGroupStands(daemonsDevice)) << "the daemon's start detached its device";
        }
        log.Clear();

        sides.callerStop();
        EXPECT_TRUE(OthersGroupStands(daemonsDevice)) << "the caller's stop detached the daemon's device";
        if (daemonFirst) {
            EXPECT_TRUE(ThreadsComeTo({}));
        } else {
            EXPECT_EQ(log.Count("started by the daemon's sub-module, and is left running"), 2U);
            sides.expectForwarding(daemonsDevice);
        }
        EXPECT_EQ(StopTramlineModule(nullptr), 0);
        EXPECT_THAT(sides.daemon.TakeCalls(), testing::ElementsAre(sides.told(KOVD_RESPONSE_STARTED, daemonsDevice),
                                                                   sides.told(KOVD_RESPONSE_STOPPED, daemonsDevice)));
        EXPECT_TRUE(ThreadsComeTo({}));
        EXPECT_TRUE(OthersGroupStands(daemonsDevice)) << "the daemon's stop detached its device";
        if (daemonsDevice != MAIN_DEVICE) {
            EXPECT_EQ(halEschedDettachDevice(MAIN_DEVICE), DRV_INVALID_DEVICE) << "the caller's device stayed attached";
        }
        EXPECT_EQ(halEschedDettachDevice(daemonsDevice), DRV_OK);
    }
}

// The caller's scheduler replaces the daemon's on the daemon's device, and the caller releases it before the daemon's
// stop, while the daemon waits for the answer to its stop response, while it waits for one that it refuses, after the
// stop, or on a thread of its own while the daemon stops. Until the daemon's stop is over and the caller's scheduler
// released, the device stays the daemon's; then it is handed back, and the next caller's stop detaches it.
inline void ExpectTheDeviceHandedBackOnceNothingHoldsIt(const DaemonAndCaller& sides, LogCapture& log) {
    enum class Release { BEFORE_THE_STOP, DURING_ITS_RESPONSE, DURING_A_REFUSED_RESPONSE, AFTER_THE_STOP, RACING_IT };
    const struct {
        const char* what;
        Release release;
        uint32_t rounds;
    } moments[] = {
        {"the caller releases before the daemon's stop", Release::BEFORE_THE_STOP, 1},
        {"the caller releases while the daemon answers the stop response", Release::DURING_ITS_RESPONSE, 1},
        {"the caller releases while the daemon refuses the stop response", Release::DURING_A_REFUSED_RESPONSE, 1},
        {"the caller releases after the daemon's stop", Release::AFTER_THE_STOP, 1},
        {"the caller releases on a thread of its own while the daemon stops", Release::RACING_IT, 20},
    };
    const std::string started = sides.told(KOVD_RESPONSE_STARTED, MAIN_DEVICE);
    const std::string stopped = sides.told(KOVD_RESPONSE_STOPPED, MAIN_DEVICE);
    const char* const leftRunning = "The running scheduler was started by a caller, and is left running.";
    log.SetLevel(DLOG_INFO);
    for (const auto& [what, release, rounds] : moments) {
        SCOPED_TRACE(what);
        for (uint32_t round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
            log.Clear();
            ASSERT_EQ(sides.daemonStart(MAIN_DEVICE), 0);
            ASSERT_EQ(halEschedCreateGrp(MAIN_DEVICE, OTHER_MODULES_GROUP, sides.groupFlags), DRV_OK);
            ASSERT_EQ(sides.callerStart(OneDevice()), BKX_OK);
            if (release == Release::BEFORE_THE_STOP) sides.callerStop();
            if (release == Release::DURING_ITS_RESPONSE || release == Release::DURING_A_REFUSED_RESPONSE) {
                sides.daemon.BeforeAnswering([&sides](const std::string& message) {
                    if (message == "response:" + std::to_string(KOVD_RESPONSE_STOPPED)) sides.callerStop();
                });
            }
            if (release == Release::DURING_A_REFUSED_RESPONSE) {
                sides.daemon.AnswerWith(1);
                EXPECT_EQ(StopTramlineModule(nullptr), -1);
                sides.daemon.AnswerWith(0);
                sides.daemon.BeforeAnswering(nullptr);
            }
            std::thread racer;
            if (release == Release::RACING_IT) racer = std::thread(sides.callerStop);
            EXPECT_EQ(StopTramlineModule(nullptr), 0);
            if (racer.joinable()) racer.join();
            sides.daemon.BeforeAnswering(nullptr);
            if (release == Release::AFTER_THE_STOP) sides.callerStop();
            EXPECT_TRUE(ThreadsComeTo({}));
            EXPECT_TRUE(OthersGroupStands(MAIN_DEVICE)) << "the caller's stop detached the daemon's device";
            if (release == Release::DURING_A_REFUSED_RESPONSE) {
                EXPECT_THAT(sides.daemon.TakeCalls(), testing::ElementsAre(started, stopped, stopped));
            } else {
                EXPECT_THAT(sides.daemon.TakeCalls(), testing::ElementsAre(started, stopped));
            }
            if (release != Release::RACING_IT) {
                EXPECT_EQ(log.Count(leftRunning), release == Release::BEFORE_THE_STOP ? 0U : 1U);
            }
            EXPECT_EQ(halEschedDettachDevice(MAIN_DEVICE), DRV_OK);

            ASSERT_EQ(sides.callerStart(OneDevice()), BKX_OK);
            sides.callerStop();
            EXPECT_TRUE(ThreadsComeTo({}));
            EXPECT_EQ(halEschedDettachDevice(MAIN_DEVICE), DRV_INVALID_DEVICE)
                << "the caller's stop left its device attached";
        }
    }
}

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
