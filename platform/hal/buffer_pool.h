// Buffers, their handles, and the pools that recycle both.
//
// An Mbuf* is no address. It is the index of a Record and that record's generation, which is odd while the handle is
// live and moves on when it is freed. Records are never released, so any number can be checked safely, and a freed
// handle stays refused after its record has been reused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "support.h"
#include "veltra/hal_types.h"

namespace veltra {

using Handle = uint64_t;  // the top bit is always clear

inline constexpr uint64_t MAX_BUFFER_SIZE = uint64_t{4} << 30;
inline constexpr uint32_t MAX_ALIGNMENT = 2U << 20;

// One handle and, unless that is a reference copy, the buffer behind it. The plain fields are written only while no
// handle to the record is live; the atomic ones may also be read by a consumer that looks into a queue.
struct alignas(CACHE_LINE) Record {
    std::atomic<Handle> handle{0};
    std::atomic<Record*> buffer{nullptr};  // this record, or the one it is a reference copy of
    std::atomic<uint64_t> dataLength{0};
    uint64_t size = 0;
    std::atomic<void*> data{nullptr};
    void* allocation = nullptr;        // what `data` lies in; stays with the record while that is pooled
    std::atomic<uint32_t> handles{0};  // live handles to this buffer
    uint32_t sizeClass = 0;
    MbufType type = MBUF_TYPE_PLAIN;
    alignas(CACHE_LINE) std::array<uint64_t, MBUF_HEAD_SIZE / sizeof(uint64_t)> head{};
};

inline constexpr uint32_t GENERATION_SHIFT = 32;
inline constexpr Handle ONE_GENERATION = Handle{1} << GENERATION_SHIFT;
inline constexpr uint32_t RECORDS_PER_CHUNK = 256;
inline constexpr uint32_t CHUNK_LIMIT = 65536;

inline std::array<std::atomic<Record*>, CHUNK_LIMIT> g_recordChunks;

inline Handle ToHandle(const Mbuf* mbuf) {
    return reinterpret_cast<uintptr_t>(mbuf);
}

inline Mbuf* ToMbuf(Handle handle) {
    return reinterpret_cast<Mbuf*>(handle);
}

// The record that a handle names, live or not; null for a number that cannot be a handle.
inline Record* RecordOf(Handle handle) {
    const auto index = static_cast<uint32_t>(handle);
    if ((handle & ONE_GENERATION) == 0 || index / RECORDS_PER_CHUNK >= CHUNK_LIMIT) return nullptr;
    Record* chunk = g_recordChunks[index / RECORDS_PER_CHUNK].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + index % RECORDS_PER_CHUNK;
}

// The buffer behind a live handle, otherwise null.
inline Record* FindBuffer(Handle handle) {
    const Record* record = RecordOf(handle);
    if (record == nullptr || record->handle.load(std::memory_order_acquire) != handle) return nullptr;
    return record->buffer.load(std::memory_order_acquire);
}

// Counts the refusal of a handle as misuse if that handle has been freed.
__attribute__((cold)) void NoteRefused(Handle handle);

// FindBuffer for a handle that a caller claims to own.
inline Record* UseBuffer(Handle handle) {
    Record* buffer = FindBuffer(handle);
    if (buffer == nullptr) NoteRefused(handle);
    return buffer;
}

// These answer a new handle, or NO_HANDLE when memory has run out.
inline constexpr Handle NO_HANDLE = 0;
Handle AllocateBuffer(uint64_t size, uint32_t alignment);
Handle WrapBlock(void* block, uint64_t length);
Handle CopyReference(Record& buffer);

// False when the handle is not live.
bool FreeHandle(Handle handle);

uint64_t LiveHandles();
uint64_t MisusedHandles();

}  // namespace veltra
