// Calls that fail, and peers that do not keep to the protocol.
#include <future>

#include "common/statistic_manager.h"
#include "gateway/channel/channel_fixture.h"
#include "gateway/channel/channel_protocol.h"

namespace bkx::test {
namespace {

class ChannelFaults : public ChannelTest {
protected:
    explicit ChannelFaults(KeepAlive keepAlive = KeepAlive::OFF) { StartRank(WithChannels(), keepAlive); }

    void LinkSender() {
        ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_OK);
        ASSERT_TRUE(peer_.ReceivesLink());
        ASSERT_TRUE(LinksComeUp());
    }

    void LinkReceiver(uint32_t depth = 1) {
        ASSERT_EQ(Client().AddRoute(FromRankOne(depth), dst_), BKX_OK);
        peer_.SendLink();
        ASSERT_TRUE(LinksComeUp());
    }

    // The messages sent so far have broken the link. Only a new start of both ends mends it.
    void ExpectNothingUntilBothEndsStartAnew() {
        peer_.SendBuffers({8});
        EXPECT_TRUE(StaysEmpty(dst_));
        ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
        EXPECT_TRUE(LiveBuffersComeTo(0));

        ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
        EXPECT_TRUE(peer_.SendsLeftComeTo(0));
        EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY);
        peer_.SendLink();
        peer_.SendBuffers({9});
        EXPECT_TRUE(Receives(dst_, {9}));
    }

    RawPeer peer_{rankTable_};
    const Queue src_;
    const Queue dst_;
};

class ChannelFaultsWithKeepAlive : public ChannelFaults {
protected:
    ChannelFaultsWithKeepAlive() : ChannelFaults(KeepAlive::ON) {}
};

TEST_F(ChannelFaults, ReceiveThatFailsOnceIsTriedAgain) {
    LinkReceiver();
    uint64_t number = 0;
    for (const char* function : {"halMbufAlloc", "halMbufSetDataLen", "halMbufGetPrivInfo", "halMbufGetBuffAddr"}) {
        SCOPED_TRACE(function);
        const Bytes data = RawPeer::DataOf(++number);
        const DriverFault fault(function, DRV_NO_MEMORY, 1);
        peer_.Send(data);
        ASSERT_TRUE(fault.Strikes());
        peer_.SendHead(number);
        EXPECT_TRUE(Receives(dst_, {number}));
    }
    for (const uint32_t skip : {0, 1}) {  // the data, then the head
        FailDunxCalls("DunxImrecv", DUNX_INTERNAL_ERROR, 1, skip);
        peer_.SendBuffers({++number});
        EXPECT_TRUE(Receives(dst_, {number}));
    }
    EXPECT_EQ(Log().Count("DunxImrecv fail for entity"), 2U);
}

TEST_F(ChannelFaultsWithKeepAlive, ReceiverWithoutMemorySleepsAndLosesNothing) {
    LinkReceiver();
    const std::vector<Bytes> messages = {RawPeer::DataOf(1), RawPeer::HeadOf(1), RawPeer::DataOf(2),
                                         RawPeer::HeadOf(2)};
    {
        const DriverFault fault("halMbufAlloc", DRV_NO_MEMORY);
        for (const Bytes& message : messages) peer_.Send(message);
        ASSERT_TRUE(fault.Strikes());
        EXPECT_TRUE(BecomesIdle());
    }
    EXPECT_TRUE(Receives(dst_, {1, 2}));
}

TEST_F(ChannelFaults, BufferThatTheCompletedQueueRefusesGivesItsBudgetBack) {
    LinkReceiver();
    const DriverFault fault("halQueueEnQueue", DRV_NO_MEMORY, 2);
    peer_.SendBuffers({1, 2, 3});
    EXPECT_TRUE(Receives(dst_, {3}));
    EXPECT_EQ(Log().Count("Drop mbuf! Failed to enqueue completed req mbuf"), 2U);
}

TEST_F(ChannelFaults, HeadThatIsTooLongBreaksTheLink) {
    LinkReceiver();
    peer_.SendData(1);
    peer_.Send(Bytes(MBUF_HEAD_SIZE + 1, 'x'));
    ASSERT_TRUE(Log().Shows("test some failed"));
    ExpectNothingUntilBothEndsStartAnew();
}

TEST_F(ChannelFaults, LoneDataMessageBreaksTheLink) {
    LinkReceiver();
    peer_.SendData(1);
    peer_.Send(Bytes(4096, 'x'));
    peer_.SendHead(2);
    ASSERT_TRUE(Log().Shows("test some failed"));
    ExpectNothingUntilBothEndsStartAnew();
}

TEST_F(ChannelFaults, CountThatIsRefusedIsAskedForAgainAtOnce) {
    LinkReceiver();
    for (const uint32_t skip : {0, 1}) {  // the data, then the head
        FailDunxCalls("DunxGetCount", DUNX_INTERNAL_ERROR, 2, skip);
        peer_.SendBuffers({skip + 1});
        EXPECT_TRUE(Receives(dst_, {skip + 1}));
    }
    // Told once for each run of refusals.
    EXPECT_EQ(Log().Count("Failed to get count from comm channel"), 2U);
    EXPECT_FALSE(Log().Contains("turns abnormal"));
}

TEST_F(ChannelFaults, MessageThatCannotBeCountedBreaksTheLink) {
    LinkReceiver();
    FailDunxCalls("DunxGetCount", DUNX_PEER_LOST, 1);
    peer_.SendBuffers({1});
    ASSERT_TRUE(Log().Shows("Failed to get count from comm channel"));
    ASSERT_TRUE(Log().Shows("turns abnormal"));
    ExpectNothingUntilBothEndsStartAnew();
}

// The library refuses a receive or a count of buffer 1 five times, with an answer after which it has taken nothing.
// The message keeps its place on the tag, and goes in once the refusals end, at the keep-alive's pace and without the
// link turning abnormal.
struct TookNothingRow {
    const char* name;
    const char* call;
    int32_t code;
    uint32_t skip;  // 0 for the data, 1 for the head
    const char* line;
};

class RefusalThatTookNothing : public ChannelFaultsWithKeepAlive, public testing::WithParamInterface<TookNothingRow> {};

INSTANTIATE_TEST_SUITE_P(
    , RefusalThatTookNothing,
    testing::Values(
        TookNothingRow{"ReceiveOfData", "DunxImrecv", DUNX_INTERNAL_ERROR, 0, "DunxImrecv fail for entity"},
        TookNothingRow{"ReceiveOfHead", "DunxImrecv", DUNX_INTERNAL_ERROR, 1, "DunxImrecv fail for entity"},
        TookNothingRow{"MalformedReceive", "DunxImrecv", DUNX_INVALID_ARGUMENT, 0, "DunxImrecv fail for entity"},
        TookNothingRow{"CountOfData", "DunxGetCount", DUNX_INTERNAL_ERROR, 0, "Failed to get count from comm channel"},
        TookNothingRow{"MalformedCountOfHead", "DunxGetCount", DUNX_INVALID_ARGUMENT, 1,
                       "Failed to get count from comm channel"}),
    [](const testing::TestParamInfo<TookNothingRow>& row) { return row.param.name; });

