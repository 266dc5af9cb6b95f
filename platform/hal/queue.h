#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

#include "event_group.h"
#include "ring.h"
#include "veltra/hal_types.h"

namespace veltra {

// A ring and the events it raises. There is one Queue for each id that has ever been used and it is never released, so
// a call that races with halQueueDestroy finds a closed ring at worst.
class Queue {
public:
    // What is off the data path. Guarded by the mutex of the device's QueueTable, as are Open, Close and Describe.
    struct Settings {
        std::array<char, QUEUE_NAME_SIZE> name{};
        uint32_t workMode = 0;
        uint8_t rights = QUEUE_RIGHT_TAKE | QUEUE_RIGHT_PUT;
        std::map<int32_t, uint32_t> grants;  // rights by pid
    };

    bool Open(const QueueCreateAttr& attr);
    void Close();
    QueueInfo Describe() const;
    Settings& GetSettings() { return settings_; }

    bool IsOpen() const { return ring_.IsOpen(); }

    DrvResult Enqueue(Handle handle) {
        const DrvResult result = ring_.Push(handle);
        if (result != DRV_OK) return Refuse(QUEUE_EVENT_ENQUEUE, result);
        NoteMoved(QUEUE_EVENT_ENQUEUE);
        Raise(QUEUE_EVENT_ENQUEUE);
        return DRV_OK;
    }

    // Leaves the front buffer where it is, and answers DRV_INVALID_ARGUMENT, unless `fits` accepts its handle.
    template <typename Fits>
    DrvResult Dequeue(Handle& handle, Fits fits) {
        Ring::Front front{};
        for (;;) {
            const DrvResult result = ring_.Look(front);
            if (result != DRV_OK) return Refuse(QUEUE_EVENT_F2NF, result);
            if (!fits(front.handle) && ring_.IsStillFront(front)) return Refuse(QUEUE_EVENT_F2NF, DRV_INVALID_ARGUMENT);
            if (ring_.Pop(front)) break;
        }
        handle = front.handle;
        NoteMoved(QUEUE_EVENT_F2NF);
        if (ring_.WasFull(front)) Raise(QUEUE_EVENT_F2NF);
        return DRV_OK;
    }

    DrvResult PeekLength(uint64_t& dataLength) const;

    DrvResult GetFillState(uint32_t& state) const {
        Ring::Front front{};
        const DrvResult result = ring_.IsDrained() ? DRV_QUEUE_EMPTY : ring_.Look(front);
        if (result == DRV_NO_SUCH_QUEUE) return result;
        if (result == DRV_QUEUE_EMPTY) {
            state = QUEUE_STATE_EMPTY;
        } else {
            state = ring_.WasFull(front) && ring_.IsStillFront(front) ? QUEUE_STATE_FULL : QUEUE_STATE_NORMAL;
        }
        return DRV_OK;
    }

    // False when the event already has a subscriber.
    bool Subscribe(QueueEventType type, EventGroup& group) {
        EventGroup* none = nullptr;
        return sides_[type].subscriber.compare_exchange_strong(none, &group);
    }

    // False when the event had no subscriber.
    bool Unsubscribe(QueueEventType type) { return sides_[type].subscriber.exchange(nullptr) != nullptr; }

private:
    // What the producers, or the consumers, touch beside the ring. The figures only serve diagnosis.
    struct alignas(THREAD_DISTANCE) Side {
        std::atomic<EventGroup*> subscriber{nullptr};
        std::atomic<uint64_t> refusals{0};
        std::atomic<uint64_t> eventsRaised{0};
        std::atomic<uint64_t> eventsLost{0};
        std::atomic<time_t> lastMove{0};
    };

    DrvResult Refuse(QueueEventType side, DrvResult result) {
        Tally(sides_[side].refusals);
        return result;
    }

    void NoteMoved(QueueEventType side) { sides_[side].lastMove.store(std::time(nullptr), std::memory_order_relaxed); }

    // The load is ordered after the change to the ring: a new subscriber gets the event or can see the change.
    void Raise(QueueEventType type) {
        Side& side = sides_[type];
        EventGroup* group = side.subscriber.load();
        if (group != nullptr) Tally(group->Raise(type) ? side.eventsRaised : side.eventsLost);
    }

    Ring ring_;
    std::array<Side, QUEUE_EVENT_TYPES> sides_;  // by the event that the side raises
    Settings settings_;
};

// The data length of a buffer that another consumer may take and free at any moment; 0 if it has.
inline uint64_t QueuedLength(Handle handle) {
    const Record* buffer = FindBuffer(handle);
    return buffer == nullptr ? 0 : buffer->dataLength.load(std::memory_order_acquire);
}

inline std::array<std::array<std::atomic<Queue*>, QUEUE_ID_LIMIT>, DRV_MAX_DEVICES> g_queues;

// Null for an id that has never been used. The queue may be closed.
inline Queue* FindQueue(uint32_t dev, uint32_t id) {
    return dev < DRV_MAX_DEVICES && id < QUEUE_ID_LIMIT ? g_queues[dev][id].load(std::memory_order_acquire) : nullptr;
}

// Hands out the queue ids of one device.
struct QueueTable {
    static QueueTable& Of(uint32_t dev) { return Immortal<std::array<QueueTable, DRV_MAX_DEVICES>>()[dev]; }

    std::mutex mutex;
    uint32_t freshId = 0;
    std::deque<uint32_t> destroyedIds;  // oldest first
    bool initialised = false;
};

}  // namespace veltra
