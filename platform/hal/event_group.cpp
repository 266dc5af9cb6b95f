#include "event_group.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>

namespace veltra {
namespace {

constexpr int64_t NS_PER_US = 1000;
constexpr int64_t NS_PER_MS = 1000 * NS_PER_US;
constexpr int64_t NS_PER_SECOND = 1000 * NS_PER_MS;
constexpr int64_t NEVER = std::numeric_limits<int64_t>::max();
constexpr uint32_t NO_KIND = EVENT_ID_LIMIT;

// A thread that runs out of events watches for about as long as a sleep and a wake-up would take.
constexpr int64_t WATCH_NS = 20 * NS_PER_US;
// A thread that is right on the heels of the other end of a queue makes both miss their caches on every buffer. So it
// is handed a queue's events no more often than this, and finds a batch each time.
constexpr int64_t PACE_NS = 10 * NS_PER_US;
// A thread that had to wait longer than this for its last event does neither, and goes to sleep at once.
constexpr int64_t STREAM_GAP_NS = 100 * NS_PER_US;

std::atomic<uint32_t> g_waitCapMs{0};

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * NS_PER_SECOND + now.tv_nsec;
}

int64_t DeadlineNs(int64_t startNs, int32_t timeoutMs) {
    const uint32_t capMs = g_waitCapMs.load();
    const int64_t own = timeoutMs == DRV_WAIT_FOREVER ? NEVER : startNs + timeoutMs * NS_PER_MS;
    return capMs == 0 ? own : std::min(own, startNs + capMs * NS_PER_MS);
}

// Sleeps while the word is 0. May return early.
void FutexWait(const std::atomic<uint32_t>* word, int64_t deadlineNs) {
    const timespec deadline{deadlineNs / NS_PER_SECOND, deadlineNs % NS_PER_SECOND};
    syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, 0, deadlineNs == NEVER ? nullptr : &deadline, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

// The word need not exist any more: its address is only a key.
void FutexWake(const std::atomic<uint32_t>* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1);
}

uint32_t LowestKind(uint64_t kinds) {
    return __builtin_ctzll(kinds);
}

QueueEventType RaisedBy(uint32_t kind) {
    return kind == EVENT_DATA_ARRIVED ? QUEUE_EVENT_ENQUEUE : QUEUE_EVENT_F2NF;
}

// How the calling thread's events have been coming. Only within a stream is it worth staying awake for the next.
class Rhythm {
public:
    static bool IsInStream() { return inStream_; }

    // Keeps the thread from coming back for a queue's next event within PACE_NS of the last.
    static void KeepPace(int64_t nowNs) {
        for (; inStream_ && nowNs < paceEndNs_; nowNs = NowNs()) RelaxCpu();
    }

    static void NoteTaken(const event_info& event, int64_t waitStartNs) {
        const int64_t takenNs = static_cast<int64_t>(event.scheduleTime) * NS_PER_US;
        inStream_ = takenNs - waitStartNs < STREAM_GAP_NS;
        const bool fromQueue = event.eventId == EVENT_DATA_ARRIVED || event.eventId == EVENT_FULL_TO_NOT_FULL;
        if (fromQueue) paceEndNs_ = takenNs + PACE_NS;
    }

    // After a wait in vain, and after waking another thread, which the kernel may have queued behind this one.
    static void Interrupt() { inStream_ = false; }

private:
    static inline thread_local bool inStream_ = false;
    static inline thread_local int64_t paceEndNs_ = 0;
};

}  // namespace

// A call of Wait. Other threads reach it through idle_, under the mutex.
struct EventGroup::Waiter {
    uint64_t drops = 0;  // of the group, when the call began
    uint64_t bitmap = 0;
    uint32_t summonedFor = NO_KIND;
    bool hasWatched = false;
    std::atomic<uint32_t> roused{0};
};

// The data event that a thread took last. The group holds the next one back until the thread waits again or ends.
class EventGroup::DataHold {
public:
    DataHold() = default;
    DataHold(const DataHold&) = delete;
    DataHold& operator=(const DataHold&) = delete;
    ~DataHold() { EndUnlessIn(nullptr); }

    void Begin(EventGroup& group) {
        group_ = &group;
        number_ = group.holdNumber_;
    }

