// Buffers between plain queues: order, back-pressure, and wake-ups that must not get lost.
#include <algorithm>
#include <atomic>
#include <future>

#include "support/call_gate.h"
#include "support/library_test.h"

namespace bkx::test {
namespace {

constexpr uint32_t DEQUEUE_BUDGET = 100;  // of one source in one pass
// Twenty budgets, 2000 buffers, so that moving one burst takes many passes over its source.
constexpr uint32_t BURST = 20 * DEQUEUE_BUDGET;
constexpr uint64_t STREAM_SPACING = 1000000;  // keeps the numbers of several streams apart
constexpr int32_t NOT_SUBSCRIBED = -1;

using Forwarding = LibraryTest;

// Both queues hold the whole burst, so back-pressure plays no part here. Nothing is sent after the
// bind, so the bind itself has to lead to the passes that fetch what already waits.
TEST_F(Forwarding, BurstEnqueuedBeforeTheBindArrivesWholeAndInOrder) {
    Start();
    const Queue src(BURST);
    const Queue dst(BURST);
    ASSERT_TRUE(Send(src, Sequence(1, BURST)));

    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);

    ASSERT_TRUE(ComesToHold(dst, BURST));
    EXPECT_TRUE(Receives(dst, Sequence(1, BURST)));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_EQ(Log().Text(), "");
}

// A worker runs only so many cycles for one event, and then raises another for the rest.
TEST_F(Forwarding, BurstThatOutlastsOneEventArrivesEvenIfTheNextEventIsRefused) {
    constexpr uint32_t CYCLES_PER_EVENT = 256;
    // Two full events' worth and one buffer more: 2 * 256 * 100 + 1 = 51201. Two events cannot
    // move that many, so the worker has to carry on past the limit more than once.
    constexpr uint32_t LONG_BURST = 2 * CYCLES_PER_EVENT * DEQUEUE_BUDGET + 1;
    InitKxParams params = OneDevice();
    params.enqueGroupId = 11;  // nothing may depend on the default groups
    params.f2nfGroupId = 12;
    Start(params);
    const Queue src(LONG_BURST);
    const Queue dst(LONG_BURST);
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    ASSERT_TRUE(BecomesIdle());
    // With the subscription gone, filling the queue does not set the workers off. It is restored
    // for the same group before the last buffer is sent, and that buffer is then the one arrival
    // they hear of.
    ASSERT_EQ(halQueueUnsubscribe(MAIN_DEVICE, src.Id()), DRV_OK);
    for (uint32_t i = 1; i < LONG_BURST; ++i) ASSERT_TRUE(src.Send(Buffer::Allocate(1)));
    ASSERT_EQ(halQueueSubscribe(MAIN_DEVICE, src.Id(), params.enqueGroupId, QUEUE_SUBSCRIBE_GROUP_FLAG), DRV_OK);
    // Set up after the filling, so that the single refusal is not spent before the burst is
    // complete.
    const DriverFault fault("halEschedSubmitEvent", DRV_NO_RESOURCE, 1);

    ASSERT_TRUE(src.Send(Buffer::Allocate(1)));

    EXPECT_TRUE(ComesToHold(dst, LONG_BURST));
    // Without this hit the test would pass on a run in which no event was ever refused. The
    // buffers carry no numbers, so the check above is on their count and not on their order.
    EXPECT_EQ(fault.Hits(), 1U);
}

TEST_F(Forwarding, BusySourcesTakeTurns) {
    Start();
    const std::vector<Queue> sources = MakeQueues(2, BURST);
    const Queue dst(2 * BURST);
    ASSERT_TRUE(Send(sources[0], Sequence(1, BURST)));
    ASSERT_TRUE(Send(sources[1], Sequence(STREAM_SPACING, BURST)));

    // One request binds both sources, so that neither gets a head start from an earlier bind.
    ASSERT_EQ(Client().BindAll({{sources[0].Id(), dst.Id()}, {sources[1].Id(), dst.Id()}}).result, BKX_OK);

    const Numbers arrived = ReceiveNumbers(dst, 2 * BURST);
    ASSERT_EQ(arrived.size(), 2 * BURST);
    uint32_t run = 1;
    // Counts neighbours that follow on from each other. 99, 100 lengthens the run, while 100,
    // 1000000 is a change of source and starts again at 1. A run above 100 means that one source
    // was served twice in a row while the other still had buffers waiting, or beyond its budget.
    for (size_t i = 1; i < arrived.size(); ++i) {
        run = arrived[i] == arrived[i - 1] + 1 ? run + 1 : 1;
        ASSERT_LE(run, DEQUEUE_BUDGET) << "at buffer " << arrived[i];
    }
}

TEST_F(Forwarding, DestinationsOnTheSameDeviceShareTheDataUncopied) {
    Start();
    const Queue src;
    const std::vector<Queue> destinations = MakeQueues(3);
    for (const Queue& dst : destinations) ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    Buffer sent = Numbered(1);
    // Taken before the buffer is moved into the queue; afterwards the address could no longer be
    // asked of it.
    const void* data = sent.Data();

    ASSERT_TRUE(src.Send(std::move(sent)));

    for (const Queue& dst : destinations) {
        const Buffer received = dst.Receive();
        ASSERT_TRUE(IsNumbered(received, 1));
        EXPECT_EQ(received.Data(), data);
    }
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(Forwarding, InDeviceClientThatKeepsItsBuffersBindsAndUnbinds) {
    Start(ForInDeviceClients(), {MAIN_DEVICE, ClientKind::IN_DEVICE, CLIENT_VERSION_KEEPS_BUFFER});
    const Queue src;
    const Queue dst;

    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    ASSERT_TRUE(Send(src, {1, 2}));
    EXPECT_TRUE(Receives(dst, {1, 2}));

    ASSERT_EQ(Client().Unbind(src, dst), BKX_OK);
    ASSERT_TRUE(Send(src, {3}));
    EXPECT_TRUE(StaysEmpty(dst));
    // The buffer has to be still in the source: an empty destination alone would not tell a
    // removed route from a lost buffer.
    EXPECT_EQ(src.Size(), 1U);
}

// Each round trip is the only traffic of its routes, so a lost wake-up ends the game once the binding has stopped.
TEST_F(Forwarding, PingPongNeverStallsWhileOtherRoutesComeAndGo) {
    constexpr int PLAYERS = 4;
    constexpr int REBINDS = 100;
    constexpr int QUIET_ROUNDS = 300;
    Start();
    std::atomic<bool> binding{true};
    const auto play = [&] {
        const std::vector<Queue> queues = MakeQueues(4, 1);
        ASSERT_EQ(Client().BindAll({{queues[0].Id(), queues[1].Id()}, {queues[2].Id(), queues[3].Id()}}).result,
                  BKX_OK);
        uint64_t number = 0;
        // Rounds count only once the binding has stopped. Until then a player goes on without
        // limit, and afterwards it plays 300 more rounds in which no bind can cover up a lost
        // wake-up.
        for (int quietRounds = 0; quietRounds < QUIET_ROUNDS; quietRounds += binding ? 0 : 1) {
            ASSERT_TRUE(Send(queues[0], {++number}));
            Buffer ball = queues[1].Receive();
            ASSERT_TRUE(IsNumbered(ball, number));
            // The buffer received from the first route is itself sent into the second, so one
            // round needs a wake-up on both.
            ASSERT_TRUE(queues[2].Send(std::move(ball)));
            ASSERT_TRUE(Receives(queues[3], {number}));
        }
    };
    // The destructor of a future from std::async waits for its thread, so the players are joined
    // when the test ends. The flag and the lambda they refer to are declared earlier and therefore
    // outlive them.
    std::vector<std::future<void>> players(PLAYERS);
    for (auto& player : players) player = std::async(std::launch::async, play);

    const Queue src;
    const Queue dst;
    for (int i = 0; i < REBINDS && !HasFailure(); ++i) {
        // EXPECT and not ASSERT: a return from here would skip the clearing of the flag, and the
        // futures' destructors would wait for players that never stop.
        EXPECT_EQ(Client().Bind(src, dst), BKX_OK);
        EXPECT_EQ(Client().Unbind(src, dst), BKX_OK);
    }
    binding = false;
}

TEST_F(Forwarding, BufferAndBindThatArriveBehindARunningPassGetAnother) {
    Start();
    const std::vector<Queue> queues = MakeQueues(4);
    ASSERT_EQ(Client().Bind(queues[0], queues[1]), BKX_OK);
    ASSERT_TRUE(BecomesIdle());
    Log().SetLevel(DLOG_WARN);
    // Declared before the gate, so that the gate is destroyed first. On an early return the wait
    // for the binding thread would otherwise come while the gate is still in place.
    std::future<int32_t> bound;
    CallGate gate(DriverCall::GET_STATUS, queues[0], Moment::AFTER_REFUSAL);
    // While a worker handles a data-arrived event, the driver may keep the next one from the others.
    ProvokePass(EVENT_FULL_TO_NOT_FULL);
    ASSERT_TRUE(gate.Catches());

    ASSERT_TRUE(Send(queues[0], {1}));
    // On a thread of its own, since the result is collected only after the gate has been opened.
    bound = std::async(std::launch::async, [&] { return Client().Bind(queues[2], queues[3]); });
    ASSERT_TRUE(Log().Shows("can't work as other thread is working"));
    // Whatever the new buffer and the bind set off has come and gone by now, with one worker still
    // held. After the gate opens, only that worker is left to see to both.
    ASSERT_TRUE(BecomesIdle());
    gate.Open();

    EXPECT_TRUE(Receives(queues[1], {1}));
    EXPECT_EQ(bound.get(), BKX_OK);
}

TEST_F(Forwarding, PassBeforeTheFirstClientLeavesTheQueuesOfOthersAlone) {
    const Queue first;  // has id 0 in a fresh process, like a wake-up queue that does not exist yet
    ASSERT_TRUE(Send(first, {1, 2}));
    ASSERT_EQ(StartUnconnected(), BKX_OK);

    ProvokePass(EVENT_DATA_ARRIVED);
    ProvokePass(EVENT_FULL_TO_NOT_FULL);

    // The passes need time to run before an untouched queue proves anything.
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(first.Size(), 2U);
}

// The parameter is the schedule policy.
class BackPressure : public LibraryTest, public testing::WithParamInterface<uint64_t> {
protected:
    void SetUp() override {
        InitKxParams params = OneDevice();
        params.schedPolicy = GetParam();
        Start(params);
    }
};

INSTANTIATE_TEST_SUITE_P(, BackPressure, testing::Values(0, SCHED_POLICY_KEEP_SUBSCRIBED),
                         [](const auto& test) { return test.param == 0 ? "Pausing" : "KeepingSubscribed"; });

TEST_P(BackPressure, FullDestinationHoldsSourceBackSleepsAndLosesNothing) {
    const Queue src;
    const Queue dst(1);
    const Queue otherSrc;
    const Queue otherDst;
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    ASSERT_EQ(Client().Bind(otherSrc, otherDst), BKX_OK);

    ASSERT_TRUE(Send(src, Sequence(1, 10)));
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(src.Size(), 8U) << "one buffer is in the destination and one in flight";
    // Checks both policies at once: with policy 0 the blocked source must have lost its
    // subscription, with the other it must have kept it.
    EXPECT_EQ(src.Info().subGroupId == NOT_SUBSCRIBED, GetParam() == 0);

    // A blocked route must not hold up an unrelated one.
    ASSERT_TRUE(Send(otherSrc, Sequence(1, 10)));
    EXPECT_TRUE(Receives(otherDst, Sequence(1, 10)));

    EXPECT_TRUE(Receives(dst, Sequence(1, 10)));
    ASSERT_TRUE(StaysEmpty(dst));
    ASSERT_TRUE(Send(src, {11}));
    EXPECT_TRUE(Receives(dst, {11})) << "the source must hear of new buffers again";
}

TEST_P(BackPressure, FanOutGivesEveryDestinationTheWholeStream) {
    const Queue src(8);
    const Queue destinations[] = {Queue(1), Queue(1), Queue(3), Queue(BURST)};
    std::vector<std::future<void>> consumers;
    for (const Queue& dst : destinations) ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    // The consumers start before the sending, because the source holds 8 buffers and the smallest
    // destinations one, far fewer than the 2000 to come.
    for (const Queue& dst : destinations) consumers.push_back(ReceiveInBackground(dst, Sequence(1, BURST)));

    EXPECT_TRUE(Send(src, Sequence(1, BURST)));

    consumers.clear();
    for (const Queue& dst : destinations) EXPECT_TRUE(StaysEmpty(dst));
}

TEST_P(BackPressure, FanInKeepsTheOrderOfEverySource) {
    constexpr size_t COUNT = 500;
    const std::vector<Queue> sources = MakeQueues(4, 4);
    const Queue dst(1);
    std::vector<std::future<void>> producers;
    Numbers sent;
    for (const Queue& src : sources) {
        ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
        // The number of producers so far serves as the index of the stream, so the streams start
        // at 0, 1000000, 2000000 and 3000000. With 500 numbers each they cannot overlap.
        const Numbers stream = Sequence(producers.size() * STREAM_SPACING, COUNT);
        sent.insert(sent.end(), stream.begin(), stream.end());
        producers.push_back(SendInBackground(src, stream));
    }

    Numbers arrived = ReceiveNumbers(dst, sent.size());

    // Groups the arrivals by source and keeps their order within each. 1000000, 0, 1000001, 1
    // becomes 0, 1, 1000000, 1000001, whereas 1 before 0 would stay so and fail the comparison. A
    // plain sort would hide that.
    std::stable_sort(arrived.begin(), arrived.end(),
                     [](uint64_t a, uint64_t b) { return a / STREAM_SPACING < b / STREAM_SPACING; });
    EXPECT_EQ(arrived, sent);
    EXPECT_TRUE(StaysEmpty(dst));
}

TEST_P(BackPressure, RoomThatAppearsJustAsAPushFindsNoneIsUsed) {
    const Queue src;
    const Queue dst(1);
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    // Holds the worker between the refused push of 2 and its reaction to the refusal.
    CallGate gate(DriverCall::ENQUEUE, dst, Moment::AFTER_REFUSAL);
    ASSERT_TRUE(Send(src, {1, 2}));
    ASSERT_TRUE(gate.Catches());

    ASSERT_TRUE(Receives(dst, {1}));
    // The news of the free place passes while the worker is still held, so that no later event can
    // help it once the gate opens.
    ASSERT_TRUE(BecomesIdle());
    gate.Open();

    EXPECT_TRUE(Receives(dst, {2}));
}

TEST_P(BackPressure, StopFreesTheBufferAndTheWakeUpTokenInFlight) {
    const Queue src;
    const Queue dst(1);
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    std::future<void> stopped;
    CallGate gate(DriverCall::ENQUEUE, dst, Moment::AFTER_REFUSAL);
    ASSERT_TRUE(Send(src, {1, 2}));
    ASSERT_TRUE(gate.Catches());
    // Meets the worker at the gate, and leaves a token for it.
    ProvokePass(EVENT_FULL_TO_NOT_FULL);
    ASSERT_TRUE(BecomesIdle());

    // Runs in the background, because the held worker cannot finish until the gate opens further
    // down.
    stopped = std::async(std::launch::async, Stop);
    ASSERT_TRUE(BecomesIdle());
    gate.Open();
    stopped.get();

    EXPECT_EQ(LiveBuffers(), 1U) << "only the buffer in the destination is left";
}

TEST_P(BackPressure, UnbindingAFullDestinationReleasesTheSourceForTheOthers) {
    const Queue src;
    const Queue stuck(1);
    const Queue other;
    ASSERT_EQ(Client().Bind(src, stuck), BKX_OK);
    ASSERT_EQ(Client().Bind(src, other), BKX_OK);
    ASSERT_TRUE(Send(src, Sequence(1, 5)));
    // 1 went into both destinations. 2 reached this one but waits for room in the other, and until
    // then 3 is not fetched.
    ASSERT_TRUE(Receives(other, {1, 2}));
    ASSERT_TRUE(StaysEmpty(other));

    ASSERT_EQ(Client().Unbind(src, stuck), BKX_OK);

    EXPECT_TRUE(Receives(other, {3, 4, 5}));
    ASSERT_TRUE(BecomesIdle());
    ASSERT_TRUE(Send(src, {6}));
    EXPECT_TRUE(Receives(other, {6}));
    // 2 was in flight on the removed route and is dropped with it, so only 1 is left here.
    EXPECT_TRUE(Receives(stuck, {1}));
    EXPECT_TRUE(StaysEmpty(stuck));
    EXPECT_EQ(LiveBuffers(), 0U);
}

// Both ends stay bound to something else, so that neither is deleted with the route.
TEST_P(BackPressure, UnbindingDropsOnlyTheBufferInFlightOnThatRoute) {
    const Queue leaving;
    const Queue staying;
    const Queue dst(1);
    const Queue other;
    ASSERT_EQ(Client().BindAll({{leaving.Id(), dst.Id()}, {leaving.Id(), other.Id()}, {staying.Id(), dst.Id()}}).result,
              BKX_OK);
    ASSERT_TRUE(Send(leaving, {1, 2, 3}));
    ASSERT_TRUE(Receives(other, {1, 2}));
    ASSERT_TRUE(Send(staying, {101, 102}));
    ASSERT_TRUE(BecomesIdle());

    ASSERT_EQ(Client().Unbind(leaving, dst), BKX_OK);

    EXPECT_TRUE(Receives(other, {3}));
    // 2 is missing because it was in flight on the removed route. 101 waited for the same full
    // queue, but on a route that stays, and must survive.
    EXPECT_TRUE(Receives(dst, {1, 101, 102}));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_EQ(LiveBuffers(), 0U);
}

TEST_P(BackPressure, BlockedRouteCanBeUnboundAndBoundAgain) {
    const Queue src;
    const Queue dst(1);
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    ASSERT_TRUE(Send(src, {1, 2, 3}));
    ASSERT_TRUE(BecomesIdle());

    ASSERT_EQ(Client().Unbind(src, dst), BKX_OK);
    // Of three buffers, 1 is in the destination and 3 still in the source; 2 was in flight and
    // goes with the route.
    EXPECT_TRUE(LiveBuffersComeTo(2));
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);

    EXPECT_TRUE(Receives(dst, {1, 3}));
    ASSERT_TRUE(BecomesIdle());
    ASSERT_TRUE(Send(src, {4}));
    EXPECT_TRUE(Receives(dst, {4}));
}

}  // namespace
}  // namespace bkx::test
