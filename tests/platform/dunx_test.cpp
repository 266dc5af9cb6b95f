// The collective library among living peers: matching, completion, events and bad arguments.
#include <netdb.h>

#include <array>
#include <random>

#include "platform/dunx_fixture.h"

namespace bkx::test {
namespace {

constexpr uint32_t OTHER_TAG = 0xFFFFFFFF;

// The size is also the seed, so equal sizes give equal bytes. A block of at most 4099 bytes is
// repeated: 8192 is made of 4099 and 4093. As 4099 is no power of two, pieces of 4096 bytes that
// were swapped would be noticed. For size 0 the loop is not entered, so the empty block does no
// harm.
std::string RandomBytes(size_t size) {
    std::minstd_rand random(size);
    std::string block(std::min<size_t>(size, 4099), '\0');
    for (char& byte : block) byte = static_cast<char>(random());
    std::string bytes;
    while (bytes.size() < size) bytes.append(block, 0, size - bytes.size());
    return bytes;
}

TEST_F(DunxTest, MessagesWaitForALatePeerAndCrossIntactAndInOrder) {
    std::vector<std::string> texts;
    // The 16 MiB message stands between small and empty ones, so a small one that overtakes it
    // breaks the order. Empty messages must arrive as messages of their own.
    for (const size_t size : {0, 1, 16 << 20, 33, 34, 8192, 0, 65536}) texts.push_back(RandomBytes(size));
    const DunxComm early = Start(0);
    std::vector<DunxRequest> requests;
    requests.reserve(texts.size());
    for (const std::string& text : texts) requests.push_back(Send(early, 1, text));

    const DunxComm late = Start(1);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print up to 16 MiB of random bytes on a
    // failure.
    for (const std::string& text : texts) EXPECT_TRUE(Receive(Probe(late, 0)) == text) << text.size();
    for (const DunxRequest request : requests) EXPECT_EQ(Outcome(request), DUNX_OK);
    EXPECT_FALSE(TryProbe(late, 0));
    ExpectDelivery(late, 1, early, 0);
    // A rank can also send to itself.
    ExpectDelivery(late, 1, late, 1);
}

TEST_F(DunxTest, SendCompletesWhenItsOwnMessageIsReceivedAndIsReportedOnce) {
    const DunxComm sender = Start(0);
    const DunxComm receiver = Start(1);
    const DunxRequest first = Send(sender, 1, "first");
    DunxRequest second = Send(sender, 1, "second");
    // Takes the first message without receiving it, so the next probe finds the second. The sends
    // then complete in the reverse order.
    const Match firstMatch = Probe(receiver, 0);
    EXPECT_EQ(Receive(Probe(receiver, 0)), "second");
    ASSERT_EQ(NextEvent(DEVICE, EVENT_SEND_COMPLETION), EVENT_SEND_COMPLETION);

    // The 0 in the middle is an empty place, which is passed over.
    std::array<DunxRequest, 3> requests{first, 0, second};
    std::array<int32_t, 3> indices{};
    std::array<DunxStatus, 3> statuses{};
    int32_t completed = 0;
    EXPECT_EQ(DunxTestSome(3, requests.data(), &completed, indices.data(), statuses.data()), DUNX_OK);
    EXPECT_EQ(completed, 1);
    // The results are packed to the front: entry 0 of the indices names place 2 of the requests,
    // and entry 0 of the statuses belongs to it.
    EXPECT_EQ(indices[0], 2);
    EXPECT_EQ(statuses[0].srcRank, 1);
    EXPECT_EQ(statuses[0].tag, TAG);
    // A completed request is set to 0 in the caller's array, while the outstanding one keeps its
    // place.
    EXPECT_EQ(requests, (std::array<DunxRequest, 3>{first, 0, 0}));

    // The forgotten request is an error, which does not swallow the success beside it.
    EXPECT_EQ(Receive(firstMatch), "first");
    // The event makes sure that the first send has completed before the call below, which would
    // otherwise have no success to swallow.
    ASSERT_EQ(NextEvent(DEVICE, EVENT_SEND_COMPLETION), EVENT_SEND_COMPLETION);
    // Puts back the handle that was already reported, which the library no longer knows.
    requests.back() = second;
    EXPECT_EQ(DunxTestSome(3, requests.data(), &completed, indices.data(), statuses.data()), DUNX_INVALID_HANDLE);
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(TryOutcome(first), DUNX_OK);
}

TEST_F(DunxTest, UnreadTagHoldsItsSenderBackAndNoOtherTag) {
    // The number of messages that may be open for one peer and tag: 2048 sends are accepted and
    // the next gets DUNX_TAG_FULL.
    constexpr size_t LIMIT = 2048;
    const DunxComm sender = Start(0);
    const DunxComm receiver = Start(1);
    const std::string text = RandomBytes(8192);
    std::vector<DunxRequest> requests(LIMIT);
    for (DunxRequest& request : requests) request = Send(sender, 1, text);
    ExpectDelivery(sender, 0, receiver, 1, OTHER_TAG);
    DunxRequest refused = 0;
    // A null address is allowed for a size of 0, as long as the tag has room. Only the full tag
    // can be the reason here.
    EXPECT_EQ(DunxIsend(nullptr, 0, DUNX_TYPE_BYTE, 1, TAG, sender, &refused), DUNX_TAG_FULL);

    Receive(Probe(receiver, 0));
    // The place becomes free when the sender learns of the receipt, so this wait has to come
    // before the next send.
    EXPECT_EQ(Outcome(requests.front()), DUNX_OK);
    requests.front() = Send(sender, 1, text);
    // One receipt has freed one place, not more, and the send above has filled it again.
    EXPECT_EQ(DunxIsend(nullptr, 0, DUNX_TYPE_BYTE, 1, TAG, sender, &refused), DUNX_TAG_FULL);
    // One message was received and one added, so 2048 are left again. ASSERT stops at the first
    // failure, where EXPECT could wait out the deadline thousands of times.
    for (size_t i = 0; i < LIMIT; ++i) ASSERT_TRUE(Receive(Probe(receiver, 0)) == text);
    for (const DunxRequest request : requests) ASSERT_EQ(Outcome(request), DUNX_OK);
}

TEST_F(DunxTest, TooSmallABufferFailsTheReceiveButConsumesTheMessage) {
    const DunxComm sender = Start(0);
    const DunxComm receiver = Start(1);
    // The message has eight bytes, so 7 is one too few, and 0 goes with a null address.
    for (const uint32_t room : {0, 7}) {
        const DunxRequest sent = Send(sender, 1, "12345678");
        std::string buffer(8, '-');
        Match match = Probe(receiver, 0);
        DunxRequest request = 0;
        ASSERT_EQ(DunxImrecv(room == 0 ? nullptr : buffer.data(), room, DUNX_TYPE_BYTE, &match.message, &request),
                  DUNX_OK);
        EXPECT_EQ(Outcome(request, EVENT_RECV_COMPLETION), DUNX_TRUNCATED);
        EXPECT_EQ(TryOutcome(request), DUNX_TRUNCATED);
        // Not even the seven bytes that would fit are written.
        EXPECT_EQ(buffer, "--------");
        // For the sender the message counts as received. The truncation is the receiver's affair
        // alone.
        EXPECT_EQ(Outcome(sent), DUNX_OK);
    }
    ExpectDelivery(sender, 0, receiver, 1);
}

TEST_F(DunxTest, EventsGoToTheNamedGroupOrElseToTheFullToNotFullGroup) {
    constexpr uint32_t HOME = 4;
    constexpr uint32_t SECOND = 5;
    constexpr uint32_t ENQUEUE_GROUP = 1;
    constexpr uint32_t F2NF_GROUP = 6;
    constexpr uint64_t EVENTS =
        EventBit(EVENT_RECV_REQUEST) | EventBit(EVENT_SEND_COMPLETION) | EventBit(EVENT_RECV_COMPLETION);
    Subscribe(HOME, ENQUEUE_GROUP, EVENTS | EventBit(EVENT_DATA_ARRIVED));
    Subscribe(HOME, F2NF_GROUP, EVENTS);
    Subscribe(SECOND, ENQUEUE_GROUP, EVENTS | EventBit(EVENT_DATA_ARRIVED));
    // Static, because the callback is a plain function without captures. It holds the place that
    // the callback names at the moment.
    static std::pair<uint32_t, uint32_t> caller;
    const DunxComm comm = Start(0, HOME);
    const DunxComm peer = Start(1);

    using Place = std::pair<uint32_t, uint32_t>;  // device and group
    const auto expectEvents = [&](Place sender, Place sendEvent, Place receiver, Place receiveEvents) {
        caller = receiver;
        // Finds nothing, but calls the library while the callback names the receiver's place, so
        // the events of messages that come later have somewhere to go.
        EXPECT_FALSE(TryProbe(comm, 1));
        caller = sender;
        Send(comm, 1, "out");
        // {0, 0} is no subscribed group. The send's event must therefore go to the place named
        // during the send, not to the one named when it completes.
        caller = {};
        Receive(Probe(peer, 0));
        EXPECT_EQ(NextEvent(sendEvent.first, sendEvent.second), EVENT_SEND_COMPLETION);
        // With a second message behind the first, the receive's event takes the other of its two ways.
        Send(peer, 0, "in");
        EXPECT_EQ(NextEvent(receiveEvents.first, receiveEvents.second), EVENT_RECV_REQUEST);
        Send(peer, 0, "in");
        EXPECT_EQ(NextEvent(receiveEvents.first, receiveEvents.second), EVENT_RECV_REQUEST);
        caller = receiver;
        // Receive waits on DEVICE, where no event of this communicator is expected. It passes
        // because the outcome is there at its first question, and the event is then collected
        // where it belongs.
        for (int message = 0; message < 2; ++message) {
            Receive(Probe(comm, 1));
            EXPECT_EQ(NextEvent(receiveEvents.first, receiveEvents.second), EVENT_RECV_COMPLETION);
        }
    };
    const Place f2nf{HOME, F2NF_GROUP};
    const Place home{HOME, ENQUEUE_GROUP};
    const Place second{SECOND, ENQUEUE_GROUP};
    // No callback is set yet, so the places in caller have no effect and both kinds of event go to
    // F2NF_GROUP.
    expectEvents(second, f2nf, second, f2nf);
    DunxSetGrpIdCallback([](int32_t, uint32_t* group, uint32_t* device) {
        std::tie(*device, *group) = caller;
        return 0;
    });
    expectEvents(home, home, second, second);
    // The receiver names a place without a group, so its events fall back to F2NF_GROUP, while the
    // send's event still goes to the named one.
    expectEvents(second, second, {0, 0}, f2nf);
    // With a timeout of 0 this finds anything left over: no event may have been raised twice or in
    // two groups.
    for (const auto& [device, group] : {f2nf, home, second}) EXPECT_FALSE(NextEvent(device, group, 0));
    halEschedDettachDevice(HOME);
    halEschedDettachDevice(SECOND);
}

TEST_F(DunxTest, MalformedTablesAndTakenAddressesAreRefused) {
    const std::string own = LoopbackAddress();
    const DunxCommAttr attr{0, DEVICE};
    DunxComm comm = 0;
    // Rank 0's own line is correct each time, so the refusal shows that the whole table is
    // checked. The last candidate repeats rank 0's address, as two ranks may not share one.
    for (const char* second : {"", "127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:-1",
                               "127.0.0.1:80x", "*:80", "a;b:80", "tcp://127.0.0.1:80", own.c_str()}) {
        const std::string table = own + "\n" + second + "\n" + LoopbackAddress();
        EXPECT_EQ(DunxInitComm(table.c_str(), 0, &attr, &comm), DUNX_INVALID_ARGUMENT) << second;
    }
    EXPECT_EQ(DunxInitComm("", 0, &attr, &comm), DUNX_INVALID_ARGUMENT);
    // The table has one entry, so 0 is the only rank.
    EXPECT_EQ(DunxInitComm(own.c_str(), 1, &attr, &comm), DUNX_INVALID_ARGUMENT);

    // A carriage return, blanks around an address and empty lines are accepted.
    table_ = own + "\r\n 127.0.0.1:1 \n\n";
    Start(0);
    // The table is correct here, but the address is in use by the communicator just started, hence
    // another error than above.
    EXPECT_EQ(DunxInitComm(own.c_str(), 0, &attr, &comm), DUNX_INTERNAL_ERROR);
    // None of the refused calls has written a handle.
    EXPECT_EQ(comm, 0U);
}

TEST_F(DunxTest, RankMayBeNamedByItsHostName) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    // Asks the system first, so that a machine without this name skips the test instead of failing
    // it.
    if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) {
        GTEST_SKIP() << "this machine knows no host \"localhost\" (it has no hosts file, for instance)";
    }
    freeaddrinfo(found);

