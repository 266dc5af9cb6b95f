#include <cstdlib>
#include <functional>

#include "common/strings.h"
#include "interface/fake_daemon.h"
#include "interface/library_threads.h"
#include "support/daemon_device.h"
#include "support/library_test.h"
#include "support/sandbox.h"

namespace bkx::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The ids differ from those in the file, which are the ones that the scheduler goes by.
constexpr ModuleStartRecord RECORD = {9, {1, 2}, 4711, 5};
const std::string STARTED = "response:33 9 3 4711 5";
const std::string STOPPED = "response:37 9 3 4711 5";
const std::string GOOD_FILE = "--deviceId=0\n--pid=77\n--kxInitGroupName=first,second";

class SubModule : public LibraryTest {
protected:
    SubModule() {
        hostAddMemoryGroup("first");
        hostAddMemoryGroup("second");
    }

    int32_t StartFrom(const std::string& text) {
        const std::string path = sandbox_.WriteStartFile(RECORD, text);
        const int32_t result = StartTramlineModule(&RECORD);
        EXPECT_FALSE(sandbox_.Holds(path)) << "the start file was not removed";
        return result;
    }

    static void ExpectForwarding(ClientOptions options = {}) {
        ControlClient client(options);
        ASSERT_EQ(client.Connect(), BKX_OK);
        const Queue src(Queue::DEFAULT_DEPTH, options.deviceId);
        const Queue dst(Queue::DEFAULT_DEPTH, options.deviceId);
        ASSERT_EQ(client.Bind(src, dst), BKX_OK);
        ASSERT_TRUE(Send(src, Sequence(1, 10)));
        EXPECT_TRUE(Receives(dst, Sequence(1, 10)));
        EXPECT_EQ(client.Unbind(src, dst), BKX_OK);
    }

    DaemonAndCaller Sides() {
        return {[this](const InitKxParams& params) { return StartUnconnected(params); },
                [] { Stop(); },
                [this](uint32_t device) {
                    return StartFrom("--deviceId=" + std::to_string(device) + "\n--pid=77\n--kxInitGroupName=first");
                },
                daemon_,
                [](uint32_t response, uint32_t /*device*/) { return Format("response:%u 9 3 4711 5", response); },
                EVENT_GROUP_ANY_CPU,
                [](uint32_t device) {
                    ExpectForwarding({device, ClientKind::IN_DEVICE});
                }};
    }

    Sandbox sandbox_;
    FakeDaemon daemon_;
};

TEST_F(SubModule, StartsWithTheFilesValuesAnswersTheDaemonAndLeavesItTheDevice) {
    Log().SetLevel(DLOG_INFO);
    ASSERT_EQ(StartFrom(GOOD_FILE + "\n--deviceId=2\n--abnormalInterval=44\n--schedPolicy=2\n--profFlag=1\n" +
                        "--profCfgData=" + sandbox_.RealPath("/records")),
              0);
    EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STARTED));
    for (const char* line :
         {"halGrpAttach group[second] success.", "abnormalInterval: 44,", "Load libdunxd.so success"}) {
        EXPECT_TRUE(Log().Contains(line)) << line;
    }
    EXPECT_TRUE(sandbox_.Holds("/records"));
    ExpectForwarding({2, ClientKind::IN_DEVICE});

    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STOPPED));
    EXPECT_TRUE(Log().Contains("proc_metrics:pid=77,"));
    EXPECT_TRUE(ThreadsComeTo({}));
    EXPECT_EQ(hostQueueCount(2), 0U);
    EXPECT_EQ(halEschedAttachDevice(2), DRV_ALREADY_ATTACHED);
}

