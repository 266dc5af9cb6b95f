// Queues that vanish and driver calls that fail under running routes.
#include <optional>

#include "support/call_gate.h"
#include "support/library_test.h"

namespace bkx::test {
namespace {

using testing::IsEmpty;

constexpr int32_t NOT_SUBSCRIBED = -1;

class BrokenQueue : public LibraryTest {
protected:
    void SetUp() override { Start(); }
};

TEST_F(BrokenQueue, SourceTurnsItsRoutesAbnormalAndASharedDestinationCarriesOn) {
    Queue broken;
    const Queue healthy;
    const Queue own;
    const Queue shared;
    ASSERT_EQ(Client().AddRoutes({{broken, own}, {broken, shared}, {healthy, shared}}).result, BKX_OK);

    broken.Destroy();
    ASSERT_TRUE(Send(healthy, {1, 2}));

    EXPECT_TRUE(Receives(shared, {1, 2}));
    EXPECT_TRUE(TurnAbnormal({{broken.Id(), own.Id()}, {broken.Id(), shared.Id()}}));
    EXPECT_EQ(Client().CountConfigured(ConfigQuery::AllRoutes()).value, 1U);
    EXPECT_TRUE(BecomesIdle());
}

// The broken one stands first, last and in between, whichever way the table orders them.
TEST_F(BrokenQueue, DestinationCostsTheOtherDestinationsNoBuffer) {
    const Queue src;
    std::vector<Queue> destinations = MakeQueues(4);
    for (const Queue& dst : destinations) ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    std::vector<IdPair> abnormal;

    for (const size_t index : {1, 0, 3}) {
        destinations[index].Destroy();
        abnormal.emplace_back(src.Id(), destinations[index].Id());
        ASSERT_TRUE(Send(src, Sequence(10 * index, 5)));
        EXPECT_TRUE(Receives(destinations[2], Sequence(10 * index, 5)));
        EXPECT_TRUE(TurnAbnormal(abnormal));
    }

    EXPECT_TRUE(StaysEmpty(destinations[2]));
    EXPECT_EQ(LiveBuffers(), 0U);
}

TEST_F(BrokenQueue, OnlyDestinationTakesItsSourceAlongAndLeavesTheRestQueued) {
    const Queue src;
    Queue dst;
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);

    dst.Destroy();
    ASSERT_TRUE(Send(src, {1, 2, 3}));

