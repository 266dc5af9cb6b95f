// Control requests as raw bytes, for the tests that send what a well-behaved client would not.
#pragma once

#include <cstdint>
#include <vector>

#include "support/library_test.h"

namespace bkx::test {

using client::Join;
using client::NO_ANSWER;
using client::ReadAt;
using client::Reply;
using testing::ElementsAre;

// An id in range that no queue of a test has.
inline constexpr uint32_t NO_SUCH_QUEUE = INVALID_QUEUE_ID - 1;

// Stands in every byte that the server must neither read nor write.
inline constexpr uint8_t FILLER = 0x5A;

inline Bytes Resized(Bytes bytes, size_t size) {
    bytes.resize(size, FILLER);
    return bytes;
}

inline Bytes Filler(size_t size) {
    return Resized({}, size);
}

inline BindQueueRecord RelationOf(const Queue& src, const Queue& dst) {
    return {src.Id(), dst.Id(), FILLER, ROUTE_END_QUEUE, ROUTE_END_QUEUE, {}};
}

inline Bytes RelationRequest(uint32_t operation, uint32_t routeNum, const Bytes& body, uint64_t context = 0) {
    return Join(MbufMsgHead{static_cast<uint32_t>(sizeof(MbufMsgHead) + body.size()), routeNum, operation, context},
                body);
}

inline Bytes Command(const ConfigMsgHead& head, const Bytes& body = {}, size_t results = 1) {
    return Join(head, body, Filler(results * sizeof(ConfigResultRecord)));
}

// The code of the result record that ends a request.
inline int32_t LastResult(const Bytes& request) {
    return ReadAt<ConfigResultRecord>(request, request.size() - sizeof(ConfigResultRecord)).code;
}

}  // namespace bkx::test
