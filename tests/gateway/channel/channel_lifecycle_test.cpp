// Unbinding, binding again, stopping and restarting while messages are under way.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "common/global_cfg.h"
#include "common/statistic_manager.h"
#include "gateway/channel/channel_entity.h"
#include "gateway/channel/channel_fixture.h"
#include "gateway/channel/comm_channel_manager.h"
#include "gateway/entity_manager.h"

namespace bkx::test {
namespace {

constexpr uint32_t MODEL = 7;

class ChannelLifecycle : public ChannelTest {
protected:
    ChannelLifecycle() { StartRank(); }

    // Leaves the link message and the data of buffer 1 outstanding, with no room for that buffer's head.
    void StartHalfABuffer(const Endpoint& src) {
        ASSERT_EQ(Client().AddRoute(src, ToRankOne(1)), BKX_OK);
        ASSERT_TRUE(Send(src_, {1}));
        ASSERT_TRUE(ComesToHold(src_, 0));
        ASSERT_TRUE(BecomesIdle());
    }

    const Queue src_;
    const Queue dst_{1};
};

TEST_F(ChannelLifecycle, UnboundSenderKeepsItsBufferUntilThePeerHasDataAndHead) {
    RawPeer peer(rankTable_);
    StartHalfABuffer(src_);
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(1)), BKX_OK);
    EXPECT_TRUE(BecomesIdle());
    EXPECT_EQ(LiveBuffers(), 1U);

    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(1)), BKX_OK);
    ASSERT_TRUE(Send(src_, {2}));
    ASSERT_TRUE(peer.ReceivesLink());
    EXPECT_TRUE(peer.ReceivesBuffers({1}));
    ASSERT_TRUE(peer.ReceivesLink());
    EXPECT_TRUE(peer.ReceivesBuffers({2}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(ChannelLifecycle, HeadFollowsItsDataThoughTheSourceIsUnbound) {
    RawPeer peer(rankTable_);
    const Queue other;
    ASSERT_EQ(Client().AddRoute(other, ToRankOne(1)), BKX_OK);
    StartHalfABuffer(src_);
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(1)), BKX_OK);

    ASSERT_TRUE(peer.ReceivesLink());
    EXPECT_TRUE(peer.ReceivesBuffers({1}));
    ASSERT_TRUE(Send(other, {2}));
    EXPECT_TRUE(peer.ReceivesBuffers({2}));
}

TEST_F(ChannelLifecycle, RestartLendsAWaitingHeadsPlaceToNoOtherBuffer) {
    RawPeer peer(rankTable_);
    const Endpoint channel = ToRankOne(1).InModel(MODEL);
    ASSERT_EQ(Client().AddRoute(Endpoint(src_).InModel(MODEL), channel), BKX_OK);
    ASSERT_TRUE(Send(src_, {1, 2, 3}));
    ASSERT_TRUE(ComesToHold(src_, 2));
    ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);  // gives up waiting for the peer
    ASSERT_EQ(Client().RestartModels({MODEL}), BKX_OK);
    ASSERT_TRUE(Send(src_, {4, 5}));
    ASSERT_TRUE(ComesToHold(src_, 1));

    ASSERT_TRUE(peer.ReceivesLink());
    EXPECT_TRUE(peer.ReceivesBuffers({1, 4, 5}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(ChannelLifecycle, BuffersForAPeerThatNeverCameGoWithTheHandleOrTheStop) {
    StartHalfABuffer(src_);
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(1)), BKX_OK);
    ASSERT_EQ(Client().DestroyHandle(handle_), BKX_OK);
    EXPECT_EQ(LiveBuffers(), 0U);

    handle_ = NewHandle(0);
    StartHalfABuffer(src_);
    ASSERT_EQ(Client().DestroyHandle(handle_), BKX_OK);
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(1)), BKX_OK);
    EXPECT_TRUE(LiveBuffersComeTo(0));

    handle_ = NewHandle(0);
    StartHalfABuffer(src_);
    Stop();
    EXPECT_EQ(LiveBuffers(), 0U);

    // The stop has given the address up and has forgotten the channel.
    StartRank();
    RawPeer peer(rankTable_);
    const Queue src;
    ASSERT_EQ(Client().AddRoute(src, ToRankOne(1)), BKX_OK);
    ASSERT_TRUE(Send(src, {2}));
    ASSERT_TRUE(peer.ReceivesLink());
    EXPECT_TRUE(peer.ReceivesBuffers({2}));
}

