#include "transport.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>

#include "log.h"
#include "veltra/host_controls.h"

namespace dunx {
namespace {

using Clock = std::chrono::steady_clock;

// A flood of messages keeps events, receipts and beats waiting for no more than this many.
constexpr uint32_t MESSAGES_PER_ROUND = 64;

Epoch DrawEpoch() {
    std::random_device random;
    return std::uniform_int_distribution<Epoch>(UNKNOWN_EPOCH + 1)(random);
}

bool Receive(zmq::socket_t& socket, zmq::message_t& frame) {
    return Uninterrupted([&] { return socket.recv(frame, zmq::recv_flags::dontwait); }).has_value();
}

}  // namespace

Doorbell::Doorbell() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Doorbell::~Doorbell() {
    close(fd_);
}

void Doorbell::Ring() {
    if (!rung_.exchange(true)) eventfd_write(fd_, 1);
}

void Doorbell::Answer() {
    eventfd_t rings = 0;
    eventfd_read(fd_, &rings);
    rung_.exchange(false);
}

void HeapAnchor::Offer(zmq::message_t spent) {
    constexpr size_t SMALLEST_OWN_BLOCK = 8192;  // shorter bodies lie inside ZeroMQ's read buffer or the message itself
    if (spent.size() < SMALLEST_OWN_BLOCK) return;
    const std::lock_guard lock(mutex_);
    if (topmost_.empty() || std::greater<>()(spent.data(), topmost_.data())) topmost_.swap(spent);
}

void HeapAnchor::Release() {
    const std::lock_guard lock(mutex_);
    topmost_.rebuild();
}

Transport::Transport(const std::vector<std::string>& endpoints, uint32_t rank, Observer& observer)
    : observer_(observer), rank_(rank), epoch_(DrawEpoch()), context_(IO_THREADS) {
    // ZeroMQ's threads start with the first socket, and so after the links that they call back into.
    for (const std::string& endpoint : endpoints) links_.emplace_back(context_, endpoint, rank, epoch_, links_.size());
    listener_ = zmq::socket_t(context_, zmq::socket_type::pull);
    listener_.set(zmq::sockopt::linger, 0);
    listener_.set(zmq::sockopt::affinity, READING_THREAD);
    listener_.set(zmq::sockopt::maxmsgsize, int64_t{MAX_MESSAGE_SIZE});
    listener_.bind(endpoints[rank]);
    thread_ = std::thread(&Transport::Run, this);
}

void Transport::Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    doorbell_.Ring();
    thread_.join();
    listener_.close();
    context_.close();
}

void Transport::Acknowledge(uint32_t rank, Ticket ticket) {
    links_[rank].Acknowledge(ticket);
    doorbell_.Ring();
}

void Transport::Run() {
    pthread_setname_np(pthread_self(), "dunx");
    // A driver call that a test makes fail is meant to be one of the library's, not one of this thread's own.
    hostSpareThread(true);
    for (auto nextTick = Clock::now(); !stopping_;) {
        uint32_t read = 0;
        while (read < MESSAGES_PER_ROUND && ReadOne()) ++read;
        if (const auto now = Clock::now(); now >= nextTick) {
            nextTick = now + TICK;
            TickLinks();
            anchor_.Release();
        }
        observer_.OnRoundEnd();
        for (Link& link : links_) link.FlushReceipts();
        if (read < MESSAGES_PER_ROUND) Wait(nextTick);
    }
    for (uint32_t rank = 0; rank < links_.size(); ++rank) {
        Lose(rank, rank == rank_ ? Link::Farewell::NONE : Link::Farewell::SAY_GOODBYE);
    }
    observer_.OnRoundEnd();
}

// For when the listener has been read dry: only then does its descriptor announce the next message. That spares the
// system calls by which zmq::poll would make sure, and this runs for nearly every message.
void Transport::Wait(Clock::time_point deadline) {
    std::array<pollfd, 2> sources{{{listener_.get(zmq::sockopt::fd), POLLIN, 0}, {doorbell_.Descriptor(), POLLIN, 0}}};
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    poll(sources.data(), sources.size(), static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (sources.back().revents != 0) doorbell_.Answer();
}

// False when nothing waits. The frames of a message arrive together or not at all.
bool Transport::ReadOne() {
    zmq::message_t first;
    if (!Receive(listener_, first)) return false;
    zmq::message_t body;
    size_t bodies = 0;
    for (bool more = first.more(); more && Receive(listener_, body); more = body.more()) ++bodies;
    if (first.size() == sizeof(Header) && bodies == 1) {
        Header header{};
        std::memcpy(&header, first.data(), sizeof(header));
        if (IsForUs(header)) Dispatch(header, std::move(body));
    }
    return true;
}

bool Transport::IsForUs(const Header& header) const {
    const bool greeting = header.kind == Kind::BEAT && header.dstEpoch == UNKNOWN_EPOCH;
    return header.magic == WIRE_MAGIC && header.srcRank < links_.size() && header.srcEpoch != UNKNOWN_EPOCH &&
           header.dstRank == rank_ && (greeting || header.dstEpoch == epoch_);
}

void Transport::Dispatch(const Header& header, zmq::message_t body) {
    if (!links_[header.srcRank].Admit(header)) return;
    switch (header.kind) {
        case Kind::MESSAGE:
            observer_.OnMessage(header.srcRank, header.tag, header.ticket, std::move(body));
            break;
        case Kind::RECEIPT:
            for (size_t offset = 0; offset + sizeof(Ticket) <= body.size(); offset += sizeof(Ticket)) {
                Ticket ticket = 0;
                std::memcpy(&ticket, body.data<char>() + offset, sizeof(ticket));
                observer_.OnReceipt(header.srcRank, ticket);
            }
            break;
        case Kind::GOODBYE:
            Lose(header.srcRank, Link::Farewell::NONE);
            break;
        default:
            break;
    }
}

void Transport::TickLinks() {
    for (uint32_t rank = 0; rank < links_.size(); ++rank) {
        if (links_[rank].Tick()) continue;
        DUNX_LOG(DLOG_WARN, "Rank %u has lost rank %u: its connection broke or fell silent.", rank_, rank);
        Lose(rank, Link::Farewell::SAY_GOODBYE);
    }
}

void Transport::Lose(uint32_t rank, Link::Farewell farewell) {
    links_[rank].Close(farewell);
    observer_.OnPeerLost(rank);
}

}  // namespace dunx
