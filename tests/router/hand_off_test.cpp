// Handing a change to the workers of two devices: in either order, late, or not at all.
#include <unistd.h>

#include <future>

#include "router/requests.h"

namespace bkx::test {
namespace {

// Fixes the order in which the workers of two devices see one change, and checks what the reply,
// the result codes in the returned record and later queries say about it. HeldBack pauses the
// queue events of one device, so the other index applies the change first, and the APPLIED log
// line tells when it has. WithLast then resumes the held workers, while the timeout tests keep
// them paused until the server gives up. Afterwards a token may still wait in a queue, and it must
// not apply anything.
constexpr uint32_t MODEL = 7;
// Written at info level, so a test that waits for it has to set DLOG_INFO first.
constexpr const char* APPLIED = "BindMsgProc end.";
// Logged when a worker finds a token but no change that waits for it.
constexpr const char* STALE_TOKEN = "Invalid subEventId_[0] in bind relation process.";

// While it lives, the workers of a device are not woken by tokens or buffers.
class HeldBack {
public:
    // The subscriber must name the group in which the server's workers wait, and that differs
    // between the main and the second device.
    explicit HeldBack(uint32_t deviceId)
        : subscriber_{deviceId, static_cast<uint32_t>(getpid()), 0,
                      deviceId == MAIN_DEVICE ? DEFAULT_ENQUE_GROUP_ID : DEFAULT_EXTRA_ENQUE_GROUP_ID} {
        // Waits until no work is under way, so that the pause does not fall into the middle of an
        // earlier change.
        EXPECT_TRUE(BecomesIdle());
        EXPECT_EQ(halQueueCtrlEvent(&subscriber_, QUE_PAUSE_EVENT), DRV_OK);
    }
    // Once events flow again, the held workers get to the token that has waited for them.
    ~HeldBack() { halQueueCtrlEvent(&subscriber_, QUE_RESUME_EVENT); }
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;

private:
    const QueueSubscriber subscriber_;
};

class HandOff : public LibraryTest {
protected:
    // With two devices each has an index of its own, and a change is handed to both.
    void SetUp() override { Start(TwoDevices()); }

    // Sends a request that the workers of `lastDevice` get to see only once the others have applied it.
    template <typename Request>
    auto WithLast(uint32_t lastDevice, const Request& request, const std::function<void()>& inBetween = {}) {
        // Declared outside the block so that the workers are released before get is called.
        // Waiting inside the block would last until the server's timeout.
        std::future<decltype(request())> answer;
        {
            const HeldBack held(lastDevice);
            Log().SetLevel(DLOG_INFO);
            // Removes the lines of earlier requests; an old APPLIED would end the wait below too
            // soon.
            Log().Clear();
            // The request blocks until the reply comes, and the reply needs both devices, so it
            // runs on a thread of its own.
            answer = std::async(std::launch::async, request);
            EXPECT_TRUE(Log().Shows(APPLIED));
            // At this point the first index has applied the change and the last has not yet seen
            // it.
            if (inBetween) inBetween();
        }
        return answer.get();
    }

    uint32_t RouteCount() { return Client().CountConfigured(ConfigQuery::AllRoutes()).value; }

    Queue mainSrc_;
    Queue mainDst_;
    Queue secondSrc_{Queue::DEFAULT_DEPTH, SECOND_DEVICE};
    Queue secondDst_{Queue::DEFAULT_DEPTH, SECOND_DEVICE};
};

// The parameter is the device whose workers come last.
class EitherOrder : public HandOff, public testing::WithParamInterface<uint32_t> {
protected:
    const Queue& SrcOf(uint32_t deviceId) const { return deviceId == MAIN_DEVICE ? mainSrc_ : secondSrc_; }
    const Queue& DstOf(uint32_t deviceId) const { return deviceId == MAIN_DEVICE ? mainDst_ : secondDst_; }
    static uint32_t Last() { return GetParam(); }
    // With two devices the first is simply the other one: if the main device comes last, the
    // second goes first.
    static uint32_t First() { return Last() == MAIN_DEVICE ? SECOND_DEVICE : MAIN_DEVICE; }

