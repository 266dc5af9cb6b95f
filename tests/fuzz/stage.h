#pragma once

#include <array>
#include <string>
#include <vector>

#include "fuzz/harness.h"

namespace bkx::fuzz {

struct Request {
    uint32_t subEventId = 0;
    Bytes bytes;
};

// What fuzzed control requests may reach: some queues and some loopback addresses. The queues last as long as the
// process, so that they have the same ids, from 0 up, on each device and for every input.
class Stage {
public:
    static constexpr uint32_t DEVICE_COUNT = 3;  // the last one is never served
    static constexpr uint32_t QUEUE_COUNT = 64;
    static constexpr uint32_t RANK_COUNT = 2;

    // Requests mostly name the first few queues as sources, the next few as destinations, and these two for dynamic
    // scheduling.
    static constexpr uint32_t QUEUES_PER_SIDE = 5;
    static constexpr uint32_t REQUEST_QUEUE = 2 * QUEUES_PER_SIDE;
    static constexpr uint32_t RESPONSE_QUEUE = REQUEST_QUEUE + 1;

    static const Stage& Get();

    const Queue& QueueAt(uint32_t deviceId, uint32_t id) const { return queues_[deviceId][id]; }
    const std::string& Address(uint32_t rank) const { return addresses_[rank]; }

    // False for a request that could reach further: one that may name a queue of the library itself, whose client
    // would cut its own line, or whose rank table could lead to a foreign address. `guestQueue`, on the main
    // device, counts as one of the stage's.
    bool Confines(const Request& request, uint32_t guestQueue) const;

    void EmptyQueues() const;

private:
    Stage();

    bool ConfinesRankTable(const Bytes& request) const;

    std::array<std::vector<Queue>, DEVICE_COUNT> queues_;
    std::array<std::string, RANK_COUNT> addresses_;
};

}  // namespace bkx::fuzz
