#pragma once

#include <cstdint>

#include "client/queue.h"
#include "tramline/config_protocol.h"

namespace bkx::client {

// One end of a configured route, or a member of a group:
//
//     Endpoint::Group(id, GroupPolicy::HASH).InModel(7).WithGlobalId(2)
class Endpoint {
public:
    // A queue converts to the endpoint that names it, on whichever device it is.
    Endpoint(const Queue& queue);
    explicit Endpoint(const EndpointRecord& record) : record_(record) {}

    static Endpoint QueueId(uint32_t id);
    // The library copies buffers into and out of this queue, instead of handing them over.
    static Endpoint ClientQueue(const Queue& queue);
    static Endpoint Group(uint32_t id, GroupPolicy policy = GroupPolicy::HASH);
    static Endpoint Channel(const CommChannelAttr& attr);
    // A channel with the same tag and the same depth at both ends.
    static Endpoint Channel(uint64_t handle, uint32_t tag, uint32_t localRank, uint32_t peerRank, uint32_t depth);

    // Each of these answers a changed copy.
    [[nodiscard]] Endpoint OnDevice(uint32_t deviceId) const;
    [[nodiscard]] Endpoint InModel(uint32_t rootModelId) const;
    [[nodiscard]] Endpoint WithGlobalId(uint32_t globalId) const;
    [[nodiscard]] Endpoint WithModelUuid(uint32_t modelUuid) const;
    // The transaction ids that a source group awaits.
    [[nodiscard]] Endpoint WithTransIds(uint32_t first, uint32_t step) const;

    const EndpointRecord& Record() const { return record_; }

private:
    explicit Endpoint(EndpointType type);

    EndpointRecord record_{};
};

struct Route {
    Endpoint src;
    Endpoint dst;
};

}  // namespace bkx::client