TEST_F(ChannelLifecycle, DestroyingTheHandleBreaksAFullSenderAtOnce) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "no peer");
        std::optional<RawPeer> peer;
        const Queue src;
        ASSERT_EQ(Client().AddRoute(src, ToRankOne(1)), BKX_OK);
        if (linked) {
            ASSERT_TRUE(peer.emplace(rankTable_).ReceivesLink());
            ASSERT_TRUE(LinksComeUp());
        }
        ASSERT_TRUE(Send(src, {1, 2, 3}));
        ASSERT_TRUE(ComesToHold(src, linked ? 1 : 2));
        ASSERT_TRUE(BecomesIdle());

        ASSERT_EQ(Client().DestroyHandle(handle_), BKX_OK);
        EXPECT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
        EXPECT_TRUE(LiveBuffersComeTo(src.Size()));
        ASSERT_EQ(Client().RemoveRoute(src, ToRankOne(1)), BKX_OK);
        handle_ = NewHandle(0);
    }
}

// The peer goes away before it takes buffer 1, whose send then fails: the sender turns abnormal. With nothing more to
// push, its route is not given up yet, and the link check tells of it until the route is unbound.
TEST_F(ChannelLifecycle, LinkCheckTellsOfASenderWhosePeerIsLost) {
    std::optional<RawPeer> peer;
    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(2)), BKX_OK);
    ASSERT_TRUE(peer.emplace(rankTable_).ReceivesLink());
    ASSERT_TRUE(LinksComeUp());
    ASSERT_TRUE(Send(src_, {1}));
    ASSERT_TRUE(ComesToHold(src_, 0));
    ASSERT_TRUE(BecomesIdle());

    peer.reset();
    ASSERT_TRUE(Log().Shows("turns abnormal"));
    ASSERT_TRUE(BecomesIdle());
    EXPECT_THAT(AbnormalRoutes(), testing::IsEmpty());
    EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY) << "a broken link passes for a connected one";
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(2)), BKX_OK);
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(ChannelLifecycle, SenderGivesUpOnALinkThatTakesAMinute) {
    const auto letTimePass = [](std::chrono::microseconds time) {
        tvr::CommChannels& senders = tvr::EntityManager::GetInstance(MAIN_RES_INDEX).GetCommChannels(false);
        const std::unique_lock lock(senders.lock);
        const tvr::UncompletedRequest* link = senders.entities.at(0)->GetFrontUncompletedRequest();
        const_cast<tvr::UncompletedRequest*>(link)->startTimeUs -= time.count();
        ProvokePass(EVENT_SEND_COMPLETION);  // in place of the keep-alive
    };
    StartHalfABuffer(src_);
    letTimePass(std::chrono::seconds(30));
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY);

    letTimePass(std::chrono::seconds(30));
    EXPECT_TRUE(Log().Shows("link setup timeout."));
    EXPECT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
}

TEST_F(ChannelLifecycle, ReboundReceiverIsLinkedAndTakesNoHeadForData) {
    RawPeer peer(rankTable_);
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    peer.SendLink();
    peer.SendData(1);
    ASSERT_TRUE(peer.SendsLeftComeTo(0));
    ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_TRUE(LiveBuffersComeTo(0));

    peer.SendHead(1);
    peer.SendBuffers(Sequence(2, 5));
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
    EXPECT_TRUE(Receives(dst_, Sequence(2, 5)));
    EXPECT_TRUE(peer.SendsLeftComeTo(0));
    EXPECT_EQ(Log().Text(), "");
}

