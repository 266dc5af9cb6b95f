#include "client/queue.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include "client/driver_error.h"

namespace bkx::client {
namespace {

constexpr auto POLL_INTERVAL = std::chrono::microseconds(500);

// While it lives, the queue's events of one kind wake the thread that sleeps in it.
class Watch {
public:
    Watch(const Queue& queue, EventId eventId)
        : queue_(queue), eventId_(eventId), group_(queue.DeviceId()), subscribed_(Subscribe()) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    ~Watch() {
        if (!subscribed_) return;
        (eventId_ == EVENT_DATA_ARRIVED ? halQueueUnsubscribe : halQueueUnsubF2NFEvent)(queue_.DeviceId(), queue_.Id());
    }

    // May end early for no reason.
    void Sleep(Clock::time_point deadline) {
        if (subscribed_) {
            event_info event;
            const int32_t result = group_.Wait(deadline, event);
            if (result == DRV_OK || result == DRV_TIMEOUT) return;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }

private:
    bool Subscribe() {
        if (!group_.Listen(eventId_)) return false;
        if (eventId_ == EVENT_DATA_ARRIVED) {
            return halQueueSubscribe(queue_.DeviceId(), queue_.Id(), group_.Id(), QUEUE_SUBSCRIBE_GROUP_FLAG) == DRV_OK;
        }
        return halQueueSubF2NFEvent(queue_.DeviceId(), queue_.Id(), group_.Id()) == DRV_OK;
    }

    const Queue& queue_;
    const EventId eventId_;
    EventGroup group_;
    const bool subscribed_;
};

// Repeats `attempt` for as long as it answers `blocked`, sleeping until `eventId` in between.
template <typename Attempt>
bool Persist(const Queue& queue, DrvResult blocked, EventId eventId, Timeout timeout, Attempt attempt) {
    int32_t result = attempt();
    if (result != blocked) return result == DRV_OK;

    const Clock::time_point deadline = Clock::now() + timeout;
    // What happened before the subscription raised no event, so an attempt comes before the first sleep.
    Watch watch(queue, eventId);
    while ((result = attempt()) == blocked && Clock::now() < deadline) watch.Sleep(deadline);
    return result == DRV_OK;
}

}  // namespace

Queue::Queue(uint32_t depth, uint32_t deviceId) : deviceId_(deviceId) {
    static std::atomic<uint32_t> created{0};
    const int32_t initialised = halQueueInit(deviceId);
    if (initialised != DRV_ALREADY_INITIALISED) CheckDriver("halQueueInit", initialised);

    QueueCreateAttr attr{};
    std::snprintf(attr.name, sizeof(attr.name), "client%u", created++);
    attr.depth = depth;
    CheckDriver("halQueueCreate", halQueueCreate(deviceId, &attr, &id_));
}

Queue::Queue(Queue&& other) noexcept
    : deviceId_(other.deviceId_), id_(other.id_), exists_(std::exchange(other.exists_, false)) {}

void Queue::Destroy() {
    if (std::exchange(exists_, false)) halQueueDestroy(deviceId_, id_);
}

QueueInfo Queue::Info() const {
    QueueInfo info{};
    CheckDriver("halQueueQueryInfo", halQueueQueryInfo(deviceId_, id_, &info));
    return info;
}

bool Queue::TrySend(Buffer& buffer) const {
    return Enqueue(buffer) == DRV_OK;
}

bool Queue::Send(Buffer buffer, Timeout timeout) const {
    return Persist(*this, DRV_QUEUE_FULL, EVENT_FULL_TO_NOT_FULL, timeout, [&] { return Enqueue(buffer); });
}

Buffer Queue::TryReceive() const {
    Buffer buffer;
    Dequeue(buffer);
    return buffer;
}

Buffer Queue::Receive(Timeout timeout) const {
    Buffer buffer;
    Persist(*this, DRV_QUEUE_EMPTY, EVENT_DATA_ARRIVED, timeout, [&] { return Dequeue(buffer); });
    return buffer;
}

int32_t Queue::Enqueue(Buffer& buffer) const {
    const int32_t result = halQueueEnQueue(deviceId_, id_, buffer.Handle());
    if (result == DRV_OK) buffer.Release();
    return result;
}

int32_t Queue::Dequeue(Buffer& buffer) const {
    Mbuf* handle = nullptr;
    const int32_t result = halQueueDeQueue(deviceId_, id_, &handle);
    if (result == DRV_OK) buffer = Buffer(handle);
    return result;
}

}  // namespace bkx::client