TEST_F(SubModule, StartsAgainWhileRunningAndAfterAStop) {
    ASSERT_EQ(StartFrom(GOOD_FILE), 0);
    ExpectForwarding();
    ASSERT_EQ(StartFrom(GOOD_FILE), 0);
    ExpectForwarding();
    ASSERT_EQ(StopTramlineModule(nullptr), 0);
    ASSERT_EQ(StartFrom("--deviceId=0\n--pid=77\n--kxInitGroupName="), 0);
    ExpectForwarding();
    ASSERT_EQ(StopTramlineModule(nullptr), 0);
    EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STARTED, STARTED, STOPPED, STARTED, STOPPED));
}

TEST_F(SubModule, BadRecordOrFileFailsWithoutAWordToTheDaemon) {
    EXPECT_EQ(StartTramlineModule(nullptr), -1);
    EXPECT_EQ(StartTramlineModule(&RECORD), -1);
    EXPECT_TRUE(Log().Contains("open failed, reason=No such file or directory"));
    EXPECT_EQ(StartFrom(GOOD_FILE + "\n--vfId=17"), -1);
    EXPECT_EQ(StartFrom(std::string(1 << 20, '\0')), -1);
    EXPECT_EQ(Log().Count("Read workcore submodule start paras from file failed"), 3U);
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    EXPECT_THAT(daemon_.TakeCalls(), IsEmpty());
    EXPECT_THAT(LibraryThreads(), IsEmpty());
}

TEST_F(SubModule, OnlyTheFirstTwelveLinesCount) {
    EXPECT_EQ(StartFrom(std::string(10, '\n') + GOOD_FILE), -1);
    EXPECT_TRUE(Log().Contains("Must specify param with [--kxInitGroupName=]"));
    EXPECT_EQ(StartFrom(std::string(9, '\n') + GOOD_FILE + "\n--vfId=17"), 0);
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
}

TEST_F(SubModule, UnmonitoredDaemonHasItsOwnFolder) {
    const std::string path = sandbox_.WriteStartFile(RECORD, GOOD_FILE, "/home/zel/");
    setenv("REGISTER_TO_VELTRAMONITOR", "00", 1);
    EXPECT_EQ(StartTramlineModule(&RECORD), -1);
    setenv("REGISTER_TO_VELTRAMONITOR", "0", 1);
    EXPECT_EQ(StartTramlineModule(&RECORD), 0);
    EXPECT_FALSE(sandbox_.Holds(path));
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    unsetenv("REGISTER_TO_VELTRAMONITOR");
}

TEST_F(SubModule, FailedStartIsReportedAndLeavesNothingButTheDaemonsDevice) {
    ASSERT_EQ(halEschedAttachDevice(MAIN_DEVICE), DRV_OK);
    EXPECT_EQ(StartFrom(GOOD_FILE + ",stranger"), -1);
    EXPECT_THAT(daemon_.TakeCalls(), ElementsAre("EM9001 9 3 4711 5"));

    const struct {
        const char* function;
        uint32_t skip;
    } faults[] = {{"halEschedCreateGrp", 0},
                  {"halEschedCreateGrp", 1},
                  {"halEschedCreateGrp", 2},
                  {"halEschedSetGrpEventQos", 20}};
    for (const auto& [function, skip] : faults) {
        SCOPED_TRACE(std::string(function) + " after " + std::to_string(skip));
        const DriverFault fault(function, DRV_NO_RESOURCE, 1, skip);
        EXPECT_EQ(StartFrom(GOOD_FILE), -1);
        EXPECT_TRUE(ThreadsComeTo({}));
        EXPECT_EQ(StopTramlineModule(nullptr), 0);
        EXPECT_THAT(daemon_.TakeCalls(), ElementsAre("EM9002 9 3 4711 5"));
        EXPECT_EQ(hostQueueCount(MAIN_DEVICE), 0U);
        EXPECT_EQ(halEschedAttachDevice(MAIN_DEVICE), DRV_ALREADY_ATTACHED);
    }

    ASSERT_EQ(StartFrom(GOOD_FILE), 0);
    ExpectForwarding();
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
}

