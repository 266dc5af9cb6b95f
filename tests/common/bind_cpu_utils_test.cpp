/*
 * Tests how CPU facts from a simulated driver become a layout and a platform check, and how
 * affinity, the start-up semaphore and control groups are handled. Device facts are planted with
 * hostSetDeviceInfo, DriverFault makes chosen queries fail, and Sandbox stands in for the file
 * system and sudo. The planted version matters beyond the platform test, since it also decides
 * whether the cgroup script runs.
 */
#include "common/bind_cpu_utils.h"

#include <sched.h>
#include <unistd.h>

#include <csignal>

#include "support/library_test.h"
#include "support/sandbox.h"

namespace bkx::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Eight scheduled CPUs: two for control, one for data, five Workcores. The three task CPUs are not scheduled.
void DescribeDevice(uint32_t device) {
    const std::pair<DeviceModule, int64_t> kinds[] = {
        {MODULE_CTRL_CPU, 2}, {MODULE_DATA_CPU, 1}, {MODULE_WORKCORE, 5}, {MODULE_TASK_CPU, 3}};
    for (const auto& [kind, count] : kinds) {
        hostSetDeviceInfo(device, kind, INFO_CORE_NUM, count);
        hostSetDeviceInfo(device, kind, INFO_OS_SCHEDULED, kind != MODULE_TASK_CPU);
    }
    hostSetDeviceInfo(device, MODULE_WORKCORE, INFO_CORE_BITMAP, static_cast<int64_t>(1ULL << 63 | 0b101));
}

void SetHardwareVersion(uint32_t device, int64_t version) {
    // The shift binds tighter than the OR, so version 2 gives 0x70255 and version 11 gives
    // 0x70B55; values 0 to 15 fill only bits 8 to 11.
    hostSetDeviceInfo(device, MODULE_SYSTEM, INFO_VERSION, 0x70055 | version << 8);
}

TEST(CpuLayoutOfDevice, IsReadFromTheDriverAndReplacesTheEarlierOne) {
    DescribeDevice(1);
    CpuLayout layout;
    ASSERT_EQ(BindCpuUtils::GetDevCpuInfo(1, layout), BKX_OK);
    // The repeated call reuses the filled layout, so lists that were appended to instead of
    // replaced would show doubled entries.
    ASSERT_EQ(BindCpuUtils::GetDevCpuInfo(1, layout), BKX_OK);
    EXPECT_EQ(layout.cpuNum, 8U);
    EXPECT_EQ(layout.workcoreNum, 5U);
    EXPECT_THAT(layout.workcoreList, ElementsAre(0, 2, 63));
    EXPECT_THAT(layout.ctrlCpuList, ElementsAre(8, 9));
}

TEST(CpuLayoutOfDevice, VirtualFunctionHasItsOwnWorkcoresAmongTheCpusOfItsPhysicalFunction) {
    DescribeDevice(1);
    hostSetDeviceInfo(50, MODULE_SYSTEM, INFO_PF_DEVICE_ID, 1);
    hostSetDeviceInfo(50, MODULE_WORKCORE, INFO_VF_CORE_NUM, 1);
    // Bit 4 yields Workcore 4, while the count of 8 still comes from device 1 through the planted
    // physical function id.
    hostSetDeviceInfo(50, MODULE_WORKCORE, INFO_VF_CORE_BITMAP, 0b10000);
    CpuLayout layout;
    ASSERT_EQ(BindCpuUtils::GetDevCpuInfo(50, layout), BKX_OK);
    EXPECT_EQ(layout.cpuNum, 8U);
    EXPECT_EQ(layout.workcoreNum, 1U);
    EXPECT_THAT(layout.workcoreList, ElementsAre(4));
    EXPECT_THAT(layout.ctrlCpuList, IsEmpty());
}

TEST(CpuLayoutOfDevice, EveryQueryButThoseForTheWorkcoresMustSucceed) {
    constexpr uint32_t REQUIRED_QUERIES = 9;
    CpuLayout layout;
    for (uint32_t good = 0; good < REQUIRED_QUERIES; ++good) {
        // Lets the first good queries through and fails the next one, so queries 1 to 9 are each
        // shown to be indispensable.
        const DriverFault fault("halGetDeviceInfo", DRV_NOT_SUPPORTED, 1, good);
        EXPECT_EQ(BindCpuUtils::GetDevCpuInfo(50, layout), BKX_DRIVER_ERROR) << good;
    }
    const DriverFault fault("halGetDeviceInfo", DRV_NOT_SUPPORTED, DriverFault::EVERY_CALL, REQUIRED_QUERIES);
    EXPECT_EQ(BindCpuUtils::GetDevCpuInfo(50, layout), BKX_OK);
    EXPECT_EQ(layout.workcoreNum, 0U);
    EXPECT_THAT(layout.workcoreList, IsEmpty());
}

