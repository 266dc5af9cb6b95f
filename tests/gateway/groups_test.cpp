// Groups that spread a stream over their members, and groups that merge their members into one.
#include <future>

#include "support/library_test.h"

namespace bkx::test {
namespace {

using testing::IsEmpty;

// A label other than 0 changes the route of a buffer: a hash group adds it to the id, and a source
// group takes the buffer out of turn.
Buffer Labelled(uint64_t number, uint32_t routeLabel) {
    Buffer buffer = Numbered(number);
    buffer.SetRouteLabel(routeLabel);
    return buffer;
}

// The two aliases below name this same class, so a change here reaches the tests of both
// directions. SetUp starts the library before the body of each test adds a route.
class Groups : public LibraryTest {
protected:
    void SetUp() override { Start(); }

    Endpoint GroupOf(const std::vector<Queue>& members, GroupPolicy policy = GroupPolicy::HASH) {
        return Endpoint::Group(NewGroup(EndpointsOf(members)), policy);
    }

    // Abnormal routes are reported by the id of the group, and DeleteGroup takes the same id.
    static uint32_t IdOf(const Endpoint& group) { return group.Record().group.id; }
};

using DestinationGroup = Groups;
using SourceGroup = Groups;

TEST_F(DestinationGroup, HashPicksTheMemberByTransactionIdPlusRouteLabel) {
    // Cut to 32 bits this would be 3 and land on member 0, so its arrival at member 2 shows that
    // all 64 bits are used.
    constexpr uint64_t HUGE_ID = (uint64_t{1} << 63) + 3;  // 2 modulo 3
    const Queue src;
    const std::vector<Queue> members = MakeQueues(3);
    ASSERT_EQ(Client().AddRoute(src, GroupOf(members)), BKX_OK);

    ASSERT_TRUE(Send(src, {1, 2, 3, 4, 4, HUGE_ID}));
    // (5 + 1) % 3 is 0, so the label moves this buffer from member 2 to member 0. In the next line
    // (0 + 2) % 3 is 2: with a label, id 0 is valid.
    ASSERT_TRUE(src.Send(Labelled(5, 1)));
    ASSERT_TRUE(src.Send(Labelled(0, 2)));

    EXPECT_TRUE(Receives(members[0], {3, 5}));
    EXPECT_TRUE(Receives(members[1], {1, 4, 4}));
    EXPECT_TRUE(Receives(members[2], {2, HUGE_ID, 0}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// An id of 0 without a label picks no member, not even in a group of one, where each valid id ends
// at index 0.
TEST_F(DestinationGroup, BufferThatNoMemberIsChosenForIsFreedButStillReachesOtherDestinations) {
    const Queue alone, shared, plain;
    const std::vector<Queue> members = MakeQueues(1);
    const Endpoint group = GroupOf(members);
    ASSERT_EQ(Client().AddRoutes({{alone, group}, {shared, group}, {shared, plain}}).result, BKX_OK);

    ASSERT_TRUE(Send(alone, {0, 0, 1}));
    EXPECT_TRUE(Receives(members[0], {1}));
    ASSERT_TRUE(Send(shared, {0, 2}));
    EXPECT_TRUE(Receives(members[0], {2}));

    EXPECT_TRUE(Receives(plain, {0, 2}));
    // Two zeros came from alone and one from shared. The plain route still delivered the latter,
    // so the refusal concerns the group and not the buffer.
    EXPECT_EQ(Log().Count("transId is invalid"), 3U);
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The stream starts at id 0, which a hash group would refuse without a label: a broadcast does not
// choose by id.
TEST_F(DestinationGroup, BroadcastGivesEveryMemberEverythingAtThePaceOfTheSlowest) {
    const Numbers stream = Sequence(0, 1000);
    const Queue src;
    const std::vector<Queue> members = MakeQueues(3, 1);
    ASSERT_EQ(Client().AddRoute(src, GroupOf(members, GroupPolicy::BROADCAST)), BKX_OK);

    // Member 1 has no reader yet. With a depth of 1 it is soon full and holds back the two members
    // that are being read.
    const std::future<void> threads[] = {ReceiveInBackground(members[0], stream),
                                         ReceiveInBackground(members[2], stream), SendInBackground(src, stream)};

    EXPECT_TRUE(BecomesIdle());
    // The stall reaches back to the source queue, which is full while its sender waits. Reading
    // member 1 afterwards lets the rest of the stream through.
    EXPECT_EQ(src.Size(), Queue::DEFAULT_DEPTH);
    EXPECT_TRUE(Receives(members[1], stream));
}

TEST_F(DestinationGroup, BrokenMemberTurnsItsGroupAbnormalWhileOtherRoutesCarryOn) {
    for (const GroupPolicy policy : {GroupPolicy::HASH, GroupPolicy::BROADCAST}) {
        const Queue src, otherSrc, plain;
        std::vector<Queue> members = MakeQueues(3);
        const Endpoint group = GroupOf(members, policy);
        const std::vector<Route> routes = {{src, group}, {otherSrc, group}, {src, plain}};
        ASSERT_EQ(Client().AddRoutes(routes).result, BKX_OK);

        members[1].Destroy();
        // Id 1 modulo 3 is the destroyed member, so the hash group runs into it with this buffer;
        // a broadcast meets it with any id.
        ASSERT_TRUE(Send(src, {1}));

        // The route from otherSrc turns abnormal too although nothing was sent on it, because the
        // state belongs to the group they share.
        EXPECT_TRUE(TurnAbnormal({{src.Id(), IdOf(group)}, {otherSrc.Id(), IdOf(group)}}));
        ASSERT_TRUE(Send(src, {2, 3}));
        EXPECT_TRUE(Receives(plain, {1, 2, 3}));
        // Removing the routes also takes them off the abnormal list. It comes before DeleteGroup,
        // so that the group is no longer in use by then.
        ASSERT_EQ(Client().RemoveRoutes(routes).result, BKX_OK);
        EXPECT_THAT(AbnormalRoutes(), IsEmpty());
        EXPECT_EQ(Client().DeleteGroup(IdOf(group)), BKX_OK);
    }
}

TEST_F(DestinationGroup, MemberThatBreaksWhileFullStarvesNoSource) {
    const std::vector<Queue> sources = MakeQueues(3);
    const std::vector<Queue> destinations = MakeQueues(3);
    std::vector<Queue> members = MakeQueues(2, 1);
    const Endpoint group = GroupOf(members);
    ASSERT_EQ(Client().AddRoute(sources[1], group), BKX_OK);
    for (size_t i = 0; i < sources.size(); ++i) ASSERT_EQ(Client().AddRoute(sources[i], destinations[i]), BKX_OK);
    // Both ids are odd and pick member 1 of two. Its depth is 1, so 1 fills it and 3 has to wait
    // for room that never comes.
    ASSERT_TRUE(Send(sources[1], {1, 3}));
    ASSERT_TRUE(Receives(destinations[1], {1, 3}));
    ASSERT_TRUE(BecomesIdle());

    members[1].Destroy();
    for (const Queue& src : sources) ASSERT_TRUE(Send(src, {4}));

    for (const Queue& dst : destinations) EXPECT_TRUE(Receives(dst, {4}));
    EXPECT_TRUE(TurnAbnormal({{sources[1].Id(), IdOf(group)}}));
    EXPECT_TRUE(BecomesIdle());
    // Member 0 is never read, so zero also proves that no 4, which would hash to it, was put
    // there, and that the waiting 3 was freed.
    EXPECT_EQ(LiveBuffers(), 0U);
}

TEST_F(SourceGroup, FollowsTheRulesOfOrder) {
    Numbers longStaleRun = Sequence(1, 250);
    longStaleRun.push_back(300);
    // A first id of 0 means that the order starts at the step. In the gap case 1 goes out and 2 is
    // awaited; the fronts are then 11 and 9, both past it, so the smaller one follows. After 11
    // and 12 the first member is empty and might still bring 13, so 14 is held.
    const struct {
        const char* rule;
        uint32_t first;
        uint32_t step;
        std::vector<Numbers> members;
        Numbers delivered;
        uint64_t held;
    } cases[] = {
        {"ids in order", 0, 1, {{3, 4}, {1, 6}, {2, 5}}, {1, 2, 3, 4, 5, 6}, 0},
        {"first id and step", 5, 2, {{7, 11}, {5, 9}}, {5, 7, 9, 11}, 0},
        {"the step is the first id by default", 0, 3, {{6}, {3}, {}}, {3, 6}, 0},
        {"an empty member may still bring the awaited id", 0, 1, {{1, 3}, {}}, {1}, 1},
        {"a gap is skipped once every member is past it", 0, 1, {{11, 12}, {1, 9, 14}}, {1, 9, 11, 12}, 1},
        {"ids from the past are dropped", 5, 1, {{3, 4, 5}, {6, 2, 7}}, {5, 6, 7}, 0},
        {"a repeated id is dropped", 0, 1, {{1, 2}, {1, 3}}, {1, 2, 3}, 0},
        {"more stale ids than one pass takes", 300, 1, {longStaleRun, {}}, {300}, 0},
    };
    for (const auto& [rule, first, step, contents, delivered, held] : cases) {
        SCOPED_TRACE(rule);
        // The depth of 251 takes the longest list whole, since the members are filled before a
        // route exists to drain them.
        const std::vector<Queue> members = MakeQueues(contents.size(), longStaleRun.size());
        const Queue dst;
        for (size_t i = 0; i < members.size(); ++i) ASSERT_TRUE(Send(members[i], contents[i]));
        const Endpoint group = GroupOf(members).WithTransIds(first, step);

        ASSERT_EQ(Client().AddRoute(group, dst), BKX_OK);

        EXPECT_TRUE(Receives(dst, delivered));
        EXPECT_TRUE(StaysEmpty(dst));
        // Delivered and dropped buffers are gone by now, so what is left are those waiting in the
        // members for an earlier id.
        EXPECT_EQ(LiveBuffers(), held);
        ASSERT_EQ(Client().RemoveRoute(group, dst), BKX_OK);
        EXPECT_TRUE(LiveBuffersComeTo(0)) << "what the members hold goes with the route";
    }
}

TEST_F(SourceGroup, LabelledBufferIsTakenAtOnceAndTheOrderGoesOnFromIt) {
    const std::vector<Queue> members = MakeQueues(3);
    const Queue dst;
    ASSERT_EQ(Client().AddRoute(GroupOf(members), dst), BKX_OK);
    // The other two members are empty and could still bring a smaller id, so 51 has to wait.
    ASSERT_TRUE(Send(members[0], {51}));
    ASSERT_TRUE(StaysEmpty(dst));

    ASSERT_TRUE(members[1].Send(Labelled(50, 1)));
    EXPECT_TRUE(Receives(dst, {50, 51}));

    // The order may also go back: 7 is below the 51 delivered last, and without the restart from 7
    // the plain 8 would be dropped as stale.
    ASSERT_TRUE(members[1].Send(Labelled(7, 1)));
    ASSERT_TRUE(Send(members[1], {8}));
    EXPECT_TRUE(Receives(dst, {7, 8}));
}

TEST_F(SourceGroup, RestoresTheOrderOfMembersFilledOneAfterTheOther) {
    constexpr uint32_t MEMBERS = 4;
    constexpr uint32_t EACH = 300;
    const std::vector<Queue> members = MakeQueues(MEMBERS, EACH);
    // Room for all 1200 buffers, as nothing reads this queue until the sends are over.
    const Queue dst(MEMBERS * EACH);
    ASSERT_EQ(Client().AddRoute(GroupOf(members), dst), BKX_OK);

    // Member i gets i + 1, i + 5, i + 9 and so on. Id 2 is in member 1, which is filled last, so
    // nearly everything has to be held until then.
    for (const uint32_t i : {2, 0, 3, 1}) ASSERT_TRUE(Send(members[i], Sequence(i + 1, EACH, MEMBERS)));

    EXPECT_TRUE(Receives(dst, Sequence(1, MEMBERS * EACH)));
}

TEST_F(SourceGroup, FeedsAHashGroupThroughFullQueues) {
    constexpr uint32_t COUNT = 1200;
    const std::vector<Queue> inputs = MakeQueues(3, 2);
    const std::vector<Queue> outputs = MakeQueues(4, 1);
    ASSERT_EQ(Client().AddRoute(GroupOf(inputs), GroupOf(outputs)), BKX_OK);

    std::vector<std::future<void>> threads;
    for (size_t id = 1; id <= inputs.size(); ++id) {
        threads.push_back(SendInBackground(inputs[id - 1], Sequence(id, COUNT / inputs.size(), inputs.size())));
    }
    for (size_t id = 1; id <= outputs.size(); ++id) {
        // The ids that leave the same remainder modulo 4 form one share: id 4 starts the share of
        // outputs[0]. Each share is expected in ascending order, which holds only if the inputs
        // were merged correctly first.
        const Numbers share = Sequence(id, COUNT / outputs.size(), outputs.size());
        threads.push_back(ReceiveInBackground(outputs[id % outputs.size()], share));
    }
}

TEST_F(SourceGroup, BrokenMemberTurnsItsGroupAbnormalAndTheHeldBuffersAreFreed) {
    std::vector<Queue> members = MakeQueues(3);
    const Queue dst, otherSrc;
    const Endpoint group = GroupOf(members);
    ASSERT_EQ(Client().AddRoutes({{group, dst}, {otherSrc, dst}}).result, BKX_OK);
    // Id 1 is awaited and member 1 is empty, so both 2 and 3 are held when that member is
    // destroyed.
    ASSERT_TRUE(Send(members[0], {2}));
    ASSERT_TRUE(Send(members[2], {3}));
    ASSERT_TRUE(BecomesIdle());

    members[1].Destroy();
    ASSERT_TRUE(Send(otherSrc, {101}));

    EXPECT_TRUE(Receives(dst, {101}));
    EXPECT_TRUE(TurnAbnormal({{IdOf(group), dst.Id()}}));
    // The held 2 and 3 are freed without being delivered, even though every member that could
    // bring 1 is gone.
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_EQ(LiveBuffers(), 0U);
}

TEST_F(SourceGroup, BufferWhoseHeadCannotBeReadAtOnceIsKeptAndTheNextOnesFollowIt) {
    const std::vector<Queue> members = MakeQueues(1);
    const Queue dst;
    const Endpoint group = GroupOf(members);
    ASSERT_TRUE(Send(members[0], {1, 2, 3}));
    // Set up after the sends and before the route, so that the fault meets the forwarding and not
    // the filling of the queue.
    const DriverFault fault("halMbufGetPrivInfo", DRV_NO_RESOURCE, 1);

    ASSERT_EQ(Client().AddRoute(group, dst), BKX_OK);

    ASSERT_TRUE(fault.Strikes());
    EXPECT_TRUE(Receives(dst, {1, 2, 3}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

}  // namespace
}  // namespace bkx::test