// The scheduler that a start replaces gives up its device unless the daemon had started it. Each start serves another
// device, so that the new scheduler does not attach the old one's again.
TEST_F(SubModule, StartThatReplacesACallersSchedulerDetachesItsDeviceButNotTheDaemons) {
    constexpr uint32_t DAEMONS_DEVICE = 2;
    const std::string onDaemonsDevice = "--deviceId=2\n--pid=77\n--kxInitGroupName=first,second";
    ASSERT_EQ(StartUnconnected(), BKX_OK);
    ASSERT_EQ(StartFrom(onDaemonsDevice), 0);
    EXPECT_EQ(halEschedAttachDevice(MAIN_DEVICE), DRV_OK) << "the caller's scheduler left its device attached";
    ExpectForwarding({DAEMONS_DEVICE, ClientKind::IN_DEVICE});

    ASSERT_EQ(StartFrom(GOOD_FILE), 0);
    EXPECT_EQ(halEschedAttachDevice(DAEMONS_DEVICE), DRV_ALREADY_ATTACHED);
    ExpectForwarding();
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    EXPECT_EQ(halEschedAttachDevice(MAIN_DEVICE), DRV_ALREADY_ATTACHED);
    EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STARTED, STARTED, STOPPED));
    EXPECT_TRUE(ThreadsComeTo({}));
}

// A caller's start made while the daemon counts its sub-module as started releases the daemon's scheduler and leaves
// its device to the daemon; the scheduler that it makes stays the caller's, whichever of the two stops first: the
// daemon's stop is answered without ending it, and the caller's stop detaches its device.
TEST_F(SubModule, CallersSchedulerThatReplacesTheDaemonsStaysTheCallers) {
    constexpr uint32_t DAEMONS_DEVICE = 2;
    const std::string onDaemonsDevice = "--deviceId=2\n--pid=77\n--kxInitGroupName=first,second";
    for (const bool replacingStartFails : {false, true}) {
        for (const bool callerStopsFirst : {false, true}) {
            SCOPED_TRACE(std::string(replacingStartFails ? "after a replacing start failed" : "while it runs") +
                         (callerStopsFirst ? ", the caller stops first" : ", the daemon stops first"));
            ASSERT_EQ(StartFrom(onDaemonsDevice), 0);
            if (replacingStartFails) {
                const DriverFault fault("halEschedCreateGrp", DRV_NO_RESOURCE, 1, 1);
                ASSERT_EQ(StartFrom(onDaemonsDevice), -1);
            }
            daemon_.TakeCalls();

            ASSERT_EQ(StartUnconnected(), BKX_OK);
            EXPECT_EQ(halEschedAttachDevice(DAEMONS_DEVICE), DRV_ALREADY_ATTACHED);
            if (callerStopsFirst) Stop();
            EXPECT_EQ(StopTramlineModule(nullptr), 0);
            EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STOPPED));
            if (!callerStopsFirst) {
                ExpectForwarding();
                Stop();
            }
            EXPECT_EQ(halEschedAttachDevice(MAIN_DEVICE), DRV_OK) << "the caller's scheduler left its device attached";
            EXPECT_EQ(halEschedAttachDevice(DAEMONS_DEVICE), DRV_ALREADY_ATTACHED);
            EXPECT_EQ(StopTramlineModule(nullptr), 0);
            EXPECT_THAT(daemon_.TakeCalls(), IsEmpty());
        }
    }
}

TEST_F(SubModule, CallersStopEndsOnlyTheCallersSchedulerAndLeavesTheDaemonItsDevice) {
    ExpectTheCallersStopToEndOnlyItsOwn(Sides(), Log());
}

TEST_F(SubModule, DeviceIsHandedBackOnceNeitherTheDaemonsStopNorTheCallersSchedulerHoldsIt) {
    ExpectTheDeviceHandedBackOnceNothingHoldsIt(Sides(), Log());
}

