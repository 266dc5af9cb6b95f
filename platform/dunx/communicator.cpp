#include "communicator.h"

#include <cstring>

#include "handle.h"

namespace dunx {
namespace {

constexpr uint32_t MAX_OUTSTANDING_SENDS = 2048;

}  // namespace

Communicator::Communicator(uint64_t number, const std::vector<std::string>& endpoints, uint32_t rank, uint32_t device)
    : number_(number),
      device_(device),
      rankCount_(endpoints.size()),
      lost_(endpoints.size()),
      transport_(endpoints, rank, *this) {}

void Communicator::Finalize() {
    Lock lock(mutex_);
    finalizing_ = true;
    receivesEnded_.wait(lock, [this] { return receiving_ == 0; });
    lock.unlock();
    transport_.Stop();
}

DunxResult Communicator::Send(uint32_t rank, uint32_t tag, const void* data, uint32_t size, DunxRequest& request) {
    const auto group = CallersGroup(tag);
    Lock lock(mutex_);
    Stream& stream = streams_[{rank, tag}];
    stream.sendGroup = group;
    if (lost_[rank]) {
        if (stream.lateSend == 0) stream.lateSend = AddRequest({rank, tag}, DUNX_PEER_LOST);
        request = stream.lateSend;
        owed_.Add(EVENT_SEND_COMPLETION, group);
        UnlockAndRaise(lock);
        return DUNX_OK;
    }
    if (stream.outstanding == MAX_OUTSTANDING_SENDS) return DUNX_TAG_FULL;
    const Outgoing message{tag, AddRequest({rank, tag}, std::nullopt), data, size};
    ++stream.outstanding;
    request = message.ticket;
    lock.unlock();
    transport_.Send(rank, message);
    return DUNX_OK;
}

std::optional<Communicator::Match> Communicator::Probe(uint32_t rank, uint32_t tag) {
    const auto group = CallersGroup(tag);
    const Lock lock(mutex_);
    Stream& stream = streams_[{rank, tag}];
    stream.receiveGroup = group;
    if (stream.unmatched.empty()) return std::nullopt;
    const Match match{NextHandle(), static_cast<uint32_t>(stream.unmatched.front().body.size())};
    matched_.emplace(match.message, std::move(stream.unmatched.front()));
    stream.unmatched.pop_front();
    return match;
}

DunxResult Communicator::Receive(DunxMessage message, void* data, uint32_t capacity, DunxRequest& request) {
    auto arrival = BeginReceive(message);
    if (!arrival) return DUNX_INVALID_HANDLE;
    const zmq::message_t& body = arrival->body;
    const bool fits = body.size() <= capacity;
    if (fits && !body.empty()) std::memcpy(data, body.data(), body.size());
    EndReceive(*arrival, fits ? DUNX_OK : DUNX_TRUNCATED, request);
    transport_.Discard(std::move(arrival->body));
    return DUNX_OK;
}

std::optional<Communicator::Arrival> Communicator::BeginReceive(DunxMessage message) {
    const Lock lock(mutex_);
    if (finalizing_) return std::nullopt;
    auto node = matched_.extract(message);
    if (node.empty()) return std::nullopt;
    ++receiving_;
    return std::move(node.mapped());
}

void Communicator::EndReceive(const Arrival& arrival, DunxResult result, DunxRequest& request) {
    const auto [rank, tag] = arrival.key;
    const auto group = CallersGroup(tag);
    Lock lock(mutex_);
    Stream& stream = streams_[arrival.key];
    stream.receiveGroup = group;
    request = AddRequest(arrival.key, result);
    owed_.Add(EVENT_RECV_COMPLETION, group);
    --stream.unreceived;
    // Under the lock, so that a finalisation finds the receipt.
    transport_.Acknowledge(rank, arrival.ticket);
    if (--receiving_ == 0) receivesEnded_.notify_all();
    // Within a burst the event is left to the transport's thread, which the receipt wakes anyway.
    if (stream.unreceived == 0) UnlockAndRaise(lock);
}

std::optional<Communicator::Request> Communicator::FindRequest(DunxRequest request) {
    const Lock lock(mutex_);
    const auto found = requests_.find(request);
    if (found == requests_.end()) return std::nullopt;
    return found->second;
}

size_t Communicator::RequestCount() {
    const Lock lock(mutex_);
    return requests_.size();
}

void Communicator::ForgetRequest(DunxRequest request) {
    const Lock lock(mutex_);
    requests_.erase(request);
}

void Communicator::OnMessage(uint32_t rank, uint32_t tag, Ticket ticket, zmq::message_t body) {
    const Lock lock(mutex_);
    Stream& stream = streams_[{rank, tag}];
    if (stream.unreceived == MAX_OUTSTANDING_SENDS) return;  // no peer that keeps the rules sends this many
    stream.unmatched.push_back({{rank, tag}, ticket, std::move(body)});
    ++stream.unreceived;
    owed_.Add(EVENT_RECV_REQUEST, stream.receiveGroup ? stream.receiveGroup : stream.sendGroup);
}

void Communicator::OnReceipt(uint32_t rank, Ticket ticket) {
    const Lock lock(mutex_);
    const auto found = requests_.find(ticket);
    if (found == requests_.end()) return;
    if (Request& request = found->second; request.rank == rank && !request.result) CompleteSend(request, DUNX_OK);
}

void Communicator::OnPeerLost(uint32_t rank) {
    const Lock lock(mutex_);
    lost_[rank] = true;
    for (auto& [handle, request] : requests_) {
        if (request.rank == rank && !request.result) CompleteSend(request, DUNX_PEER_LOST);
    }
}

void Communicator::OnRoundEnd() {
    Lock lock(mutex_);
    UnlockAndRaise(lock);
}

uint64_t Communicator::NextHandle() {
    lastSerial_ = lastSerial_ % (SERIAL_LIMIT - 1) + 1;
    return MakeHandle(number_, lastSerial_);
}

DunxRequest Communicator::AddRequest(StreamKey key, std::optional<DunxResult> result) {
    const DunxRequest handle = NextHandle();
    requests_.emplace(handle, Request{key.first, key.second, result});
    return handle;
}

void Communicator::CompleteSend(Request& request, DunxResult result) {
    request.result = result;
    Stream& stream = streams_[{request.rank, request.tag}];
    --stream.outstanding;
    owed_.Add(EVENT_SEND_COMPLETION, stream.sendGroup);
}

void Communicator::UnlockAndRaise(Lock& lock) {
    const EventBatch events = std::exchange(owed_, {});
    lock.unlock();
    events.Raise(device_);
}

}  // namespace dunx
