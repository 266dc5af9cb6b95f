// What the routing table accepts, what it refuses, and that a refusal changes nothing.
#include <set>

#include "support/library_test.h"

namespace bkx::test {
namespace {

using testing::Each;

constexpr int32_t NOT_SUBSCRIBED = -1;

class Binding : public LibraryTest {
protected:
    void SetUp() override { Start(); }

    uint32_t RouteCount() { return Client().CountConfigured(ConfigQuery::AllRoutes()).value; }
    Endpoint GroupOf(const std::vector<Endpoint>& members) {
        return Endpoint::Group(NewGroup(members), GroupPolicy::BROADCAST);
    }
};

TEST_F(Binding, BindingTwiceDeliversOnceAndOneUnbindEndsIt) {
    const Queue src;
    const Queue dst;
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);

    ASSERT_TRUE(Send(src, {1, 2}));
    EXPECT_TRUE(Receives(dst, {1, 2}));
    EXPECT_TRUE(StaysEmpty(dst));

    ASSERT_EQ(Client().Unbind(src, dst), BKX_OK);
    EXPECT_EQ(RouteCount(), 0U);
    EXPECT_EQ(src.Info().subGroupId, NOT_SUBSCRIBED);
    EXPECT_EQ(dst.Info().subF2NFGroupId, NOT_SUBSCRIBED);
}

// A queue to a queue, a group to a queue, and a queue to a group.
// Nothing tells the library that a root model's queues are gone.
TEST_F(Binding, QueuesThatInheritTheIdsOfSubscribedOnesAreSubscribedToo) {
    std::vector<Queue> old = MakeQueues(2);
    const uint32_t requestsId = old[0].Id();
    const uint32_t responsesId = old[1].Id();
    ASSERT_EQ(Client().InitDynamicSched(1, old[0], old[1]), BKX_OK);
    old.clear();
    const auto inherit = [](uint32_t id) {
        for (;;) {
            if (Queue queue(1); queue.Id() == id) return queue;
        }
    };
    const Queue dst = inherit(requestsId);
    const Queue src = inherit(responsesId);

    ASSERT_EQ(Client().Bind(src, dst), BKX_OK);

    EXPECT_NE(src.Info().subGroupId, NOT_SUBSCRIBED);
    EXPECT_NE(dst.Info().subF2NFGroupId, NOT_SUBSCRIBED);
}

class BindingBesideRoutes : public Binding {
protected:
    void SetUp() override {
        Binding::SetUp();
        ASSERT_EQ(Client().AddRoute(src_, dst_), BKX_OK);
        ASSERT_EQ(Client().AddRoute(GroupOf({srcMember_}), merged_), BKX_OK);
        ASSERT_EQ(Client().AddRoute(spread_, GroupOf({dstMember_})), BKX_OK);
    }

    void ExpectRoutesUnharmed() {
        EXPECT_EQ(RouteCount(), 3U);
        ASSERT_TRUE(BecomesIdle());
        for (const auto& [from, to] : {std::pair{&src_, &dst_}, {&srcMember_, &merged_}, {&spread_, &dstMember_}}) {
            ASSERT_TRUE(Send(*from, {1, 2, 3}));
            ASSERT_TRUE(BecomesIdle());
            EXPECT_TRUE(Receives(*to, {1, 2, 3}));
        }
    }