    // The name stands in the line of rank 1, which is not started. Starting rank 0 has to resolve
    // it all the same.
    table_ = LoopbackAddress() + "\nlocalhost:1\n";
    Start(0);
}

TEST_F(DunxTest, HandlesAreCheckedNotTrusted) {
    const DunxComm gone = Start(1);
    // The range could not be touched, as it reaches beyond the end of the address space.
    // Registering succeeds nevertheless, so only the handle decides.
    EXPECT_EQ(DunxRegisterMemory(gone, 1, UINT64_MAX), DUNX_OK);
    EXPECT_EQ(DunxUnregisterMemory(gone, 1), DUNX_OK);
    EXPECT_EQ(DunxFinalizeComm(gone), DUNX_OK);
    table_ = LoopbackRankTable();
    const DunxComm comm = Start(0);
    Send(comm, 0, "used");
    // Keeps the number of the message after Receive has consumed it, as Receive works on a copy.
    const Match used = Probe(comm, 0);
    Receive(used);

    int32_t number = 0;
    DunxRequest request = 0;
    DunxMessage message = 0;
    DunxStatus status{};
    // Two made-up numbers, the address of a local variable, a finalised communicator and a
    // consumed message. The last two were valid once and must not be taken for what now exists.
    for (uint64_t handle : {uint64_t{1}, UINT64_MAX, reinterpret_cast<uint64_t>(&status), gone, used.message}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(DunxIsend(nullptr, 0, DUNX_TYPE_BYTE, 1, TAG, handle, &request), DUNX_INVALID_HANDLE);
        EXPECT_EQ(DunxImprobe(1, TAG, handle, &number, &message, &status), DUNX_INVALID_HANDLE);
        EXPECT_EQ(DunxImrecv(nullptr, 0, DUNX_TYPE_BYTE, &handle, &request), DUNX_INVALID_HANDLE);
        EXPECT_NE(DunxTestSome(1, &handle, &number, &number, &status), DUNX_OK);
        EXPECT_EQ(DunxRegisterMemory(handle, 0, 0), DUNX_INVALID_HANDLE);
        EXPECT_EQ(DunxFinalizeComm(handle), DUNX_INVALID_HANDLE);
    }
    // The table now has two ranks, so 2 is the first that is out of range.
    EXPECT_EQ(DunxIsend(nullptr, 0, DUNX_TYPE_BYTE, 2, TAG, comm, &request), DUNX_INVALID_ARGUMENT);
    // A null address is refused as soon as the size is not 0.
    EXPECT_EQ(DunxIsend(nullptr, 1, DUNX_TYPE_BYTE, 1, TAG, comm, &request), DUNX_INVALID_ARGUMENT);
    EXPECT_EQ(DunxImprobe(2, TAG, comm, &number, &message, &status), DUNX_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace bkx::test