    // Each route stays on one device, so each index holds one route of the model and has its own
    // input to drop at a restart.
    void BindBothInModel() {
        const auto inModel = [](const Queue& queue) { return Endpoint(queue).InModel(MODEL); };
        ASSERT_EQ(Client()
                      .AddRoutes({{inModel(mainSrc_), inModel(mainDst_)}, {inModel(secondSrc_), inModel(secondDst_)}})
                      .result,
                  BKX_OK);
    }
};

INSTANTIATE_TEST_SUITE_P(LastDevice, EitherOrder, testing::Values(MAIN_DEVICE, SECOND_DEVICE));

TEST_P(EitherOrder, RelationRoutesAreAppliedOnceByTheVerdictOfParsing) {
    const Queue locked;
    // Without rights on its destination the first route is refused while the request is parsed,
    // and neither index may bind it.
    hostSetQueueRights(MAIN_DEVICE, locked.Id(), 0);
    const std::vector<QueueRoute> routes{{mainSrc_.Id(), locked.Id()}, {mainSrc_.Id(), mainDst_.Id()}};
    const auto bound = WithLast(Last(), [&] { return Client().BindAll(routes); });
    EXPECT_EQ(bound.result, BKX_AUTH_FAILED);
    EXPECT_THAT(bound.value, ElementsAre(ROUTE_STATE_UNBOUND, ROUTE_STATE_BOUND));
    // One line for the one good route; a second would mean that both indexes had processed it.
    EXPECT_EQ(Log().Count("stage [server:process], relation [src:"), 1U);
    EXPECT_EQ(RouteCount(), 1U);

    const auto unbound = WithLast(Last(), [&] { return Client().UnbindAll(routes); });
    EXPECT_EQ(unbound.result, BKX_OK);
    // Unbinding a route that was not bound is no error and reports it as unbound.
    EXPECT_THAT(unbound.value, ElementsAre(ROUTE_STATE_UNBOUND, ROUTE_STATE_UNBOUND));
    EXPECT_EQ(RouteCount(), 0U);
}

TEST_P(EitherOrder, FailureOfTheFirstIndexSurvivesTheSuccessOfTheLast) {
    // Strikes once. The last device is held, so the first index uses it up and the last one then
    // succeeds. The overall result must still be the failure.
    const DriverFault fault("halQueueSubEvent", DRV_NO_RESOURCE, 1);
    const auto [result, codes] = WithLast(Last(), [&] {
        return Client().AddRoutes({{SrcOf(First()), DstOf(First())}, {SrcOf(Last()), DstOf(Last())}});
    });
    EXPECT_EQ(result, BKX_DRIVER_ERROR);
    EXPECT_THAT(codes, ElementsAre(BKX_DRIVER_ERROR, BKX_OK));
    EXPECT_EQ(RouteCount(), 1U);
    EXPECT_EQ(Client().CountConfigured(ConfigQuery::Between(SrcOf(Last()), DstOf(Last()))).value, 1U);
    // The surviving route is looked up by its pair and by its destination, so both ways of finding
    // it are covered.
    EXPECT_EQ(Client().CountConfigured(ConfigQuery::To(DstOf(Last()))).value, 1U);
}

TEST_P(EitherOrder, FailureOfACommandOfTheMainIndexReachesReplyAndRecord) {
    // Protocol 2 is refused, and only the main index deals with this command. When the main device
    // goes first, the second index's success comes later and must not cover the failure.
    const Bytes request = Command({CMD_UPDATE_COMM_PROTOCOL, 2, 0, 0, 0});
    const auto [reply, contents] =
        WithLast(Last(), [&] { return Client().Exchange(SUB_EVENT_UPDATE_CONFIG, request); });
    EXPECT_EQ(reply.result, BKX_PARAM_INVALID);
    EXPECT_EQ(LastResult(contents), BKX_PARAM_INVALID);
}

// Only the main index makes the group, whichever index comes last, so that no other id names one.
TEST_P(EitherOrder, GroupIsMadeOnceUnderTheIdThatTheReplyNames) {
    const auto [result, groupId] = WithLast(Last(), [&] { return Client().AddGroup({mainSrc_, mainDst_}); });
    ASSERT_EQ(result, BKX_OK);
    EXPECT_EQ(Client().CountConfigured(ConfigQuery::Members(groupId)).value, 2U);
    // Goes one past the id in the reply, where a group made a second time would be likely to turn
    // up.
    for (uint32_t other = 0; other <= groupId + 1; ++other) {
        if (other == groupId) continue;
        EXPECT_EQ(Client().CountConfigured(ConfigQuery::Members(other)).result, BKX_GROUP_NOT_EXIST) << other;
    }
}

// The first index leaves the first route to the last one, and then takes its destination by binding the second route.
TEST_P(EitherOrder, RouteThatBothIndexesLeaveToTheOtherIsStillBound) {
    // The destination is on the first device while the source of the first route is on the last.
    // With the second device last, the routes are secondSrc_ and mainSrc_, both to mainDst_.
    const Queue& shared = DstOf(First());
    const auto [result, codes] = WithLast(Last(), [&] {
        return Client().AddRoutes({{SrcOf(Last()), shared}, {SrcOf(First()), shared}});
    });
    EXPECT_EQ(result, BKX_OK);
    EXPECT_THAT(codes, ElementsAre(BKX_OK, BKX_OK));
    // Codes alone could claim a route that nobody bound, so data is sent along the first one.
    ASSERT_TRUE(Send(SrcOf(Last()), Sequence(1, 3)));
    EXPECT_TRUE(Receives(shared, Sequence(1, 3)));
}

TEST_P(EitherOrder, RestartLetsNothingFlowUntilBothIndexesHaveDroppedTheirInput) {
    BindBothInModel();
    ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);
    // Sent while the model is stopped, so 1 and 2 are old input that the restart has to drop on
    // both devices.
    ASSERT_TRUE(Send(mainSrc_, {1, 2}));
    ASSERT_TRUE(Send(secondSrc_, {1, 2}));

