// The fault scenario, again and again, with each of the library's driver calls in turn made to fail: once, and in the
// other test, for a run of calls one after another, of each length in RUN_LENGTHS.
//
// A short run gets through a sample of the calls, spread over the functions; a long one through all of them.
// TRAMLINE_STRESS_FAULT, as a failure, a crash or a hang prints it, repeats a single one, in the test of its kind.
//
// stress_test links the library as it runs on a host. stress_device_test compiles this file with
// TRAMLINE_SWEEP_ON_DEVICE and links the library as it runs on a device, where it calls some functions of the driver
// that a host's never does.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "stress/fault_scenario.h"
#include "support/log_guard.h"

#ifdef TRAMLINE_SWEEP_ON_DEVICE
#include "common/platform_hooks.h"
#endif

namespace {

// The host process that the library serves; only on a device does the library ask the driver for it.
constexpr uint32_t HOST_PID = 4711;

}  // namespace

#ifdef TRAMLINE_SWEEP_ON_DEVICE
// In place of the archive's stand-in, which names no process.
int32_t drvQueryProcessHostPid(uint32_t pid, uint32_t, uint32_t, uint32_t* hostPid, uint32_t*) {
    if (pid != static_cast<uint32_t>(getpid())) return DRV_INVALID_ARGUMENT;
    *hostPid = HOST_PID;
    return DRV_OK;
}
#endif

namespace bkx::test {
namespace {

using client::Clock;

constexpr const char* MEMORY_GROUP = "sweep";

// Every driver function that the library calls in the run context of this program, but two: drvDeviceGetBareTgid,
// which names the process and has no way to fail, and halQueueQueryInfo, which only describes a queue after another
// call has failed. Nor is halGetVdevNum here, which is asked only for a virtual device that this scenario does not
// serve. Only on a host does the library set its process's priority, on a device of this kind; only on a device does
// its watchdog pause and resume the events of a group, does it ask for the device's own number of one that the host
// names, and, while it serves one device, subscribe queues in the plain way (halQueueSubF2NFEvent, halQueueSubscribe
// and their undoing), where on a host it takes the enhanced calls.
constexpr const char* FUNCTIONS[] = {
    "halBuffGetInfo",
    "halBuffInit",
    "halBuffPut",
    "halEschedAckEvent",
    "halEschedAttachDevice",
    "halEschedCreateGrp",
    "halEschedDettachDevice",
    "halEschedSetGrpEventQos",
    "halEschedSubmitEvent",
    "halEschedSubscribeEvent",
    "halEschedWaitEvent",
    "halGetDeviceInfo",
    "halGrpAttach",
    "halGrpQuery",
    "halMbufAlloc",
    "halMbufAllocEx",
    "halMbufCopyRef",
    "halMbufFree",
    "halMbufGetBuffAddr",
    "halMbufGetBuffSize",
    "halMbufGetDataLen",
    "halMbufGetPrivInfo",
    "halMbufSetDataLen",
    "halMbufUnBuild",
    "halQueueAttach",
    "halQueueCreate",
    "halQueueDeQueue",
    "halQueueDeQueueBuff",
    "halQueueDestroy",
    "halQueueEnQueue",
    "halQueueEnQueueBuff",
    "halQueueGetStatus",
    "halQueueGrant",
    "halQueueInit",
    "halQueuePeek",
    "halQueueQuery",
    "halQueueSet",
    "halQueueSubEvent",
    "halQueueSubscribe",
    "halQueueUnsubEvent",
    "halQueueUnsubscribe",
    "halSdmaCopy",
#ifdef TRAMLINE_SWEEP_ON_DEVICE
    "drvGetLocalDevIDByHostDevID",
    "halQueueCtrlEvent",
    "halQueueSubF2NFEvent",
    "halQueueUnsubF2NFEvent",
#else
    "halEschedSetPidPriority",
#endif
};

// The library means to do without the result of some calls of these.
constexpr const char* MAY_FAIL_SILENTLY[] = {
    "halEschedDettachDevice",   // the last step of a stop
    "halEschedSetPidPriority",  // a wish
    "halQueueSet",              // likewise
    "halGetDeviceInfo",         // the number of service cores counts as 0
    "halMbufGetDataLen",        // a channel sends the whole buffer instead
    "halQueueUnsubEvent",       // a source that is not paused only causes needless passes
#ifdef TRAMLINE_SWEEP_ON_DEVICE
    "halQueueUnsubscribe",          // likewise, where a device pauses a source with the plain call
    "drvGetLocalDevIDByHostDevID",  // the host's number of a device is taken for its own, as it is here
#endif
};

// Short enough for the calls that a request or a stage makes only a few times, and long enough to outlast every
// quick retry, with which the library makes up for a single failure; the last outlasts the back-off's longest wait.
constexpr uint32_t RUN_LENGTHS[] = {5, 50, FaultRun::OUTLASTS_BACK_OFF};

struct Fault {
    uint32_t servedDevices = 1;
    std::string function;
    uint32_t skip = 0;
    uint32_t length = 1;