TEST_P(RefusalThatTookNothing, IsTriedAgainUntilTheMessageGoesIn) {
    const TookNothingRow& row = GetParam();
    LinkReceiver();
    FailDunxCalls(row.call, row.code, 5, row.skip);
    peer_.SendBuffers({1});
    EXPECT_TRUE(Receives(dst_, {1}));
    EXPECT_EQ(Log().Count(row.line), 1U) << "a lasting refusal is told once";
    EXPECT_FALSE(Log().Contains("turns abnormal"));
    EXPECT_TRUE(AbnormalRoutes().empty());
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
    peer_.SendBuffers({2, 3});
    EXPECT_TRUE(Receives(dst_, {2, 3}));
    EXPECT_TRUE(peer_.SendsLeftComeTo(0));
}

TEST_F(ChannelFaults, FullTagDelaysAMessageAndRepeatsNone) {
    LinkSender();
    for (const uint32_t skip : {2, 3}) {  // the data of the second buffer, then its head
        FailDunxCalls("DunxIsend", DUNX_TAG_FULL, 1, skip);
        Log().Clear();
        ASSERT_TRUE(Send(src_, {1, 2, 3}));
        ASSERT_TRUE(Log().Shows("DunxIsend"));
        EXPECT_TRUE(peer_.ReceivesBuffers({1, 2, 3}));
    }
    EXPECT_TRUE(peer_.ReceivesNoMore());
}

TEST_F(ChannelFaults, HeadThatMeetsAFullTagGoesOutAfterTheUnbindAndBeforeAnyNewSender) {
    LinkSender();
    FailDunxCalls("DunxIsend", DUNX_TAG_FULL, DriverFault::EVERY_CALL, 1);
    ASSERT_TRUE(Send(src_, {1}));
    ASSERT_TRUE(Log().Shows("DunxIsend head fail"));
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
    EXPECT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_INNER_ERROR);

    FailDunxCalls("DunxIsend", DUNX_OK, 0);
    EXPECT_TRUE(peer_.ReceivesBuffers({1}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
    LinkSender();
}

TEST_F(ChannelFaults, UnreadableBufferIsTriedAgainBeforeAnythingOfItIsSent) {
    LinkSender();
    uint64_t number = 0;
    for (const char* function : {"halMbufGetBuffAddr", "halMbufGetPrivInfo"}) {
        Buffer buffer = Numbered(++number);
        const DriverFault fault(function, DRV_INVALID_ARGUMENT, 1);
        ASSERT_TRUE(src_.Send(std::move(buffer)));
        ASSERT_TRUE(fault.Strikes());
        EXPECT_TRUE(peer_.ReceivesBuffers({number})) << function;
    }
}

TEST_F(ChannelFaults, SendThatIsRefusedIsTriedAgainAtOnce) {
    LinkSender();
    Log().SetLevel(DLOG_WARN);
    for (const uint32_t skip : {0, 1}) {  // the data, then the head
        FailDunxCalls("DunxIsend", DUNX_INTERNAL_ERROR, 2, skip);
        ASSERT_TRUE(Send(src_, {skip + 1}));
        EXPECT_TRUE(peer_.ReceivesBuffers({skip + 1}));
    }
    EXPECT_EQ(Log().Count("fail to send data with dunx."), 4U);
    EXPECT_EQ(Log().Count("DunxIsend answered [4]"), 4U);
    EXPECT_THAT(AbnormalRoutes(), testing::IsEmpty());
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// Such a refusal posts nothing, so the head stays owed, and goes out first once the library takes it.
TEST_F(ChannelFaults, HeadThatIsRefusedAgainAndAgainGoesOutBeforeAnyNewSender) {
    LinkSender();
    FailDunxCalls("DunxIsend", DUNX_INTERNAL_ERROR, DriverFault::EVERY_CALL, 1);
    ASSERT_TRUE(Send(src_, {1}));
    ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
    ASSERT_TRUE(peer_.Receives(RawPeer::DataOf(1)));
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
    EXPECT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_INNER_ERROR);

    FailDunxCalls("DunxIsend", DUNX_OK, 0);
    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_OK);
    EXPECT_TRUE(peer_.Receives(RawPeer::HeadOf(1)));
    ASSERT_TRUE(peer_.ReceivesLink());
    ASSERT_TRUE(Send(src_, {2}));
    EXPECT_TRUE(peer_.ReceivesBuffers({2}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

TEST_F(ChannelFaults, HeadThatMeetsAFullTagAndThenARefusalGoesOutAfterTheUnbind) {
    LinkSender();
    FailDunxCalls("DunxIsend", DUNX_TAG_FULL, DriverFault::EVERY_CALL, 1);
    ASSERT_TRUE(Send(src_, {1}));
    ASSERT_TRUE(Log().Shows("DunxIsend head fail"));
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);

    FailDunxCalls("DunxIsend", DUNX_INTERNAL_ERROR, 1);
    EXPECT_TRUE(peer_.ReceivesBuffers({1}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
    LinkSender();
    ASSERT_TRUE(Send(src_, {2}));
    EXPECT_TRUE(peer_.ReceivesBuffers({2}));
}

// Nothing else happens on the tag and no channel is left, with a plain route beside it or with no route at all: what
// the unbound sender owes keeps the keep-alive going, which repeats the head until the library takes it and tells the
// refusal once.
TEST_F(ChannelFaultsWithKeepAlive, HeadOfAnUnboundSenderIsRepeatedByTheLibraryItself) {
    const Queue plain;
    ASSERT_EQ(Client().Bind(plain, dst_), BKX_OK);
    for (const uint64_t number : {1, 2}) {
        SCOPED_TRACE(number == 1 ? "beside a plain route" : "with no route left");
        Log().Clear();
        LinkSender();
        FailDunxCalls("DunxIsend", DUNX_TAG_FULL, DriverFault::EVERY_CALL, 1);
        ASSERT_TRUE(Send(src_, {number}));
        ASSERT_TRUE(Log().Shows("DunxIsend head fail"));
        if (number == 2) {
            ASSERT_EQ(Client().RemoveRoute(plain, dst_), BKX_OK);
        }
        ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);

        FailDunxCalls("DunxIsend", DUNX_INTERNAL_ERROR);
        ASSERT_TRUE(peer_.Receives(RawPeer::DataOf(number)));
        ASSERT_TRUE(Log().Shows("DunxIsend answered [4]"));
        FailDunxCalls("DunxIsend", DUNX_OK, 0);
        EXPECT_TRUE(peer_.Receives(RawPeer::HeadOf(number)));
        EXPECT_EQ(Log().Count("DunxIsend answered [4]"), 1U);
        EXPECT_TRUE(LiveBuffersComeTo(0));
        EXPECT_TRUE(WakesNobodyForAWhile()) << "the keep-alive goes on once nothing is owed";
    }
}

// Each of these refusals posts nothing, so the peer's receiver still waits for data: the route turns abnormal, but
// nothing is kept and nobody is reset.
struct NothingPostedRow {
    const char* name;
    int32_t code;
    uint32_t refusals;
};

void PrintTo(const NothingPostedRow& row, std::ostream* out) {
    *out << row.name;
}

class NothingPosted : public ChannelFaults, public testing::WithParamInterface<NothingPostedRow> {};

INSTANTIATE_TEST_SUITE_P(, NothingPosted,
                         testing::Values(NothingPostedRow{"MalformedCall", DUNX_INVALID_ARGUMENT, 1},
                                         NothingPostedRow{"UnknownHandle", DUNX_INVALID_HANDLE, 1},
                                         NothingPostedRow{"LastingInternalError", DUNX_INTERNAL_ERROR,
                                                          tvr::SEND_ATTEMPTS}),
                         [](const auto& row) { return row.param.name; });

TEST_P(NothingPosted, RefusedDataBreaksTheRouteAndNeitherKeepsItsBufferNorResetsThePeer) {
    const NothingPostedRow row = GetParam();
    LinkSender();
    FailDunxCalls("DunxIsend", row.code, row.refusals);
    ASSERT_TRUE(Send(src_, {1}));
    ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
    EXPECT_FALSE(Log().Contains("may have gone out"));
    EXPECT_TRUE(LiveBuffersComeTo(0));

    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
    LinkSender();  // its link message is the next message on the tag
    ASSERT_TRUE(Send(src_, {2}));
    EXPECT_TRUE(peer_.ReceivesBuffers({2}));
    EXPECT_TRUE(peer_.ReceivesNoMore());
}

// The library answers that it does not know the handle for a head or a reset that an unbound sender owes. The
// communicator has gone, and with it the peer's stream, so the message is owed no more and is never sent.
TEST_F(ChannelFaults, OwedMessageThatTheLibraryTakesForAnUnknownHandleIsForgotten) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "head");
        const uint64_t number = reset ? 2 : 1;
        LinkSender();
        if (reset) {
            FailDunxCallsAfterTheWork("DunxIsend", DUNX_PEER_LOST, 1);
            ThenFailDunxCalls("DunxIsend", DUNX_INVALID_HANDLE);  // the first reset, as the route is given up
            ASSERT_TRUE(Send(src_, {number}));
            ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
            ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
            EXPECT_TRUE(peer_.Receives(RawPeer::DataOf(number)));
        } else {
            FailDunxCalls("DunxIsend", DUNX_TAG_FULL, DriverFault::EVERY_CALL, 1);
            ASSERT_TRUE(Send(src_, {number}));
            ASSERT_TRUE(Log().Shows("DunxIsend head fail"));
            ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
            FailDunxCalls("DunxIsend", DUNX_INVALID_HANDLE, 1);
            EXPECT_TRUE(peer_.Receives(RawPeer::DataOf(number)));  // its completion brings the next attempt
        }
        EXPECT_TRUE(peer_.ReceivesNoMore());
        EXPECT_TRUE(LiveBuffersComeTo(0));
        LinkSender();
        ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
    }
}

