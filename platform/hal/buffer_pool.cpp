// A free record keeps its memory and waits, by size class, in the cache of the thread that freed it. Caches trade whole
// batches through a depot, so a thread that only frees feeds one that only allocates at one lock per batch. A buffer
// too large for the classes keeps memory of its size in pages and waits in the depot itself: a lock is nothing next to
// the pages it saves mapping again.
#include "buffer_pool.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "raw_blocks.h"

namespace veltra {
namespace {

// Under AddressSanitizer data is allocated to size and released at once, so that it catches every stray access.
#if __has_feature(address_sanitizer) || defined(__SANITIZE_ADDRESS__)
constexpr bool POOL_DATA = false;
#else
constexpr bool POOL_DATA = true;
#endif

// Class 0 holds the records without pooled memory; each further class has twice the capacity of the one before. The
// large class follows them, and only the depot keeps its records.
constexpr uint32_t BARE_CLASS = 0;
constexpr uint32_t CLASS_COUNT = 20;
constexpr uint32_t LARGE_CLASS = CLASS_COUNT;
constexpr uint64_t SMALLEST_CAPACITY = 64;
constexpr uint64_t MAX_BATCH = 64;
constexpr uint64_t MAX_BATCH_BYTES = uint64_t{32} << 20;
constexpr uint64_t MAX_DEPOT_RECORDS = 16384;
constexpr uint64_t MAX_DEPOT_BYTES = uint64_t{4} << 30;  // room for a few deep queues of 1 MiB buffers; per class
constexpr uint64_t PAGE_BYTES = 4096;
constexpr uint64_t STAGGERED_CAPACITY = 64 << 10;
constexpr Handle HANDLE_MASK = ~Handle{0} >> 1;

constexpr uint64_t CapacityOf(uint32_t sizeClass) {
    return (SMALLEST_CAPACITY << sizeClass) / 2;
}

static_assert(MAX_BUFFER_SIZE <= MAX_DEPOT_BYTES, "the depot must have room for the largest buffer");

uint32_t ClassFor(uint64_t size, uint32_t alignment) {
    if (!POOL_DATA || alignment > CACHE_LINE) return BARE_CLASS;
    if (size <= SMALLEST_CAPACITY) return 1;
    if (size > CapacityOf(CLASS_COUNT - 1)) return size <= MAX_BUFFER_SIZE ? LARGE_CLASS : BARE_CLASS;
    return 1 + __builtin_clzll(SMALLEST_CAPACITY - 1) - __builtin_clzll(size - 1);
}

// The bytes that a record of the class holds for a buffer of this size.
uint64_t CapacityFor(uint32_t sizeClass, uint64_t size) {
    if (sizeClass == BARE_CLASS) return size;
    if (sizeClass == LARGE_CLASS) return (size + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    return CapacityOf(sizeClass);
}

uint64_t BatchOf(uint32_t sizeClass) {
    return std::min(MAX_BATCH, (2 * MAX_BATCH_BYTES / SMALLEST_CAPACITY) >> sizeClass);
}

Handle NextGeneration(Handle handle) {
    return (handle + ONE_GENERATION) & HANDLE_MASK;
}

bool AttachMemory(Record& record, uint64_t size, uint32_t alignment) {
    // Large allocations all start at the same offset in a page, where their first bytes would share one cache set.
    const bool stagger = record.sizeClass != BARE_CLASS && size >= STAGGERED_CAPACITY;
    const uint64_t offset = stagger ? record.handle.load(std::memory_order_relaxed) * CACHE_LINE % PAGE_BYTES : 0;
    void* memory = nullptr;
    if (posix_memalign(&memory, std::max<size_t>(alignment, CACHE_LINE), std::max<uint64_t>(size, 1) + offset) != 0) {
        return false;
    }
    record.allocation = memory;
    record.data = static_cast<char*>(memory) + offset;
    return true;
}

void DetachMemory(Record& record) {
    std::free(record.allocation);
    record.allocation = nullptr;
    record.sizeClass = BARE_CLASS;
}

// Where the threads' caches leave what they have too much of, and fetch what they lack.
class Depot {
public:
    // Moves up to `count` records to `into` and answers how many. Bare records are made when there are none.
    size_t Take(uint32_t sizeClass, Record** into, size_t count) {
        Shelf& shelf = shelves_[sizeClass];
        const std::lock_guard lock(shelf.mutex);
        if (sizeClass == BARE_CLASS && shelf.records.empty()) AddChunk(shelf.records);
        count = std::min(count, shelf.records.size());
        std::copy_n(shelf.records.data() + shelf.records.size() - count, count, into);
        shelf.records.resize(shelf.records.size() - count);
        return count;
    }

    void Put(uint32_t sizeClass, Record* const* records, size_t count) {
        if (Shelve(sizeClass, records, count)) return;
        std::for_each_n(records, count, [](Record* record) { DetachMemory(*record); });
        Shelve(BARE_CLASS, records, count);
    }

    // A large record whose memory holds this size, the one put last; null when there is none.
    __attribute__((cold, noinline)) Record* TakeLarge(uint64_t size) {
        const uint64_t capacity = CapacityFor(LARGE_CLASS, size);
        const std::lock_guard lock(large_.mutex);
        const auto fits = [capacity](const Record* record) {
            return CapacityFor(LARGE_CLASS, record->size) == capacity;
        };
        const auto found = std::find_if(large_.records.rbegin(), large_.records.rend(), fits);
        if (found == large_.records.rend()) return nullptr;
        Record* record = *found;
        large_.records.erase(std::next(found).base());
        large_.bytes -= capacity;
        return record;
    }

    // Keeps a large record with its memory. Room is made by giving back the memory that has waited longest, since the
    // sizes that recur are those freed lately.
    __attribute__((cold, noinline)) void PutLarge(Record& record) {
        const uint64_t capacity = CapacityFor(LARGE_CLASS, record.size);
        for (;;) {
            Record* oldest = nullptr;
            {
                const std::lock_guard lock(large_.mutex);
                if (large_.bytes + capacity <= MAX_DEPOT_BYTES) {
                    large_.records.push_back(&record);
                    large_.bytes += capacity;
                    return;
                }
                oldest = large_.records.front();
                large_.records.erase(large_.records.begin());
                large_.bytes -= CapacityFor(LARGE_CLASS, oldest->size);
            }
            DetachMemory(*oldest);
            Shelve(BARE_CLASS, &oldest, 1);
        }
    }

private:
    struct alignas(CACHE_LINE) Shelf {
        BriefMutex mutex;
        std::vector<Record*> records;
    };

    struct LargeShelf : Shelf {
        uint64_t bytes = 0;  // the capacity of the records together
    };

    bool Shelve(uint32_t sizeClass, Record* const* records, size_t count) {
        Shelf& shelf = shelves_[sizeClass];
        const uint64_t limit = std::min(MAX_DEPOT_RECORDS, MAX_DEPOT_BYTES / CapacityOf(sizeClass));
        const std::lock_guard lock(shelf.mutex);
        if (sizeClass != BARE_CLASS && shelf.records.size() + count > limit) return false;
        shelf.records.insert(shelf.records.end(), records, records + count);
        return true;
    }

    void AddChunk(std::vector<Record*>& records) {
        Record* chunk = chunkCount_ < CHUNK_LIMIT ? new (std::nothrow) Record[RECORDS_PER_CHUNK] : nullptr;
        if (chunk == nullptr) return;
        for (uint32_t i = 0; i < RECORDS_PER_CHUNK; ++i) {
            chunk[i].handle.store(Handle{chunkCount_} * RECORDS_PER_CHUNK + i, std::memory_order_relaxed);
            records.push_back(&chunk[i]);
        }
        g_recordChunks[chunkCount_++].store(chunk, std::memory_order_release);
    }

    std::array<Shelf, CLASS_COUNT> shelves_;
    LargeShelf large_;         // oldest first
    uint32_t chunkCount_ = 0;  // guarded by the mutex of the bare shelf
};

// Written by one thread; read by whoever takes the census.
struct HandleCounts {
    std::atomic<uint64_t> issued{0};
    std::atomic<uint64_t> freed{0};
};

class Census {
public:
    void Join(const HandleCounts& counts) {
        const std::lock_guard lock(mutex_);
        threads_.push_back(&counts);
    }

    void Leave(const HandleCounts& counts) {
        const std::lock_guard lock(mutex_);
        leftBehind_ += counts.issued - counts.freed;
        threads_.erase(std::find(threads_.begin(), threads_.end(), &counts));
    }

    uint64_t Live() {
        const std::lock_guard lock(mutex_);
        uint64_t live = leftBehind_;
        // Frees first: every one that is counted then has its allocation counted too, and the sum is never negative.
        for (const HandleCounts* counts : threads_) live -= counts->freed;
        for (const HandleCounts* counts : threads_) live += counts->issued;
        return live;
    }

private:
    std::mutex mutex_;
    std::vector<const HandleCounts*> threads_;
    uint64_t leftBehind_ = 0;  // the balance of the threads that have ended, modulo 2^64
};

class alignas(CACHE_LINE) ThreadCache {
public:
    ThreadCache() { Immortal<Census>().Join(counts_); }
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;

    ~ThreadCache() {
        for (uint32_t sizeClass = 0; sizeClass < CLASS_COUNT; ++sizeClass) {
            Immortal<Depot>().Put(sizeClass, stacks_[sizeClass].records.data(), stacks_[sizeClass].count);
        }
        Immortal<Census>().Leave(counts_);
    }

    // Null when neither this cache nor the depot has a record of the class.
    Record* Take(uint32_t sizeClass) {
        Stack& stack = stacks_[sizeClass];
        if (stack.count == 0) {
            stack.count = Immortal<Depot>().Take(sizeClass, stack.records.data(), BatchOf(sizeClass));
            if (stack.count == 0) return nullptr;
            Prefetch(stack);
        }
        return stack.records[--stack.count];
    }

    void Put(Record& record) {
        Stack& stack = stacks_[record.sizeClass];
        const uint64_t batch = BatchOf(record.sizeClass);
        if (stack.count == 2 * batch) {
            stack.count = batch;
            Immortal<Depot>().Put(record.sizeClass, &stack.records[batch], batch);
        }
        stack.records[stack.count++] = &record;
    }

    Handle Issue(Record& record, Record& buffer) {
        const Handle handle = NextGeneration(record.handle.load(std::memory_order_relaxed));
        record.buffer.store(&buffer, std::memory_order_release);
        record.handle.store(handle, std::memory_order_release);
        Tally(counts_.issued);
        return handle;
    }

    void CountFreed() { Tally(counts_.freed); }

private:
    struct Stack {
        size_t count = 0;
        std::array<Record*, 2 * MAX_BATCH> records{};
    };

    // A batch from the depot lies in another core's cache. Fetched together, its lines cost about as much as one.
    static void Prefetch(const Stack& stack) {
        const auto top = std::make_reverse_iterator(stack.records.begin() + stack.count);
        std::for_each(top, stack.records.rend(), PrefetchToWrite);
        std::for_each(top, stack.records.rend(), [](const Record* record) {
            if (record->sizeClass != BARE_CLASS) PrefetchToWrite(record->data);
        });
    }

    HandleCounts counts_;
    std::array<Stack, CLASS_COUNT> stacks_;
};

std::atomic<uint64_t> g_misusedHandles{0};

// Most heads are only ever read. Not writing to those leaves them in the caches of all the cores that read them.
void ClearHead(Record& record) {
    ASAN_UNPOISON_MEMORY_REGION(&record.head, sizeof(record.head));
    uint64_t usedBits = 0;
    for (const uint64_t word : record.head) usedBits |= word;
    if (usedBits != 0) record.head.fill(0);
}

Handle IssueBuffer(ThreadCache& cache, Record& record, MbufType type, uint64_t size, uint64_t dataLength) {
    ClearHead(record);
    record.type = type;
    record.size = size;
    record.dataLength.store(dataLength, std::memory_order_release);
    record.handles.store(1, std::memory_order_relaxed);
    return cache.Issue(record, record);
}

Record* TakeWithNewMemory(ThreadCache& cache, uint32_t sizeClass, uint64_t size, uint32_t alignment) {
    Record* record = size <= MAX_BUFFER_SIZE ? cache.Take(BARE_CLASS) : nullptr;
    if (record == nullptr) return nullptr;
    record->sizeClass = sizeClass;
    if (AttachMemory(*record, CapacityFor(sizeClass, size), alignment)) return record;
    record->sizeClass = BARE_CLASS;
    cache.Put(*record);
    return nullptr;
}

void Recycle(ThreadCache& cache, Record& buffer) {
    if (buffer.type == MBUF_TYPE_WRAPPED) Immortal<RawBlocks>().Release(buffer.data, RawBlocks::BUFFER);
    if (buffer.sizeClass == BARE_CLASS) DetachMemory(buffer);
    ASAN_POISON_MEMORY_REGION(&buffer.head, sizeof(buffer.head));
    if (buffer.sizeClass == LARGE_CLASS) {
        Immortal<Depot>().PutLarge(buffer);
    } else {
        cache.Put(buffer);
    }
}

}  // namespace

void NoteRefused(Handle handle) {
    const Record* record = RecordOf(handle);
    if (record != nullptr && handle < record->handle.load(std::memory_order_relaxed)) ++g_misusedHandles;
}

Handle AllocateBuffer(uint64_t size, uint32_t alignment) {
    ThreadCache& cache = PerThread<ThreadCache>::Get();
    const uint32_t sizeClass = ClassFor(size, alignment);
    Record* record = nullptr;
    if (sizeClass == LARGE_CLASS) {
        record = Immortal<Depot>().TakeLarge(size);
    } else if (sizeClass != BARE_CLASS) {
        record = cache.Take(sizeClass);
    }
    if (record == nullptr) record = TakeWithNewMemory(cache, sizeClass, size, alignment);
    return record == nullptr ? NO_HANDLE : IssueBuffer(cache, *record, MBUF_TYPE_PLAIN, size, 0);
}

Handle WrapBlock(void* block, uint64_t length) {
    ThreadCache& cache = PerThread<ThreadCache>::Get();
    Record* record = cache.Take(BARE_CLASS);
    if (record == nullptr) return NO_HANDLE;
    record->data = block;
    return IssueBuffer(cache, *record, MBUF_TYPE_WRAPPED, length, length);
}

Handle CopyReference(Record& buffer) {
    ThreadCache& cache = PerThread<ThreadCache>::Get();
    Record* record = cache.Take(BARE_CLASS);
    if (record == nullptr) return NO_HANDLE;
    buffer.handles.fetch_add(1, std::memory_order_relaxed);
    return cache.Issue(*record, buffer);
}

bool FreeHandle(Handle handle) {
    Record* record = RecordOf(handle);
    Handle expected = handle;
    if (record == nullptr || !record->handle.compare_exchange_strong(expected, NextGeneration(handle))) {
        NoteRefused(handle);
        return false;
    }
    ThreadCache& cache = PerThread<ThreadCache>::Get();
    Record& buffer = *record->buffer.load(std::memory_order_relaxed);
    if (record != &buffer) cache.Put(*record);
    // Only the owner of a handle can copy it, so the owner of the last one has nobody to race with.
    if (buffer.handles.load(std::memory_order_acquire) == 1 || buffer.handles.fetch_sub(1) == 1) Recycle(cache, buffer);
    cache.CountFreed();
    return true;
}

uint64_t LiveHandles() {
    return Immortal<Census>().Live();
}

uint64_t MisusedHandles() {
    return g_misusedHandles;
}

}  // namespace veltra