    // A single failure keeps the replay line that it has always had.
    std::string Replay() const {
        std::ostringstream text;
        text << "TRAMLINE_STRESS_FAULT='" << servedDevices << " " << function << " " << skip;
        if (length != 1) text << " " << length;
        text << "'";
        return text.str();
    }
};

// Between them, the two take both ways to the memory groups and to the wake-up queues.
InitKxParams ParamsFor(uint32_t servedDevices) {
    if (servedDevices == 1) {
        InitKxParams params = ForInDeviceClients();
        params.schedPolicy |= SCHED_POLICY_LOAD_DUNX;
        params.devIds = {SECOND_DEVICE};
        params.hostPid = HOST_PID;
        return params;
    }
    InitKxParams params = TwoDevices();
    params.kxInitGroupName = MEMORY_GROUP;
    params.needAttachGroup = true;
    return params;
}

uint32_t QueueCount() {
    return hostQueueCount(MAIN_DEVICE) + hostQueueCount(SECOND_DEVICE);
}

class FaultSweep : public testing::Test {
protected:
    FaultSweep() {
        hostAddMemoryGroup(MEMORY_GROUP);
        hostSpareThread(true);
        log_.SetLevel(DLOG_WARN);
    }

    ~FaultSweep() override {
        // A check on another thread than the test's own names no fault.
        if (HasFailure())
            std::cerr << "The last fault: " << lastFault_ << "\nThe log of the last round:\n" << log_.Text();
    }

    // Tries the faults of one plan after another, or the one fault that is to be repeated, until the time is up. The
    // plan has a fault for each of the `lengths`.
    void Sweep(const std::vector<uint32_t>& lengths) {
        Dice dice(ChooseSeed());
        const Clock::time_point end = ChooseEnd();
        if (const char* text = std::getenv("TRAMLINE_STRESS_FAULT")) {
            Fault fault;
            std::istringstream words(text);
            ASSERT_TRUE(words >> fault.servedDevices >> fault.function >> fault.skip);
            if (!(words >> fault.length)) fault.length = 1;
            ASSERT_NE(fault.length, 0U);
            if ((fault.length == 1) != (lengths == std::vector<uint32_t>{1}))
                GTEST_SKIP() << "a fault of the other test";
            do {
                Survive(fault);
            } while (!HasFailure() && Clock::now() < end);
            return;
        }
        uint64_t rounds = 0;
        uint64_t triedInAll = 0;
        do {
            const std::vector<Fault> plan = Plan(dice, lengths);
            size_t tried = 0;
            size_t reached = 0;
            while (!HasFailure() && tried < plan.size() && (tried == 0 || Clock::now() < end))
                reached += Survive(plan[tried++]);
            std::cout << tried << " of " << plan.size() << " faults tried, " << reached << " reached" << std::endl;
            ++rounds;
            triedInAll += tried;
        } while (!HasFailure() && Clock::now() < end);
        std::cout << "In all: " << rounds << " rounds, " << triedInAll << " faults tried, " << delivered_
                  << " buffers delivered" << std::endl;
    }

    // Set where the program links the library as it runs on a device.
    bool onDevice_ = false;

private:
    // One fault of each length for each call that a run without any has made. Every function has its turn before one
    // has another.
    std::vector<Fault> Plan(Dice& dice, const std::vector<uint32_t>& lengths) {
        std::vector<std::vector<Fault>> byFunction(std::size(FUNCTIONS));
        for (const uint32_t servedDevices : {1, 2}) {
            for (const char* function : FUNCTIONS) hostFailCalls(function, FAULT_CODE, NEVER, 1);
            lastWords_.Set("the sweep's run without a fault, on " + std::to_string(servedDevices) + " served devices",
                           LONGEST_RUN);
            EXPECT_FALSE(Run(servedDevices, nullptr)) << "a failure shows although there was none";
            lastWords_.Clear();
            for (size_t i = 0; i < std::size(FUNCTIONS); ++i) {
                const uint32_t calls = NEVER - hostCallsBeforeFault(FUNCTIONS[i]);
                hostFailCalls(FUNCTIONS[i], DRV_OK, 0, 0);
                for (uint32_t skip = 0; skip < calls; ++skip) {
                    for (const uint32_t length : lengths)
                        byFunction[i].push_back({servedDevices, FUNCTIONS[i], skip, length});
                }
            }
        }
        std::mt19937_64 shuffler(dice.Seed());
        size_t most = 0;
        for (size_t i = 0; i < byFunction.size(); ++i) {
            EXPECT_FALSE(byFunction[i].empty()) << "the scenario never reaches " << FUNCTIONS[i];
            std::shuffle(byFunction[i].begin(), byFunction[i].end(), shuffler);
            most = std::max(most, byFunction[i].size());
        }
        std::shuffle(byFunction.begin(), byFunction.end(), shuffler);
        std::vector<Fault> plan;
        for (size_t turn = 0; turn < most; ++turn) {
            for (const std::vector<Fault>& faults : byFunction) {
                if (turn < faults.size()) plan.push_back(faults[turn]);
            }
        }
        return plan;
    }

