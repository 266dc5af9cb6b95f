/*
 * Keeps a table of malloc blocks by start address, with a share count for each kind of holder.
 * Allocate enters a block, Share and Release adjust its counts, and the release that brings both
 * to zero frees it, all under one mutex.
 */
#include "raw_blocks.h"

#include <algorithm>
#include <cstdlib>

#include "support.h"
#include "veltra/host_controls.h"

namespace veltra {

void* RawBlocks::Allocate(uint64_t size) {
    // malloc(0) may answer null, which would pass for exhausted memory. The entry still records
    // size 0.
    void* block = std::malloc(std::max<uint64_t>(size, 1));
    if (block == nullptr) return nullptr;
    const std::lock_guard lock(mutex_);
    Block& entry = blocks_[block];
    entry.size = size;
    entry.shares[CALLER] = 1;
    return block;
}

bool RawBlocks::Share(void* block, uint64_t length, Holder holder) {
    const std::lock_guard lock(mutex_);
    const auto entry = blocks_.find(block);
    if (entry == blocks_.end() || length > entry->second.size) return false;
    ++entry->second.shares[holder];
    return true;
}

bool RawBlocks::Release(void* block, Holder holder) {
    const std::lock_guard lock(mutex_);
    const auto entry = blocks_.find(block);
    if (entry == blocks_.end() || entry->second.shares[holder] == 0) return false;
    auto& shares = entry->second.shares;
    --shares[holder];
    if (shares[CALLER] == 0 && shares[BUFFER] == 0) {
        blocks_.erase(entry);
        std::free(block);
    }
    return true;
}

uint64_t RawBlocks::HeldByCallers() {
    const std::lock_guard lock(mutex_);
    // Counts blocks, not shares: two caller shares in one block make 1.
    return std::count_if(blocks_.begin(), blocks_.end(),
                         [](const auto& entry) { return entry.second.shares[CALLER] != 0; });
}

}  // namespace veltra

uint64_t hostLiveBlocks() {
    return veltra::Immortal<veltra::RawBlocks>().HeldByCallers();
}