// Buffers of 4 MiB whose data the library refused after sending it, one after another on the same tag, each followed
// by an unbind and the peer's reset. Each is freed once the peer has taken it, and so is the request of a reset that
// was refused after its work, while the handle lives on.
TEST_F(ChannelFaults, BuffersOfSendsThatMayHaveGoneOutAreFreedOnceTheirRequestsEnd) {
#ifdef __SANITIZE_THREAD__
    constexpr uint64_t LENGTH = 1 << 20;  // the thread sanitizer takes long to shadow a large buffer
#else
    constexpr uint64_t LENGTH = 4 << 20;
#endif
    constexpr uint64_t BUFFERS = 8;
    LinkSender();
    const uint64_t requests = DunxLiveRequests();
    for (uint64_t number = 1; number <= BUFFERS; ++number) {
        SCOPED_TRACE(number);
        const bool refusedReset = number == BUFFERS;
        FailDunxCallsAfterTheWork("DunxIsend", DUNX_PEER_LOST, refusedReset ? 2 : 1);
        ASSERT_TRUE(src_.Send(Numbered(number, LENGTH)));
        ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
        ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
        ASSERT_TRUE(peer_.Receives(Numbered(number, LENGTH).Contents()));
        // A refused reset waits for its pace, or for the next bind, which asks for it at once.
        for (uint32_t reset = 0; reset < (refusedReset ? 1 : tvr::RESET_MESSAGES); ++reset) {
            ASSERT_TRUE(peer_.Receives(Bytes(tvr::RESET_MESSAGE_COUNT))) << "reset " << reset;
        }
        ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_OK);
        for (uint32_t reset = 0; refusedReset && reset < tvr::RESET_MESSAGES; ++reset) {
            ASSERT_TRUE(peer_.Receives(Bytes(tvr::RESET_MESSAGE_COUNT))) << "reset " << reset << " after the bind";
        }
        ASSERT_TRUE(peer_.ReceivesLink());
        ASSERT_TRUE(LinksComeUp());
    }
    ASSERT_TRUE(Send(src_, {BUFFERS + 1}));
    EXPECT_TRUE(peer_.ReceivesBuffers({BUFFERS + 1}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
    EXPECT_TRUE(DunxRequestsComeTo(requests));
}

// One buffer of 20 MiB whose send the library refused after sending it, beside a healthy tag on the same handle. No
// single buffer withdraws a communicator, however large: the healthy tag goes on, the kept buffer is freed once the
// peer has taken it, and the sender whose track was lost binds anew as after any lost track.
TEST_F(ChannelFaults, OneRefusedSendOfALargeBufferWithdrawsNothing) {
    constexpr uint64_t LENGTH = 20 << 20;
    constexpr uint32_t HEALTHY_TAG = TAG + 1;
    static_assert(LENGTH > tvr::KEPT_BYTES_LIMIT);
    const Queue healthy;
    LinkSender();
    ASSERT_EQ(Client().AddRoute(healthy, ToRankOne(4, HEALTHY_TAG)), BKX_OK);
    ASSERT_TRUE(peer_.Receives({}, HEALTHY_TAG));

    FailDunxCallsAfterTheWork("DunxIsend", DUNX_PEER_LOST, 1);
    ASSERT_TRUE(src_.Send(Numbered(1, LENGTH)));
    ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
    ASSERT_TRUE(peer_.Receives(Numbered(1, LENGTH).Contents()));
    ASSERT_TRUE(Send(healthy, {2}));
    EXPECT_TRUE(peer_.Receives(RawPeer::DataOf(2), HEALTHY_TAG));
    EXPECT_TRUE(peer_.Receives(RawPeer::HeadOf(2), HEALTHY_TAG));

    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
    for (uint32_t reset = 0; reset < tvr::RESET_MESSAGES; ++reset) {
        EXPECT_TRUE(peer_.Receives(Bytes(tvr::RESET_MESSAGE_COUNT))) << "reset " << reset;
    }
    LinkSender();
    ASSERT_TRUE(Send(src_, {3}));
    EXPECT_TRUE(peer_.ReceivesBuffers({3}));
    EXPECT_THAT(AbnormalRoutes(), testing::IsEmpty());
    EXPECT_FALSE(Log().Contains("takes no new work"));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The same for a receive of 20 MiB that the library refuses after it has taken the message, and whose buffer it writes
// into later: the sender on the same handle goes on, and the receiver bound anew goes on with the next buffer.
TEST_F(ChannelFaults, OneRefusedReceiveOfALargeBufferWithdrawsNothing) {
    constexpr uint64_t LENGTH = 20 << 20;
    constexpr uint32_t SEND_TAG = TAG + 1;
    LinkReceiver();
    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4, SEND_TAG)), BKX_OK);
    ASSERT_TRUE(peer_.Receives({}, SEND_TAG));
    FailDunxCallsWritingLater("DunxImrecv", DUNX_PEER_LOST, 1);
    peer_.Send(Numbered(1, LENGTH).Contents());
    peer_.SendHead(1);
    ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
    ASSERT_TRUE(Send(src_, {2}));
    EXPECT_TRUE(peer_.Receives(RawPeer::DataOf(2), SEND_TAG));
    EXPECT_TRUE(peer_.Receives(RawPeer::HeadOf(2), SEND_TAG));

    ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    peer_.SendBuffers({3});
    EXPECT_TRUE(Receives(dst_, {3}));
    EXPECT_TRUE(StaysEmpty(dst_));
    EXPECT_FALSE(Log().Contains("takes no new work"));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// A communicator that keeps more than it may: three buffers whose sends may have gone out, on three tags whose peer
