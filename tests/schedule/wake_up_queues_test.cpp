// The library's own queues, whose tokens wake the workers for what is not traffic.
#include <cstring>
#include <map>
#include <string>

#include "support/library_test.h"
#include "veltra/hal.h"

namespace bkx::test {
namespace {

constexpr int32_t NOT_SUBSCRIBED = -1;
constexpr int32_t WAKE_UP_DEPTH = 8192;

// The queues of a device whose names begin with "KX", by name.
std::map<std::string, QueueInfo> WakeUpQueuesOf(uint32_t deviceId) {
    std::map<std::string, QueueInfo> queues;
    for (uint32_t id = 0; id < QUEUE_ID_LIMIT; ++id) {
        QueueInfo info{};
        if (halQueueQueryInfo(deviceId, id, &info) != DRV_OK) continue;
        std::string name(info.name, strnlen(info.name, sizeof(info.name)));
        if (name.rfind("KX", 0) == 0) queues.emplace(std::move(name), info);
    }
    return queues;
}

std::map<std::string, int32_t> GroupsOf(const std::map<std::string, QueueInfo>& queues) {
    std::map<std::string, int32_t> groups;
    for (const auto& [name, info] : queues) {
        EXPECT_EQ(info.depth, WAKE_UP_DEPTH) << name;
        EXPECT_EQ(info.subF2NFGroupId, NOT_SUBSCRIBED) << name;
        groups.emplace(name, info.subGroupId);
    }
    return groups;
}

using WakeUpQueues = LibraryTest;

// Each is named after the process and takes its data events to the enqueue group of the device it serves. Without a
// memory group they are made by the first bind-init.
TEST_F(WakeUpQueues, EachDeviceGetsItsQueuesWithTheirNamesDepthAndSubscription) {
    const std::string pid = std::to_string(drvDeviceGetBareTgid());
    const auto group = static_cast<int32_t>(DEFAULT_ENQUE_GROUP_ID);
    const auto extra = static_cast<int32_t>(DEFAULT_EXTRA_ENQUE_GROUP_ID);
    const std::map<std::string, int32_t> mainQueues = {
        {"KXAsyncMemDeBuffEvent" + pid, group},
        {"KXAsyncMemEnBuffEvent" + pid, group},
        {"KXF2NFEvent" + pid, group},
        {"KXRelationEvent" + pid, group},
    };
    const std::map<std::string, int32_t> none;
    const std::map<std::string, int32_t> secondQueues = {
        {"KXF2NFEventExtra" + pid, extra},
        {"KXRelationEventExtra" + pid, extra},
    };
    const struct {
        const char* name;
        InitKxParams params;
        bool madeAtTheStart;
    } rows[] = {
        {"one device", OneDevice(), false},
        {"two devices", TwoDevices(), false},
        {"a memory group",
         [] {
             InitKxParams params = OneDevice();
             params.kxInitGroupName = "tests";
             return params;
         }(),
         true},
    };
    for (const auto& [name, params, madeAtTheStart] : rows) {
        SCOPED_TRACE(name);
        ASSERT_EQ(StartUnconnected(params), BKX_OK);
        EXPECT_EQ(GroupsOf(WakeUpQueuesOf(MAIN_DEVICE)), madeAtTheStart ? mainQueues : none);
        ASSERT_EQ(Client().Connect(), BKX_OK);

        EXPECT_EQ(GroupsOf(WakeUpQueuesOf(MAIN_DEVICE)), mainQueues);
        EXPECT_EQ(GroupsOf(WakeUpQueuesOf(SECOND_DEVICE)), params.numaFlag ? secondQueues : none);
        Stop();
        EXPECT_THAT(WakeUpQueuesOf(MAIN_DEVICE), testing::IsEmpty());
        EXPECT_THAT(WakeUpQueuesOf(SECOND_DEVICE), testing::IsEmpty());
    }
}

}  // namespace
}  // namespace bkx::test
