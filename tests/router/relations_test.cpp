// Relation requests: binding, unbinding and looking up routes.
#include <algorithm>
#include <tuple>

#include "router/requests.h"

namespace bkx::test {
namespace {

using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

using Found = std::tuple<uint32_t, uint32_t, int32_t>;  // source, destination, state

class Relations : public LibraryTest {
protected:
    void SetUp() override { Start(); }

    std::vector<Found> List(const RouteQuery& query) {
        const auto [result, routes] = Client().ListRoutes(query);
        EXPECT_EQ(result, BKX_OK);
        std::vector<Found> found;
        for (const QueueRoute& route : routes) found.emplace_back(route.srcId, route.dstId, route.state);
        return found;
    }

    Queue a_;
    Queue b_;
    Queue x_;
    Queue y_;
};

TEST_F(Relations, MalformedRequestsGetTheirCodeAndBindNothing) {
    const Bytes route = Join(RelationOf(a_, x_));
    const Bytes bind = RelationRequest(SUB_EVENT_HOST_BIND, 1, route);
    constexpr uint32_t WRAPS_TO_ONE_ROUTE = (1U << 29) + 1;
    const struct {
        const char* what;
        Bytes request;
        int32_t result;
    } cases[] = {
        {"no whole header", Resized(bind, sizeof(MbufMsgHead) - 1), BKX_PARAM_INVALID},
        {"buffer shorter than dataLen", Resized(bind, bind.size() - 1), BKX_PARAM_INVALID},
        {"one byte too many", RelationRequest(SUB_EVENT_HOST_BIND, 1, Join(route, FILLER)), BKX_PARAM_INVALID},
        {"length of a query", RelationRequest(SUB_EVENT_HOST_BIND, 1, Join(route, route)), BKX_PARAM_INVALID},
        {"query without key", RelationRequest(SUB_EVENT_HOST_QUERY_DETAIL, 1, route), BKX_PARAM_INVALID},
        {"count that wraps", RelationRequest(SUB_EVENT_HOST_BIND, WRAPS_TO_ONE_ROUTE, route), BKX_PARAM_INVALID},
        {"no route", RelationRequest(SUB_EVENT_HOST_BIND, 0, {}), BKX_AUTH_FAILED},
        {"no relation operation", RelationRequest(SUB_EVENT_UPDATE_CONFIG, 1, route), BKX_INNER_ERROR},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const auto [reply, contents] = Client().Exchange(SUB_EVENT_HOST_BIND, row.request);
        EXPECT_EQ(reply.result, row.result);
        // A buffer whose header is refused is freed instead of given back.
        EXPECT_EQ(contents, row.result == BKX_PARAM_INVALID ? Bytes() : row.request);
        EXPECT_EQ(LiveBuffers(), 0U);
    }
    EXPECT_THAT(List(RouteQuery::From(a_.Id())), IsEmpty());
}

TEST_F(Relations, HeaderDecidesLengthAndOperation) {
    Buffer roomy = Buffer::Of(Resized(RelationRequest(SUB_EVENT_HOST_BIND, 1, Join(RelationOf(a_, x_))), 256));
    roomy.SetLength(0);
    EXPECT_EQ(Client().Exchange(SUB_EVENT_HOST_UNBIND, std::move(roomy)).reply.result, BKX_OK);
    EXPECT_THAT(List(RouteQuery::From(a_.Id())), ElementsAre(Found{a_.Id(), x_.Id(), ROUTE_STATE_BOUND}));
}

TEST_F(Relations, RefusedRouteLeavesTheOthersToBeApplied) {
    const std::vector<QueueRoute> routes{{a_.Id(), x_.Id()}, {INVALID_QUEUE_ID, x_.Id()}, {b_.Id(), y_.Id()}};
    const auto bound = Client().BindAll(routes);
    EXPECT_EQ(bound.result, BKX_AUTH_FAILED);
    EXPECT_THAT(bound.value, ElementsAre(ROUTE_STATE_BOUND, ROUTE_STATE_UNBOUND, ROUTE_STATE_BOUND));
    EXPECT_EQ(List(RouteQuery::From(b_.Id())).size(), 1U);

    const auto unbound = Client().UnbindAll(routes);
    EXPECT_EQ(unbound.result, BKX_QUEUE_ID_INVALID);
    EXPECT_THAT(unbound.value, ElementsAre(ROUTE_STATE_UNBOUND, ROUTE_STATE_BOUND, ROUTE_STATE_UNBOUND));
    EXPECT_THAT(List(RouteQuery::From(b_.Id())), IsEmpty());
}

TEST_F(Relations, ReplyCarriesTheLastFailureInRecordOrder) {
    const QueueRoute toItself{a_.Id(), a_.Id()};
    const QueueRoute refused{a_.Id(), NO_SUCH_QUEUE};
    const QueueRoute sound{b_.Id(), y_.Id()};
    EXPECT_EQ(Client().BindAll({toItself, refused, sound}).result, BKX_AUTH_FAILED);
    EXPECT_EQ(Client().BindAll({refused, toItself, sound}).result, BKX_PARAM_INVALID);
    EXPECT_EQ(Client().BindAll({sound}).result, BKX_OK);
}

TEST_F(Relations, RequestWithoutAcceptableRouteTellsWhyEachWasRefused) {
    hostSetQueueRights(MAIN_DEVICE, b_.Id(), QUEUE_RIGHT_PUT);
    hostSetQueueRights(MAIN_DEVICE, y_.Id(), QUEUE_RIGHT_TAKE);
    const auto [result, states] = Client().BindAll({
        {a_.Id(), INVALID_QUEUE_ID},
        {a_.Id(), NO_SUCH_QUEUE},
        {b_.Id(), x_.Id()},
        {a_.Id(), y_.Id()},
        {a_.Id(), x_.Id(), 0, ROUTE_END_QUEUE, ROUTE_END_GROUP},
    });
    EXPECT_EQ(result, BKX_AUTH_FAILED);
    EXPECT_THAT(states, ElementsAre(ROUTE_STATE_ID_INVALID, ROUTE_STATE_ACCESS_REFUSED, ROUTE_STATE_ACCESS_REFUSED,
                                    ROUTE_STATE_ACCESS_REFUSED, ROUTE_STATE_ACCESS_REFUSED));
    EXPECT_EQ(Client().Bind(y_, b_), BKX_OK);  // each has the one right that this direction needs
}

TEST_F(Relations, UnbindNeedsNoRights) {
    ASSERT_EQ(Client().Bind(a_, x_), BKX_OK);
    hostSetQueueRights(MAIN_DEVICE, a_.Id(), 0);
    EXPECT_EQ(Client().Unbind(a_, x_), BKX_OK);
    EXPECT_THAT(List(RouteQuery::From(a_.Id())), IsEmpty());
}

TEST_F(Relations, KindsThatNameNoEndpointTouchNoRoute) {
    ASSERT_EQ(Client().Bind(a_, x_), BKX_OK);
    for (const int16_t kind : {int16_t{ROUTE_END_CHANNEL}, int16_t{3}, int16_t{-1}, int16_t{INT16_MAX}}) {
        SCOPED_TRACE(kind);
        for (const QueueRoute& route : {QueueRoute{a_.Id(), x_.Id(), 0, kind, ROUTE_END_QUEUE},
                                        QueueRoute{a_.Id(), x_.Id(), 0, ROUTE_END_QUEUE, kind}}) {
            EXPECT_NE(Client().BindAll({route}).result, BKX_OK);
            EXPECT_EQ(Client().UnbindAll({route}).result, BKX_OK);
            EXPECT_THAT(List({ROUTE_QUERY_BY_SRC_AND_DST, route}), IsEmpty());
        }
    }
    ASSERT_TRUE(Send(a_, Sequence(1, 3)));
    EXPECT_TRUE(Receives(x_, Sequence(1, 3)));
}

TEST_F(Relations, EachQueryTypeFindsItsLiveAndAbnormalRoutes) {
    Queue broken;
    const uint32_t a = a_.Id();
    const uint32_t b = b_.Id();
    const uint32_t x = x_.Id();
    const uint32_t y = y_.Id();
    const uint32_t z = broken.Id();
    ASSERT_EQ(Client().BindAll({{a, x}, {a, y}, {a, z}, {b, x}}).result, BKX_OK);
    broken.Destroy();
    ASSERT_TRUE(Send(a_, {1}));
    ASSERT_TRUE(TurnAbnormal({{a, z}}));

    const Found ax{a, x, ROUTE_STATE_BOUND};
    const Found ay{a, y, ROUTE_STATE_BOUND};
    const Found az{a, z, ROUTE_STATE_ABNORMAL};
    const Found bx{b, x, ROUTE_STATE_BOUND};
    const struct {
        RouteQuery query;
        std::vector<Found> found;
    } cases[] = {
        {RouteQuery::From(a), {ax, ay, az}},
        {RouteQuery::From(x), {}},
        {RouteQuery::To(x), {ax, bx}},
        {RouteQuery::To(z), {az}},
        {RouteQuery::Between(a, y), {ay}},
        {RouteQuery::Between(a, z), {az}},
        {RouteQuery::Between(b, y), {}},
        {{ROUTE_QUERY_BY_SRC_OR_DST, {b, y}}, {bx}},
        {{ROUTE_QUERY_BY_SRC_OR_DST, {x, y}}, {ay}},
        {{ROUTE_QUERY_ABNORMAL, {b, x}}, {az}},
        {{5, {a, x}}, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(&row - cases);
        EXPECT_THAT(List(row.query), UnorderedElementsAreArray(row.found));
    }
    EXPECT_EQ(List(RouteQuery::From(a)).back(), az);
}

TEST_F(Relations, DetailQueryWithTheWrongCountWritesNothing) {
    ASSERT_EQ(Client().BindAll({{a_.Id(), x_.Id()}, {a_.Id(), y_.Id()}}).result, BKX_OK);
    const BindQueryRecord query{{}, ROUTE_QUERY_BY_SRC, a_.Id(), 0, 0, 0, {}};
    for (const uint32_t slots : {0, 1, 3}) {
        const Bytes request =
            RelationRequest(SUB_EVENT_HOST_QUERY_DETAIL, slots, Join(query, Filler(slots * sizeof(BindQueueRecord))));
        const auto [reply, contents] = Client().Exchange(SUB_EVENT_HOST_QUERY_DETAIL, request);
        EXPECT_EQ(reply.result, BKX_PARAM_INVALID);
        EXPECT_EQ(contents, request);
    }
    EXPECT_EQ(Client().CountRoutes(RouteQuery::From(b_.Id())).value, 0U);
}

// The workers move routes into the abnormal tables on their own, with no request in between.
TEST_F(Relations, QueriesSeeEachRouteExactlyOnceWhileRoutesBreak) {
    constexpr uint32_t ROUTES = 40;
    std::vector<Queue> doomed = MakeQueues(ROUTES);
    for (const Queue& dst : doomed) ASSERT_EQ(Client().Bind(a_, dst), BKX_OK);
    ASSERT_EQ(Client().Bind(a_, x_), BKX_OK);

    const std::future<void> breaker = std::async(std::launch::async, [&] {
        for (Queue& dst : doomed) {
            dst.Destroy();
            EXPECT_TRUE(Send(a_, {1}));
            EXPECT_TRUE(Receives(x_, {1}));
        }
    });
    const auto isAbnormal = [](const Found& route) { return std::get<2>(route) == ROUTE_STATE_ABNORMAL; };
    EXPECT_TRUE(Eventually([&] {
        EXPECT_GE(Client().CountConfigured(ConfigQuery::AllRoutes()).value, 1U);
        const std::vector<Found> found = List(RouteQuery::From(a_.Id()));
        EXPECT_EQ(found.size(), ROUTES + 1);
        return std::count_if(found.begin(), found.end(), isAbnormal) == ROUTES;
    }));
}

}  // namespace
}  // namespace bkx::test
