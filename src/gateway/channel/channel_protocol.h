// What travels on a channel's tag, and the records that follow it on its way.
//
// A sender announces itself with a message of count 0, the link message. Each buffer then crosses as two messages,
// its data and its head. Nothing but their order tells these two apart, so no message may ever be left out.
#pragma once

#include <cstdint>

#include "common/mbuf.h"
#include "common/status.h"
#include "veltra/dunx_types.h"

namespace tvr {

inline constexpr uint32_t LINK_MESSAGE_COUNT = 0;
inline constexpr uint32_t UNKNOWN_MESSAGE_COUNT = UINT32_MAX;
inline constexpr uint32_t MESSAGES_PER_BUFFER = 2;

// A sender that cannot tell whether a message of its has gone out no longer knows whether the peer waits for data or
// for a head. It then sends two messages of RESET_MESSAGE_COUNT bytes, more than any head has, before anything else. A
// receiver takes the first of them that comes in a head's place for what it is, drops the buffer of that pair, and
// drops all that follows until the next link message, with which the next sender begins.
inline constexpr uint32_t RESET_MESSAGES = 2;
inline constexpr uint32_t RESET_MESSAGE_COUNT = 64 * 1024;
static_assert(MBUF_HEAD_SIZE < RESET_MESSAGE_COUNT, "a reset must be longer than any head");

// Calls in a row for one message that the library refuses without having posted it.
inline constexpr uint32_t SEND_ATTEMPTS = 3;

// A head or reset that an unbound sender owes, once the library has refused it, waits this long before it is asked for
// again, however many events come meanwhile: a refusal after which the message may have gone out is no cheaper to
// repeat than one that posted nothing, and the peer drops each that arrives. A full tag waits for completions instead.
inline constexpr uint64_t OWED_SEND_PACE_US = 250000;

// Bytes of buffers that one communicator may keep while nobody knows whether the library still uses them, besides the
// largest of them. Past them, the communicator takes no new work until enough of them are freed.
inline constexpr uint64_t KEPT_BYTES_LIMIT = 16 << 20;

// The refusals of DunxIsend after which nothing was posted, so that the message may be sent again. After any other
// the message may have gone out.
constexpr bool PostedNothing(int32_t ret) {
    return ret == DUNX_INVALID_ARGUMENT || ret == DUNX_INVALID_HANDLE || ret == DUNX_INTERNAL_ERROR ||
           ret == DUNX_TAG_FULL;
}

// Of those, the ones that may pass. A full tag waits for completions; the library may take the other at once.
constexpr bool MayPassLater(int32_t ret) {
    return ret == DUNX_TAG_FULL || ret == DUNX_INTERNAL_ERROR;
}
constexpr bool MaySendAgainAtOnce(int32_t ret) {
    return ret == DUNX_INTERNAL_ERROR;
}

// The refusals of DunxImrecv and DunxGetCount that take nothing off the tag, so that the call may be made again. After
// any other, DunxImrecv may have taken the message, and may still write into the buffer.
constexpr bool TookNothing(int32_t ret) {
    return ret == DUNX_INVALID_ARGUMENT || ret == DUNX_INTERNAL_ERROR;
}

// The refusals of DunxImprobe that no later probe can overcome: a handle that the library does not know, a peer rank
// beyond the rank table, or no library at all.
constexpr bool RefusesForGood(int32_t probeRet) {
    return probeRet == DUNX_INVALID_ARGUMENT || probeRet == DUNX_INVALID_HANDLE ||
           probeRet == bkx::BKX_DUNX_FUNCTION_MISSING;
}

// Where a receiver stands in the messages of its peer.
struct MessageSequence {
    enum Next { DATA, HEAD, UNKNOWN };

    Next next = DATA;
    bool linked = false;  // a link message has come

    void Advance(uint32_t count) {
        if (count == LINK_MESSAGE_COUNT) {
            linked = true;
            if (next == UNKNOWN) next = DATA;  // a new sender begins with a whole buffer
        } else if (count == UNKNOWN_MESSAGE_COUNT || (next == HEAD && count >= RESET_MESSAGE_COUNT)) {
            *this = {UNKNOWN, false};
        } else if (next != UNKNOWN) {
            next = next == DATA ? HEAD : DATA;
        }
    }
};

// A receiver's generation rises with every restart, and only buffers of the current one are delivered.
inline constexpr uint64_t STALE_GENERATION = 0;

// A message that a probe has matched. Until it is received, the peer's send cannot complete.
struct CachedEnvelope {
    DunxMessage message = 0;
    uint32_t count = 0;
    uint64_t probeTimeUs = 0;
    uint64_t generation = STALE_GENERATION;
};

// A send or a receive that has started. The requests of a channel are ended in the order in which they started, so
// the request of a head can own the buffer for the data's request too.
struct UncompletedRequest {
    DunxRequest request = 0;
    bool isLink = false;
    bool isDiscard = false;  // a receive into nothing, which may end with an error; its buffer, if any, is dropped
    bkx::MbufPtr mbuf;
    uint64_t startTimeUs = 0;
    uint64_t generation = STALE_GENERATION;
};

// A buffer whose data message has started and whose head message has not.
struct HalfSentBuffer {
    bkx::MbufPtr mbuf;
    void* privInfo = nullptr;
    uint32_t privSize = 0;
};

}  // namespace tvr