TEST_F(ChannelLifecycle, UnboundReceiverLeavesNoMatchedMessageBehind) {
    RawPeer peer(rankTable_);
    ASSERT_EQ(Client().AddRoute(FromRankOne(2), dst_), BKX_OK);
    peer.SendLink();
    peer.SendBuffers(Sequence(1, 5));
    peer.SendData(6);
    ASSERT_TRUE(peer.SendsLeftComeTo(3));  // four buffers are received, and the rest is matched
    ASSERT_TRUE(BecomesIdle());

    ASSERT_EQ(Client().RemoveRoute(FromRankOne(2), dst_), BKX_OK);
    EXPECT_TRUE(peer.SendsLeftComeTo(0));
    EXPECT_TRUE(Receives(dst_, {1}));
    EXPECT_TRUE(LiveBuffersComeTo(0));

    peer.SendHead(6);
    peer.SendBuffers({7});
    ASSERT_EQ(Client().AddRoute(FromRankOne(4), dst_), BKX_OK);
    EXPECT_TRUE(Receives(dst_, {7}));
}

TEST_F(ChannelLifecycle, StoppedReceiverDropsEverythingAndGetsItsWholeBudgetBack) {
    constexpr uint32_t DEPTH = 2;
    constexpr uint32_t TAKEN = 2 + DEPTH;
    RawPeer peer(rankTable_);
    ASSERT_EQ(Client().AddRoute(FromRankOne(DEPTH).InModel(MODEL), dst_), BKX_OK);
    peer.SendLink();
    for (const uint64_t first : {100, 200, 300}) {
        peer.SendBuffers(Sequence(first, 40));
        ASSERT_TRUE(peer.SendsLeftComeTo(2 * (40 - TAKEN)));
        ASSERT_TRUE(BecomesIdle());
        ASSERT_EQ(LiveBuffers(), TAKEN);

        ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);
        peer.SendData(first + 40);
        ASSERT_TRUE(peer.SendsLeftComeTo(0));
        ASSERT_EQ(Client().RestartModels({MODEL}), BKX_OK);
        peer.SendHead(first + 40);
        EXPECT_TRUE(Receives(dst_, {first}));
        EXPECT_TRUE(StaysEmpty(dst_));
        EXPECT_TRUE(LiveBuffersComeTo(0));
    }
    EXPECT_EQ(Log().Text(), "");
}

TEST_F(ChannelLifecycle, RestartWithoutAStopDropsWhatWasMatchedBefore) {
    RawPeer peer(rankTable_);
    ASSERT_EQ(Client().AddRoute(FromRankOne(2).InModel(MODEL), dst_), BKX_OK);
    peer.SendLink();
    peer.SendBuffers(Sequence(1, 6));
    ASSERT_TRUE(peer.SendsLeftComeTo(4));
    ASSERT_TRUE(BecomesIdle());

    ASSERT_EQ(Client().RestartModels({MODEL}), BKX_OK);
    peer.SendBuffers({7, 8});
    EXPECT_TRUE(Receives(dst_, {1, 7, 8}));
}

// Both ends are in this process. Buffers may be dropped at a change, but none is damaged, repeated or overtaken.
TEST_F(ChannelLifecycle, StreamSurvivesChangesAtBothEnds) {
    const Route sending{Endpoint(src_).InModel(1), ToRankOne(2).InModel(1)};
    const Route receiving{Endpoint::Channel(NewHandle(1), TAG, 1, 0, 2).InModel(2), dst_};
    ASSERT_EQ(Client().AddRoutes({sending, receiving}).result, BKX_OK);

    std::atomic<uint64_t> lastToSend{UINT64_MAX};
    std::atomic<uint64_t> sent{0};
    const auto producer = std::async(std::launch::async, [&] {
        while (sent < lastToSend && src_.Send(Numbered(sent + 1))) ++sent;
    });
    uint64_t last = 0;
    const auto receiveNext = [&] {
        const Numbers next = ReceiveNumbers(dst_, 1);
        return !next.empty() && next[0] > std::exchange(last, next[0]);
    };

    for (uint32_t round = 0; round < 90 && !HasFailure(); ++round) {
        for (uint32_t i = 0; i < 1 + round % 7; ++i) EXPECT_TRUE(receiveNext()) << "in round " << round;
        const Route& end = round % 3 == 0 ? sending : receiving;
        if (round % 3 == 2) {
            EXPECT_EQ(Client().StopModels({2}), BKX_OK);
            EXPECT_EQ(Client().RestartModels({1 + round % 2, 2}), BKX_OK);
        } else {
            EXPECT_EQ(Client().RemoveRoute(end.src, end.dst), BKX_OK);
            EXPECT_EQ(Client().AddRoute(end.src, end.dst), BKX_OK);
        }
    }
    lastToSend = sent + 10;
    while (last < lastToSend) ASSERT_TRUE(receiveNext());
    EXPECT_TRUE(LinksComeUp());
    EXPECT_EQ(Log().Text(), "");
}

