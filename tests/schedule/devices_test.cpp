// Routes between devices, and a second device with workers and a routing table of its own.
#include <future>

#include "support/library_test.h"

namespace bkx::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr uint32_t DEPTH = Queue::DEFAULT_DEPTH;
constexpr int32_t NOT_SUBSCRIBED = -1;

// The parameter says whether the second device is served, or only has queues.
class AcrossDevices : public LibraryTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        InitKxParams params = GetParam() ? TwoDevices() : OneDevice();
        params.devIds = {SECOND_DEVICE};
        Start(params);
    }
};

INSTANTIATE_TEST_SUITE_P(, AcrossDevices, testing::Bool(),
                         [](const auto& test) { return test.param ? "TwoServed" : "OneServed"; });

TEST_P(AcrossDevices, OtherDeviceGetsACopyAndTheOwnDeviceTheBuffer) {
    constexpr uint64_t LENGTH = 100000;
    for (const auto& [here, there] : {IdPair{MAIN_DEVICE, SECOND_DEVICE}, {SECOND_DEVICE, MAIN_DEVICE}}) {
        const Queue src(DEPTH, here);
        const Queue near(DEPTH, here);
        const Queue far(DEPTH, there);
        ASSERT_EQ(Client().AddRoutes({{src, far}, {src, near}}).result, BKX_OK);
        Buffer sent = Numbered(1, LENGTH);
        const void* data = sent.Data();

        ASSERT_TRUE(src.Send(std::move(sent)));

        const Buffer original = near.Receive();
        const Buffer copy = far.Receive();
        ASSERT_TRUE(IsNumbered(original, 1, LENGTH));
        ASSERT_TRUE(IsNumbered(copy, 1, LENGTH));
        EXPECT_EQ(original.Data(), data);
        EXPECT_NE(copy.Data(), data);
        EXPECT_TRUE(LiveBuffersComeTo(2));
    }
}

TEST_P(AcrossDevices, BufferWithoutDataCrossesToo) {
    const Queue src;
    const Queue far(DEPTH, SECOND_DEVICE);
    ASSERT_EQ(Client().AddRoute(src, far), BKX_OK);

    ASSERT_TRUE(src.Send(Buffer::Allocate(0)));
    ASSERT_TRUE(Send(src, {1}));

    ASSERT_TRUE(ComesToHold(far, 2));
    EXPECT_EQ(far.Receive().Length(), 0U);
    EXPECT_TRUE(Receives(far, {1}));
}

TEST_P(AcrossDevices, StreamsCrossBothWaysThroughFullQueues) {
    const Numbers stream = Sequence(1, 1000);
    const std::vector<Queue> main = MakeQueues(2, 1, MAIN_DEVICE);
    const std::vector<Queue> second = MakeQueues(2, 1, SECOND_DEVICE);
    ASSERT_EQ(Client().AddRoutes({{main[0], second[1]}, {second[0], main[1]}}).result, BKX_OK);

    const std::future<void> threads[] = {SendInBackground(main[0], stream), ReceiveInBackground(second[1], stream),
                                         SendInBackground(second[0], stream), ReceiveInBackground(main[1], stream)};
}

TEST_P(AcrossDevices, GroupBufferIsCopiedOnlyIfItsMemberIsOnAnotherDevice) {
    const Queue near(DEPTH, MAIN_DEVICE);
    const Queue far(DEPTH, SECOND_DEVICE);
    const Queue dst(DEPTH, MAIN_DEVICE);
    ASSERT_EQ(Client().AddRoute(Endpoint::Group(NewGroup({near, far})), dst), BKX_OK);

    uint64_t number = 0;
    for (const Queue* member : {&far, &near, &far}) {
        Buffer sent = Numbered(++number);
        const void* data = sent.Data();
        ASSERT_TRUE(member->Send(std::move(sent)));
        const Buffer received = dst.Receive();
        ASSERT_TRUE(IsNumbered(received, number));
        EXPECT_EQ(received.Data() == data, member == &near);
    }
}

class TwoServedDevices : public LibraryTest {
protected:
    void SetUp() override {
        Start(TwoDevices());
        ASSERT_EQ(Client().AddRoutes({{mainSrc_, mainDst_}, {secondSrc_, secondDst_}}).result, BKX_OK);
    }

    void ExpectBothRoutesFlow() {
        for (const Queue* src : {&mainSrc_, &secondSrc_}) ASSERT_TRUE(Send(*src, {1, 2}));
        for (const Queue* dst : {&mainDst_, &secondDst_}) EXPECT_TRUE(Receives(*dst, {1, 2}));
    }

    const Queue mainSrc_{DEPTH, MAIN_DEVICE}, mainDst_{1, MAIN_DEVICE};
    const Queue secondSrc_{DEPTH, SECOND_DEVICE}, secondDst_{1, SECOND_DEVICE};
};

TEST_F(TwoServedDevices, RouteFollowsAnEndThatIsBoundAlreadyAndNeverJoinsTheTables) {
    const Queue newSrc(DEPTH, MAIN_DEVICE);

    EXPECT_EQ(Client().AddRoute(mainSrc_, secondDst_), BKX_PARAM_INVALID);
    EXPECT_EQ(Client().AddRoute(secondSrc_, mainDst_), BKX_PARAM_INVALID);
    ASSERT_EQ(Client().AddRoute(newSrc, secondDst_), BKX_OK);

    EXPECT_EQ(mainSrc_.Info().subGroupId, static_cast<int32_t>(DEFAULT_ENQUE_GROUP_ID));
    EXPECT_EQ(secondSrc_.Info().subGroupId, static_cast<int32_t>(DEFAULT_EXTRA_ENQUE_GROUP_ID));
    EXPECT_EQ(newSrc.Info().subGroupId, static_cast<int32_t>(DEFAULT_EXTRA_ENQUE_GROUP_ID));
    ASSERT_TRUE(Send(newSrc, {7, 8}));
    EXPECT_TRUE(Receives(secondDst_, {7, 8}));
    ExpectBothRoutesFlow();
}

