// Memory groups, device information, and what holds for every call of the driver.
#include <gmock/gmock.h>
#include <sched.h>

#include <bitset>
#include <functional>
#include <string>

#include "platform/driver_test.h"

namespace veltra::test {
namespace {

using Driver = DriverTest;

// Calls each entry of the table twice, first with an injected failure and then for real, so one
// table covers both the fault injection and the checks of the arguments.
TEST_F(Driver, EveryCallRefusesBadInputAndCanBeMadeToFailByName) {
    constexpr uint32_t NO_DEV = DRV_MAX_DEVICES;
    // Has to differ from the refusals accepted below, or an injected failure could not be told
    // from a real one.
    constexpr int32_t INJECTED = 12345;
    // The queue, the group and the buffer exist, so that a call which names them is refused for
    // its other arguments.
    const uint32_t queue = CreateQueue(1);
    Listen(GROUP, 0);
    Mbuf* mbuf = Allocate(1);
// The name for the fault injection is made from the function itself, so the two cannot drift
// apart. The call sits in a lambda and runs only when the loop asks for it, not while the table is
// built.
#define CALL(function, ...)                              \
    {                                                    \
#function, [&] { return function(__VA_ARGS__); } \
    }
    const std::pair<const char*, std::function<int32_t()>> calls[] = {
        CALL(halBuffInit, nullptr),
        CALL(halMbufAlloc, 1, nullptr),
        CALL(halMbufAllocEx, 1, 64, 0, 0, nullptr),
        CALL(halMbufFree, nullptr),
        CALL(halMbufCopyRef, mbuf, nullptr),
        CALL(halMbufGetBuffAddr, mbuf, nullptr),
        CALL(halMbufGetBuffSize, mbuf, nullptr),
        CALL(halMbufGetDataLen, mbuf, nullptr),
        CALL(halMbufSetDataLen, nullptr, 0),
        CALL(halMbufGetPrivInfo, mbuf, nullptr, nullptr),
        CALL(halBuffGetInfo, BUFF_QUERY_MBUF_TYPE, nullptr, 8, nullptr, nullptr),
        CALL(halBuffAlloc, 1, nullptr),
        CALL(halMbufBuild, nullptr, 0, &mbuf),
        CALL(halMbufUnBuild, mbuf, nullptr, nullptr),
        CALL(halBuffPut, nullptr, nullptr),
        CALL(halQueueInit, NO_DEV),
        CALL(halQueueSet, DEV, QUEUE_SET_WORK_MODE, nullptr),
        CALL(halQueueCreate, DEV, nullptr, nullptr),
        CALL(halQueueDestroy, NO_DEV, queue),
        CALL(halQueueAttach, NO_DEV, queue, 0),
        CALL(halQueueGrant, NO_DEV, queue, 1, QUEUE_RIGHT_PUT),
        CALL(halQueueEnQueue, NO_DEV, queue, mbuf),
        CALL(halQueueDeQueue, DEV, queue, nullptr),
        CALL(halQueueGetStatus, DEV, queue, QUEUE_ITEM_FILL_STATE, 3, &mbuf),
        CALL(halQueueQuery, DEV, QUEUE_QUERY_RIGHTS, nullptr, nullptr),
        CALL(halQueueQueryInfo, DEV, queue, nullptr),
        CALL(halQueuePeek, DEV, queue, nullptr, 0),
        CALL(halQueueDeQueueBuff, DEV, queue, nullptr, 0),
        CALL(halQueueEnQueueBuff, DEV, queue, nullptr, 0),
        CALL(halQueueSubscribe, DEV, queue, EVENT_GROUP_LIMIT, 1),
        CALL(halQueueUnsubscribe, NO_DEV, queue),
        CALL(halQueueSubF2NFEvent, NO_DEV, queue, GROUP),
        CALL(halQueueUnsubF2NFEvent, NO_DEV, queue),
        CALL(halQueueSubEvent, nullptr),
        CALL(halQueueUnsubEvent, nullptr),
        CALL(halQueueCtrlEvent, nullptr, QUE_PAUSE_EVENT),
        CALL(halEschedAttachDevice, NO_DEV),
        CALL(halEschedDettachDevice, NO_DEV),
        CALL(halEschedSetPidPriority, NO_DEV, 0),
        CALL(halEschedCreateGrp, DEV, EVENT_GROUP_LIMIT, EVENT_GROUP_ANY_CPU),
        CALL(halEschedSubscribeEvent, DEV, GROUP + 1, 0, ALL_EVENTS),
        CALL(halEschedSetGrpEventQos, DEV, GROUP, EVENT_CONTROL, nullptr),
        CALL(halEschedWaitEvent, DEV, GROUP, 0, 0, nullptr),
        CALL(halEschedSubmitEvent, DEV, nullptr),
        CALL(halEschedAckEvent, DEV, EVENT_CONTROL, 0, nullptr, 1),
        CALL(halEschedQuerySubscribers, DEV, EVENT_CONTROL, nullptr),
        CALL(halGrpAttach, nullptr, 0),
        CALL(halGrpQuery, GRP_QUERY_REGIONS, nullptr, 0, nullptr, nullptr),
        CALL(halGetDeviceInfo, DEV, MODULE_SYSTEM, INFO_VERSION, nullptr),
        CALL(halSdmaCopy, &mbuf, 1, &queue, 2),
        CALL(halGetVdevNum, nullptr),
        CALL(drvGetLocalDevIDByHostDevID, DEV, nullptr),
    };
#undef CALL
    // Which refusal fits depends on the argument that is wrong, so any of these will do. DRV_OK or
    // any other result fails.
    const auto isRefusal =
        testing::AnyOf(DRV_INVALID_DEVICE, DRV_INVALID_ARGUMENT, DRV_INVALID_HANDLE, DRV_NO_SUCH_GROUP);
    for (const auto& [name, call] : calls) {
        // Skips no call and fails one. The first call() therefore returns the injected result and
        // the second reaches the driver's own checks.
        hostFailCalls(name, INJECTED, 0, 1);
        EXPECT_EQ(call(), INJECTED) << name;
        EXPECT_THAT(call(), isRefusal) << name;
    }
    // The buffer was passed to many of the refused calls, enqueueing and unwrapping among them. It
    // must still belong to the test.
    EXPECT_EQ(halMbufFree(mbuf), DRV_OK);
}

TEST_F(Driver, FaultSkipsThenFailsWithoutEffectAndCanBeTakenAway) {
    const uint32_t queue = CreateQueue(8);
    // Lets one call pass and then fails two, which gives the four results listed in the loop.
    hostFailCalls("halQueueEnQueue", DRV_TRY_AGAIN, 1, 2);
    uint64_t number = 0;
    for (const int32_t expected : {DRV_OK, DRV_TRY_AGAIN, DRV_TRY_AGAIN, DRV_OK}) {
        // The number grows even when the call fails, so 1 and 2 are used up by the failures and
        // the queue holds 0 and 3. Put frees the buffers that were refused.
        EXPECT_EQ(Put(queue, number++), expected);
    }
    EXPECT_EQ(hostFailedCalls(), 2U);
    hostFailCalls("halQueueDeQueue", DRV_TRY_AGAIN, 0, 100);
    // A second setting for the same name replaces the first, and a count of 0 takes the fault
    // away. Otherwise the 100 failures would hit the two Takes below.
    hostFailCalls("halQueueDeQueue", DRV_TRY_AGAIN, 0, 0);
    EXPECT_EQ(Take(queue), 0U);
    // 3 follows 0 directly: an injected failure does not enqueue anything behind the caller's
    // back.
    EXPECT_EQ(Take(queue), 3U);
}

TEST_F(Driver, ProcessAttachesAndQueriesOnlyItsOwnMemoryGroups) {
    // With its terminating null, this name needs GRP_NAME_SIZE + 1 bytes.
    const std::string overLong(GRP_NAME_SIZE, 'g');
    // Four names are added, but only two groups come of them: the repeated \"first\" and the
    // overlong name must not make an entry.
    for (const char* name : {"first", "second", "first", overLong.c_str()}) hostAddMemoryGroup(name);
    EXPECT_EQ(halGrpAttach("second", 0), DRV_OK);
    // Attaching twice to the same group is no error.
    EXPECT_EQ(halGrpAttach("second", 0), DRV_OK);
    EXPECT_NE(halGrpAttach("third", 0), DRV_OK);
    EXPECT_NE(halGrpAttach(overLong.c_str(), 0), DRV_OK);

    const int32_t pid = drvDeviceGetBareTgid();
    std::vector<GrpMembership> groups(GRP_MAX_ENTRIES);
    uint32_t length = 0;
    ASSERT_EQ(halGrpQuery(GRP_QUERY_GROUPS_OF_PROCESS, &pid, sizeof(pid), groups.data(), &length), DRV_OK);
    // The length is in bytes, not in entries. The assertion also makes sure that groups[1] has
    // been filled in before its name is read.
    ASSERT_EQ(length, 2 * sizeof(GrpMembership));
    EXPECT_STREQ(groups[1].name, "second");

    std::vector<GrpRegion> regions(GRP_MAX_ENTRIES);
    const GrpRegionQuery known{"first", DEV};
    const GrpRegionQuery unknown{"third", DEV};
    EXPECT_EQ(halGrpQuery(GRP_QUERY_REGIONS, &known, sizeof(known), regions.data(), &length), DRV_OK);
    EXPECT_EQ(length, sizeof(GrpRegion));
    EXPECT_NE(halGrpQuery(GRP_QUERY_REGIONS, &unknown, sizeof(unknown), regions.data(), &length), DRV_OK);
}

TEST_F(Driver, WorkcoresAreCpusThatTheProcessMayUseUnlessSetOtherwise) {
    int64_t count = 0;
    int64_t bitmap = 0;
    ASSERT_EQ(halGetDeviceInfo(DEV, MODULE_WORKCORE, INFO_CORE_NUM, &count), DRV_OK);
    ASSERT_EQ(halGetDeviceInfo(DEV, MODULE_WORKCORE, INFO_CORE_BITMAP, &bitmap), DRV_OK);
    // Bit n stands for CPU n, and the number of set bits must agree with the count that is
    // reported separately.
    const std::bitset<64> workcores(bitmap);
    EXPECT_GT(count, 0);
    EXPECT_EQ(workcores.count(), count);
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // Only a set bit demands something: CPU n must then be in the affinity mask of the process. A
    // clear bit passes, because the driver may offer fewer CPUs than are allowed.
    for (size_t cpu = 0; cpu < workcores.size(); ++cpu) EXPECT_TRUE(!workcores[cpu] || CPU_ISSET(cpu, &allowed)) << cpu;

    // 0 is a value like any other here and must come back as set, not be taken for \"not set\" and
    // replaced by the real count.
    hostSetDeviceInfo(DEV, MODULE_WORKCORE, INFO_CORE_NUM, 0);
    ASSERT_EQ(halGetDeviceInfo(DEV, MODULE_WORKCORE, INFO_CORE_NUM, &count), DRV_OK);
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace veltra::test
