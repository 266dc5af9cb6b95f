#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "gateway/channel/comm_channel_manager.h"
#include "gateway/fsm_types.h"
#include "tramline/config_protocol.h"

namespace tvr {
class Entity;
struct EntityCreateParams;
struct EntityKey;
}  // namespace tvr

namespace bkx {

// What a key says of an endpoint besides its id and its device.
struct EntityAttrs {
    tvr::EntityType type = tvr::ENTITY_QUEUE;
    uint32_t queueType = QUEUE_TYPE_PLAIN;
    tvr::CommChannelPtr commChannel;  // of a channel

    GroupPolicy groupPolicy = GroupPolicy::HASH;  // these three: of a group
    uint32_t transIdStep = 1;
    uint32_t firstTransId = 0;

    uint32_t globalId = 0;
    uint32_t modelUuid = 0;
    uint32_t schedCfgKey = 0;
};

// The key of one endpoint in the routing table. Id, kind, queue type and device name it; the rest rides along.
struct EntityInfo : EntityAttrs {
    EntityInfo(uint32_t entityId, uint32_t entityDeviceId, const EntityAttrs& attrs = {});

    bool operator==(const EntityInfo& other) const {
        return id == other.id && type == other.type && queueType == other.queueType && deviceId == other.deviceId;
    }

    // The entity of one side of the endpoint, as the registry names it and makes it.
    tvr::EntityKey ToEntityKey(tvr::Direction side) const;
    tvr::EntityCreateParams ToCreateParams(tvr::Direction side, int32_t hostGrpId) const;

    uint32_t id;
    uint32_t deviceId;
    std::string description;
    std::shared_ptr<tvr::Entity> entityPtr;  // set only in the keys of live routes
};

struct EntityInfoHash {
    size_t operator()(const EntityInfo& info) const noexcept { return info.id ^ static_cast<uint16_t>(info.type); }
};

using EntityInfoPtr = std::shared_ptr<EntityInfo>;
using EntityInfoSet = std::unordered_set<EntityInfo, EntityInfoHash>;
using RelationTable = std::unordered_map<EntityInfo, EntityInfoSet, EntityInfoHash>;

}  // namespace bkx