    // A hold in `next` is left to the caller, who is about to lock that group anyway.
    void EndUnlessIn(const EventGroup* next) {
        if (group_ == nullptr || group_ == next) return;
        group_->EndHold(number_);
        group_ = nullptr;
    }

    bool IsCurrentIn(const EventGroup& group) const { return group_ == &group && number_ == group.holdNumber_; }

private:
    EventGroup* group_ = nullptr;
    uint64_t number_ = 0;
};

void EventGroup::Create() {
    const Lock lock(mutex_);
    if (Exists()) return;
    pid_ = getpid();
    bitmaps_.clear();
    flags_ |= EXISTS;
}

void EventGroup::Drop() {
    const Lock lock(mutex_);
    flags_ = 0;
    ++drops_;
    submittedKinds_ = 0;
    for (Backlog& backlog : backlogs_) {
        backlog.events.clear();
        backlog.limit = 0;
    }
    RouseAll();
}

DrvResult EventGroup::Subscribe(uint32_t threadIndex, uint64_t bitmap) {
    Lock lock(mutex_);
    if (!Exists()) return DRV_NO_SUCH_GROUP;
    const auto [entry, isNew] = bitmaps_.try_emplace(threadIndex, bitmap);
    if (!isNew && entry->second != bitmap) {
        entry->second = bitmap;
        RouseAll();  // a thread may be waiting under this index with the old bitmap
    }
    if (threadIndex == holderIndex_) ClearHold();
    SummonAndUnlock(lock);
    return DRV_OK;
}

bool EventGroup::HasSubscriber(uint32_t eventId) {
    const Lock lock(mutex_);
    return Exists() && std::any_of(bitmaps_.begin(), bitmaps_.end(),
                                   [eventId](const auto& entry) { return (entry.second & EventBit(eventId)) != 0; });
}

DrvResult EventGroup::SetBacklogLimit(uint32_t eventId, uint32_t limit) {
    const Lock lock(mutex_);
    if (!Exists()) return DRV_NO_SUCH_GROUP;
    backlogs_[eventId].limit = limit;
    return DRV_OK;
}

DrvResult EventGroup::PauseDataEvents(bool paused) {
    Lock lock(mutex_);
    if (!Exists()) return DRV_NO_SUCH_GROUP;
    if (paused) {
        flags_ |= DATA_PAUSED;
    } else {
        flags_ &= ~DATA_PAUSED;
    }
    SummonAndUnlock(lock);
    return DRV_OK;
}

DrvResult EventGroup::Submit(const EventSubmission& submission) {
    std::list<Submitted> entry(1);
    event_info& event = entry.front().event;
    event.eventId = submission.eventId;
    event.subEventId = submission.subEventId;
    event.msgLen = submission.msgLen;
    std::copy_n(static_cast<const char*>(submission.msg), submission.msgLen, event.msg);
    entry.front().timeNs = NowNs();

    Lock lock(mutex_);
    if (!Exists()) return DRV_NO_SUCH_GROUP;
    Backlog& backlog = backlogs_[event.eventId];
    if (backlog.limit != 0 && backlog.events.size() >= backlog.limit) return DRV_OK;
    submittedKinds_ |= EventBit(event.eventId);
    backlog.events.splice(backlog.events.end(), entry);
    SummonAndUnlock(lock);
    return DRV_OK;
}

bool EventGroup::RaiseAnew(QueueEventType type) {
    const uint32_t pending = PendingFlag(type);
    raiseTimesNs_[type].store(NowNs(), std::memory_order_relaxed);
    uint32_t flags = flags_.load();
    do {
        if ((flags & EXISTS) == 0) return false;
    } while (!flags_.compare_exchange_weak(flags, flags | pending));
    // Whoever clears one of these flags looks for pending events afterwards.
    const uint32_t seenTo = type == QUEUE_EVENT_ENQUEUE ? DATA_WATCHED | DATA_HELD | DATA_PAUSED : ROOM_WATCHED;
    if ((flags & (pending | seenTo)) == 0) {
        Lock lock(mutex_);
        SummonAndUnlock(lock);
    }
    return true;
}

