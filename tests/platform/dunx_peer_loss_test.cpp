// The collective library when peers finalise, die, fall silent or talk nonsense.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <sstream>
#include <thread>
#include <zmq.hpp>

#include "dunx/wire.h"
#include "platform/dunx_fixture.h"

namespace bkx::test {
namespace {

constexpr size_t LARGE = 16 << 20;  // more than the kernel buffers for a connection

class DunxPeerLossTest : public DunxTest {
protected:
    void TearDown() override {
        // Without a child this must be skipped, since kill with process 0 would hit the whole
        // process group. SIGKILL also ends a child that SIGSTOP has halted, and waitpid then
        // clears it away.
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        DunxTest::TearDown();
    }

    // Rank 1 in a process of its own, which sends one message to rank 0. To be called before any thread exists.
    void ForkPeer() {
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ > 0) return;
        // The kernel kills the child when its parent goes, so a test that crashes leaves no peer
        // behind that holds the address.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Send(Start(1), 0, "last words");
        // The child must not return into the test, where it would run the parent's steps a second
        // time. It stays until a signal ends it.
        for (;;) pause();
    }

    void ExpectLossAfter(int signal) {
        ForkPeer();
        const DunxComm comm = Start(0);
        const DunxComm bystander = Start(2);
        ExpectDelivery(comm, 0, bystander, 2);
        // Probed while the peer is alive but received only after its loss. A message that has
        // arrived must outlive its sender.
        const Match lastWords = Probe(comm, 1);
        kill(child_, signal);
        // Waits until the signal has taken effect, by death or by halt. WNOWAIT leaves the child's
        // state in place, so that TearDown can still reap it.
        waitid(P_PID, child_, nullptr, WEXITED | WSTOPPED | WNOWAIT);

        const std::string large(LARGE, 'x');
        const DunxRequest outstanding = Send(comm, 1, large);
        EXPECT_EQ(Outcome(outstanding), DUNX_PEER_LOST);
        // A failed request is not forgotten once reported: asking again gives the same answer.
        EXPECT_EQ(TryOutcome(outstanding), DUNX_PEER_LOST);
        EXPECT_EQ(Outcome(Send(comm, 1, "later")), DUNX_PEER_LOST);
        EXPECT_EQ(Receive(lastWords), "last words");
        // It had nothing to say for just as long, but it lives.
        ExpectDelivery(comm, 0, bystander, 2);
    }

    // Reading with >> skips line breaks, so rank 1 is what the second of two reads leaves in line.
    std::string Endpoint(uint32_t rank) const {
        std::istringstream lines(table_);
        std::string line;
        for (uint32_t read = 0; read <= rank; ++read) lines >> line;
        return "tcp://" + line;
    }

