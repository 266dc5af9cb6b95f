// The order in which a pass visits the sources. Only a queue that feeds a channel may also be fed, so channels make
// the chains and the loops.
#include "gateway/channel/channel_fixture.h"

namespace bkx::test {
namespace {

class SourceOrder : public ChannelTest {
protected:
    SourceOrder() { StartRank(); }

    RawPeer peer_{rankTable_};
};

// Whether the head of the chain is a source before the middle queue is. The two rows put the sources into the
// routing table in both orders, so that in one of them the table itself lists the middle queue first.
class ChainOrder : public SourceOrder, public testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(, ChainOrder, testing::Bool(), [](const testing::TestParamInfo<bool>& row) {
    return row.param ? "HeadFirst" : "MiddleFirst";
});

TEST_P(ChainOrder, BufferCrossesAChainOfQueuesInOnePass) {
    const Queue head, side, middle, tail;
    if (GetParam()) {
        ASSERT_EQ(Client().AddRoute(head, side), BKX_OK);
    }
    ASSERT_EQ(Client().AddRoute(middle, tail), BKX_OK);
    // The channel lets the middle queue be fed; once it is, the chain stays when the channel goes.
    ASSERT_EQ(Client().AddRoute(middle, ToRankOne(4)), BKX_OK);
    ASSERT_EQ(Client().AddRoute(head, middle), BKX_OK);
    ASSERT_EQ(Client().RemoveRoute(middle, ToRankOne(4)), BKX_OK);
    ASSERT_TRUE(peer_.ReceivesLink());
    ASSERT_TRUE(BecomesIdle());
    // Without its own event, the middle queue is passed on only by the pass that filled it.
    ASSERT_EQ(halQueueUnsubscribe(MAIN_DEVICE, middle.Id()), DRV_OK);

    ASSERT_TRUE(Send(head, {1}));

    if (GetParam()) {
        EXPECT_TRUE(Receives(side, {1}));
    }
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(middle.Size(), 0U);
    ASSERT_EQ(tail.Size(), 1U);
    EXPECT_TRUE(Receives(tail, {1}));
}

// No source is unfed in a loop, so the pass falls back to the table's order and still visits every source.
TEST_F(SourceOrder, LoopThroughAChannelIsScheduledAllTheSame) {
    const Queue queue;
    ASSERT_EQ(Client().AddRoute(queue, ToRankOne(4)), BKX_OK);
    ASSERT_EQ(Client().AddRoute(FromRankOne(4), queue), BKX_OK);
    EXPECT_TRUE(
        Log().Contains("orderedSubscribeQueueId.size is [0] is not equal to srcToDstRelation.size[2], may be "
                       "with loop in bind relation, use unordered instead."));

    ASSERT_TRUE(Send(queue, {1}));
    ASSERT_TRUE(peer_.ReceivesLink());
    EXPECT_TRUE(peer_.ReceivesBuffers({1}));

    peer_.SendLink();
    peer_.SendBuffers({2});
    EXPECT_TRUE(peer_.ReceivesBuffers({2}));
}

}  // namespace
}  // namespace bkx::test
