#include <dlfcn.h>

#include <cstdlib>
#include <future>

#include "interface/library_threads.h"
#include "support/library_test.h"
#include "support/loopback.h"

namespace bkx::test {
namespace {

const std::map<std::string, size_t> ONE_DEVICE_THREADS = {
    {"enqueue_", 10}, {"f2nf_", 10}, {"router_server", 1}, {"statistic", 1}};

class Lifecycle : public LibraryTest {
protected:
    void ExpectForwarding() {
        const Queue src;
        const Queue dst;
        ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
        ASSERT_TRUE(Send(src, Sequence(1, 10)));
        EXPECT_TRUE(Receives(dst, Sequence(1, 10)));
        EXPECT_EQ(Client().Unbind(src, dst), BKX_OK);
    }
};

TEST_F(Lifecycle, PlainStartRunsWithTheDefaultsAndTheStopGivesEverythingBack) {
    Stop();
    Log().SetLevel(DLOG_INFO);
    ASSERT_EQ(InitTramliner(3, 0), BKX_OK);
    EXPECT_TRUE(Log().Contains("abnormalInterval: 10, numaFlag: 0"));
    EXPECT_FALSE(Log().Contains("host pid"));
    EXPECT_TRUE(ThreadsComeTo(ONE_DEVICE_THREADS));
    EXPECT_EQ(ControlClient({3}).Connect(), BKX_OK);

    Stop();
    EXPECT_TRUE(ThreadsComeTo({}));
    EXPECT_EQ(hostQueueCount(3), 0U);
    EXPECT_EQ(halEschedAttachDevice(3), DRV_OK);
    EXPECT_EQ(Log().Count("[ERROR]"), 0U);
}

// A start that has loaded the collective library leaves it loaded, so this comes before the first such start.
TEST_F(Lifecycle, SecondDeviceCannotStartWithoutTheCollectiveLibrary) {
    // Once loaded, the collective library stays for the life of the process.
    if (void* loaded = dlopen("libdunxd.so", RTLD_LAZY | RTLD_NOLOAD); loaded != nullptr) {
        dlclose(loaded);
        GTEST_SKIP() << "an earlier test of this process has loaded the collective library; run this one on its own";
    }
    InitKxParams params = TwoDevices();
    params.schedPolicy &= ~uint64_t{SCHED_POLICY_LOAD_DUNX};
    EXPECT_EQ(StartUnconnected(params), BKX_DUNX_ERROR);
    EXPECT_TRUE(Log().Contains("SetCallback failed, res is 23"));
    Stop();
    EXPECT_TRUE(ThreadsComeTo({}));
}

TEST_F(Lifecycle, NewStartForgetsRoutesGroupsAndStoppedModelsAndFreesWhatWasInFlight) {
    constexpr uint32_t MODEL = 7;
    const Queue src;
    const Queue full(1);
    const Queue dst;
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "after a stop" : "while running");
        Start(stopFirst ? TwoDevices() : OneDevice());
        const uint32_t group = NewGroup({dst});
        ASSERT_EQ(Client().CountConfigured(ConfigQuery::Members(group)).value, 1U);
        ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);
        ASSERT_EQ(Client().Bind(src, full), BKX_OK);
        ASSERT_TRUE(Send(src, {1, 2}));
        ASSERT_TRUE(ComesToHold(src, 0));  // the library holds the second buffer

        if (stopFirst) Stop();
        Start();
        EXPECT_TRUE(ThreadsComeTo(ONE_DEVICE_THREADS));
        EXPECT_EQ(Client().CountConfigured(ConfigQuery::AllRoutes()).value, 0U);
        EXPECT_EQ(Client().CountConfigured(ConfigQuery::Members(group)).value, 0U);
        EXPECT_TRUE(Receives(full, {1}));
        EXPECT_TRUE(StaysEmpty(full));

        ASSERT_EQ(Client().AddRoute(Endpoint(src).InModel(MODEL), Endpoint(dst).InModel(MODEL)), BKX_OK);
        ASSERT_TRUE(Send(src, Sequence(3, 10)));
        EXPECT_TRUE(Receives(dst, Sequence(3, 10)));
    }
}