// takes nothing in yet, keep more than the bound besides the largest of them.
class Withdrawal : public ChannelFaults {
protected:
    static constexpr uint32_t REFUSED = 3;
    static constexpr uint32_t FIRST_REFUSED_TAG = TAG + 30;
    static constexpr uint64_t LENGTH = tvr::KEPT_BYTES_LIMIT / 2 + 4096;

    enum class Refusal { AFTER_THE_WORK, WITHOUT_A_REQUEST };

    // It says so once, when the third buffer is kept. A buffer whose refused send gave no request is kept until the
    // handle is destroyed.
    void Withdraw(Refusal refusal = Refusal::AFTER_THE_WORK) {
        for (uint32_t i = 0; i < REFUSED; ++i) {
            ASSERT_EQ(Client().AddRoute(refused_[i], ToRankOne(4, FIRST_REFUSED_TAG + i)), BKX_OK);
            ASSERT_TRUE(peer_.Receives({}, FIRST_REFUSED_TAG + i));
            if (refusal == Refusal::AFTER_THE_WORK) {
                FailDunxCallsAfterTheWork("DunxIsend", DUNX_PEER_LOST, 1);
            } else {
                FailDunxCalls("DunxIsend", DUNX_PEER_LOST, 1);
            }
            ASSERT_TRUE(refused_[i].Send(Numbered(i + 1, LENGTH)));
            ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == i + 1; }));
            EXPECT_EQ(Log().Contains("it takes no new work"), i + 1 == REFUSED) << i;
        }
    }
    // The peer takes the first kept buffer in, which brings the others within the bound.
    void EndWithdrawal() { ASSERT_TRUE(peer_.Receives(Numbered(1, LENGTH).Contents(), FIRST_REFUSED_TAG)); }
    void TakeTheOthersAndUnbind() {
        for (uint32_t i = 1; i < REFUSED; ++i) {
            ASSERT_TRUE(peer_.Receives(Numbered(i + 1, LENGTH).Contents(), FIRST_REFUSED_TAG + i));
        }
        for (uint32_t i = 0; i < REFUSED; ++i) {
            ASSERT_EQ(Client().RemoveRoute(refused_[i], ToRankOne(4, FIRST_REFUSED_TAG + i)), BKX_OK);
        }
    }

    const std::vector<Queue> refused_ = MakeQueues(REFUSED);
};

