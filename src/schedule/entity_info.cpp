/*
 * Builds the key of an endpoint and turns it into the forms that the registry takes. The text for
 * the logs is composed once, in the constructor, and the conversions add the side, so one endpoint
 * can have an entity for each direction.
 */
#include "schedule/entity_info.h"

#include "common/strings.h"
#include "gateway/entity_manager.h"

namespace bkx {

// Members are initialised in the order of their declaration, after the base, so id and deviceId
// must stay declared before description, which reads them.
EntityInfo::EntityInfo(uint32_t entityId, uint32_t entityDeviceId, const EntityAttrs& attrs)
    : EntityAttrs(attrs),
      id(entityId),
      deviceId(entityDeviceId),
      description(Format("qid:%u, type:%d, globalId:%u, schedCfgKey:%u, queue type:%u, deviceId:%u", id, type, globalId,
                         schedCfgKey, queueType, deviceId)) {
    if (commChannel != nullptr) description += ", " + commChannel->description;
}

tvr::EntityKey EntityInfo::ToEntityKey(tvr::Direction side) const {
    return {queueType, deviceId, type, id, side};
}

tvr::EntityCreateParams EntityInfo::ToCreateParams(tvr::Direction side, int32_t hostGrpId) const {
    tvr::EntityCreateParams params;
    params.type = type;
    params.direction = side;
    params.id = id;
    params.globalId = globalId;
    params.modelUuid = modelUuid;
    params.schedCfgKey = schedCfgKey;
    params.deviceId = deviceId;
    params.hostGrpId = hostGrpId;
    params.commChannel = commChannel;
    params.groupPolicy = groupPolicy;
    params.transIdStep = transIdStep;
    params.firstTransId = firstTransId;
    params.queueType = queueType;
    return params;
}

}  // namespace bkx
