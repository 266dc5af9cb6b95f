// A root model's side of src/proto/dynamic_sched_message.proto.
//
// Written by hand because the library has registered that schema with the protobuf runtime, which refuses a second
// generated copy in the same process.
#pragma once

#include <cstdint>
#include <vector>

#include "client/bytes.h"

namespace bkx::client {

// One buffer and one group. To answer, set `chosenIndex` and send it back.
struct SchedEntry {
    uint32_t queueId = 0;
    uint32_t srcGlobalId = 0;
    uint32_t groupGlobalId = 0;
    uint32_t modelUuid = 0;
    uint64_t transId = 0;
    uint32_t routeLabel = 0;

    uint32_t chosenIndex = 0;  // the member's place in the group
    bool needCache = false;    // the choice holds for all waiting and later buffers of this source and group
};

struct SchedRequest {
    uint32_t inputIndex = 0;
    std::vector<SchedEntry> entries;
};

// Throws std::out_of_range or std::invalid_argument if the bytes are no request.
SchedRequest DecodeSchedRequest(const Bytes& bytes);

// Every request is owed one response, in the order of the requests.
Bytes EncodeSchedResponse(const std::vector<SchedEntry>& entries);

}  // namespace bkx::client
