// What ranks say to each other: ZeroMQ messages of two frames, a Header and a body that may be empty.
#pragma once

#include <cerrno>
#include <cstdint>
#include <limits>
#include <zmq.hpp>

namespace dunx {

inline constexpr uint32_t WIRE_MAGIC = 0x31584E44;  // also tells a peer of the other byte order from a friend
inline constexpr uint32_t MAX_MESSAGE_SIZE = std::numeric_limits<int32_t>::max();

// The sender's name for a message, which the receiver hands back once it has received it.
using Ticket = uint64_t;

// Drawn at random for each communicator, to tell it from those that had its address before.
using Epoch = uint32_t;
inline constexpr Epoch UNKNOWN_EPOCH = 0;

enum class Kind : uint32_t {
    BEAT = 1,     // a sign of life; with an unknown destination epoch, a greeting
    OPEN = 2,     // first on the data connection
    MESSAGE = 3,  // the body is the user's
    RECEIPT = 4,  // the body is an array of tickets
    GOODBYE = 5,  // last on the control connection
};

struct Header {
    uint32_t magic;
    Kind kind;
    uint16_t srcRank;
    uint16_t dstRank;
    Epoch srcEpoch;
    Epoch dstEpoch;
    uint32_t tag;   // MESSAGE only
    Ticket ticket;  // MESSAGE only
};
static_assert(sizeof(Header) == 32, "no padding, and short enough for ZeroMQ to carry without an allocation");

// ZeroMQ gets one thread to read and one to write, so that receipts take no time from the data they answer.
inline constexpr int IO_THREADS = 2;
inline constexpr uint64_t READING_THREAD = 1;  // as affinity masks
inline constexpr uint64_t WRITING_THREAD = 2;

// Even a ZeroMQ call that does not wait fails when a signal arrives.
template <typename Call>
auto Uninterrupted(Call call) {
    for (;;) {
        try {
            return call();
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) throw;
        }
    }
}

}  // namespace dunx
