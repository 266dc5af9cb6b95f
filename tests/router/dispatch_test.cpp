// The server's life, its events and replies, and bind-init.
#include <unistd.h>

#include <chrono>

#include "router/requests.h"

namespace bkx::test {
namespace {

// Runs the server through the LibraryTest fixture against a driver whose calls can be made to
// fail, and checks replies, log lines and the driver's own counts of queues, buffers and rights.
// StartUnconnected brings up the server alone, and Connect then sends bind-init, which makes the
// pipe queue; tests that need that queue at once call Start. A request with a body too big for an
// event goes into the pipe queue first, and the event that announces it follows. Faults strike
// only while their DriverFault object lives, so the scopes in the tests decide which calls fail.
constexpr uint64_t CONTEXT = 0x1122334455667788;
constexpr uint32_t ALL_RIGHTS = QUEUE_RIGHT_MANAGE | QUEUE_RIGHT_TAKE | QUEUE_RIGHT_PUT;

// The context is not zero, so a reply that echoes it can be told from one that leaves the field
// empty.
ClientOptions InDeviceClient() {
    ClientOptions options;
    options.kind = ClientKind::IN_DEVICE;
    options.context = CONTEXT;
    return options;
}

// Builds the body by hand so that a test can name a process or reply group that is not the
// client's own, such as pid -1, which travels as 0xFFFFFFFF.
Bytes BindInit(int32_t pid, uint32_t groupId) {
    return Join(BindInitMsg{{}, static_cast<uint32_t>(pid), groupId, CLIENT_VERSION_RETURNED_BUFFER, {}});
}

using ControlServer = LibraryTest;

TEST_F(ControlServer, StartFailsWhenItsThreadCannotListen) {
    for (const char* call : {"halEschedAttachDevice", "halEschedCreateGrp", "halEschedSubscribeEvent"}) {
        SCOPED_TRACE(call);
        // The fault strikes once, so the rest of the start and the Stop below meet a working
        // driver.
        const DriverFault fault(call, DRV_NO_RESOURCE, 1);
        EXPECT_EQ(StartUnconnected(), BKX_INNER_ERROR);
        Stop();
    }
    // Starting now shows that the three failed starts left nothing behind that stands in the way.
    Start();
}

TEST_F(ControlServer, StartAttachesTheNamedGroupsWhenAskedTo) {
    InitKxParams params = OneDevice();
    params.kxInitGroupName = "first,second";
    params.needAttachGroup = true;
    hostAddMemoryGroup("first");
    // The group "first" exists and "second" does not, so the names are taken one by one and the
    // start fails at the second. Adding it below lets the same parameters succeed.
    EXPECT_EQ(StartUnconnected(params), BKX_INNER_ERROR);
    EXPECT_TRUE(Log().Contains("halGrpAttach group[second] failed."));
    Stop();

    hostAddMemoryGroup("second");
    Start(params);
    Stop();

    // A trailing comma names one more group, with an empty name, which no process can join.
    params.kxInitGroupName = "first,second,";
    EXPECT_EQ(StartUnconnected(params), BKX_INNER_ERROR);
    EXPECT_TRUE(Log().Contains("halGrpAttach group[] failed."));
}

TEST_F(ControlServer, AnswersNotReadyUntilTheWorkersRun) {
    {
        // The server subscribes first, and then a worker fails to.
        const DriverFault fault("halEschedSubscribeEvent", DRV_NO_RESOURCE, 1, 1);
        ASSERT_NE(StartUnconnected(), BKX_OK);
    }
    // The fault is gone and nothing has been stopped, so the server's thread still listens and
    // answers although the start as a whole failed.
    EXPECT_EQ(Client().Connect(), BKX_NOT_READY);
}

TEST_F(ControlServer, StartAfterStopHasForgottenTheClientAndFreedItsRequests) {
    ClientOptions keepsBuffers;
    keepsBuffers.version = CLIENT_VERSION_KEEPS_BUFFER;
    Start(OneDevice(), keepsBuffers);
    // Release gives the buffer to the queue, and no event follows, so no worker comes to fetch it.
    // Only Stop is left to free it, even for a client version that otherwise keeps its buffers.
    ASSERT_EQ(halQueueEnQueue(MAIN_DEVICE, Client().PipeQueueId(), Buffer::Of("never announced").Release()), DRV_OK);
    Stop();
    EXPECT_EQ(LiveBuffers(), 0U);
    EXPECT_EQ(hostQueueCount(MAIN_DEVICE), 0U);

    // This client has the default version, unlike the one before, and must be bound as if it were
    // the first.
    Start();
    const Queue src;
    const Queue dst;
    EXPECT_THAT(Client().BindAll({{src.Id(), dst.Id()}}).value, ElementsAre(ROUTE_STATE_BOUND));
}

TEST_F(ControlServer, OutlastsFailingEventWaitsWithoutSpinning) {
    Start();
    constexpr uint64_t WAITERS = 21;  // ten workers of each kind, and this one
    {
        const DriverFault fault("halEschedWaitEvent", DRV_TRY_AGAIN);
        // At least 5 * 21 = 105 waits have to fail, about five for each waiter. That is enough for
        // a thread that logs each failure to write more than the one line counted below.
        ASSERT_TRUE(Eventually([&] { return fault.Hits() >= 5 * WAITERS; }));
    }
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
    // One line tells the failure that lasted.
    EXPECT_EQ(Log().Count("query event failed, deviceId[0] groupId[7]"), 1U);
}

TEST_F(ControlServer, DoesNotAnswerItsOwnReplies) {
    ASSERT_EQ(StartUnconnected(), BKX_OK);
    // Names the server's own group as the place for replies, so the answer to the event posted
    // below comes back to the server. Were that answered in turn, the exchange would never end and
    // BecomesIdle would not hold.
    ASSERT_EQ(Client().Request(SUB_EVENT_HOST_BIND_INIT, BindInit(getpid(), CONTROL_GROUP_ID)).result, BKX_OK);
    ASSERT_TRUE(Client().Post(SUB_EVENT_DEVICE_BIND, {}));
    EXPECT_TRUE(BecomesIdle());
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
}

TEST_F(ControlServer, AnswersEachHostEventAtItsReplyHead) {
    // Without Connect there is no pipe queue. Checking the link and counting routes work all the
    // same, while events that must fetch a buffer end in a driver error.
    ASSERT_EQ(StartUnconnected(), BKX_OK);
    // A length of 8 bytes is just enough for the reply head, so even an unknown event gets an
    // answer. Bind-init is refused at 39 and at 41 bytes, one too few and one too many. Where the
    // reply's value would be a queue id, a failure carries INVALID_QUEUE_ID rather than 0.
    const struct {
        uint32_t subEvent;
        size_t length;
        int32_t result;
        uint32_t value;
    } cases[] = {
        {0x806, 8, BKX_PARAM_INVALID, 0},
        {0x808, 8, BKX_PARAM_INVALID, 0},
        {0x811, 8, BKX_PARAM_INVALID, 0},
        {SUB_EVENT_RESERVED, 8, BKX_PARAM_INVALID, 0},
        {SUB_EVENT_CHECK_LINK, 8, BKX_OK, 0},
        {SUB_EVENT_CHECK_LINK_ALIAS, 8, BKX_OK, 0},
        {SUB_EVENT_HOST_BIND_INIT, 39, BKX_PARAM_INVALID, INVALID_QUEUE_ID},
        {SUB_EVENT_HOST_BIND_INIT, 41, BKX_PARAM_INVALID, INVALID_QUEUE_ID},
        {SUB_EVENT_HOST_QUERY_NUM, 39, BKX_PARAM_INVALID, 0},
        {SUB_EVENT_HOST_QUERY_NUM, 40, BKX_OK, 0},
        {SUB_EVENT_HOST_BIND, 8, BKX_DRIVER_ERROR, INVALID_QUEUE_ID},  // there is no pipe queue yet
        {SUB_EVENT_UPDATE_CONFIG, 8, BKX_DRIVER_ERROR, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << row.subEvent << std::dec << " of length " << row.length);
        const Reply reply = Client().Request(row.subEvent, Bytes(row.length));
        EXPECT_EQ(reply.result, row.result);
        EXPECT_EQ(reply.value, row.value);
        EXPECT_EQ(reply.context, 0U);
        EXPECT_EQ(reply.version, PROTOCOL_VERSION);
        EXPECT_EQ(reply.length, HOST_REPLY_LENGTH);
    }
}

TEST_F(ControlServer, DropsEventsThatItCannotOrMustNotAnswer) {
    Start();
    constexpr uint16_t DROPPED = 0xD0;
    constexpr uint16_t ANSWERED = 0xA0;
    // The four events are handled in order, and the last one serves as a fence. Had this one been
    // answered despite its 7 bytes, a reply with the id DROPPED would reach the client before
    // ANSWERED.
    ASSERT_TRUE(Client().Post(SUB_EVENT_CHECK_LINK, Resized(Join(Client().ReplyHead(DROPPED)), 7)));
    ASSERT_TRUE(Client().Post(SUB_EVENT_CHECK_LINK, {}));
    ASSERT_TRUE(Client().Post(SUB_EVENT_DEVICE_QUERY_NUM, Join(BindQueryRecord{})));  // not in thread mode
    ASSERT_TRUE(Client().Post(SUB_EVENT_CHECK_LINK, Join(Client().ReplyHead(ANSWERED))));

    EXPECT_EQ(Client().AwaitReply(client::DEFAULT_TIMEOUT).subEventId, ANSWERED);
    // The two are the head cut to 7 bytes and the empty event.
    EXPECT_EQ(Log().Count("too short for its reply head"), 2U);
    EXPECT_TRUE(Log().Contains("does not sopport event[1033] from workcore."));
}

TEST_F(ControlServer, AnswersAnInDeviceClientOnItsGroupWithItsContext) {
    // Outside thread mode bind-init fails unless the process belongs to a memory group, so one is
    // added before the client connects.
    hostAddMemoryGroup("tests");
    ASSERT_EQ(StartUnconnected(ForInDeviceClients(), InDeviceClient()), BKX_OK);
    const auto expectReply = [](const Reply& reply, uint32_t subEvent, int32_t result, uint64_t context) {
        EXPECT_EQ(reply.subEventId, subEvent);
        EXPECT_EQ(reply.result, result);
        EXPECT_EQ(reply.context, context);
        EXPECT_EQ(reply.length, DEVICE_REPLY_LENGTH);
    };
    const Bytes bindInit = BindInit(getpid(), Client().ReplyGroupId());
    // The same bytes are sent twice. Both get BKX_OK, but only the first reply carries the
    // client's context; the repeated one has 0.
    expectReply(Client().Request(SUB_EVENT_DEVICE_BIND_INIT, bindInit), SUB_EVENT_DEVICE_BIND_INIT_RSP, BKX_OK,
                CONTEXT);
    expectReply(Client().Request(SUB_EVENT_DEVICE_BIND_INIT, bindInit), SUB_EVENT_DEVICE_BIND_INIT_RSP, BKX_OK, 0);
    ASSERT_EQ(Client().Connect(), BKX_OK);

    const Queue src;
    const Queue dst;
    // Here the context travels in the request buffer. The calls below pass 1, 2 and 3, so a reply
    // that took CONTEXT instead would be noticed. One event announces all these operations, and
    // the operation in the buffer decides the id of the reply.
    const auto exchange = [this](uint32_t operation, const Bytes& body, uint64_t context) {
        const Reply reply =
            Client().Exchange(SUB_EVENT_DEVICE_RELATION, RelationRequest(operation, 1, body, context)).reply;
        EXPECT_EQ(reply.value, Client().PipeQueueId());
        return reply;
    };
    const Bytes route = Join(RelationOf(src, dst));
    const Bytes query = Join(BindQueryRecord{{}, ROUTE_QUERY_BY_SRC, src.Id(), 0, 0, 0, {}});
    expectReply(exchange(SUB_EVENT_DEVICE_BIND, route, 1), SUB_EVENT_DEVICE_BIND_RSP, BKX_OK, 1);
    expectReply(Client().Request(SUB_EVENT_DEVICE_QUERY_NUM, query), SUB_EVENT_DEVICE_QUERY_NUM_RSP, BKX_OK, CONTEXT);
    expectReply(exchange(SUB_EVENT_DEVICE_QUERY_DETAIL, Join(query, route), 2), SUB_EVENT_DEVICE_QUERY_DETAIL_RSP,
                BKX_OK, 2);
    expectReply(exchange(SUB_EVENT_DEVICE_UNBIND, route, 3), SUB_EVENT_DEVICE_UNBIND_RSP, BKX_OK, 3);
    EXPECT_EQ(Client().CountRoutes(RouteQuery::From(src.Id())).value, 0U);

    // An operation is no announcement, and an announcement without a buffer names no operation.
    expectReply(Client().Request(SUB_EVENT_DEVICE_BIND), SUB_EVENT_DEVICE_BIND_RSP, BKX_PARAM_INVALID, 0);
    expectReply(Client().Request(SUB_EVENT_DEVICE_RELATION), 0, BKX_DRIVER_ERROR, 0);
    expectReply(Client().Request(SUB_EVENT_DEVICE_LIMIT), 0, BKX_PARAM_INVALID, 0);
}

TEST_F(ControlServer, BindInitTriesAFailedStepAgainAndLeaksNoQueue) {
    // Bind-init makes these four before the pipe queue. Skipping 4 calls of halQueueCreate or
    // halQueueAttach therefore hits the pipe queue, and skipping 1 create hits the second wake-up
    // queue.
    constexpr uint32_t WAKE_UP_QUEUES = 4;
    const struct {
        const char* call;
        uint32_t skip;
    } cases[] = {
        {"halGrpQuery", 0},
        {"halGrpAttach", 0},
        {"halBuffInit", 0},
        {"halQueueCreate", 1},
        {"halQueueCreate", WAKE_UP_QUEUES},
        {"halQueueAttach", WAKE_UP_QUEUES},
        {"halQueueGrant", 0},
    };
    hostAddMemoryGroup("tests");
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << row.call << " after " << row.skip);
        ASSERT_EQ(StartUnconnected(ForInDeviceClients()), BKX_OK);
        {
            // Two failures after the skipped calls, one for each Connect. If the first attempt
            // marked the failed step as done, the second would not fail.
            const DriverFault fault(row.call, DRV_NO_RESOURCE, 2, row.skip);
            EXPECT_EQ(Client().Connect(), BKX_DRIVER_ERROR);
            EXPECT_EQ(Client().Connect(), BKX_DRIVER_ERROR);
        }
        ASSERT_EQ(Client().Connect(), BKX_OK);
        EXPECT_EQ(hostGrantedRights(MAIN_DEVICE, Client().PipeQueueId(), getpid()), ALL_RIGHTS);
        // Exactly 4 + 1 = 5 queues; one left over from a failed attempt would raise the count.
        EXPECT_EQ(hostQueueCount(MAIN_DEVICE), WAKE_UP_QUEUES + 1);
        // A request that travels through the pipe queue shows that the late bind-init left it
        // usable.
        EXPECT_EQ(Client().SetProfilingMode(0), BKX_OK);
        Stop();
    }
}