TEST_F(Lifecycle, FailedStartIsStoppedLikeAnyOtherAndTheNextOneWorks) {
    InitKxParams params = TwoDevices();
    params.kxInitGroupName = "tests";  // the wake-up queues are then made by the start
    const struct {
        const char* function;
        uint32_t skip;
    } faults[] = {{"halEschedAttachDevice", 0},   {"halEschedAttachDevice", 2},    {"halEschedCreateGrp", 0},
                  {"halEschedCreateGrp", 1},      {"halEschedCreateGrp", 2},       {"halQueueCreate", 2},
                  {"halEschedSubscribeEvent", 0}, {"halEschedSubscribeEvent", 15}, {"halEschedSetGrpEventQos", 5}};
    for (const auto& [function, skip] : faults) {
        SCOPED_TRACE(std::string(function) + " after " + std::to_string(skip));
        {
            const DriverFault fault(function, DRV_NO_RESOURCE, 1, skip);
            EXPECT_NE(StartUnconnected(params), BKX_OK);
        }
        Stop();
        EXPECT_TRUE(ThreadsComeTo({}));
        EXPECT_EQ(hostQueueCount(MAIN_DEVICE) + hostQueueCount(SECOND_DEVICE), 0U);
    }

    params.extraDeviceId = DRV_MAX_DEVICES;
    EXPECT_EQ(StartUnconnected(params), BKX_DRIVER_ERROR);
    Start();
    ExpectForwarding();
}

TEST_F(Lifecycle, StartThatCannotReadTheCpusLeavesTheRunningLibraryAlone) {
    Start();
    const DriverFault fault("halGetDeviceInfo", DRV_NOT_SUPPORTED);
    EXPECT_EQ(TramlineInterface::GetInstance().InitTramliner(TwoDevices()), BKX_DRIVER_ERROR);
    EXPECT_TRUE(Log().Contains("GetDevCpuInfo error"));
    ExpectForwarding();
}

TEST_F(Lifecycle, StartsAndStopsOfSeveralThreadsTakeTurns) {
    std::vector<std::future<void>> callers(3);
    for (auto& caller : callers) {
        caller = std::async(std::launch::async, [] {
            EXPECT_EQ(InitTramliner(MAIN_DEVICE, 0), BKX_OK);
            Stop();
        });
    }
    callers.clear();
    EXPECT_TRUE(ThreadsComeTo({}));
}

TEST_F(Lifecycle, IdleWorkersKeepUpWithTheShortestHeartbeatPeriod) {
    hostCapWaits(0);
    Log().SetLevel(DLOG_DEBUG);
    InitKxParams params = OneDevice();
    params.abnormalInterval = 1;
    Start(params);
    ASSERT_TRUE(Eventually([this] { return Log().Count("enqueue event timeout, groupId=5, thread index:0") >= 3; }));
    EXPECT_FALSE(Log().Contains("missed heartbeat"));
}

// The statement of each runs in a child process, which writes to the same log.
class Exit : public LibraryTest {
protected:
    // Does not touch the library, which the child is to be the first to use.
    void TearDown() override {}

    [[noreturn]] void ExitAmidTraffic() {
        InitKxParams params = TwoDevices();
        params.profFlag = true;
        Start(params);
        const std::string ranks = LoopbackRankTable();
        const uint64_t sender = Client().CreateHandle(0, ranks).value;
        const uint64_t receiver = Client().CreateHandle(1, ranks).value;
        const Queue src(512);
        const Queue dst(256);
        const Queue copies(256);
        const std::vector<Route> routes = {{src, Endpoint::Channel(sender, 1, 0, 1, 16)},
                                           {src, Endpoint::ClientQueue(copies)},
                                           {Endpoint::Channel(receiver, 1, 1, 0, 16), dst}};
        const bool flowing =
            Client().AddRoutes(routes).result == BKX_OK && Send(src, Sequence(1, 500)) && Receives(dst, {1, 2, 3});
        std::exit(flowing ? EXIT_SUCCESS : EXIT_FAILURE);
    }
};

TEST_F(Exit, WithoutAStopEndsTheThreadsBeforeWhatTheyUse) {
    Log().SetLevel(DLOG_INFO);
    EXPECT_EXIT(ExitAmidTraffic(), testing::ExitedWithCode(EXIT_SUCCESS), "");
    const std::string log = Log().Text();
    const size_t stopped = log.find("WaitForStop end");
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_NE(log.find("[Prof]Start finalize tracto.", stopped), std::string::npos);
    EXPECT_NE(log.find("Statistic info:", stopped), std::string::npos);
}

TEST_F(Exit, HandlerOfTheCallerMayStillAskForAStop) {
    const auto run = [] {
        std::atexit(Stop);  // registered before the library's own, so it runs after it
        std::exit(InitTramliner(MAIN_DEVICE, 0));
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(EXIT_SUCCESS), "");
}

}  // namespace
}  // namespace bkx::test