TEST(ZelPlatform, IsToldByTheHardwareVersion) {
    for (int64_t version = 0; version < 16; ++version) {
        SetHardwareVersion(0, version);
        EXPECT_EQ(BindCpuUtils::IsZel(0), version == 2 || version == 11 || version == 12) << version;
    }
    SetHardwareVersion(0, 2);
    // Version 2 would answer true, so the false below comes from the failed query.
    const DriverFault fault("halGetDeviceInfo", DRV_NOT_SUPPORTED);
    EXPECT_FALSE(BindCpuUtils::IsZel(0));
}

TEST(StartUpSemaphore, CountsOnlyBetweenInitAndDestroy) {
    EXPECT_EQ(BindCpuUtils::WaitSem(), BKX_INNER_ERROR);
    ASSERT_EQ(BindCpuUtils::InitSem(), BKX_OK);
    EXPECT_EQ(BindCpuUtils::PostSem(), BKX_OK);
    EXPECT_EQ(BindCpuUtils::InitSem(), BKX_OK);  // keeps the count
    // The one post made before the second InitSem satisfies this wait; a count reset to 0 would
    // leave it blocking.
    EXPECT_EQ(BindCpuUtils::WaitSem(), BKX_OK);
    BindCpuUtils::DestroySem();
    EXPECT_EQ(BindCpuUtils::PostSem(), BKX_INNER_ERROR);
}

TEST(Affinity, CpusThatCannotExistAreRefused) {
    const Sandbox sandbox;
    EXPECT_EQ(BindCpuUtils::SetThreadAffinity(pthread_self(), {}), BKX_INNER_ERROR);
    EXPECT_EQ(BindCpuUtils::SetThreadAffinity(pthread_self(), {CPU_SETSIZE, UINT32_MAX}), BKX_INNER_ERROR);
    EXPECT_EQ(BindCpuUtils::BindWorkcore(CPU_SETSIZE), BKX_INNER_ERROR);
}

TEST(Cgroup, ScriptGetsTheIdsAndDecidesEvenWhileChildrenAreIgnored) {
    const Sandbox sandbox;
    sandbox.Write("/var/kovdaemon_add_to_usermemory.sh", "");
    // With SIGCHLD ignored, POSIX discards child statuses, and a plain wait would find none to
    // judge the script by.
    const auto before = std::signal(SIGCHLD, SIG_IGN);
    EXPECT_TRUE(BindCpuUtils::AddToCgroup(3, 7));
    // signal returns the handler it replaces, which shows that the call left SIG_IGN in place, and
    // restores the earlier one.
    EXPECT_EQ(std::signal(SIGCHLD, before), SIG_IGN);
    EXPECT_THAT(sandbox.SudoCalls(),
                ElementsAre("/var ./kovdaemon_add_to_usermemory.sh " + std::to_string(getpid()) + " 3 7"));

    sandbox.SetSudoStatus(1);
    EXPECT_FALSE(BindCpuUtils::AddToCgroup(3, 7));
    // Version 11 is a Zel platform, where success comes without sudo: the count stays at the two
    // calls made before.
    SetHardwareVersion(3, 11);
    EXPECT_TRUE(BindCpuUtils::AddToCgroup(3, 7));
    EXPECT_EQ(sandbox.SudoCalls().size(), 2U);
}

TEST(Cgroup, ScriptMissingFromVarIsSoughtAmongTheDriversTools) {
    const Sandbox sandbox;
    const LogCapture log;
    sandbox.SetSudoStatus(1);
    EXPECT_FALSE(BindCpuUtils::AddToCgroup(3, 7));
    EXPECT_TRUE(log.Contains("cmd:[cd /usr/local/Veltra/driver/tools/  && sudo ./kovdaemon_add_to_usermemory.sh " +
                             std::to_string(getpid()) + " 3 7]"));
}

}  // namespace
}  // namespace bkx::test
