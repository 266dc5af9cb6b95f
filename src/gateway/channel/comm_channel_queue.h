#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "common/log.h"
#include "gateway/fsm_types.h"

namespace tvr {

// A ring of fixed capacity, for one producer and one consumer at a time. Any thread may ask how full it is.
//
// The indexes are sequentially consistent: its users decide who wakes whom by storing to one variable and then
// reading another.
template <typename Entry>
class CommChannelQueue {
public:
    static constexpr uint32_t MAX_CAPACITY = 16384;

    // Init and Uninit need the ring to themselves.
    FsmStatus Init(uint32_t capacity) {
        const uint32_t depth = capacity + 1;
        if (capacity > MAX_CAPACITY) {
            BKX_LOG_ERROR("Invalid parameter, depth:[%u].", depth);
            return FsmStatus::FSM_FAILED;
        }
        entries_.reset(new (std::nothrow) Entry[depth]);
        if (entries_ == nullptr) {
            BKX_LOG_ERROR("Failed to kzalloc memory for queue, depth=[%u].", depth);
            return FsmStatus::FSM_FAILED;
        }
        BKX_LOG_DEBUG("Succes to alloc memory[%zu].", depth * sizeof(Entry));
        Reset(depth);
        BKX_LOG_DEBUG("Success to init comm channel queue, depth:[%u].", depth);
        return FsmStatus::FSM_SUCCESS;
    }

    void Uninit() {
        if (entries_ != nullptr) {
            entries_.reset();
            BKX_LOG_DEBUG("Success to free memory[%zu].", depth_ * sizeof(Entry));
        }
        Reset(1);
        BKX_LOG_DEBUG("Success to uninit comm channel queue.");
    }

    uint32_t Size() const { return (tail_ + depth_ - head_) % depth_; }

    bool IsEmpty() const {
        BKX_LOG_DEBUG("Check queue empty, head:[%u], tail:[%u], depth:[%u].", head_.load(), tail_.load(), depth_);
        return head_ == tail_;
    }

    bool IsFull() const {
        BKX_LOG_DEBUG("Check queue full, head:[%u], tail:[%u], depth:[%u].", head_.load(), tail_.load(), depth_);
        return Next(tail_) == head_;
    }

    bool Push(Entry entry) {
        BKX_LOG_DEBUG("Push queue, head:[%u], tail:[%u], depth:[%u].", head_.load(), tail_.load(), depth_);
        if (IsFull()) return false;
        entries_[tail_] = std::move(entry);
        tail_ = Next(tail_);
        return true;
    }

    // The oldest entry, or null. It is the consumer's until Pop.
    Entry* Front() {
        BKX_LOG_DEBUG("Get front element from queue, head:[%u], tail:[%u], depth:[%u].", head_.load(), tail_.load(),
                      depth_);
        return IsEmpty() ? nullptr : &entries_[head_];
    }

    std::optional<Entry> Pop() {
        BKX_LOG_DEBUG("Pop queue, head:[%u], tail:[%u], depth:[%u].", head_.load(), tail_.load(), depth_);
        if (IsEmpty()) return std::nullopt;
        std::optional<Entry> entry = std::move(entries_[head_]);
        head_ = Next(head_);
        return entry;
    }

private:
    uint32_t Next(uint32_t index) const { return index + 1 == depth_ ? 0 : index + 1; }

    void Reset(uint32_t depth) {
        depth_ = depth;
        head_ = 0;
        tail_ = 0;
    }

    uint32_t depth_ = 1;  // one slot stays free, which tells a full ring from an empty one
    std::atomic<uint32_t> head_{0};
    std::atomic<uint32_t> tail_{0};
    std::unique_ptr<Entry[]> entries_;
};

}  // namespace tvr
