// A bounded first-in-first-out ring of handles for any number of producers and consumers, without locks.
//
// A producer claims a position by moving the tail and then fills that position's slot. A consumer reads the slot at the
// head and keeps what it read if it can move the head. A slot's top bit tells the laps apart, so consumers never write
// to slots, and producers read the head only when the ring seems full.
//
// Two promises keep wake-ups from being lost. Both rest on sequentially consistent accesses:
// - after a call has found the ring empty, some Push has yet to fill its slot, and sees all that preceded that call;
// - after a call has found the ring full, WasFull holds for the handle that is popped next.
//
// A ring can be closed and opened again under running calls. Positions never repeat and slot memory is never
// released, so a call that is overtaken reads harmless values and then fails to move the head or the tail.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "buffer_pool.h"
#include "support.h"
#include "veltra/hal_types.h"

namespace veltra {

class Ring {
public:
    using Slot = std::atomic<uint64_t>;

    static constexpr uint32_t MAX_DEPTH = 1U << 20;

    // The caller keeps Open, Close and Totals apart from each other. Open is false when memory has run out.
    bool Open(uint32_t depth);
    // Answers the handles that were left in the ring.
    std::vector<Handle> Close();

    struct Totals {
        uint64_t pushed;
        uint64_t popped;
    };
    Totals CountTotals() const;

    bool IsOpen() const { return (head_.load() & CLOSED) == 0; }
    uint32_t Depth() const { return depth_.load(std::memory_order_relaxed); }

    DrvResult Push(Handle handle) {
        uint64_t position = tail_.load();
        do {
            if ((position & CLOSED) != 0) return DRV_NO_SUCH_QUEUE;
            if (IsFullAt(position)) return DRV_QUEUE_FULL;
        } while (!tail_.compare_exchange_weak(position, position + 1));
        IsFullAt(position + 1);  // leaves the mark if this handle fills the ring
        const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
        Slot* slots = slots_.load(std::memory_order_relaxed);
        PrefetchToWrite(&slots[(position + WRITE_AHEAD) & (capacity - 1)]);
        slots[position & (capacity - 1)].store(handle | LapBit(position, capacity));
        return DRV_OK;
    }

    // The handle at the front. It belongs to the caller only once Pop has succeeded.
    struct Front {
        uint64_t position;
        Handle handle;
        const Slot* slots;
        uint64_t capacity;
    };

    DrvResult Look(Front& front) const {
        for (;;) {
            const uint64_t position = head_.load();
            if ((position & CLOSED) != 0) return DRV_NO_SUCH_QUEUE;
            const Slot* slots = slots_.load(std::memory_order_acquire);
            const uint64_t capacity = capacity_.load(std::memory_order_acquire);
            if (head_.load() != position) continue;  // the two may be of different openings
            const uint64_t word = slots[position & (capacity - 1)].load();
            if (head_.load() != position) continue;  // the slot may be of a later lap
            front = {position, word & ~LAP_BIT, slots, capacity};
            return (word & LAP_BIT) == LapBit(position, capacity) ? DRV_OK : DRV_QUEUE_EMPTY;
        }
    }

    // Open, and nothing pushed that has not been popped. Unlike Look it leaves the slots, a page of their own, alone.
    bool IsDrained() const {
        const uint64_t head = head_.load();
        return (head & CLOSED) == 0 && tail_.load() == head;
    }

    bool IsStillFront(const Front& front) const { return head_.load() == front.position; }

    // False when another consumer was quicker.
    bool Pop(const Front& front) {
        uint64_t position = front.position;
        if (!head_.compare_exchange_strong(position, position + 1)) return false;
        if (front.position >= readAheadEnd_.load(std::memory_order_relaxed)) ReadAhead(front);
        return true;
    }

    // Whether the ring has been full with this handle at its front.
    bool WasFull(const Front& front) const { return fullMark_.load() > front.position; }

private:
    static constexpr uint64_t READ_AHEAD = 32;
    static constexpr uint64_t WRITE_AHEAD = 16;
    static constexpr uint64_t CLOSED = uint64_t{1} << 63;   // in head_ and tail_
    static constexpr uint64_t LAP_BIT = uint64_t{1} << 63;  // in a slot; set on even laps, so a zeroed ring is empty

    static uint64_t LapBit(uint64_t position, uint64_t capacity) { return (position & capacity) == 0 ? LAP_BIT : 0; }

    bool IsFullAt(uint64_t tail) {
        return tail >= knownHead_.load(std::memory_order_acquire) + Depth() && ConfirmFullAt(tail);
    }
    bool ConfirmFullAt(uint64_t tail);
    void ReadAhead(const Front& front);

    // Changed only by Open.
    alignas(THREAD_DISTANCE) std::atomic<Slot*> slots_{nullptr};
    std::atomic<uint64_t> capacity_{0};  // a power of two, with room to write ahead of a full ring
    std::atomic<uint32_t> depth_{0};
    uint64_t firstPosition_ = 0;

    // The producers' line.
    alignas(THREAD_DISTANCE) std::atomic<uint64_t> tail_{CLOSED};
    std::atomic<uint64_t> knownHead_{0};  // never ahead of head_

    // The consumers' line.
    alignas(THREAD_DISTANCE) std::atomic<uint64_t> head_{CLOSED};
    std::atomic<uint64_t> fullMark_{0};  // one more than the last head at which a producer found the ring full
    std::atomic<uint64_t> readAheadEnd_{0};
};

}  // namespace veltra
