// What a channel puts on its tag, and how much it takes from it.
#include "gateway/channel/channel_fixture.h"

namespace bkx::test {
namespace {

class ChannelFlow : public ChannelTest {
protected:
    ChannelFlow() { StartRank(); }

    // A receiver that has linked and taken buffer 1, and a library at rest that logs what it does.
    void ReceiveTheFirstAndRest(const Queue& dst) {
        ASSERT_EQ(Client().AddRoute(FromRankOne(4), dst), BKX_OK);
        peer_.SendLink();
        peer_.SendBuffers({1});
        ASSERT_TRUE(Receives(dst, {1}));
        ASSERT_TRUE(BecomesIdle());
        Log().SetLevel(DLOG_INFO);
    }

    RawPeer peer_{rankTable_};
    const Queue src_;
};

TEST_F(ChannelFlow, SenderLinksThenSendsDataAndHeadAndFreesWhatThePeerHas) {
    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(2)), BKX_OK);
    ASSERT_TRUE(Send(src_, Sequence(1, 10)));

    // The link message has a slot of the four, so the head of the second buffer waits for room.
    ASSERT_TRUE(ComesToHold(src_, 8));
    EXPECT_TRUE(BecomesIdle());
    EXPECT_EQ(src_.Size(), 8U);
    EXPECT_EQ(LiveBuffers(), 10U);
    EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY);

    ASSERT_TRUE(peer_.ReceivesLink());
    EXPECT_TRUE(LinksComeUp());
    EXPECT_TRUE(peer_.ReceivesBuffers(Sequence(1, 10)));
    EXPECT_TRUE(peer_.ReceivesNoMore());
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(ChannelFlow, BufferWithoutLengthGoesWholeAndOneWithoutSizeIsDropped) {
    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_OK);
    Buffer noLength = Numbered(1);
    noLength.SetLength(0);
    ASSERT_TRUE(src_.Send(std::move(noLength)));
    Mbuf* noSize = nullptr;
    ASSERT_EQ(halMbufAlloc(0, &noSize), DRV_OK);
    ASSERT_TRUE(src_.Send(Buffer(noSize)));
    ASSERT_TRUE(Send(src_, {2}));

    ASSERT_TRUE(peer_.ReceivesLink());
    EXPECT_TRUE(peer_.ReceivesBuffers({1, 2}));
    EXPECT_EQ(Log().Count("Drop mbuf!"), 1U);
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(ChannelFlow, WrappedBufferIsTakenApartOnceItIsSent) {
    constexpr size_t LENGTH = 16;
    void* block = nullptr;
    Mbuf* wrapped = nullptr;
    ASSERT_EQ(halBuffAlloc(LENGTH, &block), DRV_OK);
    std::memset(block, 'w', LENGTH);
    ASSERT_EQ(halMbufBuild(block, LENGTH, &wrapped), DRV_OK);
    Log().SetLevel(DLOG_INFO);
    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_OK);
    ASSERT_TRUE(src_.Send(Buffer(wrapped)));

    ASSERT_TRUE(peer_.ReceivesLink());
    EXPECT_TRUE(peer_.Receives(Bytes(LENGTH, 'w')));
    EXPECT_TRUE(peer_.Receives(Bytes(MBUF_HEAD_SIZE)));
    EXPECT_TRUE(Log().Shows("Free head success"));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// While a head waits for room the channel holds a copy, and the other destination takes the buffer itself.
TEST_F(ChannelFlow, ChannelSharesASourceWithAQueue) {
    const Queue local;
    ASSERT_EQ(Client().AddRoutes({{src_, ToRankOne(1)}, {src_, local}}).result, BKX_OK);
    ASSERT_TRUE(Send(src_, Sequence(1, 20)));
    ASSERT_TRUE(Receives(local, {1}));

    ASSERT_TRUE(peer_.ReceivesLink());
    EXPECT_TRUE(peer_.ReceivesBuffers(Sequence(1, 20)));
    EXPECT_TRUE(Receives(local, Sequence(2, 19)));
}