// The communicator takes no new work while it is withdrawn: a healthy sender on it waits, unharmed, and a bind on it is
// refused. A plain route goes on, and so does a healthy receiver, whose taking in is what may end its peer's own
// withdrawal. Once the peer has taken a buffer in, the communicator says that it works again, and the waiting buffer
// goes on without any other event.
TEST_F(Withdrawal, HoldsItsHealthyChannelsUntilItsKeptBuffersAreFreed) {
    constexpr uint32_t HEALTHY_TAG = TAG + 1;
    constexpr uint32_t RECEIVE_TAG = TAG + 10;
    constexpr uint32_t NEW_TAG = TAG + 20;
    const Queue plainSrc;
    const Queue plainDst;
    ASSERT_EQ(Client().Bind(plainSrc, plainDst), BKX_OK);
    const Queue healthy;
    ASSERT_EQ(Client().AddRoute(healthy, ToRankOne(4, HEALTHY_TAG)), BKX_OK);
    ASSERT_TRUE(peer_.Receives({}, HEALTHY_TAG));
    ASSERT_EQ(Client().AddRoute(FromRankOne(1, RECEIVE_TAG), dst_), BKX_OK);
    peer_.Send({}, RECEIVE_TAG);
    ASSERT_TRUE(LinksComeUp());
    Log().SetLevel(DLOG_INFO);
    Withdraw();

    ASSERT_TRUE(Send(healthy, {11}));
    peer_.Send(RawPeer::DataOf(12), RECEIVE_TAG);
    peer_.Send(RawPeer::HeadOf(12), RECEIVE_TAG);
    EXPECT_EQ(Client().AddRoute(src_, ToRankOne(4, NEW_TAG)), BKX_INNER_ERROR);
    ASSERT_TRUE(Send(plainSrc, Sequence(1, 10)));
    EXPECT_TRUE(Receives(plainDst, Sequence(1, 10)));
    EXPECT_TRUE(Receives(dst_, {12}));
    EXPECT_TRUE(peer_.ReceivesNoMore(HEALTHY_TAG));
    EXPECT_EQ(AbnormalRoutes().size(), REFUSED);
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);

    EndWithdrawal();
    EXPECT_TRUE(peer_.Receives(RawPeer::DataOf(11), HEALTHY_TAG));
    EXPECT_TRUE(peer_.Receives(RawPeer::HeadOf(11), HEALTHY_TAG));
    EXPECT_TRUE(StaysEmpty(dst_));
    EXPECT_EQ(Log().Count("it takes no new work"), 1U);
    EXPECT_EQ(Log().Count("and works again"), 1U);
    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4, NEW_TAG)), BKX_OK);
    EXPECT_TRUE(peer_.Receives({}, NEW_TAG));
    EXPECT_EQ(AbnormalRoutes().size(), REFUSED);

    TakeTheOthersAndUnbind();
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// A sender alone on the communicator: nothing but the end of the withdrawal can wake it.
TEST_F(Withdrawal, SenderWaitsAndGoesOnOnceItWorksAgain) {
    LinkSender();
    Withdraw();
    ASSERT_TRUE(Send(src_, {11}));
    EXPECT_TRUE(peer_.ReceivesNoMore());
    EndWithdrawal();
    EXPECT_TRUE(peer_.ReceivesBuffers({11}));
    EXPECT_THAT(AbnormalRoutes(), testing::SizeIs(REFUSED));
    TakeTheOthersAndUnbind();
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The library refuses the three sends without giving a request, so only the end of the communicator frees their
// buffers. Destroying the handle ends the withdrawal; the sender that waited on it wakes and finds the handle gone.
TEST_F(Withdrawal, DestroyingTheHandleEndsItAndFreesWhatWasKept) {
    LinkSender();
    Log().SetLevel(DLOG_INFO);
    Withdraw(Refusal::WITHOUT_A_REQUEST);
    ASSERT_TRUE(Send(src_, {11}));
    EXPECT_TRUE(peer_.ReceivesNoMore());
    ASSERT_EQ(Client().DestroyHandle(handle_), BKX_OK);
    EXPECT_EQ(Log().Count("and works again"), 1U);
    EXPECT_TRUE(Eventually([&] { return AbnormalRoutes().size() == REFUSED + 1; }));
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
    for (uint32_t i = 0; i < REFUSED; ++i) {
        ASSERT_EQ(Client().RemoveRoute(refused_[i], ToRankOne(4, FIRST_REFUSED_TAG + i)), BKX_OK);
    }
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// A receiver has buffer 1 in its destination, buffer 2 on its way there, buffer 3 in its completed queue and buffer 4
// matched and waiting for its budget, when its communicator is withdrawn. The budget that comes back as buffer 3 goes
// on takes buffer 4 in all the same, since a receiver's taking in is what ends a peer's withdrawal, and then the
// library sleeps.
TEST_F(Withdrawal, ReceiverGoesOnWhileItsCommunicatorIsWithdrawnAndThenSleeps) {
    const Queue dst(1);
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst), BKX_OK);
    peer_.SendLink();
    ASSERT_TRUE(LinksComeUp());
    peer_.SendBuffers({1, 2, 3, 4});
    ASSERT_TRUE(ComesToHold(dst, 1));
    ASSERT_TRUE(peer_.SendsLeftComeTo(2));
    Withdraw();

    EXPECT_TRUE(Receives(dst, {1, 2, 3, 4}));
    EXPECT_TRUE(WakesNobodyForAWhile());
    EndWithdrawal();
    EXPECT_TRUE(StaysEmpty(dst));
    TakeTheOthersAndUnbind();
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The library takes the data or the head of buffer 1 in, and answers 14 all the same; it writes into the buffer only
// later. The receiver asks for nothing again, keeps the buffer until the library shows that it is done with it, and
// the route turns abnormal. The message
// is gone from the tag either way, so a new receiver knows where it stands: it drops the rest of buffer 1 and goes on
// with the next buffer, without a link message.
TEST_F(ChannelFaults, ReceiveThatMayHaveTakenItsMessageIsNotRepeatedAndARebindGoesOn) {
    for (const uint32_t skip : {0, 1}) {  // the data, then the head
        SCOPED_TRACE(skip == 0 ? "data" : "head");
        const uint64_t number = 2 * skip + 1;
        LinkReceiver();
        ASSERT_TRUE(peer_.SendsLeftComeTo(0));  // a receiver that goes on from the last one links before this message
        ASSERT_TRUE(BecomesIdle());
        const uint64_t requests = DunxLiveRequests();
        Log().Clear();
        FailDunxCallsWritingLater("DunxImrecv", DUNX_PEER_LOST, 1, skip);
        peer_.SendBuffers({number});
        ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
        EXPECT_TRUE(peer_.SendsLeftComeTo(skip == 0 ? 1 : 0));  // the refused message is taken
        EXPECT_EQ(Log().Count("DunxImrecv fail for entity"), 1U);

        ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
        EXPECT_TRUE(LiveBuffersComeTo(0));
        // Only the peer's send of the head that nobody has asked for yet is left.
        EXPECT_TRUE(DunxRequestsComeTo(requests + (skip == 0 ? 1 : 0))) << "the refused receive's request is lost";
        ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
        EXPECT_TRUE(LinksComeUp());
        peer_.SendBuffers({number + 1});
        EXPECT_TRUE(Receives(dst_, {number + 1}));
        EXPECT_TRUE(StaysEmpty(dst_));
        EXPECT_TRUE(peer_.SendsLeftComeTo(0));
        ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    }
}

// The same refusal, after which only the peer's sender binds anew. The receiver's route is given up and takes nothing
// in, whatever the peer sends; the link check says so, since the receiving side may hear of it nowhere else, until
// the receiver is bound anew. The new receiver drops the rest of buffer 1 and delivers what the new sender sent.
TEST_F(ChannelFaultsWithKeepAlive, ReceiverWhoseRouteIsGivenUpIsReportedUntilItIsBoundAnew) {
    LinkReceiver();
    FailDunxCallsAfterTheWork("DunxImrecv", DUNX_PEER_LOST, 1);
    peer_.SendBuffers({1});
    ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
    peer_.SendLink();
    peer_.SendBuffers({3, 4});
    EXPECT_TRUE(StaysEmpty(dst_));
    EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY);

    ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_TRUE(Receives(dst_, {3, 4}));
    EXPECT_TRUE(StaysEmpty(dst_));
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
    EXPECT_TRUE(peer_.SendsLeftComeTo(0));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The same refusal for a channel that is a member of a source group: the group's route turns abnormal, once the group
// looks at the member and finds nothing left in it, and the link check says so until the route is unbound.
TEST_F(ChannelFaults, ReceiveThatMayHaveTakenItsMessageBreaksTheRouteOfItsGroup) {
    const Endpoint group = Endpoint::Group(NewGroup({FromRankOne(1)})).WithTransIds(1, 1);
    ASSERT_EQ(Client().AddRoute(group, dst_), BKX_OK);
    peer_.SendLink();
    ASSERT_TRUE(LinksComeUp());
    FailDunxCallsAfterTheWork("DunxImrecv", DUNX_PEER_LOST, 1);
    peer_.SendBuffers({1});
    EXPECT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; })) << "the group's route stays up";
    EXPECT_EQ(Log().Count("DunxImrecv fail for entity"), 1U);
    Log().SetLevel(DLOG_INFO);
    EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY);
    EXPECT_TRUE(Log().Contains("CheckLinkStatus route from"));
    static_cast<void>(Client().RemoveRoute(group, dst_));
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The library refuses a send of buffer 1 that has gone out all the same, with an answer after which it may have. The
// channel cannot tell, and so neither can the peer's receiver, which may wait for the head of buffer 1 or for new data.
struct LostTrackRow {
    const char* name;
    bool fullHead;  // the head meets a full tag first, and goes out later from the tester or the retired channel
    uint32_t skip;  // sends between the fault and the one that is refused
    bool unbind;    // the route is unbound while the head waits
};

void PrintTo(const LostTrackRow& row, std::ostream* out) {
    *out << row.name;
}

class LostTrack : public ChannelFaults, public testing::WithParamInterface<LostTrackRow> {};

INSTANTIATE_TEST_SUITE_P(, LostTrack,
                         testing::Values(LostTrackRow{"Data", false, 0, false}, LostTrackRow{"Head", false, 1, false},
                                         LostTrackRow{"HeadFromTheTester", true, 0, false},
                                         LostTrackRow{"HeadAfterTheUnbind", true, 0, true}),
                         [](const auto& row) { return row.param.name; });

