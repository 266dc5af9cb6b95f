/*
 * Keeps the groups of endpoints and makes the entities that stand behind them in the registry. A
 * group is stored with its members first; before a route is bound, CheckEntityExistInGroup holds
 * both ends against the registries of both resource indexes. CreateEntityForGroup then builds the
 * member entities, the registry's group and the group's own entity, and DeleteEntityForGroup takes
 * them down in the opposite order. The boundAt entries written on the way tell DeleteGroup where
 * to look for routes. groupsMutex_ guards groups_, and DeleteGroup takes the table lock before it.
 */
#include "common/log.h"
#include "common/status.h"
#include "gateway/entity_manager.h"
#include "schedule/bind_relation.h"

namespace bkx {

using tvr::DIRECTION_RECV;
using tvr::DIRECTION_SEND;
using tvr::EntityManager;

namespace {

// A queue has one subscriber for each event, so the index that came first would never hear of it again. The table lock
// keeps the other registry from changing.
bool IsServedByOtherIndex(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) {
    const uint32_t otherIndex = resIndex == MAIN_RES_INDEX ? EXTRA_RES_INDEX : MAIN_RES_INDEX;
    if (EntityManager::GetInstance(otherIndex).FindEntity(info.ToEntityKey(side)) == nullptr) return false;
    BKX_LOG_ERROR("Entity[%s] is in use on resIndex[%u].", info.description.c_str(), otherIndex);
    return true;
}

// An entity that already exists on this index and stands alone is accepted, so one endpoint can
// serve several routes. It is refused when it belongs to a group or when the other index has it.
int32_t CheckSingleEndpoint(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) {
    if (IsServedByOtherIndex(info, side, resIndex)) return BKX_PARAM_INVALID;
    const tvr::EntityPtr entity = EntityManager::GetInstance(resIndex).FindEntity(info.ToEntityKey(side));
    if (entity == nullptr) return BKX_OK;
    if (entity->IsGroupMember()) {
        BKX_LOG_ERROR("Entity[%s] has exist in group[%d].", info.description.c_str(), entity->GetHostGroupId());
        return BKX_PARAM_INVALID;
    }
    BKX_LOG_INFO("Entity[%s] has been created.", info.description.c_str());
    return BKX_OK;
}

// Deletes the first count members only, so that the same loop serves a half-finished creation and
// a full teardown.
void DeleteMemberEntities(const std::vector<EntityInfoPtr>& members, size_t count, tvr::Direction side,
                          EntityManager& manager) {
    for (size_t i = 0; i < count; ++i) manager.DeleteEntity(members[i]->ToEntityKey(side));
}

}  // namespace

int32_t BindRelation::CreateGroup(const std::vector<EntityInfoPtr>& members, uint32_t& groupId) {
    // GetEntitiesInGroup answers an empty list for an unknown group, so a stored group without
    // members could not be told from a missing one.
    if (members.empty()) {
        BKX_LOG_ERROR("entity is empty.");
        return BKX_PARAM_INVALID;
    }
    const std::lock_guard lock(groupsMutex_);
    groupId = GenerateGroupId();
    // try_emplace leaves a group that already has this id untouched. groupId has been written by
    // then, so its value means nothing to the caller unless the answer is BKX_OK.
    if (!groups_.try_emplace(groupId, Group{members, {}}).second) {
        BKX_LOG_ERROR("create group [%u] failed.", groupId);
        return BKX_GROUP_HAS_EXIST;
    }
    return BKX_OK;
}

int32_t BindRelation::DeleteGroup(uint32_t groupId) {
    // Both locks are held from the search for routes to the erase, so the tables cannot gain a
    // route to the group in between.
    const auto tablesLock = LockTables();
    const std::lock_guard lock(groupsMutex_);
    const auto group = groups_.find(groupId);
    // Deleting an unknown group counts as success, so a repeated call does no harm.
    if (group == groups_.end()) {
        BKX_RUN_LOG_INFO("group %u is not exist.", groupId);
        return BKX_OK;
    }
    EntityAttrs attrs;
    attrs.type = tvr::ENTITY_GROUP;
    // An entry says where the group has been bound, not that it still is: DeleteEntityForGroup
    // leaves it in place. Hence both directions are looked up in the tables.
    for (const auto& [resIndex, deviceId] : group->second.boundAt) {
        // Keys compare by id, type, queue type and device only, so the group's policy and
        // transaction settings are not needed to find its routes. The device comes from the entry,
        // as the group does not store one.
        const EntityInfo key(groupId, deviceId, attrs);
        if (IsBound(key, DIRECTION_SEND, resIndex) || IsBound(key, DIRECTION_RECV, resIndex)) {
            BKX_LOG_ERROR("group[%u] still exist in routes. Please delete route fisrt.", groupId);
            return BKX_GROUP_IN_USE;
        }
    }
    groups_.erase(group);
    return BKX_OK;
}

// Answers a copy, so callers can walk the list after the lock is released while groups_ changes.
// The pointers are shared, so they lead to the same EntityInfo objects that the group holds.
std::vector<EntityInfoPtr> BindRelation::GetEntitiesInGroup(uint32_t groupId) const {
    const std::lock_guard lock(groupsMutex_);
    const auto group = groups_.find(groupId);
    return group == groups_.end() ? std::vector<EntityInfoPtr>() : group->second.members;
}

// On one side of the routes an endpoint is used alone or inside one group, and no group feeds one of its own members.
int32_t BindRelation::CheckEntityExistInGroup(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) const {
    const auto check = [&](const EntityInfo& end, const EntityInfo& otherEnd, tvr::Direction side) {
        return end.type == tvr::ENTITY_GROUP ? CheckGroupSide(end, otherEnd, side, resIndex)
                                             : CheckSingleEndpoint(end, side, resIndex);
    };
    // The source is checked as a sender and the destination as a receiver. Each check also gets
    // the opposite end, which only the check of a group needs.
    const int32_t ret = check(src, dst, DIRECTION_SEND);
    return ret != BKX_OK ? ret : check(dst, src, DIRECTION_RECV);
}

// The first member that fails decides the answer. An unknown group has no members and passes here;
// CreateEntityForGroup is what refuses it.
int32_t BindRelation::CheckGroupSide(const EntityInfo& group, const EntityInfo& otherEnd, tvr::Direction side,
                                     uint32_t resIndex) const {
    const bool isSrc = side == DIRECTION_SEND;
    const char* groupText = group.description.c_str();
    for (const EntityInfoPtr& member : GetEntitiesInGroup(group.id)) {
        if (*member == otherEnd) {
            const char* endText = otherEnd.description.c_str();
            isSrc ? BKX_LOG_ERROR("dst entity[%s] has exist in src group entity[%s].", endText, groupText)
                  : BKX_LOG_ERROR("src entity[%s] has exist in dst group entity[%s].", endText, groupText);
            return BKX_PARAM_INVALID;
        }
        if (IsServedByOtherIndex(*member, side, resIndex)) return BKX_PARAM_INVALID;
        const tvr::EntityPtr entity = EntityManager::GetInstance(resIndex).FindEntity(member->ToEntityKey(side));
        // A member may already have an entity if it was made for this same group, as happens when
        // the group gets a further route. For group 5, a member whose host group is 5 passes and
        // one whose host group is 6 is refused. The cast is needed because host group ids are
        // signed.
        if (entity != nullptr && entity->GetHostGroupId() != static_cast<int32_t>(group.id)) {
            const char* memberText = member->description.c_str();
            isSrc ? BKX_LOG_ERROR("Entity[%s] in group[%s] exists in other src side.", memberText, groupText)
                  : BKX_LOG_ERROR("Entity[%s] in group[%s] exists in other dst side.", memberText, groupText);
            return BKX_PARAM_INVALID;
        }
    }
    return BKX_OK;
}

int32_t BindRelation::CreateEntityForGroup(const EntityInfo& group, tvr::Direction side, uint32_t resIndex) {
    BKX_LOG_INFO("Begin to create entityPtr for group[%u].", group.id);
    const std::vector<EntityInfoPtr> members = GetEntitiesInGroup(group.id);
    if (members.empty()) {
        BKX_LOG_ERROR("group %u is not exist.", group.id);
        return BKX_INNER_ERROR;
    }

    EntityManager& manager = EntityManager::GetInstance(resIndex);
    std::vector<tvr::EntityPtr> entities;
    for (const EntityInfoPtr& member : members) {
        tvr::EntityPtr entity = CreateSingleEntity(*member, side, static_cast<int32_t>(group.id), resIndex);
        if (entity == nullptr) {
            // The entities are made in the order of the members, so their number marks how far the
            // loop came: a failure at the third member deletes the first two.
            DeleteMemberEntities(members, entities.size(), side, manager);
            return BKX_INNER_ERROR;
        }
        entity->SetNeedTransId();
        entities.push_back(std::move(entity));
        BKX_RUN_LOG_INFO("Entity group[%u] add element[%s] success.", group.id, member->description.c_str());
    }
    manager.CreateGroup(group.id, side, std::move(entities));
    {
        const std::lock_guard lock(groupsMutex_);
        // Noted before the group's own entity is made. DeleteGroup looks for routes at these
        // places alone, so a binding that is not noted would not keep the group from being erased.
        groups_[group.id].boundAt.emplace(resIndex, group.deviceId);
    }

    if (manager.CreateEntity(group.ToCreateParams(side, tvr::NO_HOST_GROUP)) == nullptr) {
        BKX_LOG_ERROR("Create entityPtr for group[%u] failed.", group.id);
        // The members and the registry's group exist by now, so the full teardown is needed here
        // and not just the deletion of the members.
        DeleteEntityForGroup(group, side, resIndex);
        return BKX_INNER_ERROR;
    }
    return BKX_OK;
}

void BindRelation::DeleteEntityForGroup(const EntityInfo& group, tvr::Direction side, uint32_t resIndex) const {
    EntityManager& manager = EntityManager::GetInstance(resIndex);
    manager.DeleteEntity(group.ToEntityKey(side));
    manager.DeleteGroup(group.id, side);
    // The members are read from groups_, so this has to run before the group is erased there.
    // Otherwise the list is empty and the member entities stay in the registry.
    const std::vector<EntityInfoPtr> members = GetEntitiesInGroup(group.id);
    DeleteMemberEntities(members, members.size(), side, manager);
}

}  // namespace bkx