    // Runs when only the first index has dropped its input. The 3 is new and must be kept, but may
    // not flow before the last index has done the same.
    const auto sendToFirst = [&] {
        EXPECT_TRUE(Send(SrcOf(First()), {3}));
        EXPECT_TRUE(StaysEmpty(DstOf(First())));
    };
    EXPECT_EQ(WithLast(
                  Last(), [&] { return Client().RestartModels({MODEL}); }, sendToFirst),
              BKX_OK);
    EXPECT_TRUE(Receives(DstOf(First()), {3}));  // although its event has come and gone
    ASSERT_TRUE(Send(SrcOf(Last()), {4}));
    // Only the 4 arrives, so the last index dropped its 1 and 2 as well.
    EXPECT_TRUE(Receives(DstOf(Last()), {4}));
}

TEST_P(EitherOrder, RestartThatFailsOnEitherIndexLeavesTheModelStoppedOnBoth) {
    BindBothInModel();
    ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);
    const Bytes restart = Command({CMD_RESTART_SCHEDULE, 0, 0, 1, 0}, Join(MODEL));
    // Without its source the second index cannot restart its part. The main index may have
    // finished before that, and its half of the model must then stay stopped too.
    secondSrc_.Destroy();

    const auto [reply, contents] =
        WithLast(Last(), [&] { return Client().Exchange(SUB_EVENT_UPDATE_CONFIG, restart); });
    EXPECT_EQ(reply.result, BKX_INNER_ERROR);
    EXPECT_EQ(LastResult(contents), BKX_INNER_ERROR);
    ASSERT_TRUE(Send(mainSrc_, {1}));
    EXPECT_TRUE(StaysEmpty(mainDst_));
}

TEST_F(HandOff, RouteQueriesSearchTheSecondIndexToo) {
    ASSERT_EQ(Client().AddRoute(secondSrc_, mainDst_), BKX_OK);
    ASSERT_EQ(Client().Bind(mainSrc_, mainDst_), BKX_OK);  // follows its destination to the second index
    // Both queues of this route are on the main device, yet the second index holds it, so a search
    // of the main index alone would find nothing.
    EXPECT_EQ(Client().CountRoutes(RouteQuery::From(mainSrc_.Id())).value, 1U);
    EXPECT_EQ(Client().CountRoutes(RouteQuery::To(mainDst_.Id())).value, 2U);
    EXPECT_EQ(Client().CountRoutes(RouteQuery::Between(mainSrc_.Id(), mainDst_.Id())).value, 1U);
    // With two devices a plain queue endpoint names its device too.
    const Endpoint second = Endpoint::QueueId(secondSrc_.Id()).OnDevice(SECOND_DEVICE);
    EXPECT_EQ(Client().CountConfigured(ConfigQuery::From(second)).value, 1U);
}

TEST_F(HandOff, TokenPostedBeforeAFailedPostAppliesNothing) {
    {
        // The client's request and the first token are the two enqueues that succeed.
        const DriverFault fault("halQueueEnQueue", DRV_NO_RESOURCE, 1, 2);
        const auto [result, codes] = Client().AddRoutes({{mainSrc_, mainDst_}});
        EXPECT_EQ(result, BKX_DRIVER_ERROR);
        EXPECT_THAT(codes, ElementsAre(BKX_DRIVER_ERROR));
    }
    // The token that was posted is still delivered, and its worker finds the change already given
    // up.
    EXPECT_TRUE(Log().Shows(STALE_TOKEN));
    EXPECT_EQ(RouteCount(), 0U);
    // The same route can be bound at once, so the failed hand-off leaves no change pending.
    EXPECT_EQ(Client().AddRoute(mainSrc_, mainDst_), BKX_OK);
}

// Waits out the server's ten seconds.
TEST_F(HandOff, ChangeThatTimedOutIsReportedAsFarAsItGotAndNeverAppliedLate) {
    {
        const HeldBack held(SECOND_DEVICE);
        const auto [result, codes] = Client().AddRoutes({{mainSrc_, mainDst_}, {secondSrc_, secondDst_}});
        EXPECT_EQ(result, BKX_TIMEOUT);
        // Each code tells how far its own route got: the main index had bound the first one, and
        // nobody had touched the second.
        EXPECT_THAT(codes, ElementsAre(BKX_OK, BKX_TIMEOUT));
    }
    EXPECT_TRUE(Log().Shows(STALE_TOKEN));
    // Counted after the late worker has met its token; a count of 2 would mean that it had applied
    // the change after the timeout.
    EXPECT_EQ(RouteCount(), 1U);
    EXPECT_EQ(Client().AddRoute(secondSrc_, secondDst_), BKX_OK);
}

