#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/failure_streak.h"
#include "gateway/channel/channel_protocol.h"
#include "gateway/channel/comm_channel_manager.h"
#include "gateway/fsm_types.h"

namespace tvr {

// Keeps what outlives a channel entity, because neither the collective library nor the peer knows that it is gone:
// buffers that the library may still read or write, a head that the peer still waits for, and the receiver's place in
// the peer's messages. All of it ends with the communicator at the latest. It also knows which streams a live entity
// holds. Any thread may call.
class RetiredChannels {
public:
    // Oldest first. An entry without a request handle only holds a buffer until the entries before it have ended.
    using Requests = std::deque<UncompletedRequest>;

    static RetiredChannels& GetInstance();

    // A stream has one live entity at a time: a second one would match every other message of it, and take a head for
    // data. Init claims and Uninit releases, so what a retired entity leaves behind holds no claim: its receives have
    // their messages matched already, and its sends precede any later sender's in the library's order.
    // False if another entity holds the stream of this side of the channel.
    bool Claim(const CommChannel& channel, Direction side);
    void Release(const CommChannel& channel, Direction side);

    // A buffer that the library may still read or write, after it refused a call that may have done its work. It is
    // freed once `request` ends, if the library gave one, and with the communicator otherwise. While the buffers kept
    // so exceed the bound of KeptBeyondBound, the communicator is withdrawn: it takes no new work. Both the beginning
    // and the end are said once.
    void KeepInUse(DunxComm comm, DunxRequest request, bkx::MbufPtr mbuf);
    // Whether the communicator is withdrawn now. Each channel watches its own, and reads it without the mutex; the
    // channels of a withdrawn communicator are woken once it works again.
    using Withdrawal = std::shared_ptr<const std::atomic<bool>>;
    Withdrawal WatchWithdrawal(DunxComm comm);

    // `lostTrack`: a message may or may not have gone out, and the peer's receiver is reset before the next sender may
    // link.
    void RetireSender(const CommChannel& channel, const std::string& entity, Requests requests, HalfSentBuffer unsent,
                      bool lostTrack);
    // `undiscarded` holds the messages that the receiver matched and the library refused to drop without taking them.
    // No later receiver could match them again, so they are dropped here.
    void RetireReceiver(const CommChannel& channel, const std::string& entity, Requests requests,
                        MessageSequence sequence, std::deque<DunxMessage> undiscarded);

    // False while an earlier sender's head, or the reset of the peer, is still to be sent on the tag: the peer would
    // take the next message for the head. What the tag owes is asked for once more now, whatever its pace.
    bool MaySend(const CommChannel& channel);
    // Where the last receiver left off. What it left to drop is asked for once more now, whatever its pace.
    MessageSequence GetSequence(const CommChannel& channel);
    // A message that a receiver matched and never took in, because its bind failed. The next receiver takes it in
    // first, so that the failed bind has taken nothing off the tag.
    void HandOn(const CommChannel& channel, const CachedEnvelope& envelope);
    std::optional<CachedEnvelope> TakeHandedOn(const CommChannel& channel);

    // Frees the buffers whose requests have ended, and sends the heads and resets that are owed. After a refusal, an
    // owed message is asked for again at the next reap for a full tag, and OWED_SEND_PACE_US later otherwise.
    void Reap();

    void AddComm(DunxComm comm);
    // Answers the result of DunxFinalizeComm.
    int32_t FinalizeComm(DunxComm comm);
    // Finalises the communicators that are still open or still owe a message, and forgets everything.
    void Clear();

private:
    // The messages of one direction on one tag.
    struct Stream {
        DunxComm comm;
        uint32_t peerRank;
        uint32_t tag;
        Direction direction;

        Stream(const CommChannel& channel, Direction side)
            : comm(channel.handle), peerRank(channel.peerRankId), tag(channel.peerTagId), direction(side) {}
        bool operator<(const Stream& other) const {
            return std::tie(comm, peerRank, tag, direction) <
                   std::tie(other.comm, other.peerRank, other.tag, other.direction);
        }
        bool operator==(const Stream& other) const { return !(*this < other) && !(other < *this); }
    };

    struct Remains {
        std::string entity;  // the description of the last one, for log lines
        Requests requests;
        std::deque<HalfSentBuffer> unsent;
        uint32_t resetsOwed = 0;  // of the peer's receiver, which may take the next message for a head
        std::deque<DunxMessage> undiscarded;
        MessageSequence sequence;
        std::optional<CachedEnvelope> handedOn;
        bkx::FailureStreak refusals;  // of sends, and of the receives that drop messages
        uint64_t nextSendUs = 0;      // no owed message is asked for before, after a refusal that may not pass at once

        bool OwesMessages() const { return !unsent.empty() || resetsOwed != 0 || !undiscarded.empty(); }
        bool HoldsWork() const { return !requests.empty() || OwesMessages(); }
    };

    // What a communicator keeps after refusals that may have done their work.
    struct KeptBuffer {
        DunxRequest request = 0;  // none when the library gave none
        bkx::MbufPtr mbuf;
        uint64_t bytes = 0;
    };
    struct Kept {
        std::vector<KeptBuffer> buffers;
        uint64_t bytes = 0;
        // Mirrors KeptBeyondBound for the channels, and changes only with it.
        std::shared_ptr<std::atomic<bool>> withdrawn = std::make_shared<std::atomic<bool>>(false);
    };
    // Any one buffer may be kept, however large; the others together may hold KEPT_BYTES_LIMIT.
    static bool KeptBeyondBound(const Kept& kept);

    // These need mutex_.
    Remains& Keep(const Stream& stream, const std::string& entity, Requests requests);
    // `asked` may send what it owes whatever its pace.
    void ReapAll(const Stream* asked = nullptr);
    void ReapKept();
    void NoteOwedMessages();
    void KeepLocked(DunxComm comm, DunxRequest request, bkx::MbufPtr mbuf);
    static void NoteWithdrawal(DunxComm comm, const Kept& kept);
    static int32_t Send(const Stream& stream, Remains& remains, const void* data, uint32_t count, DunxRequest& request);
    void SendHeads(const Stream& stream, Remains& remains);
    static void LoseTrack(Remains& remains);
    static void SendResets(const Stream& stream, Remains& remains);
    void DiscardMessages(const Stream& stream, Remains& remains);
    static void PauseSends(Remains& remains, int32_t ret);
    static void DropEndedRequests(Remains& remains);

    std::mutex mutex_;
    std::map<Stream, Remains> remains_;
    std::set<Stream> claimed_;
    std::set<DunxComm> openComms_;
    std::map<DunxComm, Kept> kept_;
    std::atomic<bool> holdsWork_{false};  // spares the event handlers the mutex; set before requests are tested
    bool owesMessages_ = false;           // and so keeps the keep-alive going, which repeats the refused sends
};

}  // namespace tvr
