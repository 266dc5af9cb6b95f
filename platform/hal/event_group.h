// One group of the event scheduler: the events that wait in it and the threads that wait for them.
//
// Submitted events are kept in lists under the mutex. The two events that queues raise are one bit each in `flags_`,
// which also says whether raising one has to wake anybody. While a thread is busy with the last data event, or is still
// watching for the next, a producer therefore takes no lock and makes no system call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "support.h"
#include "veltra/hal_types.h"

namespace veltra {

inline constexpr uint32_t EVENT_ID_LIMIT = 64;
inline constexpr uint32_t QUEUE_EVENT_TYPES = 2;

// Never released: queues and threads keep pointing to a group that has been dropped, and that may be created again.
class EventGroup {
public:
    explicit EventGroup(uint32_t id) : id_(id) {}

    uint32_t Id() const { return id_; }
    bool Exists() const { return (flags_.load() & EXISTS) != 0; }

    void Create();
    // Forgets the group's events and sends its threads away with DRV_DEVICE_DETACHED.
    void Drop();

    DrvResult Subscribe(uint32_t threadIndex, uint64_t bitmap);
    bool HasSubscriber(uint32_t eventId);
    DrvResult SetBacklogLimit(uint32_t eventId, uint32_t limit);
    DrvResult PauseDataEvents(bool paused);
    DrvResult Submit(const EventSubmission& submission);
    DrvResult Wait(uint32_t threadIndex, int32_t timeoutMs, event_info& event);

    // False when the group does not exist. An event that is still pending will be taken after this load, so its taker
    // sees what the caller did to the queue.
    bool Raise(QueueEventType type) { return (flags_.load() & PendingFlag(type)) != 0 || RaiseAnew(type); }

    // Limits every wait of every group, also those under way. 0 lifts the cap.
    static void CapWaits(uint32_t ms);

private:
    using Lock = std::unique_lock<BriefMutex>;
    struct Waiter;
    class DataHold;

    enum Flag : uint32_t {
        DATA_PENDING = 1U << QUEUE_EVENT_ENQUEUE,
        ROOM_PENDING = 1U << QUEUE_EVENT_F2NF,
        DATA_WATCHED = DATA_PENDING << QUEUE_EVENT_TYPES,  // the watcher will notice the pending flag by itself
        ROOM_WATCHED = ROOM_PENDING << QUEUE_EVENT_TYPES,
        DATA_HELD = 1U << 4,  // the thread that took the last data event has not come back yet
        DATA_PAUSED = 1U << 5,
        EXISTS = 1U << 6,
    };

    struct Submitted {
        int64_t timeNs;
        event_info event;
    };

    struct Backlog {
        std::list<Submitted> events;
        uint32_t limit = 0;     // 0 for none
        uint32_t summoned = 0;  // threads that have been woken for this kind and have not looked yet
    };

    struct Choice {
        uint32_t kind;
        bool raised;  // by a queue, as against submitted
        int64_t timeNs;
    };

    static uint32_t PendingFlag(QueueEventType type) { return 1U << type; }
    static uint64_t RaisedKinds(uint32_t flags);

    bool RaiseAnew(QueueEventType type);
    void EndHold(uint64_t holdNumber);
    void Watch(const Waiter& waiter, int64_t deadlineNs) const;

    // These need the mutex.
    DrvResult Poll(uint32_t threadIndex, Waiter& waiter, event_info& event);
    Choice Choose(uint64_t bitmap) const;
    void Take(const Choice& choice, uint32_t threadIndex, event_info& event);
    void ClearHold();
    void Idle(Lock& lock, Waiter& waiter, int64_t deadlineNs);
    Waiter* Summon();
    void SummonAndUnlock(Lock& lock);
    void RouseAll();

    alignas(THREAD_DISTANCE) std::atomic<uint32_t> flags_{0};
    std::array<std::atomic<int64_t>, QUEUE_EVENT_TYPES> raiseTimesNs_{};

    // Guards everything below.
    alignas(THREAD_DISTANCE) BriefMutex mutex_;
    const uint32_t id_;
    uint32_t pid_ = 0;
    uint64_t drops_ = 0;
    uint64_t holdNumber_ = 0;   // counts the data events taken
    uint32_t holderIndex_ = 0;  // the thread index that took the last of them
    uint64_t submittedKinds_ = 0;
    Waiter* watcher_ = nullptr;             // the one idle thread that has not gone to sleep yet
    std::vector<Waiter*> idle_;             // the most recently idle last
    std::map<uint32_t, uint64_t> bitmaps_;  // by thread index
    std::array<Backlog, EVENT_ID_LIMIT> backlogs_;
};

inline std::array<std::array<std::atomic<EventGroup*>, EVENT_GROUP_LIMIT>, DRV_MAX_DEVICES> g_groups;

// Null for a group that has never been created. It may have been dropped since.
inline EventGroup* FindGroup(uint32_t dev, uint32_t id) {
    return dev < DRV_MAX_DEVICES && id < EVENT_GROUP_LIMIT ? g_groups[dev][id].load() : nullptr;
}

inline DrvResult MissingGroup(uint32_t dev) {
    return dev < DRV_MAX_DEVICES ? DRV_NO_SUCH_GROUP : DRV_INVALID_DEVICE;
}

}  // namespace veltra
