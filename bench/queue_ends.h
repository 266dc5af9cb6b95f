// Producers and consumers on driver queues of device 0.
#pragma once

#include "traffic.h"
#include "veltra/hal.h"

namespace bench {

inline constexpr uint32_t DEVICE = 0;

class DriverQueue {
public:
    DriverQueue();
    DriverQueue(const DriverQueue&) = delete;
    DriverQueue& operator=(const DriverQueue&) = delete;
    ~DriverQueue() { halQueueDestroy(DEVICE, id_); }

    uint32_t Id() const { return id_; }

private:
    uint32_t id_ = 0;
};

// One thread's end of a queue. To sleep it takes the queue's subscription for `awaited`, with an event group of its
// own.
class QueueEnd {
public:
    QueueEnd(const DriverQueue& queue, QueueEventType awaited, Waiting waiting);

    // Both wait as long as it takes.
    void Put(Mbuf* mbuf) const;
    Mbuf* Take() const;

private:
    void Wait() const;

    const uint32_t queue_;
    const uint32_t group_;
    const Waiting waiting_;
};

class QueueSender : public Sender {
public:
    QueueSender(const DriverQueue& queue, size_t bufferSize, Waiting waiting)
        : end_(queue, QUEUE_EVENT_F2NF, waiting), bufferSize_(bufferSize) {}
    void Send(uint64_t number) override;

private:
    const QueueEnd end_;
    const size_t bufferSize_;
};

class QueueReceiver : public Receiver {
public:
    QueueReceiver(const DriverQueue& queue, Waiting waiting) : end_(queue, QUEUE_EVENT_ENQUEUE, waiting) {}
    uint64_t Receive() override;

private:
    const QueueEnd end_;
};

}  // namespace bench