TEST_F(ControlServer, BindInitOutsideThreadModeNeedsAMemoryGroup) {
    // Memory groups last as long as the process, and other tests of this program add some.
    const int32_t pid = drvDeviceGetBareTgid();
    GrpMembership groups[GRP_MAX_ENTRIES]{};
    uint32_t length = 0;
    ASSERT_EQ(halGrpQuery(GRP_QUERY_GROUPS_OF_PROCESS, &pid, sizeof(pid), groups, &length), DRV_OK);
    if (length != 0) GTEST_SKIP() << "the process has joined a memory group already; run this test on its own";

    ASSERT_EQ(StartUnconnected(ForInDeviceClients()), BKX_OK);
    EXPECT_EQ(Client().Connect(), BKX_INNER_ERROR);
    // The group is looked up anew at each bind-init, so the same server accepts the client without
    // a restart.
    hostAddMemoryGroup("tests");
    EXPECT_EQ(Client().Connect(), BKX_OK);
}

TEST_F(ControlServer, OnlyTheFirstClientIsBoundAndAllShareOnePipeQueue) {
    hostAddMemoryGroup("tests");
    ASSERT_EQ(StartUnconnected(ForInDeviceClients()), BKX_OK);
    // Pid -1 gets the id of the pipe queue but does not take the place of the first client, since
    // the process that connects next still receives all rights.
    const Reply nobody = Client().Request(SUB_EVENT_HOST_BIND_INIT, BindInit(-1, 0));
    ASSERT_EQ(Client().Connect(), BKX_OK);
    const uint32_t pipe = Client().PipeQueueId();
    // The neighbouring pid is told the same queue id, yet gets no rights on it.
    const Reply second = Client().Request(SUB_EVENT_HOST_BIND_INIT, BindInit(getpid() + 1, 0));

    EXPECT_EQ(nobody.value, pipe);
    EXPECT_EQ(second.value, pipe);
    EXPECT_EQ(hostGrantedRights(MAIN_DEVICE, pipe, getpid()), ALL_RIGHTS);
    EXPECT_EQ(hostGrantedRights(MAIN_DEVICE, pipe, getpid() + 1), 0U);
    QueueInfo info{};
    ASSERT_EQ(halQueueQueryInfo(MAIN_DEVICE, pipe, &info), DRV_OK);
    EXPECT_EQ(info.name, "KxPipeQueue" + std::to_string(getpid()));
    EXPECT_EQ(info.depth, static_cast<int32_t>(PIPE_QUEUE_DEPTH));
}