// It says so, repeats nothing, and resets the receiver before the next sender links.
TEST_P(LostTrack, SendThatMayHaveGoneOutIsNotRepeatedAndResetsThePeer) {
    constexpr int32_t REFUSED_AFTER_THE_WORK = DUNX_PEER_LOST;
    const LostTrackRow row = GetParam();
    LinkSender();
    if (row.fullHead) {
        FailDunxCalls("DunxIsend", DUNX_TAG_FULL, DriverFault::EVERY_CALL, 1);
    } else {
        FailDunxCallsAfterTheWork("DunxIsend", REFUSED_AFTER_THE_WORK, 1, row.skip);
    }
    ASSERT_TRUE(Send(src_, {1}));
    if (row.fullHead) {
        ASSERT_TRUE(Log().Shows("DunxIsend head fail"));
        if (row.unbind) {
            ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
        }
        FailDunxCallsAfterTheWork("DunxIsend", REFUSED_AFTER_THE_WORK);
    }

    EXPECT_TRUE(peer_.Receives(RawPeer::DataOf(1)));
    if (row.skip != 0 || row.fullHead) {
        EXPECT_TRUE(peer_.Receives(RawPeer::HeadOf(1)));
    }
    for (uint32_t reset = 0; reset < tvr::RESET_MESSAGES; ++reset) {
        EXPECT_TRUE(peer_.Receives(Bytes(tvr::RESET_MESSAGE_COUNT))) << "reset " << reset;
    }
    EXPECT_TRUE(Log().Contains("may or may not have reached the peer"));
    if (!row.unbind) {
        EXPECT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
        EXPECT_EQ(Log().Count("turns abnormal"), 1U);
        ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
    }

    LinkSender();
    ASSERT_TRUE(Send(src_, {2}));
    EXPECT_TRUE(peer_.ReceivesBuffers({2}));
    EXPECT_TRUE(peer_.ReceivesNoMore());
    // The peer has taken buffer 1, which its request shows: the library is done with it while the handle lives.
    EXPECT_TRUE(LiveBuffersComeTo(0));
    EXPECT_TRUE(DunxRequestsComeTo(0));
}

// The head of buffer 1 meets a full tag, and the tester sends it again while the model stops, which waits for the sends
// of its channels. The library refuses the head after it may have gone out: the stop waits for it no longer, nor for
// the data, which the peer has not taken yet, since the requests of an abnormal link are tested no more.
TEST_F(ChannelFaults, StopWaitsNoLongerForAHeadThatMayHaveGoneOut) {
    constexpr uint32_t MODEL = 7;
    const Route route{Endpoint(src_).InModel(MODEL), ToRankOne(4).InModel(MODEL)};
    Log().SetLevel(DLOG_INFO);
    ASSERT_EQ(Client().AddRoute(route.src, route.dst), BKX_OK);
    ASSERT_TRUE(peer_.ReceivesLink());
    FailDunxCalls("DunxIsend", DUNX_TAG_FULL, DriverFault::EVERY_CALL, 1);
    ASSERT_TRUE(Send(src_, {1}));
    ASSERT_TRUE(Log().Shows("DunxIsend head fail"));
    ASSERT_TRUE(BecomesIdle());

    FailDunxCallsAfterTheWork("DunxIsend", DUNX_PEER_LOST, 1);
    DunxCallGate gate("DunxIsend");
    ProvokePass(EVENT_SEND_COMPLETION);
    ASSERT_TRUE(gate.Catches());
    auto stop = std::async(std::launch::async, [this] { return Client().StopModels({MODEL}); });
    ASSERT_TRUE(Log().Shows("start to wait send completion"));
    gate.Open();
    EXPECT_EQ(stop.get(), BKX_OK);
    EXPECT_FALSE(Log().Contains("fail to finish sending"));

    ASSERT_EQ(Client().RemoveRoute(route.src, route.dst), BKX_OK);
    EXPECT_TRUE(peer_.Receives(RawPeer::DataOf(1)));
    EXPECT_TRUE(peer_.Receives(RawPeer::HeadOf(1)));
    for (uint32_t reset = 0; reset < tvr::RESET_MESSAGES; ++reset) {
        EXPECT_TRUE(peer_.Receives(Bytes(tvr::RESET_MESSAGE_COUNT))) << "reset " << reset;
    }
    LinkSender();
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// The sends of the reset are refused too, at the unbind and again at the next bind, once each: a refusal after which
// a reset may have gone out waits for the pace. No new sender may link before the reset has gone out, or the peer
// would take the new sender's data for the head that it may wait for.
TEST_F(ChannelFaults, NoNewSenderLinksBeforeTheResetHasGoneOut) {
    LinkSender();
    ASSERT_TRUE(BecomesIdle());
    FailDunxCalls("DunxIsend", DUNX_PEER_LOST, 3);
    ASSERT_TRUE(Send(src_, {1}));
    ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == 1; }));
    ASSERT_EQ(Client().RemoveRoute(src_, ToRankOne(4)), BKX_OK);
    EXPECT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_INNER_ERROR);

    ASSERT_EQ(Client().AddRoute(src_, ToRankOne(4)), BKX_OK);
    for (uint32_t reset = 0; reset < tvr::RESET_MESSAGES; ++reset) {
        EXPECT_TRUE(peer_.Receives(Bytes(tvr::RESET_MESSAGE_COUNT))) << "reset " << reset;
    }
    ASSERT_TRUE(peer_.ReceivesLink());
    ASSERT_TRUE(Send(src_, {2}));
    EXPECT_TRUE(peer_.ReceivesBuffers({2}));
    EXPECT_TRUE(peer_.ReceivesNoMore());
}

TEST_F(ChannelFaults, CongestionReliefIsLoggedAndNotAcknowledged) {
    LinkSender();
    ASSERT_TRUE(BecomesIdle());
    const DriverFault acknowledgement("halEschedAckEvent", DRV_INVALID_ARGUMENT);
    ProvokePass(EVENT_CONGESTION_RELIEF);
    ASSERT_TRUE(Log().Shows("WARNING! Receive congestion relief event!"));
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(acknowledgement.Hits(), 0U);

    // The other events are acknowledged, and a refusal of that holds nothing up.
    ASSERT_TRUE(Send(src_, Sequence(1, 10)));
    EXPECT_TRUE(peer_.ReceivesBuffers(Sequence(1, 10)));
    EXPECT_TRUE(Log().Shows("Failed to reply event[49]"));
}

TEST_F(ChannelFaults, FailedBindLeavesNothingBehind) {
    const uint32_t queues = hostQueueCount(MAIN_DEVICE);
    for (const char* function : {"halQueueCreate", "halQueueSubEvent"}) {
        const DriverFault fault(function, DRV_NO_RESOURCE, 1);
        EXPECT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_INNER_ERROR) << function;
        EXPECT_EQ(hostQueueCount(MAIN_DEVICE), queues) << function;
    }
    EXPECT_EQ(Client().AddRoute(src_, Endpoint::Channel(handle_ + 1, TAG, 0, 1, 1)), BKX_INNER_ERROR);
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);

    LinkReceiver();
    ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_EQ(hostQueueCount(MAIN_DEVICE), queues);
}