    // 0 in tests without a child, and in the child itself.
    pid_t child_ = 0;
};

TEST_F(DunxPeerLossTest, KilledPeerFailsOutstandingAndLaterSends) {
    ExpectLossAfter(SIGKILL);
}

TEST_F(DunxPeerLossTest, SilentPeerFailsOutstandingAndLaterSends) {
    ExpectLossAfter(SIGSTOP);
}

TEST_F(DunxPeerLossTest, FinalisingPaysItsReceiptsAndFailsTheRestOnBothSides) {
    const DunxComm stays = Start(0);
    const DunxComm leaves = Start(1);
    const DunxRequest ofLeaver = Send(leaves, 0, "left behind");
    // Waits for the arrival without probing. The message is then on the staying side before its
    // sender leaves, and can be received at the end.
    ASSERT_EQ(NextEvent(DEVICE, EVENT_RECV_REQUEST), EVENT_RECV_REQUEST);
    const DunxRequest received = Send(stays, 1, "received");
    const DunxRequest unread = Send(stays, 1, "unread");
    // Takes only the first of the two messages, so one request is owed a receipt and the other is
    // not.
    Receive(Probe(leaves, 0));
    EXPECT_EQ(DunxFinalizeComm(leaves), DUNX_OK);

    // Asked without waiting: finalising has to settle the leaver's own requests before it returns,
    // and they can still be tested afterwards.
    EXPECT_EQ(TryOutcome(ofLeaver), DUNX_PEER_LOST);
    EXPECT_EQ(Outcome(unread), DUNX_PEER_LOST);
    // Not waited for either. Once the loss has failed the unread message, the receipt sent before
    // it must have been counted.
    EXPECT_EQ(TryOutcome(received), DUNX_OK);
    EXPECT_EQ(Receive(Probe(stays, 1)), "left behind");
}

TEST_F(DunxPeerLossTest, SendsThatFailWithoutAPeerRaiseTheirEvent) {
    const DunxComm comm = Start(0);
    const DunxRequest request = Send(comm, 1, "nobody listens");
    // A missing peer alone is no error, as it may still come. Only finalising gives the request
    // its outcome.
    EXPECT_FALSE(TryOutcome(request));
    EXPECT_EQ(DunxFinalizeComm(comm), DUNX_OK);
    // The timeout of 0 demands that the event is there by the time DunxFinalizeComm has returned.
    EXPECT_EQ(NextEvent(DEVICE, EVENT_SEND_COMPLETION, 0), EVENT_SEND_COMPLETION);
    EXPECT_EQ(TryOutcome(request), DUNX_PEER_LOST);
}

TEST_F(DunxPeerLossTest, SuccessorOnTheSameAddressIsNotItsFormerSelf) {
    const DunxComm oldZero = Start(0);
    const DunxComm oldOne = Start(1);
    ExpectDelivery(oldZero, 0, oldOne, 1);
    DunxFinalizeComm(oldOne);

    const DunxComm newOne = Start(1);
    const DunxRequest forSuccessor = Send(newOne, 0, "for the successor");
    // The old rank 0 had a link to the former rank 1. Its message must fail instead of reaching
    // the newcomer at the same address.
    EXPECT_EQ(Outcome(Send(oldZero, 1, "for the former")), DUNX_PEER_LOST);
    // The other direction is closed as well: the successor's message stays outstanding until a new
    // rank 0 exists to take it.
    EXPECT_FALSE(TryProbe(oldZero, 1));
    DunxFinalizeComm(oldZero);

    const DunxComm newZero = Start(0);
    EXPECT_EQ(Receive(Probe(newZero, 1)), "for the successor");
    EXPECT_EQ(Outcome(forSuccessor), DUNX_OK);
    ExpectDelivery(newZero, 0, newOne, 1);
}

TEST_F(DunxPeerLossTest, FinalisingUnderTrafficLetsGoOfEveryBuffer) {
    const DunxComm comm = Start(0);
    // On the heap, so that they can be freed while the threads still run; a late access by the
    // library would then hit freed memory. Each holds 1 MiB, a sixteenth of LARGE.
    auto source = std::make_unique<std::string>(LARGE / 16, 'x');
    auto sink = std::make_unique<std::string>(*source);
    const auto size = static_cast<uint32_t>(source->size());
    std::thread sender([comm, size, data = source->data()] {
        DunxRequest request = 0;
        // Only DUNX_INVALID_HANDLE ends the loop. Other results, such as a full tag, mean that the
        // thread tries again.
        while (DunxIsend(data, size, DUNX_TYPE_BYTE, 0, TAG, comm, &request) != DUNX_INVALID_HANDLE) {
            std::this_thread::yield();
        }
    });
    std::thread receiver([comm, size, data = sink->data()] {
        int32_t flag = 0;
        DunxMessage message = 0;
        DunxRequest request = 0;
        DunxStatus status{};
        while (DunxImprobe(0, TAG, comm, &flag, &message, &status) == DUNX_OK) {
            if (flag != 0) DunxImrecv(data, size, DUNX_TYPE_BYTE, &message, &request);
        }
    });
    // One completed send proves that traffic is flowing before the communicator is finalised under
    // it.
    EXPECT_TRUE(NextEvent(DEVICE, EVENT_SEND_COMPLETION));
    EXPECT_EQ(DunxFinalizeComm(comm), DUNX_OK);
    // The buffers go before the threads are joined. From the return of DunxFinalizeComm on, the
    // library must not touch them, and the threads only pass their addresses to calls that are
    // refused.
    source.reset();
    sink.reset();
    sender.join();
    receiver.join();
}

TEST_F(DunxPeerLossTest, ProcessExitsCleanlyUnderTraffic) {
    const auto exitUnderTraffic = [this] {
        // Not freed on purpose, since the two large sends are still outstanding when the process
        // exits and refer to this text. Rank 1 is connected, rank 2 was not started, so both kinds
        // of open send are covered.
        static const auto* const large = new std::string(LARGE, 'x');
        const DunxComm comm = Start(0);
        ExpectDelivery(comm, 0, Start(1), 1);
        Send(comm, 1, *large);
        Send(comm, 2, *large);
        // Failed expectations in the child would be lost to the parent, so they are carried over
        // in the exit code.
        std::exit(HasFailure() ? EXIT_FAILURE : EXIT_SUCCESS);
    };
    EXPECT_EXIT(exitUnderTraffic(), testing::ExitedWithCode(EXIT_SUCCESS), "");
}

TEST_F(DunxPeerLossTest, NonsenseFromTheNetworkIsDropped) {
    const DunxComm comm = Start(0);
    zmq::context_t context;
    // A stream socket talks plain TCP. The first thing it receives names the connection, and that
    // name has to precede whatever is sent over it.
    zmq::socket_t raw(context, zmq::socket_type::stream);
    raw.connect(Endpoint(0));
    zmq::message_t connection;
    ASSERT_TRUE(raw.recv(connection));
    raw.send(connection, zmq::send_flags::sndmore);
    raw.send(zmq::buffer(std::string(4096, '\xFF')));

    zmq::socket_t stranger(context, zmq::socket_type::push);
    stranger.connect(Endpoint(0));
    // Sends the header cut to headerSize, followed by as many parts as bodies says. With 0 the
    // header goes alone, with 2 it is followed by two parts.
    const auto send = [&](const dunx::Header& header, size_t headerSize = sizeof(dunx::Header), size_t bodies = 1) {
        zmq::message_t frame(&header, headerSize);
        for (; bodies > 0; --bodies, frame = zmq::message_t(std::string("nonsense"))) {
            stranger.send(frame, zmq::send_flags::sndmore);
        }
        stranger.send(frame, zmq::send_flags::none);
    };
    // Each is one step away from a greeting that would pair the link to rank 1 with the stranger.
    using dunx::Kind;
    constexpr uint32_t MAGIC = dunx::WIRE_MAGIC;
    const dunx::Header greeting{MAGIC, Kind::BEAT, 1, 0, 1, 0, TAG, 1};
    // The first three spoil the frame around a correct header: one byte too short, no part behind
    // it, one part too many.
    send(greeting, sizeof(greeting) - 1);
    send(greeting, sizeof(greeting), 0);
    send(greeting, sizeof(greeting), 2);
    send({MAGIC + 1, Kind::BEAT, 1, 0, 1, 0, TAG, 1});
    send({MAGIC, Kind::MESSAGE, 1, 0, 1, 0, TAG, 1});
    // Rank 3 is outside the table of three. The next one is addressed to rank 2 although it
    // reaches rank 0, and the last names an epoch that the receiver has not told.
    send({MAGIC, Kind::BEAT, 3, 0, 1, 0, TAG, 1});
    send({MAGIC, Kind::BEAT, 1, 2, 1, 0, TAG, 1});
    send({MAGIC, Kind::BEAT, 1, 0, 1, 1, TAG, 1});
    // The answer to a true greeting, in the name of rank 2, shows that all before it has been read.
    zmq::socket_t answers(context, zmq::socket_type::pull);
    answers.set(zmq::sockopt::rcvtimeo, DEADLINE_MS);
    // Takes the place of rank 2, which was not started, so that the answer meant for that rank
    // arrives here.
    answers.bind(Endpoint(2));
    send({MAGIC, Kind::BEAT, 2, 0, 1, 0, TAG, 1});
    dunx::Header answer{};
    while (answer.kind != Kind::OPEN) ASSERT_TRUE(answers.recv(zmq::buffer(&answer, sizeof(answer))));

    // Receipts count only if they come from the rank that the message went to.
    const DunxRequest request = Send(comm, 1, "not for the stranger");
    const dunx::Header receipt{MAGIC, Kind::RECEIPT, 2, 0, 1, answer.srcEpoch, 0, 0};
    stranger.send(zmq::buffer(&receipt, sizeof(receipt)), zmq::send_flags::sndmore);
    // The real request stands between two numbers that are no request, so the list must be read
    // past the first one, and the real one refused for its sender alone.
    stranger.send(zmq::buffer(std::vector<dunx::Ticket>{0, request, UINT64_MAX}));
    // Follows the receipt on the same connection. Once this message has been received, the receipt
    // has been read too, so the check below does not come too early.
    send({MAGIC, Kind::MESSAGE, 2, 0, 1, answer.srcEpoch, TAG, 1});
    EXPECT_EQ(Receive(Probe(comm, 2)), "nonsense");
    EXPECT_FALSE(TryOutcome(request));

    // The link to rank 1 is still free for the real one, which gets the message that has been
    // waiting all along.
    EXPECT_EQ(Receive(Probe(Start(1), 0)), "not for the stranger");
}

}  // namespace
}  // namespace bkx::test