// The root model belongs to the index that serves its request queue's device. Waits out the server's ten seconds for
// each case.
TEST_F(HandOff, RootModelIsReportedAsItsOwnIndexLeftItWhicheverIndexWasLate) {
    const struct {
        const char* name;
        uint32_t modelDevice;
        uint32_t lateDevice;
        int32_t code;
        int32_t retried;
    } cases[] = {
        {"the second device is late", MAIN_DEVICE, SECOND_DEVICE, BKX_OK, BKX_DYNAMIC_SCHED_REFUSED},
        {"the main device is late", SECOND_DEVICE, MAIN_DEVICE, BKX_OK, BKX_DYNAMIC_SCHED_REFUSED},
        {"the owner is late", SECOND_DEVICE, SECOND_DEVICE, BKX_TIMEOUT, BKX_OK},
    };
    // Raised before each use, so the cases take ids 8, 9 and 10. A refused retry can then only
    // come from the same case's first attempt.
    uint32_t rootModelId = MODEL;
    for (const auto& [name, modelDevice, lateDevice, code, retried] : cases) {
        SCOPED_TRACE(name);
        const Queue requests(Queue::DEFAULT_DEPTH, modelDevice);
        const Queue responses(Queue::DEFAULT_DEPTH, modelDevice);
        const DynamicSchedRecord record{
            ++rootModelId, {requests.Id(), modelDevice, 0, 0, 0}, {responses.Id(), modelDevice, 0, 0, 0}, {}};
        const Bytes request = Command({CMD_INIT_DYNAMIC_SCHED, 0, 0, 0, 0}, Join(record));
        {
            const HeldBack held(lateDevice);
            const auto [reply, contents] = Client().Exchange(SUB_EVENT_UPDATE_CONFIG, request);
            // The reply is a timeout in each case, and only the code in the record tells whether
            // the owner made the model. The retry confirms it: refused where the model exists,
            // accepted where the owner was late.
            EXPECT_EQ(reply.result, BKX_TIMEOUT);
            EXPECT_EQ(LastResult(contents), code);
        }
        EXPECT_EQ(Client().InitDynamicSched(record), retried);
    }
}

// The main index alone applies these, so that its result stands in the record while the second index is late. Waits
// out the server's ten seconds for each case.
TEST_F(HandOff, CommandOfTheMainIndexIsRecordedAsItLeftItWhileTheSecondIsLate) {
    const struct {
        ConfigMsgHead head;
        int32_t code;
    } cases[] = {
        {{CMD_DEL_GROUP, 77, 0, 0, 0}, BKX_OK},
        {{CMD_UPDATE_PROFILING, 0, 0, 0, 0}, BKX_OK},
        {{CMD_UPDATE_COMM_PROTOCOL, 2, 0, 0, 0}, BKX_PARAM_INVALID},
    };
    for (const auto& [head, code] : cases) {
        SCOPED_TRACE("command " + std::to_string(head.cmd));
        const HeldBack held(SECOND_DEVICE);
        const auto [reply, contents] = Client().Exchange(SUB_EVENT_UPDATE_CONFIG, Command(head));
        // The timeout wins in the reply even where the main index refused the command; the refusal
        // is found only in the record.
        EXPECT_EQ(reply.result, BKX_TIMEOUT);
        EXPECT_EQ(LastResult(contents), code);
    }
}

TEST_F(HandOff, StopInTheMiddleFreesRequestAndToken) {
    // Held beyond Stop, so the second device's token is still waiting in its queue when the server
    // goes down.
    const HeldBack held(SECOND_DEVICE);
    Log().SetLevel(DLOG_INFO);
    const Bytes request = Command({CMD_STOP_SCHEDULE, 0, 0, 0, 0});
    ASSERT_EQ(halQueueEnQueue(MAIN_DEVICE, Client().PipeQueueId(), Buffer::Of(request).Release()), DRV_OK);
    // Posted without waiting for an answer, since none can come while the second device is held.
    ASSERT_TRUE(Client().Post(SUB_EVENT_UPDATE_CONFIG, Join(Client().ReplyHead(0))));
    // From here on the main index is done and the change waits for the second, which is the middle
    // that Stop has to clear up.
    ASSERT_TRUE(Log().Shows(APPLIED));
    Stop();
    EXPECT_EQ(LiveBuffers(), 0U);
}

}  // namespace
}  // namespace bkx::test