// Every event 48 probes again; a refusal that lasts is told once for each time that it begins.
TEST_F(ChannelFaults, ProbeThatIsRefusedForAWhileIsToldOnceAndThenTakesUpTheTraffic) {
    LinkReceiver();
    Log().SetLevel(DLOG_INFO);
    for (const uint64_t number : {1, 2}) {
        SCOPED_TRACE(number);
        Log().Clear();
        constexpr uint32_t REFUSALS = 4;
        FailDunxCalls("DunxImprobe", DUNX_INTERNAL_ERROR, REFUSALS);
        for (uint32_t pass = 0; pass < 2 * REFUSALS && !Log().Contains("can be probed again"); ++pass) {
            ProvokePass(EVENT_RECV_REQUEST);
            ASSERT_TRUE(BecomesIdle());
        }
        EXPECT_EQ(Log().Count("Failed to probe comm channel"), 1U);
        ASSERT_TRUE(Log().Contains("can be probed again"));
        peer_.SendBuffers({number});
        EXPECT_TRUE(Receives(dst_, {number}));
    }
}

// Every event 49 tests again, and the keep-alive raises it ten times a second while a link is not up.
TEST_F(ChannelFaults, TestThatIsRefusedForAWhileIsToldOnceAndThenEndsTheSends) {
    LinkSender();
    Log().SetLevel(DLOG_INFO);
    for (const uint64_t number : {1, 2}) {
        SCOPED_TRACE(number);
        Log().Clear();
        constexpr uint32_t REFUSALS = 4;
        FailDunxCalls("DunxTestSome", DUNX_INTERNAL_ERROR, REFUSALS);
        ASSERT_TRUE(Send(src_, {number}));
        ASSERT_TRUE(peer_.ReceivesBuffers({number}));
        for (uint32_t pass = 0; pass < 2 * REFUSALS && !Log().Contains("can be tested again"); ++pass) {
            ProvokePass(EVENT_SEND_COMPLETION);
            ASSERT_TRUE(BecomesIdle());
        }
        EXPECT_EQ(Log().Count("Failed to test some"), 1U);
        ASSERT_TRUE(Log().Contains("can be tested again"));
        EXPECT_TRUE(LiveBuffersComeTo(0));
    }
}

// A refusal that may pass costs the bind nothing: the probing goes on at the receive-request events.
TEST_F(ChannelFaults, ReceiverWhoseSetUpProbeIsRefusedOnceIsBoundAndLinks) {
    FailDunxCalls("DunxImprobe", DUNX_INTERNAL_ERROR, 1);
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_EQ(Log().Count("Failed to probe comm channel"), 1U);
    peer_.SendLink();
    ASSERT_TRUE(LinksComeUp());
    peer_.SendBuffers({1, 2});
    EXPECT_TRUE(Receives(dst_, {1, 2}));
}

// The set-up probe matches the link message and cannot count it, so nobody can tell data from heads on the tag any
// more. The bind says so, and the next receiver takes nothing until the peer links anew.
TEST_F(ChannelFaults, MessageThatCannotBeCountedAtTheBindRefusesTheBind) {
    peer_.SendLink();
    peer_.SendBuffers({1});
    ASSERT_TRUE(BecomesIdle());
    FailDunxCalls("DunxGetCount", DUNX_PEER_LOST, 1);
    EXPECT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_INNER_ERROR);
    EXPECT_TRUE(Log().Contains("turns abnormal"));

    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_TRUE(peer_.SendsLeftComeTo(0));
    EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY);
    peer_.SendLink();
    peer_.SendBuffers({2});
    EXPECT_TRUE(Receives(dst_, {2}));
    EXPECT_TRUE(StaysEmpty(dst_));
}

// Nothing could ever come from a peer that the handle does not know, so the bind is refused in either direction. The
// refusal leaves no channel behind to fail again at every event.
TEST_F(ChannelFaults, ChannelToAPeerThatCannotExistIsRefusedAtTheBindWithOneLine) {
    const uint32_t queues = hostQueueCount(MAIN_DEVICE);
    const struct {
        const char* name;
        Endpoint channel;
    } cases[] = {
        {"unknown handle", Endpoint::Channel(handle_ + 1, TAG, 0, 1, 1)},
        {"peer rank beyond the table", Endpoint::Channel(handle_, TAG, 0, 2, 1)},
    };
    for (const auto& [name, channel] : cases) {
        for (const bool receives : {true, false}) {
            SCOPED_TRACE(std::string(name) + (receives ? ", receiving" : ", sending"));
            Log().Clear();
            const Route route = receives ? Route{channel, dst_} : Route{src_, channel};
            EXPECT_EQ(Client().AddRoute(route.src, route.dst), BKX_INNER_ERROR);
            ProvokePass(EVENT_RECV_REQUEST);
            ASSERT_TRUE(BecomesIdle());
            EXPECT_EQ(Log().Count(receives ? "Failed to probe comm channel" : "Failed to call DunxIsend"), 1U);
            EXPECT_EQ(hostQueueCount(MAIN_DEVICE), queues);
        }
    }
    EXPECT_EQ(Client().CountConfigured(ConfigQuery::AllRoutes()).value, 0U);
    EXPECT_EQ(Client().CheckLinks(), BKX_OK);
}

// A route whose receiving channel is made, and whose destination is then refused, takes nothing off the tag: the
// peer stays linked from the first bind, and its buffers wait for the next.
TEST_F(ChannelFaults, RefusedDestinationLeavesTheReceiversMessagesToTheNextBind) {
    LinkReceiver();
    ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    peer_.SendBuffers({1, 2});
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(Client().AddRoute(FromRankOne(1), Endpoint::Channel(handle_ + 1, TAG + 1, 0, 1, 1)), BKX_INNER_ERROR);
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_TRUE(Receives(dst_, {1, 2}));

    // What was handed on is taken once: the bind after next finds the peer's messages where they are.
    ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    peer_.SendBuffers({3, 4});
    ASSERT_TRUE(BecomesIdle());
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_TRUE(Receives(dst_, {3, 4}));
}

// The same when the receiver is the first member of a group whose second member is refused: the group's bind fails
// after the receiver's set-up.
TEST_F(ChannelFaults, RefusedGroupMemberLeavesTheOtherMembersMessagesToTheNextBind) {
    LinkReceiver();
    ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    peer_.SendBuffers({1, 2});
    ASSERT_TRUE(BecomesIdle());
    const uint32_t group = NewGroup({FromRankOne(1), Endpoint::Channel(handle_ + 1, TAG + 1, 0, 1, 1)});
    EXPECT_EQ(Client().AddRoute(Endpoint::Group(group).WithTransIds(1, 1), dst_), BKX_INNER_ERROR);
    EXPECT_EQ(Log().Count("Failed to probe comm channel"), 1U);
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_TRUE(Receives(dst_, {1, 2}));
}

