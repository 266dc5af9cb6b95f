// Configuration commands and queries on one device.
#include <cstdlib>

#include "router/requests.h"

namespace bkx::test {
namespace {

using testing::UnorderedElementsAreArray;

constexpr uint32_t NO_SUCH_GROUP = 4242;
constexpr int32_t UNTOUCHED = 0x5A5A5A5A;

Endpoint OfType(uint32_t type) {
    EndpointRecord record{};
    record.type = type;
    return Endpoint(record);
}

Bytes EntryOf(const Endpoint& src, const Endpoint& dst) {
    return Join(RouteRecord{0, src.Record(), dst.Record(), {}});
}

Bytes AddGroupRequest(const std::vector<Endpoint>& members) {
    Bytes body;
    for (const Endpoint& member : members) client::Append(body, member.Record());
    return Command({CMD_ADD_GROUP, 0, static_cast<uint32_t>(members.size()), 0, 0}, body);
}

Bytes CountRequest(const ConfigQuery& query) {
    return Join(query.info, Filler(sizeof(ConfigResultRecord)));
}

Bytes ListRequest(ConfigQuery query, uint32_t count, size_t slotBytes) {
    query.info.count = count;
    return Join(query.info, Filler(CONFIG_QUERY_GAP + slotBytes + sizeof(ConfigResultRecord)));
}

class Config : public LibraryTest {
protected:
    void SetUp() override { Start(); }

    uint32_t RouteCount() { return Client().CountConfigured(ConfigQuery::AllRoutes()).value; }

