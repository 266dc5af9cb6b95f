// The library as it runs on a device: this program links a GetRunContext that says so.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/kx_proc_mem_statistic.h"
#include "common/platform_hooks.h"
#include "interface/fake_daemon.h"
#include "interface/library_threads.h"
#include "support/daemon_device.h"
#include "support/library_test.h"
#include "support/loopback.h"
#include "support/sandbox.h"

namespace {

constexpr uint32_t HOST_PID = 4711;

// What the driver answers to the next queries for the host process; after those it names HOST_PID.
std::deque<int32_t> g_hostPidResults;

struct ProcessManager {
    std::mutex mutex;
    std::map<pid_t, std::vector<uint32_t>> bindings;  // by thread
    int32_t result = 0;
} g_processManager;

const char* g_hostName = "device";
std::atomic<bool> g_realTimeAllowed{true};
std::atomic<uint32_t> g_realTimeThreads{0};

}  // namespace

// These two replace the C library's, so that no test depends on the machine's name or takes real-time priority.

int gethostname(char* name, size_t len) noexcept {
    return std::snprintf(name, len, "%s", g_hostName) < 0 ? -1 : 0;
}

int sched_setscheduler(pid_t /*pid*/, int policy, const sched_param* /*param*/) noexcept {
    if (!g_realTimeAllowed) {
        errno = EPERM;
        return -1;
    }
    if (policy == SCHED_FIFO) ++g_realTimeThreads;
    return 0;
}

// With these two defined here, the linker leaves the library's own in the archive.

int32_t bkx::ProcMgrBindThread(uint32_t tid, const std::vector<uint32_t>& cpus) {
    const std::lock_guard lock(g_processManager.mutex);
    g_processManager.bindings[static_cast<pid_t>(tid)] = cpus;
    return g_processManager.result;
}

int32_t drvQueryProcessHostPid(uint32_t pid, uint32_t, uint32_t, uint32_t* hostPid, uint32_t*) {
    if (pid != static_cast<uint32_t>(getpid())) return DRV_INVALID_ARGUMENT;
    if (g_hostPidResults.empty()) {
        *hostPid = HOST_PID;
        return DRV_OK;
    }
    const int32_t result = g_hostPidResults.front();
    g_hostPidResults.pop_front();
    return result;
}