DrvResult EventGroup::Wait(uint32_t threadIndex, int32_t timeoutMs, event_info& event) {
    DataHold& hold = PerThread<DataHold>::Get();
    hold.EndUnlessIn(this);
    const int64_t startNs = NowNs();
    if (timeoutMs != 0) Rhythm::KeepPace(startNs);

    Lock lock(mutex_);
    if (hold.IsCurrentIn(*this) || threadIndex == holderIndex_) ClearHold();
    Waiter waiter;
    waiter.drops = drops_;
    DrvResult result = Poll(threadIndex, waiter, event);
    for (int64_t nowNs = startNs; result == DRV_TIMEOUT; nowNs = NowNs()) {
        const int64_t deadlineNs = DeadlineNs(startNs, timeoutMs);
        if (nowNs >= deadlineNs) break;
        Idle(lock, waiter, deadlineNs);
        result = Poll(threadIndex, waiter, event);
    }
    if (result == DRV_OK && event.eventId == EVENT_DATA_ARRIVED) hold.Begin(*this);
    if (result == DRV_OK) {
        Rhythm::NoteTaken(event, startNs);
    } else {
        Rhythm::Interrupt();
    }
    SummonAndUnlock(lock);
    return result;
}

void EventGroup::CapWaits(uint32_t ms) {
    g_waitCapMs = ms;
    for (const auto& device : g_groups) {
        for (EventGroup* group : device) {
            if (group == nullptr) continue;
            const Lock lock(group->mutex_);
            group->RouseAll();
        }
    }
}

// The kinds of raised events that a thread could take now.
uint64_t EventGroup::RaisedKinds(uint32_t flags) {
    const bool data = (flags & (DATA_PENDING | DATA_HELD | DATA_PAUSED)) == DATA_PENDING;
    const bool room = (flags & ROOM_PENDING) != 0;
    return (data ? EventBit(EVENT_DATA_ARRIVED) : 0) | (room ? EventBit(EVENT_FULL_TO_NOT_FULL) : 0);
}

void EventGroup::EndHold(uint64_t holdNumber) {
    Lock lock(mutex_);
    if (holdNumber == holdNumber_) ClearHold();
    SummonAndUnlock(lock);
}

void EventGroup::ClearHold() {
    if ((flags_.load() & DATA_HELD) != 0) flags_ &= ~DATA_HELD;
}

// Answers DRV_TIMEOUT when there is nothing for the thread yet.
DrvResult EventGroup::Poll(uint32_t threadIndex, Waiter& waiter, event_info& event) {
    if (waiter.drops != drops_) return DRV_DEVICE_DETACHED;
    const auto subscription = bitmaps_.find(threadIndex);
    if (subscription == bitmaps_.end()) return Exists() ? DRV_NOT_PERMITTED : DRV_NO_SUCH_GROUP;
    // A subscribed thread that was busy when the device was detached learns of it like those that were waiting.
    if (!Exists()) return DRV_DEVICE_DETACHED;
    waiter.bitmap = subscription->second;
    const Choice choice = Choose(waiter.bitmap);
    if (choice.kind == NO_KIND) return DRV_TIMEOUT;
    Take(choice, threadIndex, event);
    return DRV_OK;
}

// The oldest event goes first, so that no kind can starve another.
EventGroup::Choice EventGroup::Choose(uint64_t bitmap) const {
    Choice oldest{NO_KIND, false, NEVER};
    for (uint64_t kinds = submittedKinds_ & bitmap; kinds != 0; kinds &= kinds - 1) {
        const int64_t timeNs = backlogs_[LowestKind(kinds)].events.front().timeNs;
        if (timeNs < oldest.timeNs) oldest = {LowestKind(kinds), false, timeNs};
    }
    for (uint64_t kinds = RaisedKinds(flags_) & bitmap; kinds != 0; kinds &= kinds - 1) {
        const int64_t timeNs = raiseTimesNs_[RaisedBy(LowestKind(kinds))];
        if (timeNs < oldest.timeNs) oldest = {LowestKind(kinds), true, timeNs};
    }
    return oldest;
}