TEST_F(ChannelFlow, GroupBoundOnBothSidesFeedsAChannel) {
    const std::vector<Queue> members = MakeQueues(3, 2);
    const Endpoint group = Endpoint::Group(NewGroup(EndpointsOf(members))).WithTransIds(1, 1);
    ASSERT_EQ(Client().AddRoute(group, ToRankOne(4)), BKX_OK);
    ASSERT_EQ(Client().AddRoute(src_, group), BKX_OK);
    ASSERT_TRUE(Send(src_, Sequence(1, 40)));
    ASSERT_TRUE(peer_.ReceivesLink());
    EXPECT_TRUE(peer_.ReceivesBuffers(Sequence(1, 40)));

    // One side goes, and the other keeps its members.
    ASSERT_EQ(Client().RemoveRoute(src_, group), BKX_OK);
    ASSERT_TRUE(Send(members[0], {41}));
    EXPECT_TRUE(peer_.ReceivesBuffers({41}));
}

// Far more than one event probes or sweeps, and no event of the peer's comes after the bind.
TEST_F(ChannelFlow, BacklogFromBeforeTheBindIsTakenUpAtOnce) {
    const Queue dst(512);
    peer_.SendLink();
    peer_.SendBuffers(Sequence(1, 500));
    ASSERT_TRUE(BecomesIdle());

    ASSERT_EQ(Client().AddRoute(FromRankOne(512), dst), BKX_OK);
    ASSERT_TRUE(ComesToHold(dst, 500));
    EXPECT_TRUE(Receives(dst, Sequence(1, 500)));
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
}

// The peer sends more than it has declared, so most messages wait unmatched in the collective library.
TEST_F(ChannelFlow, ReceiverTakesOnlyWhatItsBudgetAllowsAndGoesOnWhenTheConsumerDoes) {
    constexpr uint32_t DEPTH = 3;
    const Queue dst(1);
    ASSERT_EQ(Client().AddRoute(FromRankOne(DEPTH), dst), BKX_OK);
    peer_.SendLink();
    peer_.SendBuffers(Sequence(1, 50));

    // One is in the destination, one in hand, and the rest in the completed queue.
    constexpr uint32_t TAKEN = 2 + DEPTH;
    ASSERT_TRUE(peer_.SendsLeftComeTo(2 * (50 - TAKEN)));
    EXPECT_TRUE(BecomesIdle());
    EXPECT_EQ(LiveBuffers(), TAKEN);

    EXPECT_TRUE(Receives(dst, Sequence(1, 50)));
    EXPECT_EQ(Log().Text(), "");
}

// The channel is one source with two routes, and it is probed and tested as one until its last route goes.
TEST_F(ChannelFlow, ReceiverThatFeedsTwoQueuesIsOneChannelUntilItsLastRouteGoes) {
    const Queue first;
    const Queue second;
    ASSERT_EQ(Client().AddRoutes({{FromRankOne(4), first}, {FromRankOne(4), second}}).result, BKX_OK);
    peer_.SendLink();
    peer_.SendBuffers({1, 2});
    EXPECT_TRUE(Receives(first, {1, 2}));
    EXPECT_TRUE(Receives(second, {1, 2}));

    ASSERT_EQ(Client().RemoveRoute(FromRankOne(4), first), BKX_OK);
    peer_.SendBuffers({3});
    EXPECT_TRUE(Receives(second, {3}));
    ASSERT_EQ(Client().RemoveRoute(FromRankOne(4), second), BKX_OK);
    peer_.SendBuffers({4});
    ASSERT_TRUE(BecomesIdle());
    ASSERT_EQ(Client().AddRoute(FromRankOne(4), first), BKX_OK);
    EXPECT_TRUE(Receives(first, {4}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(ChannelFlow, LinkMessageBetweenDataAndHeadLeavesThePairAlone) {
    const Queue dst;
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst), BKX_OK);
    peer_.SendLink();
    peer_.SendData(1);
    peer_.SendLink();
    peer_.SendHead(1);
    peer_.SendBuffers({2});
    EXPECT_TRUE(Receives(dst, {1, 2}));
}

TEST_F(ChannelFlow, EachEndLogsItsStatisticsWhenItIsUnbound) {
    const Queue dst;
    ASSERT_EQ(Client().AddRoute(FromRankOne(4), dst), BKX_OK);
    peer_.SendLink();
    peer_.SendBuffers({1, 2, 3});
    ASSERT_TRUE(Receives(dst, {1, 2, 3}));
    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4, TAG + 1)), BKX_OK);
    ASSERT_TRUE(Send(src_, {1}));
    ASSERT_TRUE(StaysEmpty(src_));

    Log().SetLevel(DLOG_INFO);
    ASSERT_EQ(Client().RemoveRoutes({{FromRankOne(4), dst}, {src_, ToRankOne(4, TAG + 1)}}).result, BKX_OK);
    for (const char* figures : {
             "alloc mbuf=[3], DunxImrecv=[succ:6, fail:0], DunxTestSome=[succ:6], uncompReqQueue=[push:6, pop:6]",
             "dunx enqueue=[succ:3, fail:0], dequeue=[succ:3, fail:0], cached envelope=[0], link status=[1].",
             "DunxTestSome=[succ:0], uncompReqQueue=[push:2, pop:3], bodyCostUs=[max: 0.00, avg: 0.00, min: 0.00]",
             "DunxIsend=[succ:2, full:0, fail:0], free mbuf=[1]",
         }) {
        EXPECT_TRUE(Log().Contains(figures)) << figures;
    }
}

