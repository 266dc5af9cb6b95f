// Before a route is bound: attaching its queues, and checking this process's rights on them.
#include <new>

#include "common/log.h"
#include "router/config_info_operator.h"
#include "schedule/bind_relation.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

// Calls `visit` for each member that is a queue, up to the first failure.
template <typename Visit>
int32_t ForEachQueue(uint32_t groupId, const std::vector<EntityInfoPtr>& members, const Visit& visit) {
    for (const EntityInfoPtr& member : members) {
        if (member == nullptr) {
            BKX_LOG_ERROR("EntityInfo in Group[%u] is nullptr.", groupId);
            return BKX_INNER_ERROR;
        }
        if (member->type != tvr::ENTITY_QUEUE) continue;
        if (const int32_t ret = visit(*member); ret != BKX_OK) return ret;
    }
    return BKX_OK;
}

int32_t AttachQueueInGroup(uint32_t groupId) {
    const std::vector<EntityInfoPtr> members = BindRelation::GetInstance().GetEntitiesInGroup(groupId);
    if (members.empty()) {
        BKX_LOG_ERROR("Group[%u] is not exist.", groupId);
        return BKX_GROUP_NOT_EXIST;
    }
    return ForEachQueue(groupId, members, [groupId](const EntityInfo& queue) {
        const int32_t ret = halQueueAttach(queue.deviceId, queue.id, DRV_NO_WAIT);
        if (ret == DRV_OK) return BKX_OK;
        BKX_LOG_ERROR("Fail to attach queue[%s] in group[%u], ret[%d]", queue.description.c_str(), groupId, ret);
        return BKX_DRIVER_ERROR;
    });
}

int32_t AttachQueue(const EntityInfo& key) {
    switch (key.type) {
        case tvr::ENTITY_TAG:
            return BKX_OK;
        case tvr::ENTITY_GROUP:
            return AttachQueueInGroup(key.id);
        case tvr::ENTITY_QUEUE: {
            const int32_t ret = halQueueAttach(key.deviceId, key.id, DRV_NO_WAIT);
            if (ret == DRV_OK) return BKX_OK;
            BKX_LOG_ERROR("Fail to attach queue[%s], device[%u], ret[%d]", key.description.c_str(), key.deviceId, ret);
            return BKX_DRIVER_ERROR;
        }
        default:
            BKX_LOG_ERROR("Invalid entity[%s]", key.description.c_str());
            return BKX_PARAM_INVALID;
    }
}

}  // namespace

int32_t ConfigInfoOperator::AttachAndCheckQueue(const EntityInfo& src, const EntityInfo& dst) {
    int32_t srcRet = AttachQueue(src);
    int32_t dstRet = AttachQueue(dst);
    if (srcRet != BKX_OK || dstRet != BKX_OK) {
        BKX_LOG_ERROR("Fail to attach src[%s] or dst[%s], srcRet[%d], dstRet[%d].", src.description.c_str(),
                      dst.description.c_str(), srcRet, dstRet);
        return srcRet != BKX_OK ? srcRet : dstRet;
    }
    srcRet = CheckEntityAuth(src, true);
    dstRet = CheckEntityAuth(dst, false);
    if (srcRet != BKX_OK || dstRet != BKX_OK) {
        BKX_LOG_ERROR("Fail to check src[%s] or dst[%s] queue auth, srcRet[%d], dstRet[%d].", src.description.c_str(),
                      dst.description.c_str(), srcRet, dstRet);
        return srcRet != BKX_OK ? srcRet : dstRet;
    }
    return BKX_OK;
}

int32_t ConfigInfoOperator::CheckEntityAuth(const EntityInfo& key, bool isSrc) {
    if (key.type == tvr::ENTITY_QUEUE) return CheckQueueAuth(key, isSrc);
    if (key.type == tvr::ENTITY_GROUP) return CheckQueueAuthForGroup(key.id, isSrc);
    return BKX_OK;
}

int32_t ConfigInfoOperator::CheckQueueAuthForGroup(uint32_t groupId, bool isSrc) {
    return ForEachQueue(groupId, BindRelation::GetInstance().GetEntitiesInGroup(groupId),
                        [this, isSrc](const EntityInfo& queue) { return CheckQueueAuth(queue, isSrc); });
}

int32_t ConfigInfoOperator::CheckQueueAuth(const EntityInfo& queue, bool isSrc) {
    if (queue.queueType == QUEUE_TYPE_CLIENT) return BKX_OK;
    if (rightsArea_ == nullptr) rightsArea_.reset(new (std::nothrow) RightsArea{});
    if (rightsArea_ == nullptr) {
        BKX_LOG_ERROR("Malloc memory for output failed.");
        return BKX_INNER_ERROR;
    }
    // Only this byte is read, so only it must not show the answer to the previous query.
    uint8_t& rights = rightsArea_->front();
    rights = 0;

    uint32_t queueId = queue.id;
    const QueueArea input{&queueId, sizeof(queueId)};
    QueueArea output{rightsArea_->data(), sizeof(RightsArea)};
    const int32_t ret = halQueueQuery(queue.deviceId, QUEUE_QUERY_RIGHTS, &input, &output);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Fail to query queue info, queue[%u], resId[%u], ret[%d]", queue.id, queue.deviceId, ret);
        return BKX_DRIVER_ERROR;
    }
    if ((rights & (isSrc ? QUEUE_RIGHT_TAKE : QUEUE_RIGHT_PUT)) == 0) {
        BKX_LOG_ERROR("Queue[%u] res[%u] did not own needed authority, isSrc[%d].", queue.id, queue.deviceId, isSrc);
        return BKX_AUTH_FAILED;
    }
    BKX_LOG_INFO("Queue[%u] res[%u] check authority success, isSrc[%d]", queue.id, queue.deviceId, isSrc);
    return BKX_OK;
}

}  // namespace bkx
