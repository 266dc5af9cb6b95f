// The transport: events, replies and the pipe queue.
#include "client/control_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace bkx::client {
namespace {

// Host replies come on a sub-event of the client's choice. A fresh one for each request tells its reply from the late
// reply to a request that was given up.
uint16_t NextReplyTag() {
    static std::atomic<uint16_t> last{0};
    return ++last;
}

Reply ReplyOf(const event_info& event) {
    RspEventMsg message{};
    std::memcpy(&message, event.msg, std::min<size_t>(event.msgLen, sizeof(message)));
    return {message.result, message.value, message.context, message.version, event.subEventId, event.msgLen};
}

}  // namespace

ControlClient::ControlClient(const ClientOptions& options) : options_(options), replies_(options.deviceId) {}

int32_t ControlClient::Connect() {
    BindInitMsg message{};
    message.pid = getpid();
    message.groupId = replies_.Id();
    message.version = options_.version;
    const Reply reply = Request(InDevice() ? SUB_EVENT_DEVICE_BIND_INIT : SUB_EVENT_HOST_BIND_INIT, Join(message));
    pipeQueueId_ = reply.result == BKX_OK ? reply.value : INVALID_QUEUE_ID;
    if (reply.result != BKX_OK) return reply.result;
    return halQueueAttach(options_.deviceId, pipeQueueId_, 0) == DRV_OK ? BKX_OK : BKX_DRIVER_ERROR;
}

Reply ControlClient::Request(uint32_t subEventId, Bytes message) {
    const std::lock_guard lock(mutex_);
    return RequestLocked(subEventId, std::move(message));
}

Exchanged ControlClient::Exchange(uint32_t subEventId, const Bytes& request) {
    return Exchange(subEventId, Buffer::Of(request));
}

Exchanged ControlClient::Exchange(uint32_t subEventId, Buffer request) {
    const std::lock_guard lock(mutex_);
    if (halQueueEnQueue(options_.deviceId, pipeQueueId_, request.Handle()) != DRV_OK) return {};
    Mbuf* const sent = request.Release();
    const Reply reply = RequestLocked(subEventId, Bytes(sizeof(ReplyAddress)));

    // The buffer is in the pipe queue if the library gave it back, or never took it. Without a reply the library may
    // still be at work on it, so not even a client that keeps its buffers may touch it then.
    Mbuf* returned = nullptr;
    if (halQueueDeQueue(options_.deviceId, pipeQueueId_, &returned) != DRV_OK) {
        if (options_.version != CLIENT_VERSION_KEEPS_BUFFER || reply.result == NO_ANSWER) return {reply, {}};
        returned = sent;
    }
    return {reply, Buffer(returned).Contents()};
}

bool ControlClient::Post(uint32_t subEventId, const Bytes& message, uint32_t eventId) {
    if (!replies_.Listen(CONTROL_EVENT_ID)) return false;
    EventSubmission submission{};
    submission.pid = getpid();
    submission.groupId = CONTROL_GROUP_ID;
    submission.eventId = eventId;
    submission.subEventId = subEventId;
    submission.msgLen = message.size();
    submission.msg = message.data();
    submission.dstEngine = EVENT_ENGINE_LOCAL;
    return halEschedSubmitEvent(options_.deviceId, &submission) == DRV_OK;
}

Reply ControlClient::AwaitReply(Timeout timeout) {
    return AwaitReplyUntil(Clock::now() + timeout);
}

EventRspHead ControlClient::ReplyHead(uint16_t replySubEventId) const {
    EventRspHead head{};
    head.pid = getpid();
    head.dstEngine = EVENT_ENGINE_LOCAL;
    head.groupId = replies_.Id();
    head.eventId = CONTROL_EVENT_ID;
    head.subEventId = replySubEventId;
    return head;
}

Reply ControlClient::RequestLocked(uint32_t subEventId, Bytes message) {
    const bool fromHost = subEventId > SUB_EVENT_DEVICE_LIMIT;
    const uint16_t tag = NextReplyTag();
    const Bytes address = fromHost ? Join(ReplyHead(tag)) : Join(options_.context);
    std::copy_n(address.begin(), std::min(address.size(), message.size()), message.begin());
    if (!Post(subEventId, message)) return {};

    const Clock::time_point deadline = Clock::now() + options_.timeout;
    Reply reply = AwaitReplyUntil(deadline);
    while (fromHost && reply.result != NO_ANSWER && reply.subEventId != tag) reply = AwaitReplyUntil(deadline);
    return reply;
}

Reply ControlClient::AwaitReplyUntil(Clock::time_point deadline) {
    do {
        event_info event{};
        const int32_t result = replies_.Wait(deadline, event);
        if (result == DRV_OK && event.eventId == CONTROL_EVENT_ID) return ReplyOf(event);
        if (result != DRV_OK && result != DRV_TIMEOUT) break;
    } while (Clock::now() < deadline);
    return {};
}

}  // namespace bkx::client