    // Answers whether the fault was reached: how often the library waits or looks at a queue varies from run to run.
    bool Survive(const Fault& fault) {
        const std::string replay = lastFault_ = fault.Replay();
        SCOPED_TRACE(replay);
        lastWords_.Set(replay, LONGEST_RUN);
        const uint64_t buffersBefore = hostLiveBuffers();
        const uint64_t blocksBefore = hostLiveBlocks();
        const uint32_t queuesBefore = QueueCount();
        FaultRun injected(fault.function, FAULT_CODE, fault.length, fault.skip);
        const bool shown = Run(fault.servedDevices, &injected);
        EXPECT_TRUE(IsNotFlooded(log_.Text()));
        const uint64_t hits = injected.Hits();
        const bool reached = hits != 0;
        lastWords_.Clear();

        if (!reached || std::count(std::begin(MAY_FAIL_SILENTLY), std::end(MAY_FAIL_SILENTLY), fault.function) == 0) {
            EXPECT_EQ(shown, reached) << "a failure shows as a code or a log line, and only a failure";
        }
        // What the driver refuses to take back stays, once for each failed call, or less often if the library tries
        // again; a queue may have tokens in it.
        const auto kept = [&](const char* function) { return fault.function == function ? hits : 0; };
        const auto keeps = [&](uint64_t count, uint64_t most) {
            return fault.length == 1 ? count == most : count <= most;
        };
        const uint64_t keptQueues = QueueCount() - queuesBefore;
        EXPECT_PRED2(keeps, keptQueues, kept("halQueueDestroy"));
        if (keptQueues == 0) {
            EXPECT_PRED2(keeps, hostLiveBuffers() - buffersBefore, kept("halMbufFree"));
        }
        EXPECT_PRED2(keeps, hostLiveBlocks() - blocksBefore, kept("halBuffPut"));
        return reached;
    }

    // Answers whether a failure has shown.
    bool Run(uint32_t servedDevices, FaultRun* fault) {
        log_.Clear();
        // The plain subscriptions take queues of the served device only.
        const bool reachesOther = servedDevices == 2 || !onDevice_;
        FaultScenario scenario(ParamsFor(servedDevices), {reachesOther ? SECOND_DEVICE : MAIN_DEVICE, onDevice_}, log_,
                               fault);
        scenario.Run();
        delivered_ += scenario.Delivered();
        EXPECT_EQ(hostMisuseCount(), 0U);
        // In case that was the call that failed.
        for (const uint32_t device : {MAIN_DEVICE, SECOND_DEVICE}) halEschedDettachDevice(device);
        return scenario.SawFailureCode() || log_.Contains(std::to_string(FAULT_CODE)) || LoggedUnusualError();
    }

    // The scenario breaks one destination on purpose, which accounts for two errors.
    bool LoggedUnusualError() const {
        constexpr size_t USUAL_ERRORS = 2;
        return log_.Count("[ERROR]") > USUAL_ERRORS;
    }

    LogCapture log_;
    LastWords lastWords_;
    uint64_t delivered_ = 0;
    std::string lastFault_ = "none";
};

const std::vector<uint32_t> SINGLE{1};
const std::vector<uint32_t> LASTING(std::begin(RUN_LENGTHS), std::end(RUN_LENGTHS));

#ifdef TRAMLINE_SWEEP_ON_DEVICE
// Each device has a control CPU, CPU 0, to which the router binds itself, and two Workcore CPUs, to which the process
// manager binds the workers. The archive's stand-in for the process manager binds nothing, so those need not exist.
class FaultSweepOnDevice : public FaultSweep {
protected:
    FaultSweepOnDevice() {
        constexpr uint64_t WORKCORES = 0b110;
        for (const uint32_t device : {MAIN_DEVICE, SECOND_DEVICE}) {
            hostSetDeviceInfo(device, MODULE_WORKCORE, INFO_CORE_NUM, 2);
            hostSetDeviceInfo(device, MODULE_WORKCORE, INFO_CORE_BITMAP, WORKCORES);
        }
        setenv("PROCMGR_WORKCORE_CPUSET", "1", 1);
        onDevice_ = true;
    }
    ~FaultSweepOnDevice() override { unsetenv("PROCMGR_WORKCORE_CPUSET"); }
};

TEST_F(FaultSweepOnDevice, AnyOneFailedDriverCallShowsAndIsSurvived) {
    Sweep(SINGLE);
}

TEST_F(FaultSweepOnDevice, AnyRunOfFailedDriverCallsShowsAndIsSurvived) {
    Sweep(LASTING);
}
#else
TEST_F(FaultSweep, AnyOneFailedDriverCallShowsAndIsSurvived) {
    Sweep(SINGLE);
}

TEST_F(FaultSweep, AnyRunOfFailedDriverCallsShowsAndIsSurvived) {
    Sweep(LASTING);
}
#endif

}  // namespace
}  // namespace bkx::test