// The caller's next start replaces the scheduler that the daemon's stop left running, and so releases it: the device
// is handed back then, and the stop of the new scheduler detaches it.
TEST_F(SubModule, CallersRestartReleasesTheSchedulerThatTheDaemonsStopLeftRunningAndWithItTheDevice) {
    ASSERT_EQ(StartFrom(GOOD_FILE), 0);
    ASSERT_EQ(halEschedCreateGrp(MAIN_DEVICE, OTHER_MODULES_GROUP, EVENT_GROUP_ANY_CPU), DRV_OK);
    ASSERT_EQ(StartUnconnected(), BKX_OK);
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    ASSERT_EQ(StartUnconnected(), BKX_OK);
    EXPECT_TRUE(OthersGroupStands(MAIN_DEVICE)) << "the caller's restart detached the daemon's device";
    Stop();
    EXPECT_EQ(halEschedDettachDevice(MAIN_DEVICE), DRV_INVALID_DEVICE) << "the caller's stop left its device attached";
    EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STARTED, STOPPED));
}

// A caller's stop that releases its scheduler while the daemon's start is under way, before that start has taken the
// scheduler over, leaves the device of the start served: the daemon's stop keeps it attached for the other modules.
TEST_F(SubModule, CallersStopDuringTheDaemonsStartLeavesTheStartsDeviceServed) {
    constexpr uint32_t DAEMONS_DEVICE = 2;
    ExpectTheDaemonsDeviceSurvivesTheRace(
        DAEMONS_DEVICE, EVENT_GROUP_ANY_CPU,
        {[this] { return StartUnconnected(); }, [] { Stop(); },
         [this] { return StartFrom("--deviceId=2\n--pid=77\n--kxInitGroupName=first"); },
         [this] {
             EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STARTED, STOPPED));
             EXPECT_TRUE(ThreadsComeTo({}));
         }});
}

// A caller's stop that meets the daemon's start under way leaves its scheduler running; once the daemon refuses that
// start, the scheduler is nobody's, and the stop that the caller asked for is made.
TEST_F(SubModule, CallersStopThatMeetsAStartUnderWayIsMadeOnceTheDaemonRefusesIt) {
    ASSERT_EQ(StartUnconnected(), BKX_OK);
    daemon_.AnswerWith(1);
    daemon_.BeforeAnswering([this](const std::string& message) {
        if (message.rfind("response:33", 0) == 0) Stop();
    });
    EXPECT_EQ(StartFrom(GOOD_FILE), -1);
    daemon_.BeforeAnswering(nullptr);
    EXPECT_TRUE(ThreadsComeTo({}));
    EXPECT_EQ(halEschedDettachDevice(MAIN_DEVICE), DRV_INVALID_DEVICE) << "the stop left the refused start's device";
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
}

// A restart of an accepted start that the daemon refuses leaves the scheduler to the daemon's stop, which still counts
// on it: no caller's stop is owed, neither one that met the accepted start under way nor one that meets the restart.
TEST_F(SubModule, RefusedRestartOfAnAcceptedStartLeavesItsSchedulerToTheDaemonWhateverACallersStopAsked) {
    const std::function<void(const std::string&)> stopOnTheStartResponse = [](const std::string& message) {
        if (message == "response:33") Stop();
    };
    for (const bool duringTheRestart : {false, true}) {
        SCOPED_TRACE(duringTheRestart ? "the caller stops during the restart"
                                      : "the caller stops during the first start");
        if (!duringTheRestart) daemon_.BeforeAnswering(stopOnTheStartResponse);
        ASSERT_EQ(StartFrom(GOOD_FILE), 0);
        daemon_.BeforeAnswering(duringTheRestart ? stopOnTheStartResponse : nullptr);
        daemon_.AnswerWith(1);
        EXPECT_EQ(StartFrom(GOOD_FILE), -1);
        daemon_.AnswerWith(0);
        daemon_.BeforeAnswering(nullptr);

        ExpectForwarding();
        EXPECT_EQ(StopTramlineModule(nullptr), 0);
        EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STARTED, STARTED, STOPPED));
        EXPECT_TRUE(ThreadsComeTo({}));
    }
}

