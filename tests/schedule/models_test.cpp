// Stopping and restarting the routes of one root model.
#include "support/library_test.h"

namespace bkx::test {
namespace {

constexpr uint32_t MODEL = 7;
constexpr uint32_t OTHER_MODEL = 8;
constexpr uint32_t DEPTH = Queue::DEFAULT_DEPTH;

// The parameter is the device whose workers serve the routes.
class Models : public LibraryTest, public testing::WithParamInterface<uint32_t> {
protected:
    // The second device is started only for the parameter that needs it.
    void SetUp() override { Start(GetParam() == MAIN_DEVICE ? OneDevice() : TwoDevices()); }

    // Source and destination share the parameter's device, so no push in these tests is a copy
    // between devices.
    static Queue NewQueue(uint32_t depth = DEPTH) { return Queue(depth, GetParam()); }

    int32_t AddRoute(const Endpoint& src, const Endpoint& dst, uint32_t model) {
        return Client().AddRoute(src.OnDevice(GetParam()).InModel(model), dst.OnDevice(GetParam()).InModel(model));
    }
};

INSTANTIATE_TEST_SUITE_P(, Models, testing::Values(MAIN_DEVICE, SECOND_DEVICE),
                         [](const auto& test) { return test.param == MAIN_DEVICE ? "MainDevice" : "SecondDevice"; });

TEST_P(Models, StopHoldsOneModelWhileAnotherFlowsAndRestartDropsItsStaleInput) {
    // otherDst holds one buffer, so its route still has 4, 5 and 6 waiting when the first model
    // restarts, and they must survive that.
    const Queue src = NewQueue(), dst = NewQueue(), otherSrc = NewQueue(), otherDst = NewQueue(1);
    ASSERT_EQ(AddRoute(src, dst, MODEL), BKX_OK);
    ASSERT_EQ(AddRoute(otherSrc, otherDst, OTHER_MODEL), BKX_OK);

    // The stop comes before the send, so 1, 2 and 3 stay in src and count as stale input at the
    // restart.
    ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);
    ASSERT_TRUE(Send(src, {1, 2, 3}));
    ASSERT_TRUE(Send(otherSrc, Sequence(1, 6)));
    EXPECT_TRUE(Receives(otherDst, {1, 2}));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_EQ(src.Size(), 3U);

    ASSERT_EQ(Client().RestartModels({MODEL}), BKX_OK);
    // Had the restart left 1 to 3 in src, they would arrive ahead of 4.
    ASSERT_TRUE(Send(src, {4}));
    EXPECT_TRUE(Receives(dst, {4}));
    EXPECT_TRUE(Receives(otherDst, {3, 4, 5, 6}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_P(Models, RestartDropsTheBufferInFlightAndResumesThePausedSource) {
    const Queue src = NewQueue(), neighbour = NewQueue(), dst = NewQueue(1);
    ASSERT_EQ(AddRoute(src, dst, MODEL), BKX_OK);
    // One queue ends a route of each model, so restarting the first must spare what the second has
    // waiting for it.
    ASSERT_EQ(AddRoute(neighbour, dst, OTHER_MODEL), BKX_OK);
    ASSERT_TRUE(Send(src, {1, 2, 3}));
    // Without this wait 101 could take the only place in dst. With it, dst holds 1, 2 waits for
    // room and 3 is still in src.
    ASSERT_TRUE(BecomesIdle());
    ASSERT_TRUE(Send(neighbour, {101}));
    ASSERT_TRUE(BecomesIdle());

    ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);
    ASSERT_EQ(Client().RestartModels({MODEL}), BKX_OK);

    // 1 had already been delivered and 101 belongs to the other model, so the restart drops 2 and
    // 3 alone.
    EXPECT_TRUE(Receives(dst, {1, 101}));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_EQ(LiveBuffers(), 0U);
    // src was paused when dst was full, so 4 arrives only if the restart resumed it.
    ASSERT_TRUE(Send(src, {4}));
    EXPECT_TRUE(Receives(dst, {4}));
}

TEST_P(Models, RestartEmptiesASourceGroupWhichThenAwaitsItsFirstIdAgain) {
    const Queue odd = NewQueue(), even = NewQueue(), dst = NewQueue(1);
    ASSERT_EQ(AddRoute(Endpoint::Group(NewGroup({even, odd})), dst, MODEL), BKX_OK);
    // 1 arrives, 2 is in flight, the members hold 3 or 4 and have the rest queued.
    ASSERT_TRUE(Send(even, {2, 4, 6}));
    ASSERT_TRUE(Send(odd, {1, 3, 5}));
    ASSERT_TRUE(BecomesIdle());
    ASSERT_TRUE(Receives(dst, {1}));
    // Lets 2 move into the room that 1 left; a stop before that could let the restart drop it.
    ASSERT_TRUE(BecomesIdle());

    ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);
    ASSERT_EQ(Client().RestartModels({MODEL}), BKX_OK);

    EXPECT_TRUE(Receives(dst, {2}));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_EQ(LiveBuffers(), 0U);
    // 2 is sent ahead of 1 on purpose: the group has to hold it until 1 comes, as at its first
    // start.
    ASSERT_TRUE(Send(even, {2}));
    ASSERT_TRUE(Send(odd, {1}));
    EXPECT_TRUE(Receives(dst, {1, 2}));
    EXPECT_TRUE(StaysEmpty(dst));
}

TEST_P(Models, RestartThatCannotClearASourceLeavesTheModelStopped) {
    Queue broken = NewQueue();
    const Queue src = NewQueue(), dst = NewQueue();
    ASSERT_EQ(AddRoute(broken, dst, MODEL), BKX_OK);
    ASSERT_EQ(AddRoute(src, dst, MODEL), BKX_OK);
    ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);
    // Destroyed only after the stop, so the restart is what meets the missing queue.
    broken.Destroy();

    EXPECT_EQ(Client().RestartModels({MODEL}), BKX_INNER_ERROR);
    // src itself is intact, yet its route stays stopped too: one source that cannot be cleared
    // holds back the whole model.
    ASSERT_TRUE(Send(src, {1}));
    EXPECT_TRUE(StaysEmpty(dst));

    // Takes the missing queue out of the model, so the next restart can clear the rest, including
    // the 1 left in src. That is why 2 arrives first.
    ASSERT_EQ(Client().RemoveRoute(broken, dst), BKX_OK);
    EXPECT_EQ(Client().RestartModels({MODEL}), BKX_OK);
    ASSERT_TRUE(Send(src, {2}));
    EXPECT_TRUE(Receives(dst, {2}));
}

}  // namespace
}  // namespace bkx::test