// The worker that handles a receive request has made its last probe when a message comes. A worker woken for the
// message finds the request taken and leaves it to the first, which raises it anew once it is done.
TEST_F(ChannelFlow, MessageThatComesWhileAnotherWorkerProbesIsNotLeftBehind) {
    const Queue dst;
    ASSERT_NO_FATAL_FAILURE(ReceiveTheFirstAndRest(dst));

    DunxCallGate gate("DunxImprobe");
    ProvokePass(EVENT_RECV_REQUEST);
    ASSERT_TRUE(gate.Catches());
    peer_.SendBuffers({2});
    ASSERT_TRUE(Log().Shows("Recv request event is being processed by other thread."));
    gate.Open();

    EXPECT_TRUE(Receives(dst, {2}));
    EXPECT_TRUE(peer_.SendsLeftComeTo(0));
}

// The same for a send that completes just after the worker that handles a send completion has tested it.
TEST_F(ChannelFlow, SendThatCompletesWhileAnotherWorkerTestsIsNotLeftBehind) {
    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_OK);
    ASSERT_TRUE(Send(src_, {1}));
    ASSERT_TRUE(peer_.ReceivesLink());
    ASSERT_TRUE(peer_.ReceivesBuffers({1}));
    ASSERT_TRUE(LiveBuffersComeTo(0));
    ASSERT_TRUE(Send(src_, {2}));
    ASSERT_TRUE(BecomesIdle());
    Log().SetLevel(DLOG_INFO);

    DunxCallGate gate("DunxTestSome");
    ProvokePass(EVENT_SEND_COMPLETION);
    ASSERT_TRUE(gate.Catches());
    ASSERT_TRUE(peer_.ReceivesBuffers({2}));
    ASSERT_TRUE(Log().Shows("Send completion event is being processed by other thread."));
    gate.Open();

    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The same for a receive that the worker handling a receive completion has just tested and found unfinished.
TEST_F(ChannelFlow, ReceiveThatCompletesWhileAnotherWorkerTestsIsNotLeftBehind) {
    const Queue dst;
    ASSERT_NO_FATAL_FAILURE(ReceiveTheFirstAndRest(dst));

    // The collective library answers the first test of the receive with nothing completed.
    FailDunxCalls("DunxTestSome", DUNX_UNREACHABLE, 1);
    DunxCallGate gate("DunxTestSome");
    peer_.SendBuffers({2});
    ASSERT_TRUE(gate.Catches());
    ProvokePass(EVENT_RECV_COMPLETION);
    ASSERT_TRUE(Log().Shows("Recv completion event is being processed by other thread."));
    gate.Open();

    EXPECT_TRUE(Receives(dst, {2}));
    EXPECT_TRUE(peer_.SendsLeftComeTo(0));
}

}  // namespace
}  // namespace bkx::test
