#include "queue_ends.h"

#include <cstring>
#include <thread>

namespace bench {
namespace {

// The groups below these are the library's, those above its control client's. Far fewer ends exist at a time.
constexpr uint32_t FIRST_GROUP = 16;
constexpr uint32_t GROUP_COUNT = 32;
constexpr uint32_t THREAD_INDEX = 0;

uint32_t NextGroup() {
    static uint32_t used = 0;
    return FIRST_GROUP + used++ % GROUP_COUNT;
}

void* DataOf(Mbuf* mbuf) {
    void* data = nullptr;
    Require(halMbufGetBuffAddr(mbuf, &data) == DRV_OK, "find a buffer's data");
    return data;
}

}  // namespace

DriverQueue::DriverQueue() {
    QueueCreateAttr attr{};
    attr.depth = QUEUE_DEPTH;
    Require(halQueueCreate(DEVICE, &attr, &id_) == DRV_OK, "create a queue");
}

QueueEnd::QueueEnd(const DriverQueue& queue, QueueEventType awaited, Waiting waiting)
    : queue_(queue.Id()), group_(NextGroup()), waiting_(waiting) {
    if (waiting != Waiting::SLEEP) return;
    const int32_t attached = halEschedAttachDevice(DEVICE);
    Require(attached == DRV_OK || attached == DRV_ALREADY_ATTACHED, "attach the device");
    Require(halEschedCreateGrp(DEVICE, group_, EVENT_GROUP_ANY_CPU) == DRV_OK, "create an event group");
    const uint64_t events = EventBit(EVENT_DATA_ARRIVED) | EventBit(EVENT_FULL_TO_NOT_FULL);
    Require(halEschedSubscribeEvent(DEVICE, group_, THREAD_INDEX, events) == DRV_OK, "subscribe a thread");
    QueueSubscribeParams params{};
    params.deviceId = DEVICE;
    params.queueId = queue_;
    params.eventType = awaited;
    params.groupId = group_;
    Require(halQueueSubEvent(&params) == DRV_OK, "subscribe to a queue");
}

void QueueEnd::Put(Mbuf* mbuf) const {
    int32_t result = DRV_OK;
    while ((result = halQueueEnQueue(DEVICE, queue_, mbuf)) == DRV_QUEUE_FULL) Wait();
    Require(result == DRV_OK, "enqueue");
}

Mbuf* QueueEnd::Take() const {
    Mbuf* mbuf = nullptr;
    int32_t result = DRV_OK;
    while ((result = halQueueDeQueue(DEVICE, queue_, &mbuf)) == DRV_QUEUE_EMPTY) Wait();
    Require(result == DRV_OK, "dequeue");
    return mbuf;
}

void QueueEnd::Wait() const {
    if (waiting_ == Waiting::YIELD) {
        std::this_thread::yield();
        return;
    }
    event_info event;
    const int32_t result = halEschedWaitEvent(DEVICE, group_, THREAD_INDEX, DRV_WAIT_FOREVER, &event);
    Require(result == DRV_OK || result == DRV_TIMEOUT, "wait for an event");
}

void QueueSender::Send(uint64_t number) {
    Mbuf* mbuf = nullptr;
    Require(halMbufAlloc(bufferSize_, &mbuf) == DRV_OK, "allocate a buffer");
    Require(halMbufSetDataLen(mbuf, bufferSize_) == DRV_OK, "set a buffer's length");
    std::memcpy(DataOf(mbuf), &number, sizeof(number));
    end_.Put(mbuf);
}

uint64_t QueueReceiver::Receive() {
    Mbuf* mbuf = end_.Take();
    uint64_t number = 0;
    std::memcpy(&number, DataOf(mbuf), sizeof(number));
    Require(halMbufFree(mbuf) == DRV_OK, "free a buffer");
    return number;
}

}  // namespace bench
