// From the endpoint records of a request to keys of the routing table.
#include <memory>
#include <new>

#include "common/log.h"
#include "common/run_context.h"
#include "common/strings.h"
#include "gateway/channel/comm_channel_manager.h"
#include "router/config_info_operator.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

// The id of a queried channel that nobody has registered. It matches no route.
constexpr uint32_t UNKNOWN_CHANNEL_ID = UINT32_MAX;

bool IsValidDepth(uint32_t depth) {
    return depth >= 1 && depth <= MAX_TAG_DEPTH;
}

int32_t CheckCommChannelAttr(const CommChannelAttr& attr, bool skipDepthCheck) {
    if (attr.localTagId != attr.peerTagId) {
        BKX_LOG_ERROR("Local tag id[%u] is not equal with peer tag id[%u]. Please check!", attr.localTagId,
                      attr.peerTagId);
        return BKX_PARAM_INVALID;
    }
    if (attr.localRankId == attr.peerRankId) {
        BKX_LOG_ERROR("local rank id[%u] is equal with peer rank id[%u]. Please check!", attr.localRankId,
                      attr.peerRankId);
        return BKX_PARAM_INVALID;
    }
    if (skipDepthCheck) return BKX_OK;
    if (!IsValidDepth(attr.localTagDepth)) {
        BKX_LOG_ERROR("Local tag depth[%u] is invalid, max tag depth is [%u].", attr.localTagDepth, MAX_TAG_DEPTH);
        return BKX_PARAM_INVALID;
    }
    if (!IsValidDepth(attr.peerTagDepth)) {
        BKX_LOG_ERROR("Peer tag depth[%u] is invalid, max tag depth is [%u].", attr.peerTagDepth, MAX_TAG_DEPTH);
        return BKX_PARAM_INVALID;
    }
    return BKX_OK;
}

tvr::CommChannel MakeChannel(const CommChannelAttr& attr) {
    tvr::CommChannel channel;
    channel.handle = attr.handle;
    channel.localTagId = attr.localTagId;
    channel.peerTagId = attr.peerTagId;
    channel.localRankId = attr.localRankId;
    channel.peerRankId = attr.peerRankId;
    channel.localTagDepth = attr.localTagDepth;
    channel.peerTagDepth = attr.peerTagDepth;
    channel.description = Format("handle:%lu, rank:%u->%u, tag:%u->%u", attr.handle, attr.localRankId, attr.peerRankId,
                                 attr.localTagId, attr.peerTagId);
    return channel;
}

// These two fill in what depends on the type of the endpoint and answer its id, or nothing for a refused record.

std::optional<uint32_t> ReadChannel(const CommChannelAttr& attr, bool isQuery, EntityAttrs& attrs) {
    if (CheckCommChannelAttr(attr, isQuery) != BKX_OK) return std::nullopt;
    tvr::CommChannelManager& registry = tvr::CommChannelManager::GetInstance();
    const tvr::CommChannel channel = MakeChannel(attr);
    attrs.type = tvr::ENTITY_TAG;
    attrs.commChannel = isQuery ? registry.FindCommChannel(channel) : registry.CreateCommChannel(channel);
    return attrs.commChannel == nullptr ? UNKNOWN_CHANNEL_ID : attrs.commChannel->channelId;
}

std::optional<uint32_t> ReadTypedFields(const EndpointRecord& endpoint, bool isQuery, EntityAttrs& attrs) {
    switch (endpoint.type) {
        case ENDPOINT_QUEUE:
            return uint32_t{endpoint.queue.id};
        case ENDPOINT_TYPED_QUEUE:
            attrs.queueType = endpoint.queue.queueType;
            return uint32_t{endpoint.queue.id};
        case ENDPOINT_GROUP:
            attrs.type = tvr::ENTITY_GROUP;
            attrs.groupPolicy = endpoint.group.policy;
            return uint32_t{endpoint.group.id};
        case ENDPOINT_CHANNEL:
            return ReadChannel(endpoint.channel, isQuery, attrs);
        default:
            BKX_LOG_DEBUG("Unsupport endpoint type[%d].", endpoint.type);
            return std::nullopt;
    }
}

uint32_t ToLocalDevice(uint32_t hostDevice) {
    if (InHostContext() || drvGetLocalDevIDByHostDevID == nullptr) return hostDevice;
    uint32_t localDevice = hostDevice;
    if (drvGetLocalDevIDByHostDevID(hostDevice, &localDevice) == DRV_OK) return localDevice;
    BKX_LOG_INFO("host devid(%u) transform to local devid.", hostDevice);
    return hostDevice;
}

}  // namespace

EntityInfoPtr ConfigInfoOperator::CreateEntityInfo(const EndpointRecord& endpoint, KeyUse use) const {
    EntityAttrs attrs;
    const std::optional<uint32_t> id = ReadTypedFields(endpoint, use == KeyUse::QUERY, attrs);
    if (!id) return nullptr;
    attrs.globalId = endpoint.globalId;
    attrs.modelUuid = endpoint.modelUuid;
    attrs.schedCfgKey = endpoint.schedCfgKey;
    if (version_ >= CLIENT_VERSION_TRANS_ID) {
        attrs.transIdStep = endpoint.transIdStep;
        attrs.firstTransId = endpoint.startTransId;
    }

    try {
        auto key = std::make_shared<EntityInfo>(*id, KeyDevice(endpoint), attrs);
        BKX_LOG_INFO("Create entity success: %s", key->description.c_str());
        return key;
    } catch (const std::bad_alloc&) {
        BKX_LOG_ERROR("Create entity info ptr failed, id[%u], type[%d].", *id, attrs.type);
        return nullptr;
    }
}

uint32_t ConfigInfoOperator::OwnerDevice(const EndpointRecord& endpoint) const {
    return (endpoint.resId & RES_ID_DEVICE_GIVEN) != 0 ? endpoint.resId & RES_ID_DEVICE_MASK : deviceId_;
}

uint32_t ConfigInfoOperator::KeyDevice(const EndpointRecord& endpoint) const {
    const uint32_t owner = OwnerDevice(endpoint);
    if (endpoint.type != ENDPOINT_TYPED_QUEUE) return GlobalCfg::GetInstance().GetNumaFlag() ? owner : deviceId_;

    const uint32_t local = ToLocalDevice(owner);
    BKX_LOG_INFO(
        "[CreateEntityInfo] qid=%u, endpoint.resId=%u, isHostQueue=%d, onwerDeviceId=%u, localDeviceId=%u, queueType=%u",
        endpoint.queue.id, endpoint.resId, (endpoint.resId & RES_ID_HOST_QUEUE) != 0, owner, local,
        endpoint.queue.queueType);
    return local;
}

}  // namespace bkx