TEST_F(ControlServer, NeitherReturnsNorFreesTheBuffersOfAVersionZeroClient) {
    ClientOptions options;
    options.version = CLIENT_VERSION_KEEPS_BUFFER;
    Start(OneDevice(), options);
    const Queue src;
    const Queue dst;
    // Announces one route. The second case cuts the same request down to its head, so the
    // announced route is missing and the request is invalid.
    const Bytes bind = RelationRequest(SUB_EVENT_HOST_BIND, 1, Join(RelationOf(src, dst)));
    const struct {
        uint32_t subEvent;
        Bytes request;
        int32_t result;
    } cases[] = {
        {SUB_EVENT_HOST_BIND, bind, BKX_OK},
        {SUB_EVENT_HOST_BIND, Resized(bind, sizeof(MbufMsgHead)), BKX_PARAM_INVALID},
        {SUB_EVENT_UPDATE_CONFIG, Command({CMD_DEL_GROUP, 1, 0, 0, 0}), BKX_OK},
    };
    for (const auto& row : cases) {
        // Handle, unlike Release, leaves ownership with this object, which frees the buffer at the
        // end of the round. One live buffer and an empty queue afterwards mean that the server
        // took it out and left it alone.
        const Buffer kept = Buffer::Of(row.request);
        ASSERT_EQ(halQueueEnQueue(MAIN_DEVICE, Client().PipeQueueId(), kept.Handle()), DRV_OK);
        EXPECT_EQ(Client().Request(row.subEvent).result, row.result);
        Mbuf* returned = nullptr;
        EXPECT_EQ(halQueueDeQueue(MAIN_DEVICE, Client().PipeQueueId(), &returned), DRV_QUEUE_EMPTY);
        EXPECT_EQ(LiveBuffers(), 1U);
    }
}