    ASSERT_TRUE(TurnAbnormal({{src.Id(), dst.Id()}}));
    EXPECT_TRUE(LiveBuffersComeTo(2));
    const Queue replacement;
    ASSERT_EQ(Client().Bind(src, replacement), BKX_OK);
    EXPECT_TRUE(Receives(replacement, {2, 3}));
}

TEST_F(BrokenQueue, FullDestinationReleasesEverySourceThatWaitedForIt) {
    const std::vector<Queue> sources = MakeQueues(2);
    const std::vector<Queue> others = MakeQueues(2);
    Queue full(1);
    ASSERT_TRUE(Send(full, {0}));
    for (size_t i = 0; i < sources.size(); ++i) {
        ASSERT_EQ(Client().AddRoutes({{sources[i], full}, {sources[i], others[i]}}).result, BKX_OK);
        ASSERT_TRUE(Send(sources[i], {1, 2, 3}));
    }
    ASSERT_TRUE(BecomesIdle());

    full.Destroy();
    ProvokePass();

    EXPECT_TRUE(TurnAbnormal({{sources[0].Id(), full.Id()}, {sources[1].Id(), full.Id()}}));
    for (size_t i = 0; i < sources.size(); ++i) {
        EXPECT_TRUE(Receives(others[i], {1, 2, 3}));
        ASSERT_TRUE(BecomesIdle());
        ASSERT_TRUE(Send(sources[i], {4}));
        EXPECT_TRUE(Receives(others[i], {4}));
    }
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// Each broken source ends a pass early, and nothing but the one bind request wakes the workers.
TEST_F(BrokenQueue, SourcesBehindItAreServedEvenIfItCannotBeUnsubscribed) {
    std::vector<Queue> sources = MakeQueues(16);
    const std::vector<Queue> destinations = MakeQueues(sources.size());
    std::vector<Route> healthy;
    std::vector<IdPair> broken;
    for (size_t i = 0; i < sources.size(); i += 2) {
        ASSERT_EQ(Client().Bind(sources[i], destinations[i]), BKX_OK);
        broken.emplace_back(sources[i].Id(), destinations[i].Id());
        ASSERT_TRUE(Send(sources[i + 1], {1, 2}));
        healthy.push_back({sources[i + 1], destinations[i + 1]});
    }
    ASSERT_TRUE(BecomesIdle());
    for (size_t i = 0; i < sources.size(); i += 2) sources[i].Destroy();
    const DriverFault fault("halQueueUnsubEvent", DRV_NOT_PERMITTED);

    ASSERT_EQ(Client().AddRoutes(healthy).result, BKX_OK);

    for (size_t i = 1; i < sources.size(); i += 2) EXPECT_TRUE(Receives(destinations[i], {1, 2}));
    EXPECT_TRUE(TurnAbnormal(broken));
    EXPECT_EQ(Client().CountConfigured(ConfigQuery::AllRoutes()).value, healthy.size());
    EXPECT_TRUE(BecomesIdle());
}

TEST_F(BrokenQueue, AbnormalRouteMustBeUnboundBeforeItIsBoundAgain) {
    const Queue src;
    const Queue dst;
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    {
        const DriverFault fault("halQueueGetStatus", DRV_NO_SUCH_QUEUE);
        ProvokePass();
        ASSERT_TRUE(TurnAbnormal({{src.Id(), dst.Id()}}));
    }
    ASSERT_TRUE(Send(src, {1}));

    EXPECT_EQ(Client().Bind(src, dst), BKX_PARAM_INVALID);
    EXPECT_TRUE(StaysEmpty(dst));

    EXPECT_EQ(Client().Unbind(src, dst), BKX_OK);
    EXPECT_THAT(AbnormalRoutes(), IsEmpty());
    EXPECT_EQ(Client().Bind(src, dst), BKX_OK);
    EXPECT_TRUE(Receives(dst, {1}));
}

struct QueueFault {
    const char* name;
    const char* function;
    int32_t code;
    bool clientQueue;  // the source is copied, on threads of its own
    bool breaksRoute;
};

// A source queue that answers as though it were gone. Some answers mean so for a client queue alone.
class FailingSourceQueue : public LibraryTest, public testing::WithParamInterface<QueueFault> {
protected:
    void SetUp() override { Start(); }
};

INSTANTIATE_TEST_SUITE_P(
    , FailingSourceQueue,
    testing::Values(QueueFault{"ClientGoneOnAClientQueue", "halQueueGetStatus", DRV_CLIENT_GONE, true, true},
                    QueueFault{"ClientGoneOnAPlainQueue", "halQueueGetStatus", DRV_CLIENT_GONE, false, false},
                    QueueFault{"NoSuchQueueOnDequeue", "halQueueDeQueue", DRV_NO_SUCH_QUEUE, false, true}),
    [](const auto& test) { return test.param.name; });

TEST_P(FailingSourceQueue, BrokenQueueTurnsItsRouteAbnormalAndAnyOtherIsTriedAgain) {
    const Queue src, dst;
    const Endpoint from = GetParam().clientQueue ? Endpoint::ClientQueue(src) : Endpoint(src);
    ASSERT_EQ(Client().AddRoute(from, dst), BKX_OK);
    ASSERT_TRUE(BecomesIdle());
    {
        const DriverFault fault(GetParam().function, GetParam().code);
        ASSERT_TRUE(Send(src, {1}));
        ASSERT_TRUE(fault.Strikes());
        ASSERT_TRUE(BecomesIdle());
    }

    if (GetParam().breaksRoute) {
        EXPECT_TRUE(TurnAbnormal({{src.Id(), dst.Id()}}));
        EXPECT_TRUE(StaysEmpty(dst));
    } else {
        EXPECT_THAT(AbnormalRoutes(), IsEmpty());
        ProvokePass();
        EXPECT_TRUE(Receives(dst, {1}));
    }
}

struct FailingCall {
    const char* function;
    uint32_t callsBefore;  // those of the sender, and the look for a relation token that begins a cycle
};

// One source with two destinations on its own device and one on another, so that every kind of push occurs.
class FailingDriver : public LibraryTest, public testing::WithParamInterface<FailingCall> {
protected:
    void SetUp() override {
        InitKxParams params = OneDevice();
        params.devIds = {SECOND_DEVICE};
        Start(params);
        for (const Queue& dst : destinations_) ASSERT_EQ(Client().AddRoute(src_, dst), BKX_OK);
        ASSERT_TRUE(BecomesIdle());
    }

    void ExpectDeliveredOnce() {
        for (const Queue& dst : destinations_) EXPECT_TRUE(Receives(dst, {1}));
        ASSERT_TRUE(Send(src_, {2}));
        for (const Queue& dst : destinations_) EXPECT_TRUE(Receives(dst, {2}));
        EXPECT_THAT(AbnormalRoutes(), IsEmpty());
        EXPECT_TRUE(LiveBuffersComeTo(0));
    }

    const Queue src_;
    const Queue destinations_[3] = {Queue(), Queue(Queue::DEFAULT_DEPTH, SECOND_DEVICE), Queue()};
};

INSTANTIATE_TEST_SUITE_P(, FailingDriver,
                         testing::Values(FailingCall{"halQueueGetStatus", 0}, FailingCall{"halQueueDeQueue", 1},
                                         FailingCall{"halQueueEnQueue", 1}, FailingCall{"halMbufCopyRef", 0},
                                         FailingCall{"halMbufAllocEx", 0}, FailingCall{"halSdmaCopy", 0}),
                         [](const auto& test) { return test.param.function; });

TEST_P(FailingDriver, PassingFailureIsRetriedAtOnce) {
    const DriverFault fault(GetParam().function, DRV_NO_RESOURCE, 1, GetParam().callsBefore);

    ASSERT_TRUE(Send(src_, {1}));

    ASSERT_TRUE(fault.Strikes());
    ExpectDeliveredOnce();
}

TEST_P(FailingDriver, LastingFailureSleepsAndIsRetriedByALaterPass) {
    {
        const DriverFault fault(GetParam().function, DRV_NO_RESOURCE, DriverFault::EVERY_CALL, GetParam().callsBefore);
        ASSERT_TRUE(Send(src_, {1}));
        ASSERT_TRUE(fault.Strikes());
        ASSERT_TRUE(BecomesIdle());
    }

    ProvokePass();

    ExpectDeliveredOnce();
}

struct LastingFault {
    const char* name;
    const char* function;
    bool keepSubscribed;  // a full destination does not pause its source
    uint32_t dstDevice;   // another device than the source's makes the push a DMA copy
    bool deafMeanwhile;   // the source cannot be resumed while the fault lasts
    bool asGroup;         // the route's source is a group of one member
};

void PrintTo(const LastingFault& fault, std::ostream* out) {
    *out << fault.name;
}

// A source feeds a destination that holds one buffer; 2 waits for room while 1 is there. Then the consumer takes 1, and
// every push of 2, or the resume of the source after it, fails for longer than one event's quick retries.
class LastingFailure : public LibraryTest, public testing::WithParamInterface<LastingFault> {
protected:
    // One event's cycle and its quick retries each call the failing function once.
    static constexpr uint64_t CALLS_OF_ONE_EVENT = 4;
    static constexpr auto CPU_WINDOW = std::chrono::milliseconds(1500);

    void SetUp() override {
        InitKxParams params = OneDevice();
        params.devIds = {SECOND_DEVICE};
        if (GetParam().keepSubscribed) params.schedPolicy |= SCHED_POLICY_KEEP_SUBSCRIBED;
        Start(params);
    }
};

INSTANTIATE_TEST_SUITE_P(
    , LastingFailure,
    testing::Values(LastingFault{"Enqueue", "halQueueEnQueue", false, MAIN_DEVICE, false, false},
                    LastingFault{"EnqueueKeepingSubscribed", "halQueueEnQueue", true, MAIN_DEVICE, false, false},
                    LastingFault{"EnqueueFromGroup", "halQueueEnQueue", false, MAIN_DEVICE, false, true},
                    LastingFault{"CopyAllocation", "halMbufAllocEx", false, SECOND_DEVICE, false, false},
                    LastingFault{"CopyAllocationKeepingSubscribed", "halMbufAllocEx", true, SECOND_DEVICE, false,
                                 false},
                    LastingFault{"Resume", "halQueueSubEvent", false, MAIN_DEVICE, true, false},
                    LastingFault{"ResumeOfGroup", "halQueueSubEvent", false, MAIN_DEVICE, true, true}),
    [](const auto& test) { return test.param.name; });

TEST_P(LastingFailure, RouteMovesOnByItselfOnceTheDriverRecoversAndSpinsNotMeanwhile) {
    const Queue src;
    const Queue dst(1, GetParam().dstDevice);
    ASSERT_EQ(Client().AddRoute(GetParam().asGroup ? Endpoint::Group(NewGroup({src})) : src, dst), BKX_OK);
    ASSERT_TRUE(Send(src, {1, 2}));
    ASSERT_TRUE(ComesToHold(dst, 1));
    ASSERT_TRUE(BecomesIdle());
    {
        const DriverFault fault(GetParam().function, DRV_NO_RESOURCE);
        ASSERT_TRUE(Receives(dst, {1}));

        ASSERT_TRUE(Eventually([&] { return fault.Hits() > 2 * CALLS_OF_ONE_EVENT; }))
            << fault.Hits() << " calls failed, and then nobody tried again";
        EXPECT_LT(CpuShareOfOtherThreads(CPU_WINDOW), SPINNING_CPU_SHARE);
        // The destination has room, so the source has no reason to be deaf to its own queue.
        EXPECT_EQ(src.Info().subGroupId == NOT_SUBSCRIBED, GetParam().deafMeanwhile);
    }

    EXPECT_TRUE(Receives(dst, {2}));
    ASSERT_TRUE(Send(src, {3, 4}));
    EXPECT_TRUE(Receives(dst, {3, 4}));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_THAT(AbnormalRoutes(), IsEmpty());
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// Every kind of push, the source's own calls, and nothing after the recovery but the library itself.
TEST_P(FailingDriver, LastingFailureIsRepeatedUntilTheDriverRecoversWithoutAnyOtherEvent) {
    constexpr uint64_t CALLS_OF_ONE_EVENT = 4;  // a cycle and its quick retries
    {
        const DriverFault fault(GetParam().function, DRV_NO_RESOURCE, DriverFault::EVERY_CALL, GetParam().callsBefore);
        ASSERT_TRUE(Send(src_, {1}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > 2 * CALLS_OF_ONE_EVENT; }))
            << fault.Hits() << " calls failed, and then nobody tried again";
        EXPECT_LT(CpuShareOfOtherThreads(std::chrono::milliseconds(1500)), SPINNING_CPU_SHARE);
    }
    ExpectDeliveredOnce();
}

// A failed call is retried by the workers themselves, once it is due. A copy into a client queue runs on a thread of
// its own, though, which has to wake them for its result; here that wake-up is refused for a while, and the token that
// stands in for it too. The copy is held until the workers sleep, so that no cycle still under way collects it.
using FailingWakeUp = LibraryTest;

TEST_F(FailingWakeUp, CopyWhoseWakeUpIsRefusedIsCollectedOnceEventsPass) {
    constexpr uint64_t REFUSALS = 8;
    Start();
    const bool spared = hostSpareThread(true);
    const Queue src;
    const Queue dst;
    ASSERT_EQ(Client().AddRoute(src, Endpoint::ClientQueue(dst)), BKX_OK);
    {
        const DriverFault tokens("halQueueEnQueue", DRV_NO_RESOURCE);
        const DriverFault events("halEschedSubmitEvent", DRV_NO_RESOURCE);
        CallGate gate(DriverCall::COPY_IN, dst, Moment::BEFORE);
        ASSERT_TRUE(Send(src, {1}));
        ASSERT_TRUE(gate.Catches());
        ASSERT_TRUE(BecomesIdle());
        gate.Open();
        ASSERT_TRUE(Receives(dst, {1}));
        ASSERT_TRUE(Eventually([&] { return events.Hits() > REFUSALS; }))
            << events.Hits() << " wake-ups refused, and then nobody tried again";
        EXPECT_EQ(LiveBuffers(), 1U) << "the copied buffer was collected without a wake-up";
    }
    EXPECT_TRUE(LiveBuffersComeTo(0));
    ASSERT_TRUE(Send(src, {2}));
    EXPECT_TRUE(Receives(dst, {2}));
    EXPECT_TRUE(WakesNobodyForAWhile());
    EXPECT_TRUE(LiveBuffersComeTo(0));
    hostSpareThread(spared);
}

// The workers of the second device are woken for their own retries.
TEST_F(FailingWakeUp, LastingFailureOnTheSecondDeviceIsRepeatedByItself) {
    constexpr uint64_t CALLS_OF_ONE_EVENT = 4;
    Start(TwoDevices());
    const Queue src(Queue::DEFAULT_DEPTH, SECOND_DEVICE);
    const Queue dst(1, SECOND_DEVICE);
    ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
    ASSERT_TRUE(Send(src, {1, 2}));
    ASSERT_TRUE(ComesToHold(dst, 1));
    ASSERT_TRUE(BecomesIdle());
    {
        const DriverFault fault("halQueueEnQueue", DRV_NO_RESOURCE);
        ASSERT_TRUE(Receives(dst, {1}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > 2 * CALLS_OF_ONE_EVENT; }))
            << fault.Hits() << " calls failed, and then nobody tried again";
    }
    EXPECT_TRUE(Receives(dst, {2}));
    ASSERT_TRUE(Send(src, {3}));
    EXPECT_TRUE(Receives(dst, {3}));
    EXPECT_TRUE(WakesNobodyForAWhile());
}

using FailingSubscription = LibraryTest;

TEST_F(FailingSubscription, SourceThatCouldNotBeResumedAtOnceDoesNotStayDeaf) {
    Start();
    for (const bool asGroup : {false, true}) {
        const Queue src;
        const Queue dst(1);
        ASSERT_EQ(Client().AddRoute(asGroup ? Endpoint::Group(NewGroup({src})) : src, dst), BKX_OK);
        ASSERT_TRUE(Send(src, {1, 2}));
        ASSERT_TRUE(BecomesIdle());
        const DriverFault fault("halQueueSubEvent", DRV_NO_RESOURCE, 1);

        ASSERT_TRUE(Receives(dst, {1, 2}));
        ASSERT_TRUE(fault.Strikes());
        ASSERT_TRUE(BecomesIdle());

        ASSERT_TRUE(Send(src, {3}));
        EXPECT_TRUE(Receives(dst, {3}));
    }
}

TEST_F(FailingSubscription, SecondBindThatCannotRenewItSaysSoAndAThirdMendsIt) {
    Start();
    const Queue src, dst;
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    // The first call finds the old subscription, which is then removed.
    const DriverFault fault("halQueueSubEvent", DRV_NO_RESOURCE, 1, 1);

    EXPECT_EQ(Client().Bind(src, dst), BKX_DRIVER_ERROR);
    EXPECT_EQ(Client().Bind(src, dst), BKX_OK);

    ASSERT_TRUE(BecomesIdle());
    ASSERT_TRUE(Send(src, {1}));
    EXPECT_TRUE(Receives(dst, {1}));
}

using FailingSetUp = LibraryTest;

TEST_F(FailingSetUp, OneWorkerThatCannotSubscribeFailsTheStart) {
    for (const char* function : {"halEschedSubscribeEvent", "halEschedSetGrpEventQos"}) {
        const DriverFault fault(function, DRV_NO_RESOURCE, 1, 7);
        EXPECT_EQ(StartUnconnected(), BKX_DRIVER_ERROR) << function;
        Stop();
    }
}

// The main device is set up in full before the second one starts: the control thread's group and subscription come
// first, then ten workers, each with one subscription and four event priorities.
TEST_F(FailingSetUp, SecondDeviceThatCannotBeSetUpFailsTheStartAsADriverFault) {
    const struct {
        const char* function;
        uint32_t callsBefore;
    } cases[] = {{"halEschedCreateGrp", 2}, {"halEschedSubscribeEvent", 11}, {"halEschedSetGrpEventQos", 40}};
    for (const auto& [function, callsBefore] : cases) {
        const DriverFault fault(function, DRV_NO_RESOURCE, 1, callsBefore);
        EXPECT_EQ(StartUnconnected(TwoDevices()), BKX_DRIVER_ERROR) << function;
        EXPECT_TRUE(Log().Contains("InitExtraSchedule failed, ret is 3.")) << function;
        Stop();
        Log().Clear();
    }

    Start(TwoDevices());
    for (const uint32_t device : {MAIN_DEVICE, SECOND_DEVICE}) {
        const Queue src(Queue::DEFAULT_DEPTH, device), dst(Queue::DEFAULT_DEPTH, device);
        ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
        ASSERT_TRUE(Send(src, {1}));
        EXPECT_TRUE(Receives(dst, {1})) << "device " << device;
    }
}

TEST_F(FailingSetUp, HalfMadeSetOfWakeUpQueuesIsReleased) {
    constexpr uint32_t WAKE_UP_QUEUES = 4;
    const uint32_t queuesBefore = hostQueueCount(MAIN_DEVICE);
    InitKxParams params = OneDevice();
    params.kxInitGroupName = "tests";  // with a memory group, the start itself makes the queues

    for (uint32_t made = 0; made < WAKE_UP_QUEUES; ++made) {
        const DriverFault fault("halQueueCreate", DRV_NO_RESOURCE, 1, made);
        EXPECT_EQ(StartUnconnected(params), BKX_DRIVER_ERROR);
        Stop();
        EXPECT_EQ(hostQueueCount(MAIN_DEVICE), queuesBefore) << "after " << made << " queues";
    }
}

}  // namespace
}  // namespace bkx::test