void EventGroup::Take(const Choice& choice, uint32_t threadIndex, event_info& event) {
    if (choice.kind == EVENT_DATA_ARRIVED) {
        ++holdNumber_;
        holderIndex_ = threadIndex;
        flags_ |= DATA_HELD;
    }
    if (choice.raised) {
        flags_ &= ~PendingFlag(RaisedBy(choice.kind));
        event = {};
        event.eventId = choice.kind;
    } else {
        std::list<Submitted>& events = backlogs_[choice.kind].events;
        event = events.front().event;
        events.pop_front();
        if (events.empty()) submittedKinds_ &= ~EventBit(choice.kind);
    }
    event.pid = pid_;
    event.groupId = id_;
    event.submitTime = choice.timeNs / NS_PER_US;
    event.scheduleTime = NowNs() / NS_PER_US;
}

// Lets go of the mutex until there may be something for the thread: by watching the first time, then by sleeping.
void EventGroup::Idle(Lock& lock, Waiter& waiter, int64_t deadlineNs) {
    const bool watch = watcher_ == nullptr && Rhythm::IsInStream() && !std::exchange(waiter.hasWatched, true);
    if (watch) {
        watcher_ = &waiter;
        flags_ |= ((waiter.bitmap & EventBit(EVENT_DATA_ARRIVED)) != 0 ? DATA_WATCHED : 0U) |
                  ((waiter.bitmap & EventBit(EVENT_FULL_TO_NOT_FULL)) != 0 ? ROOM_WATCHED : 0U);
    }
    waiter.roused.store(0, std::memory_order_relaxed);
    idle_.push_back(&waiter);
    SummonAndUnlock(lock);
    if (watch) {
        Watch(waiter, deadlineNs);
    } else {
        FutexWait(&waiter.roused, deadlineNs);
    }
    lock.lock();
    if (watch) {
        watcher_ = nullptr;
        flags_ &= ~(DATA_WATCHED | ROOM_WATCHED);
    }
    idle_.erase(std::find(idle_.begin(), idle_.end(), &waiter));
    if (waiter.summonedFor != NO_KIND) --backlogs_[std::exchange(waiter.summonedFor, NO_KIND)].summoned;
}

void EventGroup::Watch(const Waiter& waiter, int64_t deadlineNs) const {
    const int64_t endNs = std::min(deadlineNs, NowNs() + WATCH_NS);
    while (waiter.roused == 0 && (RaisedKinds(flags_) & waiter.bitmap) == 0 && NowNs() < endNs) RelaxCpu();
}

// Picks an idle thread for an event that no thread is on its way to yet. One is enough: every thread that is summoned
// comes through here again before it returns or goes back to sleep.
EventGroup::Waiter* EventGroup::Summon() {
    if (idle_.empty()) return nullptr;
    const uint64_t raisedKinds = RaisedKinds(flags_);
    for (uint64_t kinds = raisedKinds | submittedKinds_; kinds != 0; kinds &= kinds - 1) {
        const uint32_t kind = LowestKind(kinds);
        Backlog& backlog = backlogs_[kind];
        if (backlog.summoned >= backlog.events.size() + (raisedKinds >> kind & 1)) continue;
        const auto suits = [kind](const Waiter* waiter) {
            return waiter->summonedFor == NO_KIND && (waiter->bitmap & EventBit(kind)) != 0;
        };
        const auto latest = std::find_if(idle_.rbegin(), idle_.rend(), suits);
        if (latest == idle_.rend()) continue;
        Waiter* waiter = watcher_ != nullptr && suits(watcher_) ? watcher_ : *latest;
        waiter->summonedFor = kind;
        waiter->roused = 1;
        ++backlog.summoned;
        return waiter;
    }
    return nullptr;
}

// The system call comes after the unlock, so that the thread does not wake only to wait for the mutex.
void EventGroup::SummonAndUnlock(Lock& lock) {
    const Waiter* waiter = Summon();
    const std::atomic<uint32_t>* sleeper = waiter != nullptr && waiter != watcher_ ? &waiter->roused : nullptr;
    lock.unlock();
    if (sleeper == nullptr) return;
    FutexWake(sleeper);
    Rhythm::Interrupt();
}

void EventGroup::RouseAll() {
    for (Waiter* waiter : idle_) {
        waiter->roused = 1;
        FutexWake(&waiter->roused);
    }
}

}  // namespace veltra