// Both ends are in this process. The library refuses a send of buffer 2 that has gone out all the same, so the receiver
// may wait for its head or for new data. Either way it takes the sender's reset for what it is, misreads nothing, and
// goes on with the next sender's first buffer without a bind of its own.
TEST_F(ChannelLifecycle, ReceiverThatTheSenderLostTrackOfIsResetAndGoesOnWithTheNextSender) {
    const uint64_t receiverHandle = NewHandle(1);
    for (const uint32_t skip : {0, 1}) {  // the data of buffer 2, then its head
        SCOPED_TRACE(skip == 0 ? "data" : "head");
        const uint32_t tag = TAG + skip;
        const Queue src;
        // One buffer's budget, so that a dropped pair that kept a unit would hold up the next sender's buffers.
        const Route sending{src, ToRankOne(1, tag)};
        const Route receiving{Endpoint::Channel(receiverHandle, tag, 1, 0, 1), dst_};
        ASSERT_EQ(Client().AddRoutes({sending, receiving}).result, BKX_OK);
        ASSERT_TRUE(Send(src, {1}));
        ASSERT_TRUE(Receives(dst_, {1}));

        FailDunxCallsAfterTheWork("DunxIsend", DUNX_PEER_LOST, 1, skip);
        ASSERT_TRUE(Send(src, {2}));
        ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
        if (skip == 1) {
            EXPECT_TRUE(Receives(dst_, {2}));
        }
        ASSERT_TRUE(Log().Shows("has lost track of its messages"));
        ASSERT_EQ(Client().RemoveRoute(sending.src, sending.dst), BKX_OK);
        ASSERT_EQ(Client().AddRoute(sending.src, sending.dst), BKX_OK);
        ASSERT_TRUE(Send(src, {3, 4}));
        EXPECT_TRUE(Receives(dst_, {3, 4}));
        EXPECT_TRUE(StaysEmpty(dst_));
        ASSERT_EQ(Client().RemoveRoutes({sending, receiving}).result, BKX_OK);
        Log().Clear();
    }
    // The receiver has taken the messages whose sends the library refused, so the library is done with their buffers.
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(ChannelLifecycle, UnlinkedTagsAreCountedOnceEach) {
    const auto unlinked = [] { return StatisticManager::GetInstance().GetSupplyPending(); };
    RawPeer peer(rankTable_);
    ASSERT_EQ(Client().AddRoutes({{FromRankOne(1), dst_}, {src_, ToRankOne(1, TAG + 1)}}).result, BKX_OK);
    EXPECT_EQ(unlinked(), 2U);

    peer.SendLink();
    peer.SendLink();
    peer.SendBuffers({1});
    ASSERT_TRUE(Receives(dst_, {1}));
    EXPECT_EQ(unlinked(), 1U);
    ASSERT_EQ(Client().RemoveRoutes({{FromRankOne(1), dst_}, {src_, ToRankOne(1, TAG + 1)}}).result, BKX_OK);
    EXPECT_EQ(unlinked(), 0U);
}

TEST_F(ChannelLifecycle, RecordLivesAsLongAsARouteOrGroupHoldsItAndAQueryMakesNone) {
    const auto record = [&] {
        return tvr::CommChannelManager::GetInstance().FindCommChannel({handle_, TAG, TAG, 0, 1});
    };
    EXPECT_EQ(Client().CountConfigured(ConfigQuery::To(ToRankOne(100000))).value, 0U);
    EXPECT_EQ(record(), nullptr);

    const uint32_t first = NewGroup({ToRankOne(3)});
    const uint32_t second = NewGroup({ToRankOne(9)});
    ASSERT_EQ(Client().DeleteGroup(first), BKX_OK);
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(record()->localTagDepth, 3U);
    const uint32_t firstId = record()->channelId;
    ASSERT_EQ(Client().DeleteGroup(second), BKX_OK);
    EXPECT_EQ(record(), nullptr);

    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(9)), BKX_OK);
    EXPECT_EQ(record()->localTagDepth, 9U);
    EXPECT_NE(record()->channelId, firstId);
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(9)), BKX_OK);
    EXPECT_TRUE(Eventually([&] { return record() == nullptr; }));
}

