#include "client/endpoint.h"

namespace bkx::client {
namespace {

uint16_t ResIdOf(uint32_t deviceId) {
    return RES_ID_DEVICE_GIVEN | (deviceId & RES_ID_DEVICE_MASK);
}

}  // namespace

Endpoint::Endpoint(EndpointType type) {
    record_.type = type;
    record_.transIdStep = 1;
}

Endpoint::Endpoint(const Queue& queue) : Endpoint(ENDPOINT_TYPED_QUEUE) {
    record_.resId = ResIdOf(queue.DeviceId());
    record_.queue = {queue.Id(), QUEUE_TYPE_PLAIN};
}

Endpoint Endpoint::QueueId(uint32_t id) {
    Endpoint endpoint(ENDPOINT_QUEUE);
    endpoint.record_.queue = {id, QUEUE_TYPE_PLAIN};
    return endpoint;
}

Endpoint Endpoint::ClientQueue(const Queue& queue) {
    Endpoint endpoint(queue);
    endpoint.record_.queue.queueType = QUEUE_TYPE_CLIENT;
    return endpoint;
}

Endpoint Endpoint::Group(uint32_t id, GroupPolicy policy) {
    Endpoint endpoint(ENDPOINT_GROUP);
    endpoint.record_.group = {id, policy};
    return endpoint;
}

Endpoint Endpoint::Channel(const CommChannelAttr& attr) {
    Endpoint endpoint(ENDPOINT_CHANNEL);
    endpoint.record_.channel = attr;
    return endpoint;
}

Endpoint Endpoint::Channel(uint64_t handle, uint32_t tag, uint32_t localRank, uint32_t peerRank, uint32_t depth) {
    return Channel({handle, tag, tag, localRank, peerRank, depth, depth});
}

Endpoint Endpoint::OnDevice(uint32_t deviceId) const {
    Endpoint copy = *this;
    copy.record_.resId = ResIdOf(deviceId);
    return copy;
}

Endpoint Endpoint::InModel(uint32_t rootModelId) const {
    Endpoint copy = *this;
    copy.record_.schedCfgKey = rootModelId;
    return copy;
}

Endpoint Endpoint::WithGlobalId(uint32_t globalId) const {
    Endpoint copy = *this;
    copy.record_.globalId = globalId;
    return copy;
}

Endpoint Endpoint::WithModelUuid(uint32_t modelUuid) const {
    Endpoint copy = *this;
    copy.record_.modelUuid = modelUuid;
    return copy;
}

Endpoint Endpoint::WithTransIds(uint32_t first, uint32_t step) const {
    Endpoint copy = *this;
    copy.record_.startTransId = first;
    copy.record_.transIdStep = step;
    return copy;
}

}  // namespace bkx::client