namespace bkx::test {
namespace {

using testing::_;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using testing::UnorderedElementsAre;
using Cpus = std::vector<uint32_t>;

Cpus AffinityOf(pid_t thread) {
    cpu_set_t set{};
    sched_getaffinity(thread, sizeof(set), &set);
    Cpus cpus;
    for (uint32_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// The device has one control CPU and these Workcore CPUs.
void SetWorkcores(uint32_t device, const Cpus& cpus) {
    uint64_t bitmap = 0;
    for (const uint32_t cpu : cpus) bitmap |= uint64_t{1} << cpu;
    hostSetDeviceInfo(device, MODULE_WORKCORE, INFO_CORE_NUM, static_cast<int64_t>(cpus.size()));
    hostSetDeviceInfo(device, MODULE_WORKCORE, INFO_CORE_BITMAP, static_cast<int64_t>(bitmap));
}

InitKxParams Supervised() {
    InitKxParams params = ForInDeviceClients();
    params.hostPid = HOST_PID;
    params.vfId = 2;
    return params;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class OnDevice : public LibraryTest {
protected:
    OnDevice() { g_realTimeThreads = 0; }
    ~OnDevice() override {
        unsetenv("PROCMGR_WORKCORE_CPUSET");
        g_hostName = "device";
        g_realTimeAllowed = true;
    }

    static void UseProcessManager() { setenv("PROCMGR_WORKCORE_CPUSET", "1", 1); }

    // The second queue holds one buffer, so both kinds of subscription are needed.
    void ExpectForwarding() {
        const Queue src;
        const Queue dst(1);
        ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
        ASSERT_TRUE(Send(src, Sequence(1, 50)));
        EXPECT_TRUE(Receives(dst, Sequence(1, 50)));
        EXPECT_EQ(Client().Unbind(src, dst), BKX_OK);
    }

    DaemonAndCaller Sides() {
        return {[this](const InitKxParams& params) { return StartUnconnected(params); },
                [] { Stop(); },
                [this](uint32_t device) {
                    const ModuleStartRecord record = {device, {}, HOST_PID, 0};
                    sandbox_.WriteStartFile(record, "--deviceId=" + std::to_string(device) + "\n--pid=4711\n");
                    return StartTramlineModule(&record);
                },
                daemon_,
                [](uint32_t response, uint32_t device) {
                    return "response:" + std::to_string(response) + " " + std::to_string(device) + " 3 4711 0";
                },
                EVENT_GROUP_BOUND_CPU,
                [](uint32_t device) {
                    ControlClient client({device, ClientKind::IN_DEVICE});
                    ASSERT_EQ(client.Connect(), BKX_OK);
                    const Queue src(Queue::DEFAULT_DEPTH, device);
                    const Queue dst(1, device);
                    ASSERT_EQ(client.Bind(src, dst), BKX_OK);
                    ASSERT_TRUE(Send(src, Sequence(1, 20)));
                    EXPECT_TRUE(Receives(dst, Sequence(1, 20)));
                    EXPECT_EQ(client.Unbind(src, dst), BKX_OK);
                }};
    }

    Sandbox sandbox_;
    FakeDaemon daemon_;
};

TEST_F(OnDevice, WorkersBindThemselvesToTheirWorkcoresAndTheRouterToTheControlCpu) {
    const Cpus allowed = AffinityOf(0);
    if (allowed.size() < 3 || allowed[0] != 0 || allowed[2] >= 64) GTEST_SKIP() << "needs CPU 0 and two more";
    SetWorkcores(MAIN_DEVICE, {allowed[1], allowed[2]});
    sandbox_.SetSudoStatus(1);  // only the affinity decides
    Start();
    ASSERT_TRUE(ThreadsComeTo({{"enqueue_", 2}, {"f2nf_", 2}, {"daemon", 1}, {"router_server", 1}, {"statistic", 1}}));

    auto threads = LibraryThreads();
    for (const auto& workers : {threads["enqueue_"], threads["f2nf_"]}) {
        EXPECT_THAT((std::vector{AffinityOf(workers[0]), AffinityOf(workers[1])}),
                    UnorderedElementsAre(Cpus{allowed[1]}, Cpus{allowed[2]}));
        for (const pid_t worker : workers) {
            EXPECT_THAT(sandbox_.SudoCalls(),
                        Contains("/var ./add_workcore_tid_to_tasks.sh " + std::to_string(worker)));
        }
    }
    EXPECT_EQ(AffinityOf(threads["router_server"][0]), Cpus{0});
    ExpectForwarding();
}

TEST_F(OnDevice, ProcessManagerBindsTheWorkersOfBothDevicesAndItsRefusalFailsTheStart) {
    UseProcessManager();
    SetWorkcores(MAIN_DEVICE, {1, 2});
    SetWorkcores(SECOND_DEVICE, {1, 2, 3});  // four CPUs, so its own begin at 4
    Start(TwoDevices());
    ASSERT_TRUE(ThreadsComeTo({{"enqueue_", 5}, {"daemon", 2}, {"router_server", 1}, {"statistic", 1}}));
    std::vector<Cpus> bound;
    auto threads = LibraryThreads();
    for (const pid_t worker : threads["enqueue_"]) bound.push_back(g_processManager.bindings[worker]);
    EXPECT_THAT(bound, UnorderedElementsAre(Cpus{1}, Cpus{2}, Cpus{5}, Cpus{6}, Cpus{7}));
    EXPECT_THAT(sandbox_.SudoCalls(), IsEmpty());
    ExpectForwarding();

    g_processManager.result = 1;
    EXPECT_EQ(StartUnconnected(), BKX_DRIVER_ERROR);
    g_processManager.result = 0;
}

TEST_F(OnDevice, VirtualFunctionsBindWithinTheCpusOfOneDevice) {
    UseProcessManager();
    hostSetVdevNum(2);
    SetWorkcores(MAIN_DEVICE, {1, 2});  // the physical function of device 48: three CPUs
    for (const auto& [device, cpu] : {std::pair(32U, 2U), {48U, 5U}}) {
        hostSetDeviceInfo(device, MODULE_WORKCORE, INFO_VF_CORE_NUM, 1);
        hostSetDeviceInfo(device, MODULE_WORKCORE, INFO_VF_CORE_BITMAP, 0b100);
        InitKxParams params = OneDevice();
        params.deviceId = device;
        g_processManager.bindings.clear();
        ASSERT_EQ(StartUnconnected(params), BKX_OK);
        EXPECT_THAT(g_processManager.bindings, ElementsAre(Pair(_, Cpus{cpu}), Pair(_, Cpus{cpu})));

        const DriverFault fault("halGetVdevNum", DRV_NOT_SUPPORTED);
        EXPECT_EQ(StartUnconnected(params), BKX_DRIVER_ERROR);
    }
}

TEST_F(OnDevice, MachineThatBindsNoWorkerNeedsRealTimePriorityForThem) {
    g_hostName = "QPV_TN";
    Start();
    EXPECT_TRUE(ThreadsComeTo({{"enqueue_", 1}, {"f2nf_", 1}, {"daemon", 1}, {"router_server", 1}, {"statistic", 1}}));
    EXPECT_EQ(g_realTimeThreads, 2U);
    EXPECT_THAT(sandbox_.SudoCalls(), IsEmpty());
    ExpectForwarding();

    g_realTimeAllowed = false;
    EXPECT_EQ(StartUnconnected(), BKX_DRIVER_ERROR);
    EXPECT_TRUE(Log().Contains("Tramline sched_setscheduler failed, errno:1, thread exit."));
}

TEST_F(OnDevice, WithoutWorkcoresOneUnboundWorkerServesThroughThePlainSubscriptions) {
    SetWorkcores(MAIN_DEVICE, {});
    const DriverFault hostSubscriptions("halQueueSubEvent", DRV_NOT_SUPPORTED);
    InitKxParams params = OneDevice();
    params.reschedInterval = UINT32_MAX;  // the watchdog is not to help
    Start(params);
    EXPECT_TRUE(ThreadsComeTo({{"enqueue_", 1}, {"f2nf_", 1}, {"daemon", 1}, {"router_server", 1}, {"statistic", 1}}));
    EXPECT_THAT(sandbox_.SudoCalls(), IsEmpty());
    ExpectForwarding();
    EXPECT_EQ(Log().Text(), "");
}

TEST_F(OnDevice, WatchdogMovesBuffersWhoseEventsWereLost) {
    Start();
    const Queue src;
    const Queue dst;
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    ASSERT_EQ(halQueueUnsubscribe(MAIN_DEVICE, src.Id()), DRV_OK);
    for (uint64_t number = 1; number <= 3; ++number) {
        ASSERT_TRUE(Send(src, {number}));
        ASSERT_TRUE(Receives(dst, {number}));
    }
    ExpectForwarding();
}

// 2 waits in the source while its destination holds 1; then every push of 2 fails. The watchdog's passes and the
// workers repeat it at the pace of its back-off; without the watchdog, the workers do, once it is due, with no event.
TEST_F(OnDevice, PushThatKeepsFailingIsRepeatedWithOrWithoutTheWatchdog) {
    constexpr uint32_t CALLS_OF_ONE_EVENT = 4;  // a cycle and its quick retries
    constexpr uint32_t UNCOUNTED = 1000000;
    for (const bool watchdog : {true, false}) {
        SCOPED_TRACE(watchdog ? "with the watchdog" : "without the watchdog");
        InitKxParams params = OneDevice();
        if (!watchdog) params.reschedInterval = UINT32_MAX;
        Start(params);
        const Queue src;
        const Queue dst(1);
        ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
        ASSERT_TRUE(Send(src, {1, 2}));
        ASSERT_TRUE(ComesToHold(dst, 1));
        {
            const DriverFault fault("halQueueEnQueue", DRV_NO_RESOURCE);
            // Fails no submission; only counts them.
            const DriverFault events("halEschedSubmitEvent", DRV_NO_RESOURCE, 1, UNCOUNTED);
            ASSERT_TRUE(Receives(dst, {1}));

            ASSERT_TRUE(Eventually([&] { return fault.Hits() > 2 * CALLS_OF_ONE_EVENT; }))
                << fault.Hits() << " calls failed";
            if (!watchdog) {
                EXPECT_EQ(hostCallsBeforeFault("halEschedSubmitEvent"), UNCOUNTED);
            }
        }
        EXPECT_TRUE(Receives(dst, {2}));
        ASSERT_TRUE(Send(src, {3}));
        EXPECT_TRUE(Receives(dst, {3}));
        Stop();
    }
}

// The watchdog's passes try a full destination again, and a push that keeps failing is repeated at its back-off: each
// says so once, and the full destination pauses its source once.
TEST_F(OnDevice, FullDestinationAndPushThatKeepsFailingAreEachToldOnce) {
    constexpr uint32_t CALLS_OF_ONE_EVENT = 4;  // a cycle and its quick retries
    constexpr uint32_t UNCOUNTED = 1000000;
    constexpr uint32_t PASSES = 10;
    constexpr std::string_view PUSH_FAILED = "failed, error=[";
    Start();
    Log().SetLevel(DLOG_WARN);
    const bool spared = hostSpareThread(true);
    const Queue src;
    const Queue dst(1);
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    ASSERT_TRUE(Send(src, {1, 2}));
    ASSERT_TRUE(ComesToHold(dst, 1));
    {
        // Fails no call; only counts the watchdog's pause of the events before each of its passes.
        const DriverFault passes("halQueueCtrlEvent", DRV_NO_RESOURCE, 1, UNCOUNTED);
        ASSERT_TRUE(Eventually([] { return UNCOUNTED - hostCallsBeforeFault("halQueueCtrlEvent") >= 2 * PASSES; }));
    }
    EXPECT_EQ(Log().Count(DLOG_WARN, PUSH_FAILED), 1U);
    EXPECT_EQ(Log().Count(DLOG_WARN, "No need to"), 0U);
    ASSERT_TRUE(Receives(dst, {1, 2}));
    {
        const DriverFault fault("halQueueEnQueue", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(src, {3}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > 2 * CALLS_OF_ONE_EVENT; }))
            << fault.Hits() << " calls failed";
    }
    EXPECT_TRUE(Receives(dst, {3}));
    EXPECT_EQ(Log().Count(DLOG_WARN, PUSH_FAILED), 2U);
    hostSpareThread(spared);
}

// The watchdog cannot pause the workers' events before its passes for a while: it says so once, not once a period,
// and once it can again, a new run of failures is told again.
TEST_F(OnDevice, WatchdogTellsEachRunOfFailedPausesOnce) {
    constexpr uint32_t PERIODS = 10;
    constexpr uint32_t UNCOUNTED = 1000000;
    constexpr std::string_view PAUSE_FAILED = "QUE_PAUSE_EVENT failed";
    Start();
    Log().SetLevel(DLOG_WARN);
    const Queue src;
    const Queue dst;
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    ASSERT_TRUE(Send(src, {1}));  // the watchdog serves a device that has been scheduled
    ASSERT_TRUE(Receives(dst, {1}));
    for (uint64_t run = 1; run <= 2; ++run) {
        {
            const DriverFault fault("halQueueCtrlEvent", DRV_NO_RESOURCE);
            ASSERT_TRUE(Eventually([&] { return fault.Hits() >= PERIODS; })) << fault.Hits() << " pauses failed";
        }
        // The next pass that works ends the run.
        const DriverFault counted("halQueueCtrlEvent", DRV_NO_RESOURCE, 1, UNCOUNTED);
        ASSERT_TRUE(Eventually([] { return hostCallsBeforeFault("halQueueCtrlEvent") < UNCOUNTED - 1; }));
    }
    EXPECT_EQ(Log().Count(DLOG_WARN, PAUSE_FAILED), 2U);
}

// A push fails for long enough that its retries wait their longest, with nothing else to do or while its source is fed
// every 20 ms. Once the fault has passed, the buffer that waited arrives within the longest wait and a wake-up, not at
// the next of some slower pace: the watchdog passes every 30 ms, and a worker wakes when the retry is due.
TEST_F(OnDevice, PushWhoseFaultHasPassedIsServedWithinTheLongestWaitIdleOrFed) {
    constexpr std::chrono::milliseconds LASTING{1500};
    constexpr std::chrono::milliseconds PROMPTLY{250};
    Start();
    const bool spared = hostSpareThread(true);
    for (const bool fed : {false, true}) {
        SCOPED_TRACE(fed ? "fed" : "idle");
        const Queue src;
        const Queue dst(1);
        ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
        ASSERT_TRUE(Send(src, {1, 2}));
        ASSERT_TRUE(ComesToHold(dst, 1));
        std::atomic<bool> feeding{fed};
        uint64_t sent = 0;
        {
            std::optional<DriverFault> fault(std::in_place, "halQueueEnQueue", DRV_NO_RESOURCE);
            ASSERT_TRUE(Receives(dst, {1}));
            ASSERT_TRUE(Eventually([&] { return fault->Hits() > 4; }));
            auto feeder = std::async(std::launch::async, [&] {
                hostSpareThread(true);
                for (uint64_t number = 3; feeding; ++number, ++sent) {
                    if (!src.Send(Numbered(number))) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            std::this_thread::sleep_for(LASTING);
            const auto lifted = std::chrono::steady_clock::now();
            fault.reset();
            ASSERT_TRUE(Receives(dst, {2}));
            EXPECT_LT(MillisecondsSince(lifted), PROMPTLY.count());
            feeding = false;
        }
        EXPECT_TRUE(Receives(dst, Sequence(3, sent)));
        EXPECT_EQ(Client().Unbind(src, dst), BKX_OK);
    }
    hostSpareThread(spared);
}

// A source whose events are lost is served by the watchdog alone, whose period is long here. Its push fails in the
// watchdog's pass, and then twice more: those are quick retries, which the workers make at once, not one a period.
TEST_F(OnDevice, FailureMetInAWatchdogPassGetsItsQuickRetriesAtOnce) {
    constexpr uint32_t QUICK_FAILURES = 3;
    constexpr uint32_t WATCHDOG_PERIOD_MS = 400;
    constexpr std::chrono::milliseconds PROMPTLY{
        250};  // below the two periods that quick retries left to it would take
    InitKxParams params = OneDevice();
    params.reschedInterval = WATCHDOG_PERIOD_MS;
    Start(params);
    const bool spared = hostSpareThread(true);
    const Queue src;
    const Queue dst;
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    ASSERT_EQ(halQueueUnsubscribe(MAIN_DEVICE, src.Id()), DRV_OK);
    {
        const DriverFault fault("halQueueEnQueue", DRV_NO_RESOURCE, QUICK_FAILURES);
        ASSERT_TRUE(Send(src, {1}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > 0; }));
        const auto failed = std::chrono::steady_clock::now();
        ASSERT_TRUE(Receives(dst, {1}));
        EXPECT_LT(MillisecondsSince(failed), PROMPTLY.count());
        EXPECT_EQ(fault.Hits(), QUICK_FAILURES);
    }
    hostSpareThread(spared);
}

// A source that feeds a hash group cannot read the head of its buffer, long enough for its retries to wait their
// longest. A plain route beside it meets a few failed dequeues, which pass, and each of its buffers arrives at the pace
// of its own retries.
TEST_F(OnDevice, PassingFailureBesideALastingFaultIsServedAtItsOwnPace) {
    constexpr std::chrono::milliseconds SETTLE{1500};
    constexpr std::chrono::milliseconds PROMPTLY{250};
    Start();
    const bool spared = hostSpareThread(true);
    const Queue hashed, member, src, dst;
    ASSERT_EQ(Client().AddRoute(hashed, Endpoint::Group(NewGroup({member}), GroupPolicy::HASH)), BKX_OK);
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    {
        const DriverFault lasting("halMbufGetPrivInfo", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(hashed, {1}));
        ASSERT_TRUE(Eventually([&] { return lasting.Hits() > 4; }));
        std::this_thread::sleep_for(SETTLE);
        uint64_t number = 1;
        for (const uint32_t failures : {1U, 5U, 1U, 5U}) {
            SCOPED_TRACE(testing::Message() << failures << " failed dequeues");
            const DriverFault passing("halQueueDeQueue", DRV_NO_RESOURCE, failures);
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(Send(src, {number}));
            ASSERT_TRUE(Receives(dst, {number++}));
            EXPECT_LT(MillisecondsSince(sent), PROMPTLY.count());
        }
    }
    EXPECT_TRUE(Receives(member, {1}));
    hostSpareThread(spared);
}

// Every wait for events fails for a while. The waiters pause longer and longer, and the watchdog's passes still move
// the buffers meanwhile.
TEST_F(OnDevice, LastingFailureOfEventWaitsPausesTheWaitersLongerAndLongerWhileTheWatchdogMovesBuffers) {
    constexpr uint64_t WAITERS = 3;                    // a worker of each kind and the control server
    constexpr std::chrono::milliseconds SETTLE{3000};  // by then each waiter pauses for the longest
    constexpr std::chrono::milliseconds WINDOW{2000};
    constexpr std::chrono::milliseconds LONGEST_PAUSE{500};
    SetWorkcores(MAIN_DEVICE, {});
    Start();
    ASSERT_TRUE(ThreadsComeTo({{"enqueue_", 1}, {"f2nf_", 1}, {"daemon", 1}, {"router_server", 1}, {"statistic", 1}}));
    const Queue src, dst;
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    {
        const DriverFault fault("halEschedWaitEvent", DRV_NO_RESOURCE);
        ASSERT_TRUE(fault.Strikes());
        EXPECT_LE(fault.HitsOnceSettled(SETTLE, WINDOW), PACED_CALLS_ROOM * WAITERS * (WINDOW / LONGEST_PAUSE + 1))
            << "waits failed in " << WINDOW.count() << " ms";
        ASSERT_TRUE(Send(src, {1}));
        EXPECT_TRUE(Receives(dst, {1}));
    }
    ASSERT_TRUE(Send(src, {2}));
    EXPECT_TRUE(Receives(dst, {2}));
}

TEST_F(OnDevice, EndpointsNameDevicesByTheHostsNumbers) {
    constexpr uint32_t HOST_NUMBER = 9;
    hostMapDevice(HOST_NUMBER, MAIN_DEVICE);
    Start();
    const Queue src;
    const Queue dst;
    ASSERT_EQ(Client().AddRoute(Endpoint(src).OnDevice(HOST_NUMBER), Endpoint(dst).OnDevice(HOST_NUMBER)), BKX_OK);
    ASSERT_TRUE(Send(src, Sequence(1, 10)));
    EXPECT_TRUE(Receives(dst, Sequence(1, 10)));
}

TEST_F(OnDevice, RootModelsNameDevicesByTheHostsNumbers) {
    constexpr uint32_t HOST_NUMBER = 9;
    hostMapDevice(HOST_NUMBER, MAIN_DEVICE);
    Start();
    const Queue requests;
    const Queue responses;
    const DynamicSchedRecord record{
        1, {requests.Id(), HOST_NUMBER, 0, 0, 0}, {responses.Id(), HOST_NUMBER, 0, 0, 0}, {}};
    ASSERT_EQ(Client().InitDynamicSched(record), BKX_OK);
    EXPECT_EQ(requests.Info().subF2NFGroupId, DEFAULT_ENQUE_GROUP_ID);
    EXPECT_EQ(responses.Info().subGroupId, DEFAULT_ENQUE_GROUP_ID);
}

TEST_F(OnDevice, RegionsAreRegisteredWithTheirOwnSize) {
    hostAddMemoryGroup("pool");
    InitKxParams params = OneDevice();
    params.schedPolicy = SCHED_POLICY_LOAD_DUNX;
    Start(params);
    Log().SetLevel(DLOG_INFO);
    const auto handle = Client().CreateHandle(0, LoopbackRankTable());
    ASSERT_EQ(handle.result, BKX_OK);
    EXPECT_TRUE(Log().Contains("Register meomory size[8589934592]"));
    EXPECT_EQ(Client().DestroyHandle(handle.value), BKX_OK);
}

TEST_F(OnDevice, SupervisedStartNeedsTheDriverToNameItsHostProcess) {
    InitKxParams stranger = Supervised();
    stranger.hostPid = HOST_PID + 1;
    EXPECT_EQ(StartUnconnected(stranger), BKX_DRIVER_ERROR);
    EXPECT_TRUE(Log().Contains("CheckBindHostPid failed, hostpid not right."));
    g_hostPidResults = {DRV_TRY_AGAIN, DRV_NOT_PERMITTED};
    EXPECT_EQ(StartUnconnected(Supervised()), BKX_DRIVER_ERROR);
    EXPECT_TRUE(Log().Contains("call drvQueryProcessHostPid failed, ret[21]"));
    EXPECT_THAT(LibraryThreads(), IsEmpty());

    stranger.starter = STARTER_UNSUPERVISED;
    EXPECT_EQ(StartUnconnected(stranger), BKX_OK);
    g_hostPidResults = {DRV_TRY_AGAIN, DRV_TRY_AGAIN};
    Start(Supervised(), {MAIN_DEVICE, ClientKind::IN_DEVICE});
    ExpectForwarding();
}

TEST_F(OnDevice, WorkersThatStopTurningAreReportedToTheDaemon) {
    InitKxParams params = Supervised();
    params.abnormalInterval = 1;
    Start(params);
    ASSERT_EQ(halEschedDettachDevice(MAIN_DEVICE), DRV_OK);  // which ends every waiting worker
    std::vector<std::string> calls;
    ASSERT_TRUE(Eventually([&] { return !(calls = daemon_.TakeCalls()).empty(); }));
    EXPECT_EQ(calls[0], "abnormal 0 3 4711 2");
    EXPECT_TRUE(Log().Contains("Enqueue thread has missed heartbeat for 1 seconds"));

    Start(params);
    ExpectForwarding();
}

TEST_F(OnDevice, SubModuleOfTheZelPlatformNeedsNoGroupNameAndHasTheShorterThreshold) {
    constexpr ModuleStartRecord RECORD = {MAIN_DEVICE, {}, HOST_PID, 0};
    hostSetDeviceInfo(MAIN_DEVICE, MODULE_SYSTEM, INFO_VERSION, 0x0B00);
    Log().SetLevel(DLOG_INFO);
    sandbox_.WriteStartFile(RECORD, "--deviceId=0\n--pid=4711\n");
    ASSERT_EQ(StartTramlineModule(&RECORD), 0);
    EXPECT_TRUE(Log().Contains("ProfileManager logThresholdTick is [20000]"));
    EXPECT_TRUE(Eventually([] { return g_realTimeThreads == 1; }));  // the watchdog
    EXPECT_EQ(ControlClient().Connect(), BKX_OK);
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    EXPECT_THAT(daemon_.TakeCalls(), ElementsAre("response:33 0 3 4711 0", "response:37 0 3 4711 0"));
}

// A second start that fails before it has let go of the running scheduler leaves it serving its routes, and the daemon
// its stop; one that fails later leaves nothing running. Either way the daemon is told of the stop afterwards.
TEST_F(OnDevice, FailedSecondSubModuleStartKeepsTheRunningOneUnlessItHadReplacedIt) {
    constexpr ModuleStartRecord RECORD = {MAIN_DEVICE, {}, HOST_PID, 0};
    const std::string file = "--deviceId=0\n--pid=4711\n";
    const std::string failed = "EM9002 0 3 4711 0";
    const struct {
        const char* what;
        std::optional<std::string> file;  // none: the daemon wrote no file
        const char* failingCall;          // fails on its first call after `skip` good ones
        uint32_t skip;
        std::vector<std::string> told;
        bool replaces;
    } cases[] = {
        {"no file", std::nullopt, nullptr, 0, {}, false},
        {"refused line", file + "--vfId=17", nullptr, 0, {}, false},
        {"unknown group", file + "--kxInitGroupName=stranger", nullptr, 0, {"EM9001 0 3 4711 0"}, false},
        {"unreadable CPU layout", file, "halGetDeviceInfo", 0, {failed}, false},
        {"stranger's host process", "--deviceId=0\n--pid=4712\n", nullptr, 0, {failed}, true},
        {"scheduler start", file, "halEschedCreateGrp", 1, {failed}, true},
        {"success", file, nullptr, 0, {"response:33 0 3 4711 0"}, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        sandbox_.WriteStartFile(RECORD, file);
        ASSERT_EQ(StartTramlineModule(&RECORD), 0);
        ControlClient client;
        ASSERT_EQ(client.Connect(), BKX_OK);
        const Queue src;
        const Queue dst;
        ASSERT_EQ(client.Bind(src, dst), BKX_OK);
        daemon_.TakeCalls();

        if (row.file) sandbox_.WriteStartFile(RECORD, *row.file);
        std::optional<DriverFault> fault;
        if (row.failingCall != nullptr) fault.emplace(row.failingCall, DRV_NO_RESOURCE, 1, row.skip);
        const bool succeeds = row.told.size() == 1 && row.told[0].rfind("response:33", 0) == 0;
        EXPECT_EQ(StartTramlineModule(&RECORD), succeeds ? 0 : -1);
        fault.reset();
        EXPECT_EQ(daemon_.TakeCalls(), row.told);

        if (!row.replaces) {
            // The same scheduler, routes and control connection as before.
            ASSERT_TRUE(Send(src, Sequence(1, 10)));
            EXPECT_TRUE(Receives(dst, Sequence(1, 10)));
            EXPECT_EQ(client.Unbind(src, dst), BKX_OK);
        } else if (succeeds) {
            EXPECT_EQ(ControlClient().Connect(), BKX_OK);
        } else {
            EXPECT_TRUE(ThreadsComeTo({}));
        }
        EXPECT_EQ(StopTramlineModule(nullptr), 0);
        EXPECT_THAT(daemon_.TakeCalls(), ElementsAre("response:37 0 3 4711 0"));
        EXPECT_TRUE(ThreadsComeTo({}));
    }
}

// A caller's start made while the daemon counts its sub-module as started releases the daemon's scheduler and leaves
// its device to the daemon; the scheduler that it makes stays the caller's, whichever of the two stops first: the
// daemon's stop is answered without ending it, and the caller's stop detaches its device.
TEST_F(OnDevice, CallersSchedulerThatReplacesTheDaemonsStaysTheCallers) {
    constexpr uint32_t DAEMONS_DEVICE = 2;
    constexpr ModuleStartRecord RECORD = {DAEMONS_DEVICE, {}, HOST_PID, 0};
    const std::string file = "--deviceId=2\n--pid=4711\n";
    for (const bool replacingStartFails : {false, true}) {
        for (const bool callerStopsFirst : {false, true}) {
            SCOPED_TRACE(std::string(replacingStartFails ? "after a replacing start failed" : "while it runs") +
                         (callerStopsFirst ? ", the caller stops first" : ", the daemon stops first"));
            sandbox_.WriteStartFile(RECORD, file);
            ASSERT_EQ(StartTramlineModule(&RECORD), 0);
            if (replacingStartFails) {
                sandbox_.WriteStartFile(RECORD, file);
                const DriverFault fault("halEschedCreateGrp", DRV_NO_RESOURCE, 1, 1);
                ASSERT_EQ(StartTramlineModule(&RECORD), -1);
            }
            daemon_.TakeCalls();

            Start();
            EXPECT_EQ(halEschedAttachDevice(DAEMONS_DEVICE), DRV_ALREADY_ATTACHED);
            if (callerStopsFirst) Stop();
            EXPECT_EQ(StopTramlineModule(nullptr), 0);
            EXPECT_THAT(daemon_.TakeCalls(), ElementsAre("response:37 2 3 4711 0"));
            if (!callerStopsFirst) {
                ExpectForwarding();
                Stop();
            }
            EXPECT_EQ(halEschedAttachDevice(MAIN_DEVICE), DRV_OK) << "the caller's scheduler left its device attached";
            EXPECT_EQ(halEschedAttachDevice(DAEMONS_DEVICE), DRV_ALREADY_ATTACHED);
        }
    }
}

TEST_F(OnDevice, CallersStopEndsOnlyTheCallersSchedulerAndLeavesTheDaemonItsDevice) {
    ExpectTheCallersStopToEndOnlyItsOwn(Sides(), Log());
}

TEST_F(OnDevice, DeviceIsHandedBackOnceNeitherTheDaemonsStopNorTheCallersSchedulerHoldsIt) {
    ExpectTheDeviceHandedBackOnceNothingHoldsIt(Sides(), Log());
}

// The daemon's stop leaves running the caller's scheduler that replaced its own, and the daemon's next start fails
// before it parts with that scheduler: the device stays held by it, so the caller's stop keeps it attached for the
// daemon's other modules, and then hands it back.
TEST_F(OnDevice, DaemonsStartThatFailsBeforeItReplacesTheCallersSchedulerLeavesThatOneHoldingTheDevice) {
    const DaemonAndCaller sides = Sides();
    ASSERT_EQ(sides.daemonStart(MAIN_DEVICE), 0);
    ASSERT_EQ(halEschedCreateGrp(MAIN_DEVICE, OTHER_MODULES_GROUP, EVENT_GROUP_BOUND_CPU), DRV_OK);
    ASSERT_EQ(StartUnconnected(), BKX_OK);
    EXPECT_EQ(StopTramlineModule(nullptr), 0);
    {
        const DriverFault unreadableLayout("halGetDeviceInfo", DRV_NO_RESOURCE, 1);
        EXPECT_EQ(sides.daemonStart(MAIN_DEVICE), -1);
    }
    Stop();
    EXPECT_TRUE(ThreadsComeTo({}));
    EXPECT_TRUE(OthersGroupStands(MAIN_DEVICE)) << "the caller's stop detached the daemon's device";
    EXPECT_THAT(daemon_.TakeCalls(),
                ElementsAre("response:33 0 3 4711 0", "response:37 0 3 4711 0", "EM9002 0 3 4711 0"));
    EXPECT_EQ(halEschedDettachDevice(MAIN_DEVICE), DRV_OK);

    ASSERT_EQ(StartUnconnected(), BKX_OK);
    Stop();
    EXPECT_EQ(halEschedDettachDevice(MAIN_DEVICE), DRV_INVALID_DEVICE) << "the caller's stop left its device attached";
}

// A caller's stop that releases its scheduler while the daemon's start is under way, before that start has taken the
// scheduler over, leaves the device of the start served: the daemon's stop keeps it attached for the other modules.
TEST_F(OnDevice, CallersStopDuringTheDaemonsStartLeavesTheStartsDeviceServed) {
    constexpr uint32_t DAEMONS_DEVICE = 2;
    const ModuleStartRecord record = {DAEMONS_DEVICE, {}, HOST_PID, 0};
    const std::string told = " " + std::to_string(DAEMONS_DEVICE) + " 3 4711 0";
    ExpectTheDaemonsDeviceSurvivesTheRace(
        DAEMONS_DEVICE, EVENT_GROUP_BOUND_CPU,
        {[this] { return StartUnconnected(); }, [] { Stop(); },
         [&] {
             sandbox_.WriteStartFile(record, "--deviceId=" + std::to_string(DAEMONS_DEVICE) + "\n--pid=4711\n");
             return StartTramlineModule(&record);
         },
         [&] {
             EXPECT_THAT(daemon_.TakeCalls(), ElementsAre("response:33" + told, "response:37" + told));
             EXPECT_TRUE(ThreadsComeTo({}));
         }});
}

TEST_F(OnDevice, MemoryFiguresIncludeTheSharedVirtualMemory) {
    Log().SetLevel(DLOG_INFO);
    KxProcMemStatistic memory;
    memory.InitProcMemStatistic();
    for (const char* summary : {"pool\nheap: peak_page_cnt=2; peak_hpage_cnt=1\n", "peak_page_cnt=4; peak_hpage_cnt=0",
                                "peak_page_cnt=0; peak_hpage_cnt=0", "peak_page_cnt=5", ""}) {
        sandbox_.Write("/proc/svm/task/" + std::to_string(getpid()) + "/summary", summary);
        memory.StatisticProcMemInfo();
    }
    memory.PrintOutProcMemInfo(0);
    EXPECT_TRUE(Log().Contains("svmmemavg=1060864 B, svmmemhwm=2105344 B"));
}

}  // namespace
}  // namespace bkx::test
