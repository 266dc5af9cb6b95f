#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "wire.h"

namespace dunx {

inline constexpr std::chrono::milliseconds TICK{500};

// A message on its way out. The data is the user's and is sent from where it lies.
struct Outgoing {
    uint32_t tag;
    Ticket ticket;
    const void* data;
    uint32_t size;
};

// Counts the user's buffers that ZeroMQ may still read.
class Loans {
public:
    zmq::message_t Lend(const void* data, size_t size);
    void AwaitAll();

private:
    static void Return(void* data, void* self);

    std::mutex mutex_;
    std::condition_variable allReturned_;
    size_t count_ = 0;
};

// The way from this rank to one peer, and what is known about that peer's life.
//
// A link greets the peer's address until some communicator there is heard from, is paired with that one, and is closed
// for good when it is gone. A paired link has two connections, so that beats and receipts never queue behind data.
// Neither reconnects: what was in flight when one broke would be missing without a trace.
//
// Send and Acknowledge are for any thread; everything else is for the transport's.
class Link {
public:
    enum class Farewell { SAY_GOODBYE, NONE };

    Link(zmq::context_t& context, std::string endpoint, uint16_t ownRank, Epoch ownEpoch, uint16_t peerRank);

    // Holds the message until the link is paired, and drops it once the link is closed.
    void Send(const Outgoing& message);
    // Notes a receipt for the next FlushReceipts.
    void Acknowledge(Ticket ticket);

    // Takes note of a header from the peer's rank. False if it is not from the communicator this link is paired with.
    bool Admit(const Header& header);
    void FlushReceipts();
    // Once every TICK. False when the peer is gone and the link is to be closed.
    bool Tick();
    // ZeroMQ has let go of every message when this returns.
    void Close(Farewell farewell);

private:
    enum class State { GREETING, PAIRED, CLOSED };

    void Pair(Epoch peerEpoch);
    void Dial(zmq::socket_t& socket);
    void Transmit(const Outgoing& message);
    void Signal(zmq::socket_t& socket, Kind kind, zmq::message_t body = {});
    void Write(zmq::socket_t& socket, const Header& header, zmq::message_t body);

    zmq::context_t& context_;
    const std::string endpoint_;
    Loans loans_;
    std::atomic<bool> broken_{false};  // something could not be sent, so nothing more may be

    // Of the transport's thread.
    zmq::socket_t control_;
    bool peerOpened_ = false;
    uint32_t silentTicks_ = 0;
    bool brokenAtLastTick_ = false;

    std::mutex mutex_;  // guards the rest; only the transport's thread writes the next two, and reads them without it
    State state_ = State::GREETING;
    Header header_;  // what all headers to the peer have in common
    zmq::socket_t data_;
    std::vector<Outgoing> held_;
    std::vector<Ticket> receipts_;
};

}  // namespace dunx