// While the library refuses a count or a receive after which it has taken nothing, the receiver counts among the
// channels for which the keep-alive comes at every tick, and no longer once the message has gone in.
TEST_F(ChannelFaults, RefusalThatTookNothingAsksTheKeepAliveToComeAtEveryTick) {
    LinkReceiver();
    const StatisticManager& statistics = StatisticManager::GetInstance();
    ASSERT_EQ(statistics.GetSupplyPending(), 0U);
    uint64_t number = 0;
    for (const char* function : {"DunxGetCount", "DunxImrecv"}) {
        SCOPED_TRACE(function);
        FailDunxCalls(function, DUNX_INTERNAL_ERROR);
        peer_.SendBuffers({++number});
        EXPECT_TRUE(Eventually([&] { return statistics.GetSupplyPending() == 1; }));
        FailDunxCalls(function, DUNX_OK, 0);
        ProvokePass(EVENT_RECV_REQUEST);
        EXPECT_TRUE(Receives(dst_, {number}));
        EXPECT_EQ(statistics.GetSupplyPending(), 0U);
    }
}

// The receiver is unbound while the library refuses the count of a message that it has matched. Nobody can tell what
// that message was, so it is dropped, and the next receiver drops what comes until the peer links anew.
TEST_F(ChannelFaults, MessageLeftUncountedAtTheUnbindIsDroppedAndTheNextReceiverWaitsForALink) {
    LinkReceiver();
    FailDunxCalls("DunxGetCount", DUNX_INTERNAL_ERROR);
    peer_.SendBuffers({1});
    ASSERT_TRUE(Log().Shows("Failed to get count from comm channel"));
    ASSERT_TRUE(BecomesIdle());
    ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    FailDunxCalls("DunxGetCount", DUNX_OK, 0);

    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    EXPECT_TRUE(peer_.SendsLeftComeTo(0));
    EXPECT_TRUE(StaysEmpty(dst_));
    EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY);
    peer_.SendLink();
    peer_.SendBuffers({2});
    EXPECT_TRUE(Receives(dst_, {2}));
    EXPECT_TRUE(StaysEmpty(dst_));
}

// The receiver is unbound while the library refuses, without having taken anything, to receive the data of buffer 1,
// which the receiver has taken on, and then to drop it. The unbound receiver drops it by itself once the refusals end,
// so that the peer's send ends, and the next receiver drops the head of buffer 1 and goes on.
TEST_F(ChannelFaultsWithKeepAlive, MessageThatAnUnboundReceiverCouldNotDropIsDroppedLater) {
    LinkReceiver();
    ASSERT_TRUE(peer_.SendsLeftComeTo(0));
    FailDunxCalls("DunxImrecv", DUNX_INTERNAL_ERROR);
    peer_.SendBuffers({1});
    ASSERT_TRUE(Log().Shows("DunxImrecv fail for entity"));
    ASSERT_EQ(Client().RemoveRoute(FromRankOne(1), dst_), BKX_OK);
    ASSERT_TRUE(Log().Contains("for a message that entity"));
    FailDunxCalls("DunxImrecv", DUNX_OK, 0);
    EXPECT_TRUE(peer_.SendsLeftComeTo(1)) << "only the head, which nobody has matched, is left";

    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst_), BKX_OK);
    peer_.SendBuffers({2});
    EXPECT_TRUE(Receives(dst_, {2}));
    EXPECT_TRUE(StaysEmpty(dst_));
    EXPECT_TRUE(peer_.SendsLeftComeTo(0));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

class LatePeer : public ChannelTest {
protected:
    LatePeer() { StartRank(WithChannels()); }
};

// The receiver's bind probes once, before the peer's end exists; it links when the peer comes.
TEST_F(LatePeer, ReceiverBoundBeforeItsPeerExistsLinksWhenThePeerComes) {
    const Queue dst;
    ASSERT_EQ(Client().AddRoute(FromRankOne(1), dst), BKX_OK);
    ASSERT_TRUE(BecomesIdle());
    EXPECT_EQ(Client().CheckLinks(), BKX_LINK_NOT_READY);
    RawPeer peer{rankTable_};
    peer.SendLink();
    ASSERT_TRUE(LinksComeUp());
    peer.SendBuffers({1, 2});
    EXPECT_TRUE(Receives(dst, {1, 2}));
    EXPECT_FALSE(Log().Contains("Failed to probe"));
}

// Both ends are in this process. One end, or each, keeps three buffers whose sends the library refused after they had
// gone out, on tags whose receivers have no room yet, and is withdrawn. Once the destinations are emptied, the
// receivers take the kept buffers in, which frees them and ends the withdrawals, also where each end waits for the
// other's receivers.
class MutualWithdrawal : public ChannelTest, public testing::WithParamInterface<uint32_t> {
protected:
    MutualWithdrawal() { StartRank(); }

    static constexpr uint32_t ROUTES = 3;
    static constexpr uint64_t LENGTH = tvr::KEPT_BYTES_LIMIT / 2 + 4096;

    struct Stream {
        Queue src;
        Queue dst{1};
    };
};

INSTANTIATE_TEST_SUITE_P(, MutualWithdrawal, testing::Values(1U, 2U),
                         [](const auto& row) { return row.param == 1 ? "OneEnd" : "BothEnds"; });

TEST_P(MutualWithdrawal, EndsOnceTheReceiversHaveRoomAgain) {
    const uint32_t withdrawnEnds = GetParam();
    const uint64_t peerHandle = NewHandle(1);
    std::deque<Stream> streams;
    for (uint32_t i = 0; i < 2 * ROUTES; ++i) {
        const bool fromZero = i < ROUTES;
        const uint32_t tag = TAG + 1 + i;
        Stream& stream = streams.emplace_back();
        const uint64_t from = fromZero ? handle_ : peerHandle;
        const uint64_t to = fromZero ? peerHandle : handle_;
        const Route sending{stream.src, Endpoint::Channel(from, tag, fromZero ? 0 : 1, fromZero ? 1 : 0, 4)};
        const Route receiving{Endpoint::Channel(to, tag, fromZero ? 1 : 0, fromZero ? 0 : 1, 1), stream.dst};
        ASSERT_EQ(Client().AddRoutes({sending, receiving}).result, BKX_OK) << i;
    }
    ASSERT_TRUE(LinksComeUp());
    // Each receiver holds all that it may: one buffer in its destination, others on their way or matched.
    for (Stream& stream : streams) ASSERT_TRUE(Send(stream.src, {1, 2, 3, 4}));
    for (Stream& stream : streams) ASSERT_TRUE(ComesToHold(stream.dst, 1));
    ASSERT_TRUE(BecomesIdle());
    Log().SetLevel(DLOG_INFO);
    for (uint32_t i = 0; i < withdrawnEnds * ROUTES; ++i) {
        FailDunxCallsAfterTheWork("DunxIsend", DUNX_PEER_LOST, 1);
        ASSERT_TRUE(streams[i].src.Send(Numbered(5, LENGTH)));
        ASSERT_TRUE(Eventually([&] { return AbnormalRoutes().size() == i + 1; })) << i;
    }
    ASSERT_EQ(Log().Count("it takes no new work"), withdrawnEnds);

    for (Stream& stream : streams) EXPECT_TRUE(Receives(stream.dst, {1, 2, 3, 4}));
    EXPECT_TRUE(Eventually([&] { return Log().Count("and works again") == withdrawnEnds; }));
}

}  // namespace
}  // namespace bkx::test