TEST_F(TwoServedDevices, QueueIsNeverServedByBothDevicesOnOneSide) {
    const Queue member(1, SECOND_DEVICE), src(DEPTH, MAIN_DEVICE), dst(DEPTH, MAIN_DEVICE);
    const Queue otherSrc(DEPTH, SECOND_DEVICE);
    ASSERT_EQ(Client().AddRoute(src, Endpoint::Group(NewGroup({member}))), BKX_OK);

    EXPECT_EQ(Client().AddRoute(otherSrc, member), BKX_PARAM_INVALID);
    EXPECT_EQ(Client().AddRoute(Endpoint::Group(NewGroup({secondSrc_})), dst), BKX_PARAM_INVALID);

    ASSERT_TRUE(Send(src, {1, 2}));
    ASSERT_TRUE(BecomesIdle());
    EXPECT_TRUE(Receives(member, {1, 2}));
    ExpectBothRoutesFlow();
}

TEST_F(TwoServedDevices, AbnormalRouteOfEitherDeviceIsReportedUntilItIsUnbound) {
    for (const uint32_t device : {MAIN_DEVICE, SECOND_DEVICE}) {
        const Queue src(DEPTH, device);
        Queue dst(DEPTH, device);
        ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);

        dst.Destroy();
        ASSERT_TRUE(Send(src, {1}));

        EXPECT_TRUE(TurnAbnormal({{src.Id(), dst.Id()}})) << "device " << device;
        ExpectBothRoutesFlow();
        EXPECT_EQ(Client().RemoveRoute(src, dst), BKX_OK);
        EXPECT_THAT(AbnormalRoutes(), IsEmpty()) << "device " << device;
    }
}

TEST_F(TwoServedDevices, MemberThatTwoRoutesReachIsServedOnceAndHidesNoOtherReceiver) {
    const Queue src, member, last;
    const Endpoint group = Endpoint::Group(NewGroup({member}));
    ASSERT_EQ(Client().AddRoutes({{src, group}, {src, group.OnDevice(SECOND_DEVICE)}, {src, last}}).result, BKX_OK);
    const DriverFault fault("halMbufCopyRef", DRV_NO_RESOURCE, 1);

    ASSERT_TRUE(Send(src, {1, 2}));

    EXPECT_TRUE(Receives(member, {1, 2}));
    EXPECT_TRUE(Receives(last, {1, 2}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(TwoServedDevices, GroupNamedWithTwoDevicesKeepsItsSubscriptionsUntilBothNamesAreUnbound) {
    const Queue staying, leaving, member(1);
    const Endpoint group = Endpoint::Group(NewGroup({member}));
    ASSERT_EQ(Client().AddRoutes({{staying, group}, {leaving, group.OnDevice(SECOND_DEVICE)}}).result, BKX_OK);

    ASSERT_EQ(Client().RemoveRoute(leaving, group.OnDevice(SECOND_DEVICE)), BKX_OK);

    ASSERT_TRUE(Send(staying, {1, 2}));
    ASSERT_TRUE(BecomesIdle());
    EXPECT_TRUE(Receives(member, {1, 2}));
    ASSERT_EQ(Client().RemoveRoute(staying, group), BKX_OK);
    EXPECT_EQ(member.Info().subF2NFGroupId, NOT_SUBSCRIBED);
}

// For the thread sanitizer above all: both workers and the control thread are at the tables at once.
TEST_F(TwoServedDevices, StreamsSurviveGroupsThatComeBreakAndGoOnBothDevices) {
    const Numbers stream = Sequence(1, 2000);
    const std::future<void> threads[] = {SendInBackground(mainSrc_, stream), ReceiveInBackground(mainDst_, stream),
                                         SendInBackground(secondSrc_, stream), ReceiveInBackground(secondDst_, stream)};

    for (uint32_t round = 1; round <= 20; ++round) {
        const Queue sources[] = {Queue(DEPTH, MAIN_DEVICE), Queue(DEPTH, SECOND_DEVICE)};
        Queue members[] = {Queue(DEPTH, MAIN_DEVICE), Queue(DEPTH, SECOND_DEVICE)};
        const uint32_t groups[] = {NewGroup({members[0]}), NewGroup({members[1]})};
        const std::vector<Route> routes = {{sources[0], Endpoint::Group(groups[0])},
                                           {sources[1], Endpoint::Group(groups[1]).OnDevice(SECOND_DEVICE)}};
        ASSERT_THAT(Client().AddRoutes(routes).value, ElementsAre(BKX_OK, BKX_OK));
        ASSERT_EQ(Client().StopModels({round}), BKX_OK);

        for (Queue& member : members) member.Destroy();
        for (const Queue& src : sources) ASSERT_TRUE(Send(src, {1}));

        ASSERT_EQ(Client().ListConfiguredRoutes(ConfigQuery::AllRoutes()).result, BKX_OK);
        ASSERT_TRUE(TurnAbnormal({{sources[0].Id(), groups[0]}, {sources[1].Id(), groups[1]}}));
        ASSERT_EQ(Client().RemoveRoutes(routes).result, BKX_OK);
        for (const uint32_t group : groups) ASSERT_EQ(Client().DeleteGroup(group), BKX_OK);
    }
}

}  // namespace
}  // namespace bkx::test