    // The destinations are shallow, so that a lost subscription of either kind shows.
    const Queue src_, dst_{1}, srcMember_, merged_{1}, spread_, dstMember_{1};
    const Queue free_, otherFree_;
};

TEST_F(BindingBesideRoutes, RefusedRoutesChangeNothing) {
    const struct {
        Route route;
        const char* reason;
    } refusals[] = {
        {{free_, free_}, "can't bind to self"},
        {{free_, src_}, "->*] already exists, can't add relation"},
        {{dst_, free_}, "Bind relation[*->"},
        {{srcMember_, free_}, "has exist in group"},
        {{free_, dstMember_}, "has exist in group"},
        {{GroupOf({free_, src_}), otherFree_}, "exists in other src side"},
        {{GroupOf({srcMember_}), otherFree_}, "exists in other src side"},
        {{otherFree_, GroupOf({free_, dst_})}, "exists in other dst side"},
        {{otherFree_, GroupOf({dstMember_})}, "exists in other dst side"},
        {{GroupOf({free_, otherFree_}), otherFree_}, "has exist in src group entity"},
        {{otherFree_, GroupOf({free_, otherFree_})}, "has exist in dst group entity"},
    };
    for (const auto& [route, reason] : refusals) {
        Log().Clear();
        EXPECT_EQ(Client().AddRoute(route.src, route.dst), BKX_PARAM_INVALID) << reason;
        EXPECT_TRUE(Log().Contains(reason)) << reason;
    }

    ExpectRoutesUnharmed();
    EXPECT_EQ(Client().AddRoute(free_, otherFree_), BKX_OK);
}

TEST_F(BindingBesideRoutes, UnbindingRoutesThatDoNotExistChangesNothing) {
    const auto [result, codes] = Client().RemoveRoutes({{src_, merged_},
                                                        {dst_, src_},
                                                        {free_, otherFree_},
                                                        {srcMember_, merged_},
                                                        {spread_, dstMember_},
                                                        {GroupOf({src_, srcMember_}), dst_},
                                                        {src_, GroupOf({dst_, dstMember_})}});

    EXPECT_EQ(result, BKX_OK);
    EXPECT_THAT(codes, Each(BKX_OK));
    ExpectRoutesUnharmed();
}

TEST_F(BindingBesideRoutes, FailedSubscriptionRollsTheRouteBack) {
    const Queue third;
    const struct {
        Route route;
        uint32_t goodSubscriptions;
    } failures[] = {
        {{free_, otherFree_}, 0},
        {{free_, otherFree_}, 1},
        {{src_, otherFree_}, 0},
        {{free_, dst_}, 0},
        {{GroupOf({free_, third}), otherFree_}, 1},
        {{free_, GroupOf({otherFree_, third})}, 2},
    };
    for (const auto& [route, goodSubscriptions] : failures) {
        const DriverFault fault("halQueueSubEvent", DRV_NO_RESOURCE, 1, goodSubscriptions);
        EXPECT_EQ(Client().AddRoute(route.src, route.dst), BKX_DRIVER_ERROR);
        EXPECT_EQ(free_.Info().subGroupId, NOT_SUBSCRIBED);
        EXPECT_EQ(otherFree_.Info().subF2NFGroupId, NOT_SUBSCRIBED);
    }

    ExpectRoutesUnharmed();
    ASSERT_EQ(Client().AddRoute(free_, otherFree_), BKX_OK);
    ASSERT_TRUE(BecomesIdle());
    ASSERT_TRUE(Send(free_, {1}));
    EXPECT_TRUE(Receives(otherFree_, {1}));
}

// Endpoints that are not made yet are the rule at a bind, and nothing to warn of: a daemon that binds a graph of a
// thousand routes at once would write thousands of warnings a second otherwise.
TEST_F(Binding, NewEndpointsArePutInPlaceWithoutAWarning) {
    const std::vector<Queue> queues = MakeQueues(5);
    const uint32_t groupId = NewGroup({queues[2], queues[3]});
    Log().SetLevel(DLOG_WARN);

    ASSERT_EQ(Client().Bind(queues[0], queues[1]), BKX_OK);
    ASSERT_EQ(Client().AddRoute(queues[4], Endpoint::Group(groupId, GroupPolicy::BROADCAST)), BKX_OK);
    ASSERT_TRUE(Send(queues[4], {1}));
    ASSERT_TRUE(Receives(queues[2], {1}));

    EXPECT_EQ(Log().Count(DLOG_WARN, ""), 0U) << Log().Text();
}

TEST_F(Binding, GroupCannotBeDeletedWhileARouteUsesIt) {
    const Queue src;
    const Queue member;
    const uint32_t groupId = NewGroup({member});
    ASSERT_EQ(Client().AddRoute(src, Endpoint::Group(groupId)), BKX_OK);

    EXPECT_EQ(Client().DeleteGroup(groupId), BKX_GROUP_IN_USE);
    ASSERT_TRUE(Send(src, {1}));
    EXPECT_TRUE(Receives(member, {1}));

    ASSERT_EQ(Client().RemoveRoute(src, Endpoint::Group(groupId)), BKX_OK);
    EXPECT_EQ(Client().DeleteGroup(groupId), BKX_OK);
    EXPECT_EQ(Client().AddRoute(src, Endpoint::Group(groupId)), BKX_GROUP_NOT_EXIST);
    EXPECT_EQ(Client().AddRoute(src, member), BKX_OK) << "the member is free again";
    EXPECT_NE(NewGroup({member}), groupId);
}

TEST_F(Binding, LargestRequestOfRoutesIsAppliedAndListedBack) {
    const std::vector<Queue> sources = MakeQueues(100, 1);
    const std::vector<Queue> destinations = MakeQueues(80, 4);
    std::vector<Route> routes;
    std::set<IdPair> expected;
    for (const Queue& src : sources) {
        for (const Queue& dst : destinations) {
            routes.push_back({src, dst});
            expected.emplace(src.Id(), dst.Id());
        }
    }
    ASSERT_EQ(routes.size(), MAX_ROUTES_PER_REQUEST);

    const auto [result, codes] = Client().AddRoutes(routes);

    ASSERT_EQ(result, BKX_OK);
    EXPECT_THAT(codes, Each(BKX_OK));
    std::multiset<IdPair> listed;
    for (const RouteRecord& route : Client().ListConfiguredRoutes(ConfigQuery::AllRoutes()).value) {
        listed.insert({uint32_t{route.src.queue.id}, uint32_t{route.dst.queue.id}});
    }
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), expected.begin(), expected.end()));
    for (size_t i = 0; i < sources.size(); i += 33) {
        ASSERT_TRUE(Send(sources[i], {i}));
        for (const Queue& dst : destinations) ASSERT_TRUE(Receives(dst, {i}));
    }

    EXPECT_EQ(Client().RemoveRoutes(routes).result, BKX_OK);
    EXPECT_EQ(RouteCount(), 0U);
}

TEST_F(Binding, LargestGroupIsAppliedAndListedBack) {
    const Queue src;
    const std::vector<Queue> members = MakeQueues(MAX_GROUP_MEMBERS, 1);
    const uint32_t groupId = NewGroup(EndpointsOf(members));
    ASSERT_EQ(Client().AddRoute(src, Endpoint::Group(groupId)), BKX_OK);

    const std::vector<EndpointRecord> listed = Client().ListMembers(groupId).value;
    ASSERT_TRUE(Send(src, Sequence(members.size(), members.size())));

    ASSERT_EQ(listed.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        ASSERT_EQ(uint32_t{listed[i].queue.id}, members[i].Id());
        ASSERT_TRUE(Receives(members[i], {members.size() + i}));
    }
}

}  // namespace
}  // namespace bkx::test