TEST_F(ControlServer, DriverFaultsOnARequestBufferAreReportedAndLeakNothing) {
    Start();
    const Bytes relation = RelationRequest(SUB_EVENT_HOST_QUERY_DETAIL, 0, Join(BindQueryRecord{}));
    const Bytes config = Join(ConfigQuery::AllRoutes().info, ConfigResultRecord{});
    const struct {
        uint32_t subEvent;
        const Bytes& request;
        const char* call;
        // A config request comes back even when reading it failed. When the enqueue itself fails
        // it cannot, and the server has to free the buffer.
        bool comesBack;
    } cases[] = {
        {SUB_EVENT_HOST_QUERY_DETAIL, relation, "halMbufGetBuffAddr", false},
        {SUB_EVENT_HOST_QUERY_DETAIL, relation, "halMbufGetBuffSize", false},
        {SUB_EVENT_HOST_QUERY_DETAIL, relation, "halQueueEnQueue", false},
        {SUB_EVENT_QUERY_CONFIG_NUM, config, "halMbufGetBuffAddr", true},
        {SUB_EVENT_QUERY_CONFIG_NUM, config, "halMbufGetDataLen", true},
        {SUB_EVENT_QUERY_CONFIG_NUM, config, "halQueueEnQueue", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << row.call << " for " << std::hex << row.subEvent);
        // Enqueued before the fault is set, because halQueueEnQueue is one of the calls that fail
        // and the single failure must be left for the server.
        ASSERT_EQ(halQueueEnQueue(MAIN_DEVICE, Client().PipeQueueId(), Buffer::Of(row.request).Release()), DRV_OK);
        const DriverFault fault(row.call, DRV_INVALID_ARGUMENT, 1);
        EXPECT_EQ(Client().Request(row.subEvent).result, BKX_DRIVER_ERROR);
        Mbuf* returned = nullptr;
        // The result is not checked, since an empty queue is right for some rows. The temporary
        // Buffer below takes over what was returned and frees it, so the live count must be 0 in
        // either case.
        halQueueDeQueue(MAIN_DEVICE, Client().PipeQueueId(), &returned);
        EXPECT_EQ(static_cast<bool>(Buffer(returned)), row.comesBack);
        EXPECT_EQ(LiveBuffers(), 0U);
    }
}

}  // namespace
}  // namespace bkx::test