    Queue a_;
    Queue b_;
    Queue x_;
    Queue y_;
};

TEST_F(Config, MalformedCommandsAreRefusedAndChangeNothing) {
    const Bytes entry = EntryOf(a_, x_);
    const Bytes bind = Command({CMD_BIND_ROUTE, 1, 0, 0, 0}, entry);
    const Bytes group = AddGroupRequest({a_});
    const auto channel = [](const CommChannelAttr& attr) { return AddGroupRequest({Endpoint::Channel(attr)}); };
    constexpr uint32_t TOO_MANY_ROUTES = MAX_ROUTES_PER_REQUEST + 1;
    constexpr uint32_t WRAPS_TO_NO_ID = 1U << 30;
    std::vector<Endpoint> tooManyMembers;
    for (uint32_t id = 0; id <= MAX_GROUP_MEMBERS; ++id) tooManyMembers.push_back(Endpoint::QueueId(id));
    const struct {
        const char* what;
        Bytes request;
    } cases[] = {
        {"one byte", Resized(bind, 1)},
        {"no whole header", Resized(bind, sizeof(ConfigMsgHead) - 1)},
        {"command 2", Command({2, 0, 0, 0, 0})},
        {"command 5", Command({5, 0, 0, 0, 0})},
        {"command 6", Command({6, 0, 0, 0, 0})},
        {"command 12", Command({12, 0, 0, 0, 0})},
        {"no route", Command({CMD_BIND_ROUTE, 0, 0, 0, 0}, {}, 0)},
        {"too many routes", Command({CMD_UNBIND_ROUTE, TOO_MANY_ROUTES, 0, 0, 0},
                                    Bytes(TOO_MANY_ROUTES * sizeof(RouteRecord)), TOO_MANY_ROUTES)},
        {"routes a byte short", Resized(bind, bind.size() - 1)},
        {"routes a byte long", Resized(bind, bind.size() + 1)},
        {"no member", AddGroupRequest({})},
        {"too many members", AddGroupRequest(tooManyMembers)},
        {"members a byte short", Resized(group, group.size() - 1)},
        {"member twice", AddGroupRequest({a_, b_, Endpoint::QueueId(a_.Id())})},
        {"member is a group", AddGroupRequest({a_, Endpoint::Group(1)})},
        {"member of unknown type", AddGroupRequest({a_, OfType(4)})},
        {"tags differ", channel({1, 5, 6, 0, 1, 1, 1})},
        {"ranks are equal", channel({1, 5, 5, 1, 1, 1, 1})},
        {"no local depth", channel({1, 5, 5, 0, 1, 0, 1})},
        {"local depth too large", channel({1, 5, 5, 0, 1, MAX_TAG_DEPTH + 1, 1})},
        {"no peer depth", channel({1, 5, 5, 0, 1, 1, 0})},
        {"peer depth too large", channel({1, 5, 5, 0, 1, 1, MAX_TAG_DEPTH + 1})},
        {"delete with a body", Command({CMD_DEL_GROUP, 1, 0, 0, 0}, Filler(1))},
        {"profiling without result", Command({CMD_UPDATE_PROFILING, 1, 0, 0, 0}, {}, 0)},
        {"dynamic without payload", Command({CMD_INIT_DYNAMIC_SCHED, 0, 0, 0, 0})},
        {"an id missing", Command({CMD_STOP_SCHEDULE, 0, 0, 3, 0}, Bytes(2 * sizeof(uint32_t)))},
        {"id count that wraps", Command({CMD_RESTART_SCHEDULE, 0, 0, WRAPS_TO_NO_ID, 0})},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const auto [reply, contents] = Client().Exchange(SUB_EVENT_UPDATE_CONFIG, row.request);
        EXPECT_EQ(reply.result, BKX_PARAM_INVALID);
        EXPECT_TRUE(contents == row.request);
    }
    EXPECT_EQ(RouteCount(), 0U);
    EXPECT_EQ(NewGroup({a_}), 1U);
}

TEST_F(Config, BadEndpointRefusesTheWholeRouteRequest) {
    const auto [result, codes] = Client().AddRoutes({{a_, x_}, {b_, OfType(7)}, {b_, y_}});
    EXPECT_EQ(result, BKX_INNER_ERROR);
    EXPECT_THAT(codes, ElementsAre(BKX_OK, BKX_OK, NO_ANSWER));
    EXPECT_EQ(RouteCount(), 0U);
}

TEST_F(Config, EachRouteGetsItsOwnCodeAndTheReplyThatOfTheLastRefusal) {
    const Queue locked;
    hostSetQueueRights(MAIN_DEVICE, locked.Id(), 0);
    const auto [result, codes] = Client().AddRoutes({
        {a_, a_},
        {Endpoint::QueueId(NO_SUCH_QUEUE), Endpoint::Group(NO_SUCH_GROUP)},
        {a_, Endpoint::Group(NO_SUCH_GROUP)},
        {a_, x_},
        {b_, locked},
        {b_, b_},
    });
    EXPECT_EQ(result, BKX_AUTH_FAILED);
    EXPECT_THAT(codes, ElementsAre(BKX_PARAM_INVALID, BKX_DRIVER_ERROR, BKX_GROUP_NOT_EXIST, BKX_OK, BKX_AUTH_FAILED,
                                   BKX_PARAM_INVALID));
    EXPECT_EQ(RouteCount(), 1U);

    // Without a refusal it is the first failure.
    const DriverFault fault("halQueueSubEvent", DRV_NO_RESOURCE, 1);
    EXPECT_EQ(Client().AddRoutes({{b_, y_}, {b_, b_}}).result, BKX_DRIVER_ERROR);
}

TEST_F(Config, RightsAreCheckedForEveryQueueButAClientQueue) {
    hostSetQueueRights(MAIN_DEVICE, x_.Id(), 0);
    hostSetQueueRights(MAIN_DEVICE, y_.Id(), QUEUE_RIGHT_TAKE);
    const Endpoint group = Endpoint::Group(NewGroup({Endpoint::ClientQueue(x_), y_}));
    EXPECT_EQ(Client().AddRoute(a_, group), BKX_AUTH_FAILED);

    hostSetQueueRights(MAIN_DEVICE, y_.Id(), QUEUE_RIGHT_PUT);
    {
        const DriverFault fault("halQueueQuery", DRV_NO_RESOURCE, 1, 1);
        EXPECT_EQ(Client().AddRoute(a_, group), BKX_DRIVER_ERROR);
    }
    EXPECT_EQ(Client().AddRoute(a_, group), BKX_OK);

    const Endpoint withMissingMember = Endpoint::Group(NewGroup({Endpoint::QueueId(NO_SUCH_QUEUE)}));
    EXPECT_EQ(Client().AddRoute(b_, withMissingMember), BKX_DRIVER_ERROR);
}

TEST_F(Config, HostQueueFlagAndDeviceTellMembersApart) {
    EndpointRecord onHost = Endpoint(a_).Record();
    onHost.resId |= RES_ID_HOST_QUEUE;
    EXPECT_EQ(Client().AddGroup({a_, Endpoint(onHost), Endpoint(a_).OnDevice(SECOND_DEVICE)}).result, BKX_OK);
}

TEST_F(Config, OnlyATypedQueueNamesItsDeviceWhileOneIsServed) {
    EXPECT_EQ(Client().AddRoute(Endpoint::QueueId(a_.Id()).OnDevice(SECOND_DEVICE), x_), BKX_OK);
    EXPECT_EQ(Client().CountRoutes(RouteQuery::From(a_.Id())).value, 1U);
    EXPECT_EQ(Client().AddRoute(Endpoint(b_).OnDevice(SECOND_DEVICE), y_), BKX_DRIVER_ERROR);
}

TEST_F(Config, TransactionIdsOfAnOlderClientAreNotRead) {
    Stop();
    ClientOptions older;
    older.version = CLIENT_VERSION_RETURNED_BUFFER;
    Start(OneDevice(), older);
    ASSERT_EQ(Client().AddRoute(Endpoint::Group(NewGroup({a_, b_})).WithTransIds(10, 5), x_), BKX_OK);
    ASSERT_TRUE(Send(b_, {2}));
    ASSERT_TRUE(Send(a_, {1, 3}));
    EXPECT_TRUE(Receives(x_, {1, 2, 3}));
}

TEST_F(Config, CommandsWriteTheirCodeAndNothingElse) {
    const uint32_t group = NewGroup({x_, y_});
    ASSERT_EQ(Client().AddRoute(a_, Endpoint::Group(group)), BKX_OK);
    const struct {
        ConfigMsgHead head;
        int32_t result;
    } cases[] = {
        {{CMD_DEL_GROUP, group, 0, 0, 0}, BKX_GROUP_IN_USE},
        {{CMD_DEL_GROUP, NO_SUCH_GROUP, 0, 0, 0}, BKX_OK},
        {{CMD_UPDATE_PROFILING, 5, 0, 0, 0}, BKX_OK},
        {{CMD_UPDATE_COMM_PROTOCOL, COMM_PROTOCOL_RDMA, 0, 0, 0}, BKX_OK},
        {{CMD_UPDATE_COMM_PROTOCOL, COMM_PROTOCOL_TCP, 0, 0, 0}, BKX_OK},
        {{CMD_UPDATE_COMM_PROTOCOL, 2, 0, 0, 0}, BKX_PARAM_INVALID},
        {{CMD_STOP_SCHEDULE, 0, 0, 0, 0}, BKX_OK},
        {{CMD_RESTART_SCHEDULE, 0, 0, 0, 0}, BKX_OK},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(&row - cases);
        const auto [reply, contents] = Client().Exchange(SUB_EVENT_UPDATE_CONFIG, Command(row.head));
        EXPECT_EQ(reply.result, row.result);
        EXPECT_EQ(contents, Join(row.head, row.result, Filler(sizeof(ConfigResultRecord::reserved))));
    }
    EXPECT_STREQ(std::getenv("DUNX_NPU_NET_PROTOCOL"), "TCP");
}

TEST_F(Config, MalformedQueriesGetTheirCodeAndWriteNothing) {
    const ConfigQuery all = ConfigQuery::AllRoutes();
    const ConfigQuery members = ConfigQuery::Members(NewGroup({a_}));
    ConfigQuery unknown = all;
    unknown.info.queryType = 5;
    constexpr uint32_t WRAPS_TO_NO_SLOT = 1U << 30;
    const struct {
        uint32_t subEvent;
        Bytes request;
        int32_t result;
    } cases[] = {
        {SUB_EVENT_QUERY_CONFIG_NUM, Filler(1), BKX_PARAM_INVALID},
        {SUB_EVENT_QUERY_CONFIG_LIST, Resized(CountRequest(members), sizeof(ConfigQueryInfo) - 1), BKX_PARAM_INVALID},
        {SUB_EVENT_QUERY_CONFIG_NUM, Join(CountRequest(all), FILLER), BKX_PARAM_INVALID},
        {SUB_EVENT_QUERY_CONFIG_NUM, Join(members.info), BKX_PARAM_INVALID},
        {SUB_EVENT_QUERY_CONFIG_NUM, CountRequest(unknown), BKX_PARAM_INVALID},
        {SUB_EVENT_QUERY_CONFIG_LIST, ListRequest(all, 1, sizeof(RouteRecord) - 1), BKX_PARAM_INVALID},
        {SUB_EVENT_QUERY_CONFIG_LIST, ListRequest(all, WRAPS_TO_NO_SLOT, 0), BKX_PARAM_INVALID},
        {SUB_EVENT_QUERY_CONFIG_LIST, ListRequest(members, 1, sizeof(RouteRecord)), BKX_PARAM_INVALID},
        {SUB_EVENT_QUERY_CONFIG_NUM, CountRequest(ConfigQuery::From(OfType(4))), BKX_ENDPOINT_INVALID},
        {SUB_EVENT_QUERY_CONFIG_NUM, CountRequest(ConfigQuery::Between(a_, OfType(4))), BKX_ENDPOINT_INVALID},
        {SUB_EVENT_QUERY_CONFIG_NUM, CountRequest(ConfigQuery::To(Endpoint::Channel({1, 5, 6, 0, 1, 1, 1}))),
         BKX_ENDPOINT_INVALID},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(&row - cases);
        const auto [reply, contents] = Client().Exchange(row.subEvent, row.request);
        EXPECT_EQ(reply.result, row.result);
        EXPECT_EQ(contents, row.request);
    }
}

TEST_F(Config, EachQueryTypeFindsItsRoutes) {
    ASSERT_EQ(Client().AddRoutes({{a_, x_}, {a_, y_}, {b_, x_}}).result, BKX_OK);
    const IdPair ax{a_.Id(), x_.Id()};
    const IdPair ay{a_.Id(), y_.Id()};
    const IdPair bx{b_.Id(), x_.Id()};
    const struct {
        ConfigQuery query;
        std::vector<IdPair> found;
    } cases[] = {
        {ConfigQuery::From(a_), {ax, ay}},
        {ConfigQuery::From(x_), {}},
        {ConfigQuery::From(Endpoint::ClientQueue(a_)), {}},
        {ConfigQuery::To(x_), {ax, bx}},
        {ConfigQuery::Between(b_, x_), {bx}},
        {ConfigQuery::Between(b_, y_), {}},
        {ConfigQuery::AllRoutes(), {ax, ay, bx}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(&row - cases);
        const auto [result, routes] = Client().ListConfiguredRoutes(row.query);
        EXPECT_EQ(result, BKX_OK);
        std::vector<IdPair> found;
        for (const RouteRecord& route : routes) found.push_back(IdPair(+route.src.queue.id, +route.dst.queue.id));
        EXPECT_THAT(found, UnorderedElementsAreArray(row.found));
    }
}

TEST_F(Config, ListQueryWritesOnlyTypeAndIdIntoItsSlots) {
    const uint32_t group = NewGroup({x_, y_});
    ASSERT_EQ(Client().AddRoute(a_, Endpoint::Group(group)), BKX_OK);
    for (const uint32_t typeInSlot : {uint32_t{ENDPOINT_TYPED_QUEUE}, 7U}) {
        auto slot = ReadAt<RouteRecord>(Filler(sizeof(RouteRecord)), 0);
        slot.src.type = typeInSlot;
        ConfigQueryInfo info = ConfigQuery::AllRoutes().info;
        info.count = 1;
        const Bytes head = Join(info, Filler(CONFIG_QUERY_GAP));
        const Bytes reserved = Filler(sizeof(ConfigResultRecord::reserved));
        const Bytes answer =
            Client().Exchange(SUB_EVENT_QUERY_CONFIG_LIST, Join(head, slot, UNTOUCHED, reserved)).contents;

        slot.reserved0 = slot.src.reserved0 = slot.dst.reserved0 = 0;
        slot.src.type = typeInSlot == ENDPOINT_TYPED_QUEUE ? ENDPOINT_TYPED_QUEUE : ENDPOINT_QUEUE;
        slot.src.queue.id = a_.Id();
        slot.dst.type = ENDPOINT_GROUP;
        slot.dst.group.id = group;
        EXPECT_EQ(answer, Join(head, slot, BKX_OK, reserved));
    }
}

TEST_F(Config, ListQueryWithTheWrongCountFillsNoSlot) {
    const uint32_t group = NewGroup({x_, y_});
    ASSERT_EQ(Client().AddRoutes({{a_, x_}, {b_, x_}}).result, BKX_OK);
    for (const Bytes& request : {ListRequest(ConfigQuery::AllRoutes(), 1, sizeof(RouteRecord)),
                                 ListRequest(ConfigQuery::Members(group), 3, 3 * sizeof(EndpointRecord))}) {
        const auto [reply, contents] = Client().Exchange(SUB_EVENT_QUERY_CONFIG_LIST, request);
        EXPECT_EQ(reply.result, BKX_PARAM_INVALID);
        EXPECT_EQ(LastResult(contents), BKX_PARAM_INVALID);
        const size_t beforeResult = request.size() - sizeof(ConfigResultRecord);
        EXPECT_EQ(Resized(contents, beforeResult), Resized(request, beforeResult));
    }
}

TEST_F(Config, CountOfAnUnknownGroupFailsInTheResultRecordOnly) {
    const uint32_t group = NewGroup({x_});
    ASSERT_EQ(Client().DeleteGroup(group), BKX_OK);
    const auto [reply, contents] =
        Client().Exchange(SUB_EVENT_QUERY_CONFIG_NUM, CountRequest(ConfigQuery::Members(group)));
    EXPECT_EQ(reply.result, BKX_OK);
    EXPECT_EQ(LastResult(contents), BKX_GROUP_NOT_EXIST);
}

TEST_F(Config, ChannelKeepsItsFirstDepthsForAsLongAsSomethingHoldsIt) {
    const auto channel = [](uint32_t depth) { return Endpoint::Channel(7, 5, 0, 1, depth); };
    const auto listedAttr = [this](uint32_t group) { return Join(Client().ListMembers(group).value.at(0).channel); };

    // Neither a query, whose depths are not checked, nor a refused request leaves a record behind.
    const auto counted = Client().CountConfigured(ConfigQuery::From(channel(0)));
    EXPECT_EQ(counted.result, BKX_OK);
    EXPECT_EQ(counted.value, 0U);
    ASSERT_EQ(Client().AddGroup({channel(3), OfType(4)}).result, BKX_PARAM_INVALID);

    const uint32_t first = NewGroup({channel(MAX_TAG_DEPTH)});
    const uint32_t second = NewGroup({channel(1)});
    ASSERT_EQ(Client().DeleteGroup(first), BKX_OK);
    EXPECT_EQ(listedAttr(second), Join(channel(MAX_TAG_DEPTH).Record().channel));

    ASSERT_EQ(Client().DeleteGroup(second), BKX_OK);
    EXPECT_EQ(listedAttr(NewGroup({channel(1)})), Join(channel(1).Record().channel));
}

}  // namespace
}  // namespace bkx::test
