// What a producer writes at the end of a buffer's private head, so that groups can spread and merge its stream.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bkx {

// A head that carries a trailer has at least this many bytes.
inline constexpr uint32_t MIN_HEAD_SIZE = 256;

// The last bytes of the head. The library only reads it, and every copy of the buffer carries it on.
struct HeadTrailer {
    uint64_t transId;  // a hash group picks member (transId + routeLabel) % members, and refuses a sum of 0
    uint8_t reserved[52];
    uint32_t routeLabel;  // a source group takes a buffer with a label at once, whatever its transaction id
};
static_assert(sizeof(HeadTrailer) == 64 && offsetof(HeadTrailer, routeLabel) == 60);

}  // namespace bkx
