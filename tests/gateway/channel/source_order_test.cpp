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

// A source, the queue that it feeds, and where that queue passes its buffers on: to the channel that lets it be fed,
// or to a queue that stays when the channel goes.
struct Chain {
    Queue head, middle, tail;
};

struct ChainRow {
    const char* name;
    bool keepsChannel;
};

// Each row builds two chains: the first makes its head a source before its middle queue is, the second the other way
// round. A table that lists its sources by when they came, newest or oldest first, then lists one of the two middle
// queues ahead of its head, and only a pass in dependency order carries both buffers through.
class ChainOrder : public SourceOrder, public testing::WithParamInterface<ChainRow> {
protected:
    void Build(const Chain& chain) {
        const bool keepsChannel = GetParam().keepsChannel;
        if (!keepsChannel) {
            ASSERT_EQ(Client().AddRoute(chain.middle, chain.tail), BKX_OK);
        }
        // Only a queue that feeds a channel may be fed itself; once it is, the chain stays when the channel goes.
        ASSERT_EQ(Client().AddRoute(chain.middle, ToRankOne(4)), BKX_OK);
        ASSERT_EQ(Client().AddRoute(chain.head, chain.middle), BKX_OK);
        if (!keepsChannel) {
            ASSERT_EQ(Client().RemoveRoute(chain.middle, ToRankOne(4)), BKX_OK);
        }
    }

    // Whether the table lists the middle queue as a source before the head, as a pass that ignored the chain would
    // visit them.
    testing::AssertionResult ListsMiddleFirst(const Chain& chain) {
        const auto [result, routes] = Client().ListConfiguredRoutes(ConfigQuery::AllRoutes());
        if (result != BKX_OK) return testing::AssertionFailure() << "listing the routes answered " << result;
        for (const RouteRecord& route : routes) {
            if (route.src.type != ENDPOINT_QUEUE) continue;
            if (route.src.queue.id == chain.middle.Id()) return testing::AssertionSuccess();
            if (route.src.queue.id == chain.head.Id()) return testing::AssertionFailure();
        }
        return testing::AssertionFailure() << "neither queue is listed as a source";
    }

    const Queue side;
};

INSTANTIATE_TEST_SUITE_P(, ChainOrder,
                         testing::Values(ChainRow{"ChannelKept", true}, ChainRow{"ChannelRemoved", false}),
                         [](const auto& row) { return row.param.name; });

TEST_P(ChainOrder, BufferCrossesAChainOfQueuesInOnePass) {
    const Chain headFirst, middleFirst;
    ASSERT_EQ(Client().AddRoute(headFirst.head, side), BKX_OK);
    ASSERT_NO_FATAL_FAILURE(Build(headFirst));
    ASSERT_NO_FATAL_FAILURE(Build(middleFirst));
    ASSERT_TRUE(peer_.ReceivesLink());
    // Should the table come to list its sources in some other order, this says so rather than let a pass that
    // walks the table pass too.
    EXPECT_TRUE(ListsMiddleFirst(headFirst) || ListsMiddleFirst(middleFirst))
        << "the table lists each head before its middle queue, so a pass in the table's order would pass too";

    uint64_t number = 0;
    for (const Chain* chain : {&headFirst, &middleFirst}) {
        SCOPED_TRACE(chain == &headFirst ? "head made a source first" : "middle queue made a source first");
        // Without its own event, the middle queue is passed on only by the pass that filled it; and the passes that
        // the last buffer's sends over the channel set going are over before this buffer comes.
        ASSERT_EQ(halQueueUnsubscribe(MAIN_DEVICE, chain->middle.Id()), DRV_OK);
        ASSERT_TRUE(BecomesIdle());

        ASSERT_TRUE(Send(chain->head, {++number}));

        if (chain == &headFirst) {
            EXPECT_TRUE(Receives(side, {number}));
        }
        ASSERT_TRUE(BecomesIdle());
        ASSERT_EQ(chain->middle.Size(), 0U) << "the pass visited the middle queue before its head";
        if (GetParam().keepsChannel) {
            EXPECT_TRUE(peer_.ReceivesBuffers({number}));
        } else {
            ASSERT_EQ(chain->tail.Size(), 1U);
            EXPECT_TRUE(Receives(chain->tail, {number}));
        }
    }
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
