#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link.h"
#include "wire.h"

namespace dunx {

// Wakes a thread that polls its descriptor. Rings that nobody has answered yet cost one system call together.
class Doorbell {
public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    void Ring();
    // What was done before any Ring so far is visible afterwards.
    void Answer();
    int Descriptor() const { return fd_; }

private:
    const int fd_;
    std::atomic<bool> rung_{false};
};

// ZeroMQ mallocs every body it reads, and the C library hands the top of a heap back to the kernel as soon as that is
// free. A receiver that keeps up would so pay for fresh pages with each burst, which costs more than the transfer.
// Keeping the topmost spent body for a while keeps the memory below it in use. Thread-safe.
class HeapAnchor {
public:
    void Offer(zmq::message_t spent);
    void Release();

private:
    std::mutex mutex_;
    zmq::message_t topmost_;
};

// Carries the messages and receipts of one communicator: a listening socket, a link to every rank (this one
// included), and a thread that always reads on, so that an unread tag holds no other up.
class Transport {
public:
    // Called on the transport's thread, with no lock held.
    class Observer {
    public:
        virtual void OnMessage(uint32_t rank, uint32_t tag, Ticket ticket, zmq::message_t body) = 0;
        virtual void OnReceipt(uint32_t rank, Ticket ticket) = 0;
        // No buffer that was sent to the rank is read any more.
        virtual void OnPeerLost(uint32_t rank) = 0;
        // Follows every batch of the calls above, and every Acknowledge.
        virtual void OnRoundEnd() = 0;

    protected:
        ~Observer() = default;
    };

    // Throws if the rank's endpoint cannot be listened on.
    Transport(const std::vector<std::string>& endpoints, uint32_t rank, Observer& observer);
    ~Transport() { Stop(); }

    // Sends the receipts that are owed, loses every peer and frees the address. For one thread at a time.
    void Stop();

    void Send(uint32_t rank, const Outgoing& message) { links_[rank].Send(message); }
    void Acknowledge(uint32_t rank, Ticket ticket);
    // Takes back a body that has been copied out.
    void Discard(zmq::message_t body) { anchor_.Offer(std::move(body)); }

private:
    void Run();
    void Wait(std::chrono::steady_clock::time_point deadline);
    bool ReadOne();
    bool IsForUs(const Header& header) const;
    void Dispatch(const Header& header, zmq::message_t body);
    void TickLinks();
    void Lose(uint32_t rank, Link::Farewell farewell);

    Observer& observer_;
    const uint32_t rank_;
    const Epoch epoch_;
    zmq::context_t context_;
    std::deque<Link> links_;  // by rank
    zmq::socket_t listener_;  // of thread_
    Doorbell doorbell_;
    HeapAnchor anchor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace dunx