// A start whose response was refused is not the daemon's: the next start releases its scheduler with its device, but
// for the device that it serves itself, where the daemon's other modules keep their event groups.
TEST_F(SubModule, StartAfterARefusedOneDetachesTheRefusedSchedulersDeviceButNotItsOwn) {
    constexpr uint32_t UNCOUNTED = 1000000;
    for (const uint32_t refusedDevice : {MAIN_DEVICE, 2U}) {
        SCOPED_TRACE("the refused start served device " + std::to_string(refusedDevice));
        daemon_.AnswerWith(1);
        ASSERT_EQ(StartFrom("--deviceId=" + std::to_string(refusedDevice) + "\n--pid=77\n--kxInitGroupName=first"), -1);
        ASSERT_THAT(halEschedAttachDevice(MAIN_DEVICE), testing::AnyOf(DRV_OK, DRV_ALREADY_ATTACHED));
        ASSERT_EQ(halEschedCreateGrp(MAIN_DEVICE, OTHER_MODULES_GROUP, EVENT_GROUP_ANY_CPU), DRV_OK);
        daemon_.AnswerWith(0);
        {
            const DriverFault counted("halEschedDettachDevice", DRV_NO_RESOURCE, 1, UNCOUNTED);
            ASSERT_EQ(StartFrom(GOOD_FILE), 0);
            EXPECT_EQ(UNCOUNTED - hostCallsBeforeFault("halEschedDettachDevice"),
                      refusedDevice == MAIN_DEVICE ? 0U : 1U);
        }
        if (refusedDevice != MAIN_DEVICE) {
            EXPECT_EQ(halEschedDettachDevice(refusedDevice), DRV_INVALID_DEVICE);
        }
        EXPECT_TRUE(OthersGroupStands(MAIN_DEVICE)) << "the other modules lost their group";
        ExpectForwarding();
        EXPECT_EQ(StopTramlineModule(nullptr), 0);
        EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STARTED, STARTED, STOPPED));
        EXPECT_EQ(halEschedDettachDevice(MAIN_DEVICE), DRV_OK) << "the daemon's stop detached its device";
    }
}

TEST_F(SubModule, ClientThatBindsBeforeTheDaemonHasTheResponseLeavesTheGroupsToTheStart) {
    // The process's groups are looked up only off this road, and the lookup here would fail.
    const DriverFault noLookup("halGrpQuery", DRV_NO_RESOURCE);
    int32_t connected = -1;
    daemon_.BeforeAnswering([&connected](const std::string& message) {
        if (message.rfind("response:33", 0) == 0) connected = ControlClient().Connect();
    });
    ASSERT_EQ(StartFrom("--deviceId=0\n--pid=77\n--kxInitGroupName="), 0);
    daemon_.BeforeAnswering(nullptr);
    EXPECT_EQ(connected, BKX_OK);
    EXPECT_EQ(noLookup.Hits(), 0U);
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
}

// A start whose response is refused leaves its scheduler running, and its device to whoever releases it.
TEST_F(SubModule, StateChangesOnlyWhenTheDaemonAcceptsTheResponse) {
    daemon_.AnswerWith(1);
    EXPECT_EQ(StartFrom(GOOD_FILE), -1);
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STARTED));
    ExpectForwarding();
    Stop();
    EXPECT_EQ(halEschedAttachDevice(MAIN_DEVICE), DRV_OK) << "the refused start's scheduler left its device attached";

    daemon_.AnswerWith(0);
    ASSERT_EQ(StartFrom(GOOD_FILE), 0);
    daemon_.AnswerWith(1);
    EXPECT_EQ(StopTramlineModule(nullptr), -1);
    daemon_.AnswerWith(0);
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    EXPECT_THAT(daemon_.TakeCalls(), ElementsAre(STARTED, STOPPED, STOPPED));
}

}  // namespace
}  // namespace bkx::test
