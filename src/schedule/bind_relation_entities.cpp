// Each side of an endpoint has one entity, from its first route on that side to its last.

#include "common/log.h"
#include "common/status.h"
#include "gateway/entity_manager.h"
#include "schedule/bind_relation.h"

namespace bkx {

using tvr::DIRECTION_RECV;
using tvr::DIRECTION_SEND;
using tvr::EntityManager;

int32_t BindRelation::CreateEntity(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) {
    const int32_t srcRet = CreateEntity(src, DIRECTION_SEND, resIndex);
    // An entity that exists already serves another route or use, and is as good as a new one.
    if (srcRet != BKX_OK && srcRet != BKX_ENTITY_EXISTS) return srcRet;

    const int32_t dstRet = CreateEntity(dst, DIRECTION_RECV, resIndex);
    if (dstRet == BKX_OK || dstRet == BKX_ENTITY_EXISTS) return BKX_OK;
    // Only BKX_OK means that this call made the source's entity. With BKX_ENTITY_EXISTS it was
    // there before and must survive the failure.
    if (srcRet == BKX_OK) DeleteEntity(src, DIRECTION_SEND, resIndex);
    return dstRet;
}

// A failure leaves nothing behind.
int32_t BindRelation::CreateEntity(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) {
    EntityManager& manager = EntityManager::GetInstance(resIndex);
    // The key includes the side, so an endpoint that both receives and feeds a channel has two
    // separate entities.
    if (manager.FindEntity(info.ToEntityKey(side)) != nullptr) {
        BKX_LOG_INFO("Entity[%s] has been created, no need created again.", info.description.c_str());
        return BKX_ENTITY_EXISTS;
    }
    if (info.type == tvr::ENTITY_GROUP) return CreateEntityForGroup(info, side, resIndex);
    return CreateSingleEntity(info, side, tvr::NO_HOST_GROUP, resIndex) == nullptr ? BKX_INNER_ERROR : BKX_OK;
}

std::shared_ptr<tvr::Entity> BindRelation::CreateSingleEntity(const EntityInfo& info, tvr::Direction side,
                                                              int32_t hostGrpId, uint32_t resIndex) {
    tvr::EntityPtr entity = EntityManager::GetInstance(resIndex).CreateEntity(info.ToCreateParams(side, hostGrpId));
    // The null pointer is passed on to the caller; CreateEntity turns it into BKX_INNER_ERROR.
    if (entity == nullptr) BKX_LOG_ERROR("Create entityPtr for entity[%s] failed.", info.description.c_str());
    return entity;
}

int32_t BindRelation::SetEntityPtr(EntityInfo& info, tvr::Direction side, uint32_t resIndex) {
    // Finds entities but makes none, so CreateEntity has to come first. On failure the pointer is
    // left null.
    info.entityPtr = EntityManager::GetInstance(resIndex).GetEntityById(info.ToEntityKey(side));
    if (info.entityPtr != nullptr) return BKX_OK;
    BKX_LOG_ERROR("Missing entity [%s].", info.description.c_str());
    return BKX_INNER_ERROR;
}

// Judges by the tables, so the route must be out of them first. Each end is judged alone: after
// S->D1 goes while S->D2 stays, S keeps its entity. An end that never had a route counts as
// unbound too, hence the test in UnBind.
void BindRelation::DeleteUnboundEntities(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) {
    if (!IsBound(src, DIRECTION_SEND, resIndex)) DeleteEntity(src, DIRECTION_SEND, resIndex);
    if (!IsBound(dst, DIRECTION_RECV, resIndex)) DeleteEntity(dst, DIRECTION_RECV, resIndex);
}

void BindRelation::StartSource(const EntityInfo& src, uint32_t resIndex) {
    // Runs once the source's entity knows its destination and both tables hold the route.
    EntityManager::GetInstance(resIndex).StartReceivers(src.ToEntityKey(DIRECTION_SEND));
}

// Does not look for remaining routes; the caller must know that the entity is no longer needed,
// from IsBound or from having just made it.
void BindRelation::DeleteEntity(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) {
    BKX_LOG_INFO("DeleteEntity: %s", info.description.c_str());
    if (info.type == tvr::ENTITY_GROUP) {
        DeleteEntityForGroup(info, side, resIndex);
    } else {
        EntityManager::GetInstance(resIndex).DeleteEntity(info.ToEntityKey(side));
    }
}

}  // namespace bkx