class ChannelsOnTwoDevices : public ChannelTest {
protected:
    ChannelsOnTwoDevices() { StartRank(TwoDevices()); }
};

// The messages of a tag in one direction can feed only one entity: two would each match every other message, and take
// a head for data. One endpoint on each of two served devices would make two, and so would records that differ only in
// the local rank, which the peer never learns.
TEST_F(ChannelsOnTwoDevices, SecondChannelOnATagIsRefusedUntilTheFirstIsUnbound) {
    const struct {
        const char* name;
        bool receives;
        uint32_t device;
        uint32_t localRank;
    } cases[] = {
        {"receiver on the second device", true, SECOND_DEVICE, 0},
        {"receiver with another local rank", true, MAIN_DEVICE, 2},
        {"sender on the second device", false, SECOND_DEVICE, 0},
        {"sender with another local rank", false, MAIN_DEVICE, 2},
    };
    for (const auto& [name, receives, device, localRank] : cases) {
        SCOPED_TRACE(name);
        RawPeer peer(rankTable_);
        const Queue firstQueue;
        const Queue secondQueue(Queue::DEFAULT_DEPTH, device);
        const auto route = [&](const Endpoint& channel, const Queue& queue) {
            return receives ? Route{channel, queue} : Route{queue, channel};
        };
        const Route first = route(Endpoint::Channel(handle_, TAG, 0, 1, 4), firstQueue);
        const Route second = route(Endpoint::Channel(handle_, TAG, localRank, 1, 4).OnDevice(device), secondQueue);
        ASSERT_EQ(Client().AddRoute(first.src, first.dst), BKX_OK);
        EXPECT_EQ(Client().AddRoute(second.src, second.dst), BKX_INNER_ERROR);
        EXPECT_TRUE(Log().Contains(receives ? "Another entity receives from the peer on this tag"
                                            : "Another entity sends to the peer on this tag"));

        // The refusal costs the first channel nothing, and its unbind hands the stream over between two buffers.
        if (receives) {
            peer.SendLink();
            peer.SendBuffers(Sequence(1, 3));
            EXPECT_TRUE(Receives(firstQueue, Sequence(1, 3)));
            ASSERT_EQ(Client().RemoveRoute(first.src, first.dst), BKX_OK);
            peer.SendBuffers(Sequence(4, 3));
            ASSERT_EQ(Client().AddRoute(second.src, second.dst), BKX_OK);
            EXPECT_TRUE(Receives(secondQueue, Sequence(4, 3)));
        } else {
            ASSERT_TRUE(Send(firstQueue, Sequence(1, 3)));
            ASSERT_TRUE(peer.ReceivesLink());
            EXPECT_TRUE(peer.ReceivesBuffers(Sequence(1, 3)));
            ASSERT_EQ(Client().RemoveRoute(first.src, first.dst), BKX_OK);
            ASSERT_EQ(Client().AddRoute(second.src, second.dst), BKX_OK);
            ASSERT_TRUE(Send(secondQueue, Sequence(4, 3)));
            ASSERT_TRUE(peer.ReceivesLink());
            EXPECT_TRUE(peer.ReceivesBuffers(Sequence(4, 3)));
        }
        ASSERT_EQ(Client().RemoveRoute(second.src, second.dst), BKX_OK);
        EXPECT_TRUE(LiveBuffersComeTo(0));
        ASSERT_EQ(Client().DestroyHandle(handle_), BKX_OK);  // the next case begins with a stream of its own
        handle_ = NewHandle(0);
        Log().Clear();
    }
}

}  // namespace
}  // namespace bkx::test
