#include "link.h"

#include <utility>

#include "log.h"

namespace dunx {
namespace {

using namespace std::chrono_literals;

// Counted in ticks rather than read from the clock: a pause of this process is no silence of the peer's.
constexpr uint32_t MAX_SILENT_TICKS = 5s / TICK;
constexpr int GOODBYE_LINGER_MS = 1000;
constexpr int GREETING_RETRY_MS = 500;  // no hurry: whichever side starts later finds the other listening
constexpr int NEVER = -1;
constexpr int UNLIMITED = 0;

bool IsWritable(zmq::socket_t& socket) {
    return socket && (Uninterrupted([&] { return socket.get(zmq::sockopt::events); }) & ZMQ_POLLOUT) != 0;
}

}  // namespace

zmq::message_t Loans::Lend(const void* data, size_t size) {
    if (size == 0) return {};
    zmq::message_t message(const_cast<void*>(data), size, &Loans::Return, this);
    const std::lock_guard lock(mutex_);
    ++count_;
    return message;
}

void Loans::AwaitAll() {
    std::unique_lock lock(mutex_);
    allReturned_.wait(lock, [this] { return count_ == 0; });
}

void Loans::Return(void* /*data*/, void* self) {
    auto& loans = *static_cast<Loans*>(self);
    const std::lock_guard lock(loans.mutex_);
    if (--loans.count_ == 0) loans.allReturned_.notify_all();
}

Link::Link(zmq::context_t& context, std::string endpoint, uint16_t ownRank, Epoch ownEpoch, uint16_t peerRank)
    : context_(context), endpoint_(std::move(endpoint)), header_{WIRE_MAGIC, Kind::BEAT,    ownRank, peerRank,
                                                                 ownEpoch,   UNKNOWN_EPOCH, 0,       0} {}

void Link::Send(const Outgoing& message) {
    const std::lock_guard lock(mutex_);
    if (state_ == State::GREETING) held_.push_back(message);
    if (state_ == State::PAIRED) Transmit(message);
}

void Link::Acknowledge(Ticket ticket) {
    const std::lock_guard lock(mutex_);
    if (state_ == State::PAIRED) receipts_.push_back(ticket);
}

bool Link::Admit(const Header& header) {
    if (state_ == State::GREETING) Pair(header.srcEpoch);
    if (header.srcEpoch != header_.dstEpoch) return false;
    // A peer that beats but cannot get its data connection through is as good as silent.
    if (header.kind == Kind::OPEN) peerOpened_ = true;
    if (peerOpened_) silentTicks_ = 0;
    return true;
}

void Link::FlushReceipts() {
    std::unique_lock lock(mutex_);
    if (receipts_.empty()) return;
    zmq::message_t body(receipts_.data(), receipts_.size() * sizeof(Ticket));
    receipts_.clear();
    lock.unlock();
    Signal(control_, Kind::RECEIPT, std::move(body));
}

bool Link::Tick() {
    if (state_ == State::CLOSED) return true;
    if (state_ == State::GREETING) {
        if (!control_) Dial(control_);
        Signal(control_, Kind::BEAT);
        return true;
    }
    // A broken connection is acted on a tick late, so that the peer's last receipts still count.
    if (brokenAtLastTick_ || ++silentTicks_ > MAX_SILENT_TICKS) return false;
    Signal(control_, Kind::BEAT);
    const std::lock_guard lock(mutex_);
    brokenAtLastTick_ = broken_ || !IsWritable(data_);
    return true;
}

void Link::Close(Farewell farewell) {
    if (farewell == Farewell::SAY_GOODBYE && state_ == State::PAIRED && IsWritable(control_)) {
        FlushReceipts();
        Signal(control_, Kind::GOODBYE);
        control_.set(zmq::sockopt::linger, GOODBYE_LINGER_MS);
    }
    control_.close();
    {
        const std::lock_guard lock(mutex_);
        state_ = State::CLOSED;
        data_.close();
        held_.clear();
        receipts_.clear();
    }
    loans_.AwaitAll();
}

void Link::Pair(Epoch peerEpoch) {
    const std::lock_guard lock(mutex_);
    state_ = State::PAIRED;
    header_.dstEpoch = peerEpoch;
    Dial(control_);
    Dial(data_);
    Signal(data_, Kind::OPEN);
    for (const Outgoing& message : std::exchange(held_, {})) Transmit(message);
}

// Leaves the socket closed on failure: a greeting link tries again, a paired one finds itself broken.
void Link::Dial(zmq::socket_t& socket) {
    const bool greeting = state_ == State::GREETING;
    try {
        socket = zmq::socket_t(context_, zmq::socket_type::push);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::affinity, WRITING_THREAD);
        socket.set(zmq::sockopt::reconnect_ivl, greeting ? GREETING_RETRY_MS : NEVER);
        // What a paired link queues is bounded by the sends that may be outstanding.
        socket.set(zmq::sockopt::sndhwm, greeting ? 1 : UNLIMITED);
        socket.connect(endpoint_);
    } catch (const zmq::error_t& error) {
        DUNX_LOG(DLOG_ERROR, "Cannot connect to %s: %s.", endpoint_.c_str(), error.what());
        socket.close();
    }
}

void Link::Transmit(const Outgoing& message) {
    if (broken_) return;
    Header header = header_;
    header.kind = Kind::MESSAGE;
    header.tag = message.tag;
    header.ticket = message.ticket;
    Write(data_, header, loans_.Lend(message.data, message.size));
}

void Link::Signal(zmq::socket_t& socket, Kind kind, zmq::message_t body) {
    Header header = header_;
    header.kind = kind;
    Write(socket, header, std::move(body));
}

void Link::Write(zmq::socket_t& socket, const Header& header, zmq::message_t body) {
    using Flags = zmq::send_flags;
    const auto sendHeader = [&] {
        return socket.send(zmq::buffer(&header, sizeof(header)), Flags::dontwait | Flags::sndmore);
    };
    const auto sendBody = [&] { return socket.send(body, Flags::dontwait); };
    const bool sent = socket && Uninterrupted(sendHeader) && Uninterrupted(sendBody);
    if (!sent && state_ == State::PAIRED) broken_ = true;
}

}  // namespace dunx
