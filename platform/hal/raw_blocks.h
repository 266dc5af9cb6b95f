#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace veltra {

// The memory behind wrapped buffers. Callers and buffers hold shares in a block, and it goes with the last share.
class RawBlocks {
public:
    enum Holder { CALLER, BUFFER, HOLDER_COUNT };

    // The caller holds the one share of the new block. Null when memory has run out.
    void* Allocate(uint64_t size);
    // False unless this is a block of at least `length` bytes.
    bool Share(void* block, uint64_t length, Holder holder);
    // False unless this is a block in which `holder` has a share.
    bool Release(void* block, Holder holder);
    // The blocks in which a caller holds a share, and which only halBuffPut takes back.
    uint64_t HeldByCallers();

private:
    struct Block {
        uint64_t size;
        std::array<uint32_t, HOLDER_COUNT> shares;
    };

    std::mutex mutex_;
    std::unordered_map<void*, Block> blocks_;
};

}  // namespace veltra
