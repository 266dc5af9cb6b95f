// Client queues, whose buffers are copied on threads of their own.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "support/call_gate.h"
#include "support/library_test.h"

namespace bkx::test {
namespace {

using testing::AnyOf;
using testing::IsEmpty;

constexpr uint32_t MODEL = 7;
// A copy and its quick retries.
constexpr uint64_t CALLS_OF_ONE_EVENT = 4;

Endpoint Copied(const Queue& queue) {
    return Endpoint::ClientQueue(queue);
}

// The parameter is the device whose workers serve the routes.
class ClientQueues : public LibraryTest, public testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override { Start(GetParam() == MAIN_DEVICE ? OneDevice() : TwoDevices()); }

    static Queue NewQueue(uint32_t depth = Queue::DEFAULT_DEPTH) { return Queue(depth, GetParam()); }
    Endpoint GroupOf(const std::vector<Endpoint>& members) {
        return Endpoint::Group(NewGroup(members)).OnDevice(GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(, ClientQueues, testing::Values(MAIN_DEVICE, SECOND_DEVICE),
                         [](const auto& test) { return test.param == MAIN_DEVICE ? "MainDevice" : "SecondDevice"; });

TEST_P(ClientQueues, CarryDataAndHeadAsSourceAndAsDestinationAlsoWhenFull) {
    constexpr uint64_t LONG = 1 << 20;
    const Numbers stream = Sequence(1, 50);
    for (const auto& [srcCopied, dstCopied] : {std::pair{true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(testing::Message() << "source copied: " << srcCopied << ", destination copied: " << dstCopied);
        const Queue src = NewQueue(4), dst = NewQueue(1), beside = NewQueue(stream.size() + 1);
        const Endpoint from = srcCopied ? Copied(src) : src;
        const std::vector<Route> routes = {{from, dstCopied ? Copied(dst) : dst}, {from, beside}};
        ASSERT_EQ(Client().AddRoutes(routes).result, BKX_OK);

        const std::future<void> sender = SendInBackground(src, stream);
        EXPECT_TRUE(BecomesIdle());
        EXPECT_TRUE(Receives(dst, stream));
        EXPECT_TRUE(Receives(beside, stream));
        EXPECT_TRUE(StaysEmpty(dst));

        ASSERT_TRUE(src.Send(Numbered(0, LONG)));
        EXPECT_TRUE(IsNumbered(dst.Receive(), 0, LONG));
        EXPECT_TRUE(IsNumbered(beside.Receive(), 0, LONG));
        EXPECT_TRUE(LiveBuffersComeTo(0));
        ASSERT_EQ(Client().RemoveRoutes(routes).result, BKX_OK);
    }
}

TEST_P(ClientQueues, ServeAsMembersOfGroupsOnBothSides) {
    constexpr uint32_t EACH = 30;
    const std::vector<Queue> inputs = MakeQueues(3, 2, GetParam());
    const std::vector<Queue> outputs = MakeQueues(3, 1, GetParam());
    ASSERT_EQ(Client().AddRoute(GroupOf({Copied(inputs[0]), inputs[1], Copied(inputs[2])}),
                                GroupOf({outputs[0], Copied(outputs[1]), Copied(outputs[2])})),
              BKX_OK);

    std::vector<std::future<void>> threads;
    for (size_t id = 1; id <= 3; ++id) {
        threads.push_back(SendInBackground(inputs[id - 1], Sequence(id, EACH, 3)));
        threads.push_back(ReceiveInBackground(outputs[id % 3], Sequence(id, EACH, 3)));
    }
    threads.clear();

    EXPECT_TRUE(BecomesIdle());
    EXPECT_EQ(LiveBuffers(), 0U);
}

TEST_P(ClientQueues, BufferThatArrivesJustAsTheSourceIsFoundEmptyIsNotMissed) {
    const Queue src = NewQueue(), dst = NewQueue();
    ASSERT_TRUE(Send(src, {1}));
    CallGate gate(DriverCall::GET_STATUS, src, Moment::AFTER_REFUSAL);
    ASSERT_EQ(Client().AddRoute(Copied(src), dst), BKX_OK);
    ASSERT_TRUE(gate.Catches());

    ASSERT_TRUE(Send(src, {2}));
    ASSERT_TRUE(BecomesIdle());
    gate.Open();

    EXPECT_TRUE(Receives(dst, {1, 2}));
}

TEST_P(ClientQueues, RoomThatAppearsJustAsTheDestinationIsFoundFullIsNotMissed) {
    const Queue src = NewQueue(), dst = NewQueue(1);
    ASSERT_EQ(Client().AddRoute(src, Copied(dst)), BKX_OK);
    ASSERT_TRUE(Send(dst, {1}));  // so that the very first copy is the one refused
    CallGate gate(DriverCall::COPY_IN, dst, Moment::AFTER_REFUSAL);
    ASSERT_TRUE(Send(src, {2}));
    ASSERT_TRUE(gate.Catches());

    ASSERT_TRUE(Receives(dst, {1}));
    ASSERT_TRUE(BecomesIdle());
    gate.Open();

    EXPECT_TRUE(Receives(dst, {2}));
}

TEST_P(ClientQueues, FailedCopySleepsAndIsRetriedByALaterPass) {
    const Queue src = NewQueue(), dst = NewQueue(), otherSrc = NewQueue(), otherDst = NewQueue();
    ASSERT_EQ(Client().AddRoutes({{Copied(src), Copied(dst)}, {otherSrc, otherDst}}).result, BKX_OK);

    uint64_t number = 0;
    for (const char* function : {"halQueueEnQueueBuff", "halQueuePeek", "halQueueDeQueueBuff"}) {
        SCOPED_TRACE(function);
        {
            const DriverFault fault(function, DRV_NO_RESOURCE);
            ASSERT_TRUE(Send(src, {++number}));
            ASSERT_TRUE(fault.Strikes());
            ASSERT_TRUE(StaysEmpty(dst));
        }
        ASSERT_TRUE(Send(otherSrc, {number}));
        EXPECT_TRUE(Receives(dst, {number}));
    }
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_THAT(AbnormalRoutes(), IsEmpty());
}

// Nothing but the library itself is there to repeat the copy once the driver works again.
TEST_P(ClientQueues, CopyThatKeepsFailingIsRepeatedUntilTheDriverRecoversAndSpinsNotMeanwhile) {
    constexpr uint64_t LATER_RETRIES = 2;
    // By then the copies wait their longest between retries, and what is measured is their pace, not the quick ones.
    constexpr std::chrono::milliseconds SETTLE{1500};
    const Queue src = NewQueue(), dst = NewQueue();
    ASSERT_EQ(Client().AddRoute(Copied(src), Copied(dst)), BKX_OK);

    uint64_t number = 0;
    for (const char* function : {"halQueueEnQueueBuff", "halQueuePeek", "halQueueDeQueueBuff"}) {
        SCOPED_TRACE(function);
        {
            const DriverFault fault(function, DRV_NO_RESOURCE);
            ASSERT_TRUE(Send(src, {++number}));
            ASSERT_TRUE(Eventually([&] { return fault.Hits() >= CALLS_OF_ONE_EVENT + LATER_RETRIES; }))
                << fault.Hits() << " copies failed, and then nobody tried again";
            std::this_thread::sleep_for(SETTLE);
            EXPECT_LT(CpuShareOfOtherThreads(std::chrono::milliseconds(1000)), SPINNING_CPU_SHARE);
        }
        EXPECT_TRUE(Receives(dst, {number}));
    }
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_THAT(AbnormalRoutes(), IsEmpty());
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// A stop ends the retries of a copy that keeps failing at once: its thread lets go of its reference to the buffer,
// which the destination's record still holds for the release that follows.
TEST_P(ClientQueues, StopEndsTheRetriesOfACopyThatKeepsFailing) {
    constexpr uint32_t QUICK_STOP_MS = 25;
    const Queue src = NewQueue(), dst = NewQueue();
    ASSERT_EQ(Client().AddRoute(src, Copied(dst)), BKX_OK);
    const DriverFault fault("halQueueEnQueueBuff", DRV_NO_RESOURCE);
    ASSERT_TRUE(Send(src, {1}));
    ASSERT_TRUE(Eventually([&] { return fault.Hits() > CALLS_OF_ONE_EVENT; }));
    ASSERT_EQ(LiveBuffers(), 2U);

    hostCapWaits(QUICK_STOP_MS);
    TramlineInterface::GetInstance().WaitForStop();

    EXPECT_TRUE(LiveBuffersComeTo(1)) << "the copy is still being retried";
}

// The stop wakes the thread of a copy that keeps failing at once, as an unbind does; it does not wait out the longest
// pause between two retries.
TEST_P(ClientQueues, StopWakesTheThreadOfACopyThatKeepsFailing) {
    // The stop's own waits are cut to a few milliseconds, far under the thread's pause.
    constexpr uint32_t QUICK_STOP_MS = 2;
    // Failures after which the thread pauses for the longest, 100 ms, before each retry.
    constexpr uint64_t UNTIL_LONGEST_PAUSE = 9;
    constexpr std::chrono::milliseconds AT_ONCE{50};
    const Queue src = NewQueue(), dst = NewQueue();
    ASSERT_EQ(Client().AddRoute(src, Copied(dst)), BKX_OK);
    const DriverFault fault("halQueueEnQueueBuff", DRV_NO_RESOURCE);
    ASSERT_TRUE(Send(src, {1}));
    ASSERT_TRUE(Eventually([&] { return fault.Hits() >= UNTIL_LONGEST_PAUSE; }));
    const uint64_t seen = fault.Hits();
    ASSERT_TRUE(Eventually([&] { return fault.Hits() > seen; }));
    const auto failed = std::chrono::steady_clock::now();

    hostCapWaits(QUICK_STOP_MS);
    std::future<void> stopped = std::async(std::launch::async, [] { TramlineInterface::GetInstance().WaitForStop(); });
    ASSERT_TRUE(LiveBuffersComeTo(1)) << "the copy is still being retried";
    const auto letGo = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - failed);
    stopped.get();
    EXPECT_LT(letGo.count(), AT_ONCE.count()) << "ms from the last failed retry until the thread let go";
}

// An unbind wakes the thread of a copy that keeps failing at once; it does not wait out the longest pause between two
// retries. The quickest of a few tries is judged, which a busy machine does not hold up each time.
TEST_P(ClientQueues, UnbindWakesTheThreadOfACopyThatKeepsFailing) {
    constexpr uint64_t TRIES = 3;
    // Failures after which the thread pauses for the longest, 100 ms, before each retry.
    constexpr uint64_t UNTIL_LONGEST_PAUSE = 9;
    constexpr std::chrono::milliseconds AT_ONCE{50};
    const Queue src = NewQueue();
    std::chrono::milliseconds quickest = std::chrono::milliseconds::max();
    for (uint64_t number = 1; number <= TRIES; ++number) {
        const Queue dst = NewQueue();
        ASSERT_EQ(Client().AddRoute(src, Copied(dst)), BKX_OK);
        const DriverFault fault("halQueueEnQueueBuff", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(src, {number}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() >= UNTIL_LONGEST_PAUSE; }));
        const uint64_t seen = fault.Hits();
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > seen; }));
        const auto failed = std::chrono::steady_clock::now();

        ASSERT_EQ(Client().RemoveRoute(src, Copied(dst)), BKX_OK);
        ASSERT_TRUE(LiveBuffersComeTo(0));
        quickest = std::min(
            quickest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - failed));
    }
    EXPECT_LT(quickest.count(), AT_ONCE.count()) << "ms from the last failed retry until the thread let go";
}

// Each pass of a busy route tries a full client queue again: it says once that it is full, and again when it is full
// after a copy has gone in.
TEST_P(ClientQueues, FullDestinationIsToldFullOnceWhileAnotherRouteIsBusy) {
    constexpr uint64_t PASSES = 200;
    Log().SetLevel(DLOG_WARN);
    const Queue src = NewQueue(), dst = NewQueue(1), busy = NewQueue(), busyDst = NewQueue();
    ASSERT_EQ(Client().AddRoute(src, Copied(dst)), BKX_OK);
    ASSERT_EQ(Client().AddRoute(busy, busyDst), BKX_OK);
    for (uint64_t run = 1; run <= 2; ++run) {
        ASSERT_TRUE(Send(src, {2 * run - 1, 2 * run}));
        ASSERT_TRUE(Eventually([&] { return Log().Count("FULL!!!!") == run; }));
        for (uint64_t number = 1; number <= PASSES; ++number) {
            ASSERT_TRUE(Send(busy, {number}));
            ASSERT_TRUE(Receives(busyDst, {number}));
        }
        EXPECT_EQ(Log().Count("FULL!!!!"), run);
        EXPECT_TRUE(Receives(dst, {2 * run - 1, 2 * run}));
    }
    EXPECT_TRUE(StaysEmpty(dst));
}

TEST_P(ClientQueues, FinishedCopyWhoseWakeUpIsRefusedIsCollectedOnceTheDriverRecovers) {
    const Queue src = NewQueue(), dst = NewQueue();
    ASSERT_EQ(Client().AddRoute(Copied(src), Copied(dst)), BKX_OK);
    {
        const DriverFault tokens("halQueueEnQueue", DRV_NO_RESOURCE);
        const DriverFault events("halEschedSubmitEvent", DRV_NO_RESOURCE);
        const bool spared = hostSpareThread(true);
        ASSERT_TRUE(Send(src, {1}));
        hostSpareThread(spared);
        ASSERT_TRUE(ComesToHold(src, 0));
        ASSERT_TRUE(BecomesIdle());
    }
    EXPECT_TRUE(Receives(dst, {1}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// Once the copy that the retries were for has been collected, they stop.
TEST_P(ClientQueues, RetriesForACopyEndWithIt) {
    const Queue src = NewQueue(), dst = NewQueue();
    ASSERT_EQ(Client().AddRoute(Copied(src), Copied(dst)), BKX_OK);
    {
        const DriverFault fault("halQueueEnQueueBuff", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(src, {1}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > 6; }));
    }
    EXPECT_TRUE(Receives(dst, {1}));
    EXPECT_TRUE(WakesNobodyForAWhile());
}

TEST_P(ClientQueues, CopyThatFindsItsQueueGoneTurnsTheRouteAbnormal) {
    const Queue src = NewQueue(), other = NewQueue(), copiedSrc = NewQueue();
    Queue dst = NewQueue();
    ASSERT_EQ(Client().AddRoutes({{src, Copied(dst)}, {src, other}, {Copied(copiedSrc), other}}).result, BKX_OK);

    dst.Destroy();
    ASSERT_TRUE(Send(src, {1}));
    EXPECT_TRUE(TurnAbnormal({{src.Id(), dst.Id()}}));

    const DriverFault fault("halQueuePeek", DRV_NO_SUCH_QUEUE);
    ASSERT_TRUE(Send(copiedSrc, {101}));
    EXPECT_TRUE(TurnAbnormal({{src.Id(), dst.Id()}, {copiedSrc.Id(), other.Id()}}));

    ASSERT_TRUE(Send(src, {2}));
    EXPECT_TRUE(Receives(other, {1, 2}));
}

TEST_P(ClientQueues, BufferWithoutDataIsDroppedInsteadOfBlockingItsRoute) {
    for (const bool srcCopied : {true, false}) {
        SCOPED_TRACE(srcCopied ? "source" : "destination");
        const Queue src = NewQueue(), dst = NewQueue();
        const Route route = srcCopied ? Route{Copied(src), dst} : Route{src, Copied(dst)};
        for (const uint64_t number : {1, 2}) {
            ASSERT_TRUE(src.Send(Buffer::Allocate(0)));
            ASSERT_TRUE(Send(src, {number}));
        }
        Log().Clear();

        ASSERT_EQ(Client().AddRoute(route.src, route.dst), BKX_OK);

        EXPECT_TRUE(Receives(dst, {1, 2}));
        EXPECT_TRUE(StaysEmpty(dst));
        EXPECT_EQ(LiveBuffers(), 0U);
        EXPECT_TRUE(Log().Contains("Len[0]"));
        ASSERT_EQ(Client().RemoveRoute(route.src, route.dst), BKX_OK);
    }
}

TEST_P(ClientQueues, CopyForAnUnboundRouteLeavesTheBuffersOfTheNextOne) {
    const Queue src = NewQueue(), dst = NewQueue(1);
    ASSERT_EQ(Client().AddRoute(Copied(src), dst), BKX_OK);
    ASSERT_TRUE(Send(src, {1, 2}));
    ASSERT_TRUE(BecomesIdle());
    // Once the destination has taken buffer 2, the next to look at the source is a copy thread.
    CallGate gate(DriverCall::GET_STATUS, src, Moment::BEFORE);
    ASSERT_TRUE(Receives(dst, {1, 2}));
    ASSERT_TRUE(gate.Catches());

    ASSERT_EQ(Client().RemoveRoute(Copied(src), dst), BKX_OK);
    ASSERT_EQ(Client().AddRoute(Copied(src), dst), BKX_OK);
    ASSERT_TRUE(Send(src, {3, 4}));
    gate.Open();

    EXPECT_TRUE(Receives(dst, {3, 4}));
}

TEST_P(ClientQueues, FinishedCopyIsCollectedEvenIfItsFirstEventIsRefused) {
    const Queue src = NewQueue(), dst = NewQueue();
    ASSERT_EQ(Client().AddRoute(Copied(src), dst), BKX_OK);
    ASSERT_TRUE(BecomesIdle());
    const DriverFault fault("halEschedSubmitEvent", DRV_NO_RESOURCE, 1);

    ASSERT_TRUE(Send(src, {1}));

    EXPECT_TRUE(Receives(dst, {1}));
}

struct RunningCopy {
    const char* name;
    DriverCall call;
    Moment moment;
};

// A route between two client queues, with the copy of buffer 1 held up. Buffer 2 waits behind it.
class DuringACopy : public LibraryTest, public testing::WithParamInterface<RunningCopy> {
protected:
    void SetUp() override {
        Start();
        ASSERT_EQ(Client().AddRoute(route_.src, route_.dst), BKX_OK);
        ASSERT_TRUE(Send(src_, {1, 2}));
        ASSERT_TRUE(gate_.Catches());
        ASSERT_TRUE(BecomesIdle());
    }

    void TearDown() override {
        gate_.Open();
        LibraryTest::TearDown();
    }

    // A copy that is under way may finish, so the buffer before `last` may or may not come.
    void ExpectAtMostTheCopyAndThen(uint64_t last) {
        Numbers arrived = ReceiveNumbers(dst_, 1);
        if (arrived == Numbers{1}) arrived = ReceiveNumbers(dst_, 1);
        EXPECT_EQ(arrived, Numbers{last});
        EXPECT_TRUE(StaysEmpty(dst_));
        EXPECT_EQ(LiveBuffers(), src_.Size());
    }

    const Queue src_, dst_;
    const Route route_{Copied(src_).InModel(MODEL), Copied(dst_).InModel(MODEL)};
    CallGate gate_{GetParam().call, GetParam().call == DriverCall::COPY_OUT ? src_ : dst_, GetParam().moment};
};

INSTANTIATE_TEST_SUITE_P(, DuringACopy,
                         testing::Values(RunningCopy{"BeforeTheRead", DriverCall::COPY_OUT, Moment::BEFORE},
                                         RunningCopy{"AfterTheRead", DriverCall::COPY_OUT, Moment::AFTER_SUCCESS},
                                         RunningCopy{"BeforeTheWrite", DriverCall::COPY_IN, Moment::BEFORE},
                                         RunningCopy{"AfterTheWrite", DriverCall::COPY_IN, Moment::AFTER_SUCCESS}),
                         [](const auto& test) { return test.param.name; });

TEST_P(DuringACopy, UnbindDoesNotWaitAndTheCopyIsNotCreditedToTheNextBuffer) {
    const Queue neighbour, otherSrc, otherDst;
    ASSERT_EQ(Client().AddRoute(neighbour, route_.dst), BKX_OK);
    ASSERT_TRUE(Send(neighbour, {3}));
    ASSERT_TRUE(BecomesIdle());

    ASSERT_EQ(Client().RemoveRoute(route_.src, route_.dst), BKX_OK);
    ASSERT_EQ(Client().AddRoute(otherSrc, otherDst), BKX_OK);
    ASSERT_TRUE(Send(otherSrc, {101}));
    EXPECT_TRUE(Receives(otherDst, {101}));

    gate_.Open();
    ExpectAtMostTheCopyAndThen(3);
}

TEST_P(DuringACopy, RouteBoundAnewNeverOvertakesIt) {
    ASSERT_EQ(Client().RemoveRoute(route_.src, route_.dst), BKX_OK);
    ASSERT_EQ(Client().AddRoute(route_.src, route_.dst), BKX_OK);
    ASSERT_TRUE(Send(src_, {3}));
    ASSERT_TRUE(BecomesIdle());

    gate_.Open();

    ASSERT_TRUE(BecomesIdle());
    // The unbind dropped what was in flight.
    EXPECT_THAT(ReceiveNumbers(dst_, dst_.Size()), AnyOf(Numbers{1, 2, 3}, Numbers{1, 3}, Numbers{2, 3}, Numbers{3}));
    EXPECT_EQ(LiveBuffers(), 0U);
}

TEST_P(DuringACopy, RestartLetsNoStaleBufferThroughAndLosesNoNewOne) {
    std::future<int32_t> restarted = std::async(std::launch::async, [this] { return Client().RestartModels({MODEL}); });
    EXPECT_TRUE(BecomesIdle());
    // The restart may wait for the copy. If it does not, the new buffer is there before the copy goes on.
    if (restarted.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gate_.Open();
    ASSERT_EQ(restarted.get(), BKX_OK);

    ASSERT_TRUE(Send(src_, {3}));
    ASSERT_TRUE(BecomesIdle());
    gate_.Open();

    ExpectAtMostTheCopyAndThen(3);
}

TEST_P(DuringACopy, StopWaitsForTheCopyAndFreesItsBuffer) {
    std::future<void> stopped = std::async(std::launch::async, Stop);
    // Long enough for the workers to have gone, were it not for the copy.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    gate_.Open();
    stopped.get();

    EXPECT_EQ(LiveBuffers(), src_.Size() + dst_.Size());
}

}  // namespace
}  // namespace bkx::test
