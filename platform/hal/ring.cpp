#include "ring.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

namespace veltra {
namespace {

constexpr std::chrono::microseconds PUSH_PATIENCE{50};

// The slot arrays of closed rings, by capacity.
class SpareSlots {
public:
    using Slot = Ring::Slot;

    // The slots are zero. Null when memory has run out.
    Slot* Take(uint64_t capacity) {
        const std::lock_guard lock(mutex_);
        const auto spare = arrays_.find(capacity);
        // With calloc, the part of a deep ring that is never reached costs no memory.
        if (spare == arrays_.end()) return static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
        Slot* slots = arrays_.extract(spare).mapped();
        std::for_each_n(slots, capacity, [](Slot& slot) { slot.store(0, std::memory_order_release); });
        return slots;
    }

    void Put(Slot* slots, uint64_t capacity) {
        const std::lock_guard lock(mutex_);
        arrays_.emplace(capacity, slots);
    }

private:
    std::mutex mutex_;
    std::multimap<uint64_t, Slot*> arrays_;
};

}  // namespace

bool Ring::Open(uint32_t depth) {
    uint64_t capacity = 1;
    while (capacity < depth + 2 * WRITE_AHEAD) capacity *= 2;
    Slot* slots = Immortal<SpareSlots>().Take(capacity);
    if (slots == nullptr) return false;
    // The start of an even lap, so far on that no position from before can make the ring seem full.
    const uint64_t twoLaps = 2 * capacity;
    firstPosition_ = ((tail_ & ~CLOSED) / twoLaps + 1) * twoLaps;
    slots_ = slots;
    capacity_ = capacity;
    depth_ = depth;
    head_ = firstPosition_;
    tail_ = firstPosition_;
    return true;
}

std::vector<Handle> Ring::Close() {
    const uint64_t tail = tail_.fetch_or(CLOSED);
    const uint64_t head = head_.fetch_or(CLOSED);
    const uint64_t capacity = capacity_;
    std::vector<Handle> left;
    for (uint64_t position = head; position < tail; ++position) {
        const Slot& slot = slots_.load()[position & (capacity - 1)];
        // A producer may have claimed the position and not filled it yet.
        while ((slot & LAP_BIT) != LapBit(position, capacity)) std::this_thread::sleep_for(PUSH_PATIENCE);
        left.push_back(slot & ~LAP_BIT);
    }
    Immortal<SpareSlots>().Put(slots_, capacity);
    return left;
}

Ring::Totals Ring::CountTotals() const {
    const uint64_t popped = head_ - firstPosition_;
    return {tail_ - firstPosition_, popped};
}

// Queued buffers lie in the producer's cache, and each would stall the consumer twice. Fetched together, a run of them
// costs about as much as one. They may be taken and freed meanwhile, which only wastes the effort.
void Ring::ReadAhead(const Front& front) {
    std::array<Handle, READ_AHEAD> handles{};
    size_t count = 0;
    for (; count < handles.size(); ++count) {
        const uint64_t position = front.position + count;
        const uint64_t word = front.slots[position & (front.capacity - 1)].load(std::memory_order_relaxed);
        if ((word & LAP_BIT) != LapBit(position, front.capacity)) break;
        handles[count] = word & ~LAP_BIT;
        PrefetchToWrite(RecordOf(handles[count]));
    }
    readAheadEnd_.store(front.position + count, std::memory_order_relaxed);
    std::for_each_n(handles.begin(), count, [](Handle handle) {
        if (const Record* buffer = FindBuffer(handle)) __builtin_prefetch(buffer->data);
    });
}

bool Ring::ConfirmFullAt(uint64_t tail) {
    const uint64_t head = head_.load() & ~CLOSED;
    knownHead_.store(head, std::memory_order_release);
    if (tail < head + Depth()) return false;
    uint64_t mark = fullMark_.load();
    while (mark <= head && !fullMark_.compare_exchange_weak(mark, head + 1)) continue;
    // Either the consumer of `head` will see the mark, or it has made room already.
    return head_.load() == head;
}

}  // namespace veltra
