#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "events.h"
#include "transport.h"
#include "veltra/dunx_types.h"

namespace dunx {

// The books of one rank: which messages wait to be matched or received, and how far each request has come.
//
// Thread-safe. A change of state and the event that it owes are noted together; the event is raised afterwards,
// outside the lock.
class Communicator final : private Transport::Observer {
public:
    struct Match {
        DunxMessage message;
        uint32_t size;
    };

    struct Request {
        uint32_t rank;
        uint32_t tag;
        std::optional<DunxResult> result;  // none while outstanding
    };

    // Throws if the rank's endpoint cannot be listened on.
    Communicator(uint64_t number, const std::vector<std::string>& endpoints, uint32_t rank, uint32_t device);
    // No user buffer is touched once this has returned. To be called once.
    void Finalize();

    bool HasRank(uint32_t rank) const { return rank < rankCount_; }

    DunxResult Send(uint32_t rank, uint32_t tag, const void* data, uint32_t size, DunxRequest& request);
    std::optional<Match> Probe(uint32_t rank, uint32_t tag);
    DunxResult Receive(DunxMessage message, void* data, uint32_t capacity, DunxRequest& request);
    std::optional<Request> FindRequest(DunxRequest request);
    void ForgetRequest(DunxRequest request);
    // Requests that their caller has not yet seen end well.
    size_t RequestCount();

private:
    using Lock = std::unique_lock<std::mutex>;
    using StreamKey = std::pair<uint32_t, uint32_t>;  // rank and tag

    struct Arrival {
        StreamKey key;
        Ticket ticket;
        zmq::message_t body;
    };

    // Both directions of one (rank, tag). They may be served by different event groups.
    struct Stream {
        std::optional<EventGroup> sendGroup;
        uint32_t outstanding = 0;
        DunxRequest lateSend = 0;  // stands for every send after the peer was lost

        std::optional<EventGroup> receiveGroup;
        std::deque<Arrival> unmatched;
        uint32_t unreceived = 0;  // matched or not
    };

    void OnMessage(uint32_t rank, uint32_t tag, Ticket ticket, zmq::message_t body) override;
    void OnReceipt(uint32_t rank, Ticket ticket) override;
    void OnPeerLost(uint32_t rank) override;
    void OnRoundEnd() override;

    std::optional<Arrival> BeginReceive(DunxMessage message);
    void EndReceive(const Arrival& arrival, DunxResult result, DunxRequest& request);

    // With mutex_ held.
    uint64_t NextHandle();
    DunxRequest AddRequest(StreamKey key, std::optional<DunxResult> result);
    void CompleteSend(Request& request, DunxResult result);
    void UnlockAndRaise(Lock& lock);

    const uint64_t number_;
    const uint32_t device_;
    const size_t rankCount_;

    std::mutex mutex_;  // guards all below but transport_
    std::map<StreamKey, Stream> streams_;
    std::unordered_map<DunxMessage, Arrival> matched_;
    std::unordered_map<DunxRequest, Request> requests_;
    std::vector<bool> lost_;  // by rank
    EventBatch owed_;
    uint64_t lastSerial_ = 0;
    bool finalizing_ = false;
    uint32_t receiving_ = 0;  // calls that are filling a user's buffer, which they do without the lock
    std::condition_variable receivesEnded_;

    Transport transport_;  // last, because its thread uses the rest
};

}  // namespace dunx
