#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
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
    // Held until the communicator ends, since nobody can tell when the library is done with them.
    using Buffers = std::vector<bkx::MbufPtr>;

    static RetiredChannels& GetInstance();

    // A stream has one live entity at a time: a second one would match every other message of it, and take a head for
    // data. Init claims and Uninit releases, so what a retired entity leaves behind holds no claim: its receives have
    // their messages matched already, and its sends precede any later sender's in the library's order.
    // False if another entity holds the stream of this side of the channel.
    bool Claim(const CommChannel& channel, Direction side);
    void Release(const CommChannel& channel, Direction side);

    // `uncertain` holds the buffers of messages that may or may not have gone out. If there are any, the peer's
    // receiver is reset before the next sender may link.
    void RetireSender(const CommChannel& channel, const std::string& entity, Requests requests, HalfSentBuffer unsent,
                      Buffers uncertain);
    void RetireReceiver(const CommChannel& channel, const std::string& entity, Requests requests,
                        MessageSequence sequence);

    // False while an earlier sender's head, or the reset of the peer, is still to be sent on the tag: the peer would
    // take the next message for the head.
    bool MaySend(const CommChannel& channel);
    // Where the last receiver left off.
    MessageSequence GetSequence(const CommChannel& channel);
    // A message that a receiver matched and never took in, because its bind failed. The next receiver takes it in
    // first, so that the failed bind has taken nothing off the tag.
    void HandOn(const CommChannel& channel, const CachedEnvelope& envelope);
    std::optional<CachedEnvelope> TakeHandedOn(const CommChannel& channel);

    // Frees the buffers whose requests have ended, and sends the heads and resets that the library now takes.
    void Reap();

    void AddComm(DunxComm comm);
    // Answers the result of DunxFinalizeComm.
    int32_t FinalizeComm(DunxComm comm);
    // Finalises the communicators that are still open or still use a buffer, and forgets everything.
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
    };

    struct Remains {
        std::string entity;  // the description of the last one, for log lines
        Requests requests;
        std::deque<HalfSentBuffer> unsent;
        uint32_t resetsOwed = 0;  // of the peer's receiver, which may take the next message for a head
        Buffers uncertain;
        MessageSequence sequence;
        std::optional<CachedEnvelope> handedOn;
        bkx::FailureStreak refusals;  // of sends

        bool OwesMessages() const { return !unsent.empty() || resetsOwed != 0; }
        bool HoldsWork() const { return !requests.empty() || OwesMessages(); }
    };

    // These need mutex_.
    Remains& Keep(const Stream& stream, const std::string& entity, Requests requests);
    void ReapAll();
    void NoteOwedMessages();
    static int32_t Send(const Stream& stream, Remains& remains, const void* data, uint32_t count, DunxRequest& request);
    static void SendHeads(const Stream& stream, Remains& remains);
    static void LoseTrack(Remains& remains, Buffers uncertain);
    static void SendResets(const Stream& stream, Remains& remains);
    static void DropEndedRequests(Remains& remains);

    std::mutex mutex_;
    std::map<Stream, Remains> remains_;
    std::set<Stream> claimed_;
    std::set<DunxComm> openComms_;
    std::atomic<bool> holdsWork_{false};  // spares the event handlers the mutex; set before requests are tested
    bool owesMessages_ = false;           // and so keeps the keep-alive going, which repeats the refused sends
};

}  // namespace tvr
