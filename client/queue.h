#pragma once

#include <cstdint>

#include "client/buffer.h"
#include "client/event_group.h"

namespace bkx::client {

// Owns one driver queue. Any number of threads may send and receive at once.
//
// A queue has one subscription for each kind of event. The library takes "data arrived" of its sources and "no longer
// full" of its destinations, which leaves just the ones that a sender to a source and a receiver from a destination
// need. Send and Receive subscribe only for as long as they sleep, and poll when the subscription is someone else's.
class Queue {
public:
    static constexpr uint32_t DEFAULT_DEPTH = 64;

    // Throws DriverError.
    explicit Queue(uint32_t depth = DEFAULT_DEPTH, uint32_t deviceId = 0);
    Queue(Queue&& other) noexcept;
    Queue& operator=(Queue&&) = delete;
    ~Queue() { Destroy(); }

    // Frees what the queue holds. Id and DeviceId still name it afterwards.
    void Destroy();

    uint32_t Id() const { return id_; }
    uint32_t DeviceId() const { return deviceId_; }

    // Both throw DriverError.
    QueueInfo Info() const;
    uint32_t Size() const { return Info().size; }

    // Empties `buffer` if the queue takes it.
    bool TrySend(Buffer& buffer) const;
    // Waits for room. False, and the buffer is freed, when the time is up or the driver refuses.
    bool Send(Buffer buffer, Timeout timeout = DEFAULT_TIMEOUT) const;

    // Both answer an empty Buffer when there is none to be had.
    Buffer TryReceive() const;
    Buffer Receive(Timeout timeout = DEFAULT_TIMEOUT) const;

private:
    int32_t Enqueue(Buffer& buffer) const;
    int32_t Dequeue(Buffer& buffer) const;

    uint32_t deviceId_;
    uint32_t id_ = 0;
    bool exists_ = true;
};

}  // namespace bkx::client
