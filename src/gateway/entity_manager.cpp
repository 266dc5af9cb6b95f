/*
 * Keeps the entities of one resource index in nested maps, from device down to direction, and
 * counts how many users each one has. Creating an entity that is already registered only adds a
 * use, and the delete that drops the last use takes it out of the maps and parks it in deleted_. A
 * second index, by schedule key and global id, holds plain pointers that rely on the slots for
 * ownership. Groups are counted the same way in tables of their own. SetOccupied ties both
 * registries to one process-wide supply mode, which follows whether either still has entities.
 */
#include "gateway/entity_manager.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "common/global_cfg.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/statistic_manager.h"
#include "gateway/channel/channel_entity.h"
#include "gateway/client_entity.h"
#include "gateway/fsm/state_manager.h"
#include "gateway/group_entity.h"
#include "gateway/schedule_config.h"

namespace tvr {
namespace {

const char* GetTypeName(EntityType type) {
    return StateManager::GetEntityTypeName(type);
}

// Schedule key 2 with global id 5 gives 0x0000000200000005, so no two pairs share a key. The
// widening must come before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t MakeGlobalKey(uint32_t schedCfgKey, uint32_t globalId) {
    return (uint64_t{schedCfgKey} << 32) | globalId;
}

// The value under the key, or null; null also when there is no map to look into.
template <typename Map>
const typename Map::mapped_type* Lookup(const Map* map, const typename Map::key_type& key) {
    // Passing null through lets FindEntity nest one lookup per map level and test only the final
    // result.
    if (map == nullptr) return nullptr;
    const auto found = map->find(key);
    return found == map->end() ? nullptr : &found->second;
}

// The supply mode is one switch for both registries, and stays on while either holds an entity.
void SetOccupied(uint32_t resIndex, bool occupied) {
    // The two registries can be run by different workers, so the array they share needs a lock of
    // its own. The supply mode is set under it too, so that an older result cannot overwrite a
    // newer one.
    static std::mutex mutex;
    static bkx::PerResIndex<bool> registries{};
    const std::lock_guard lock(mutex);
    registries[bkx::ResSlot(resIndex)] = occupied;
    bkx::StatisticManager::GetInstance().SetSupplyMode(registries[bkx::MAIN_RES_INDEX] ||
                                                       registries[bkx::EXTRA_RES_INDEX]);
}

}  // namespace

EntityManager& EntityManager::GetInstance(uint32_t resIndex) {
    static bkx::NoDestructor<EntityManager> main(bkx::MAIN_RES_INDEX);
    static bkx::NoDestructor<EntityManager> extra(bkx::EXTRA_RES_INDEX);
    // Any index other than the main one gets the extra registry.
    return resIndex == bkx::MAIN_RES_INDEX ? *main : *extra;
}

void EntityManager::Init(bool pauseSenders) {
    pauseSenders_ = pauseSenders;
    dstFull_ = false;
    clientCopied_ = false;
    passRequested_ = false;
    // Called for its side effect: it sets the cycle's due time back to NO_RETRY. The answer is of
    // no use here, since no cycle is under way.
    EndCycleRetries();
    BeginPass();
}

void EntityManager::WakeForOwedRetry() const {
    // The flag is only read here. BeginPass clears it, so the event is raised again on later calls
    // until a pass has begun.
    if (!copyRetryOwed_.load(std::memory_order_relaxed)) return;
    if (!WakeWorkers(EVENT_DATA_ARRIVED)) BKX_LOG_WARN("No worker of index %u could be woken for a copy.", resIndex_);
}

void EntityManager::ReportCounts() {
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    // The exchange zeroes the counter as it reads it, so a buffer is added to the statistics once.
    statistics.AddTotalDequeueCount(std::exchange(dequeued_, 0));
    statistics.AddDstQueueSuccess(std::exchange(enqueued_, 0));
}

EntityPtr EntityManager::CreateEntity(const EntityCreateParams& params) {
    const EntityKey key{params.queueType, params.deviceId, params.type, params.id, params.direction};
    // Only the five key fields decide a match. For an existing entity the other parameters, such
    // as the group policy or the transaction id step, are ignored.
    if (EntityPtr existing = FindEntity(key)) {
        BKX_LOG_INFO("Type:[%s] id:[%u], direction:[%d] is existed", GetTypeName(key.type), key.id, key.direction);
        ++GetSlot(key).useCount;
        return existing;
    }

    EntityPtr entity = AllocEntity(params);
    if (entity == nullptr) {
        BKX_LOG_ERROR("Create [%s] entity failed type:[%s] id:[%u].", GetDirectionName(key.direction),
                      GetTypeName(key.type), key.id);
        return nullptr;
    }
    const FsmState state = key.direction == DIRECTION_RECV ? FSM_WAIT_PUSH_STATE : FSM_IDLE_STATE;
    // Registration comes after Init, so an entity that fails here was never visible to a lookup.
    // It is dropped with its last pointer, and Uninit is not called.
    if (entity->Init(state, key.direction) != FsmStatus::FSM_SUCCESS) {
        BKX_LOG_ERROR("Init entity failed, direction:[%s].", entity->GetDescription());
        return nullptr;
    }
    Register(key, entity);
    return entity;
}

EntityPtr EntityManager::AllocEntity(const EntityCreateParams& params) const {
    try {
        return MakeEntity(params);
    } catch (const std::exception& error) {
        BKX_LOG_ERROR("catch %s", error.what());
        return nullptr;
    }
}

// The kind is tested before the queue type, so a channel or group that carries the client queue
// type still becomes a ChannelEntity or GroupEntity.
EntityPtr EntityManager::MakeEntity(const EntityCreateParams& params) const {
    if (params.type == ENTITY_TAG) return std::make_shared<ChannelEntity>(params, resIndex_);
    if (params.type == ENTITY_GROUP) return std::make_shared<GroupEntity>(params, resIndex_);
    if (params.queueType == bkx::QUEUE_TYPE_CLIENT) return std::make_shared<ClientEntity>(params, resIndex_);
    return std::make_shared<SimpleEntity>(params, resIndex_);
}

void EntityManager::Register(const EntityKey& key, const EntityPtr& entity) {
    GetSlot(key) = {entity, 1};
    if (key.direction == DIRECTION_RECV) {
        BKX_LOG_INFO("add globalIdToDstEntity_ for %u:%u", entity->GetSchedCfgKey(), entity->GetGlobalId());
    } else {
        BKX_LOG_INFO("add globalIdToSrcEntity_ for %u:%u", entity->GetSchedCfgKey(), entity->GetGlobalId());
    }
    // This overwrites an entry that another entity left under the same ids, which is why
    // Unregister compares pointers before it erases.
    GetGlobalIdMap(key.direction)[MakeGlobalKey(entity->GetSchedCfgKey(), entity->GetGlobalId())] = entity.get();

    BKX_LOG_INFO("Create entity[%s] success, state:[%s]", entity->GetDescription(),
                 entity->GetStateName(entity->GetState()));
    SetOccupied(resIndex_, true);
    // A receiving channel waits for StartReceivers.
    if (key.type == ENTITY_TAG && key.direction == DIRECTION_RECV) {
        // DIRECTION_RECV marks a destination, an entity that receives from a route, so the channel
        // joins the destination list and can be used at once.
        InsertCommChannel(std::static_pointer_cast<ChannelEntity>(entity), false);
    }
}

void EntityManager::DeleteEntity(const EntityKey& key) {
    // This pointer keeps the entity alive after Unregister has emptied its slot. Looking it up
    // first also matters because GetSlot would create an entry for an unknown key.
    EntityPtr entity = FindEntity(key);
    if (entity == nullptr) {
        BKX_LOG_WARN("Failed to find entity for queueType[%u], deviceId[%u], type[%s], id:[%u], direction:[%d]",
                     key.queueType, key.deviceId, GetTypeName(key.type), key.id, key.direction);
        return;
    }
    // An entity created twice has a count of 2: the first delete leaves 1 and returns here, the
    // second reaches 0 and goes on.
    if (--GetSlot(key).useCount != 0) return;

    Unregister(key, entity);
    BKX_LOG_INFO("Finish to delete entity[%s], direction:[%s].", entity->GetDescription(),
                 GetDirectionName(key.direction));
    // The held buffer is released now; otherwise it would stay with the entity until deleted_ is
    // cleared.
    entity->TakeMbuf().reset();
    entity->Uninit();
    deleted_.push_back(std::move(entity));
}

void EntityManager::Unregister(const EntityKey& key, const EntityPtr& entity) {
    BKX_LOG_INFO("Delete entity[%s] from entityMap", entity->GetDescription());
    // The slot must be emptied first, because CleanEntityMap keeps an id while either of its sides
    // still holds an entity.
    GetSlot(key) = {};
    CleanEntityMap(key);

    // A later entity with the same ids may have taken the entry over, and still needs it.
    GlobalIdMap& byGlobalId = GetGlobalIdMap(key.direction);
    const auto entry = byGlobalId.find(MakeGlobalKey(entity->GetSchedCfgKey(), entity->GetGlobalId()));
    if (entry != byGlobalId.end() && entry->second == entity.get()) byGlobalId.erase(entry);
    BKX_LOG_INFO("Success to delete entity[%s], direction:[%s].", entity->GetDescription(),
                 GetDirectionName(key.direction));

    if (key.type == ENTITY_QUEUE && ScheduleConfig::GetInstance().HasDynamicSchedKeys()) {
        DynamicSchedMgr::GetInstance(resIndex_).DeleteRootModelInfo(entity->GetGlobalId(), entity->GetSchedCfgKey());
    }
    if (key.type == ENTITY_TAG) {
        EraseCommChannel(std::static_pointer_cast<ChannelEntity>(entity), key.direction == DIRECTION_SEND);
    }
}

EntityManager::Slot& EntityManager::GetSlot(const EntityKey& key) {
    // Indexing creates whatever level is missing, so this is for registering a new entity or
    // reaching one known to exist.
    return entityMap_[key.deviceId][key.queueType][key.type][key.id][key.direction];
}

// Prunes from the innermost map outwards and stops at the first level that still has content. If
// id 7 was the last of its kind but its queue type has other kinds, the id and the kind go while
// the queue type and device stay. The references remain valid because a map is erased only after
// its last use.
void EntityManager::CleanEntityMap(const EntityKey& key) {
    QueueTypeMap& queueTypes = entityMap_[key.deviceId];
    TypeMap& types = queueTypes[key.queueType];
    IdMap& ids = types[key.type];
    if (ids[key.id][DIRECTION_SEND].entity != nullptr || ids[key.id][DIRECTION_RECV].entity != nullptr) return;

    BKX_LOG_INFO("Erase id[%u] in entityMap[%u:%u:%d].", key.id, key.deviceId, key.queueType, key.type);
    ids.erase(key.id);
    if (!ids.empty()) return;

    BKX_LOG_INFO("Erase eType[%u] in entityMap[%u:%u].", key.type, key.deviceId, key.queueType);
    types.erase(key.type);
    if (!types.empty()) return;

    BKX_LOG_INFO("Erase queueType[%u] in entityMap[%u].", key.queueType, key.deviceId);
    queueTypes.erase(key.queueType);
    if (!queueTypes.empty()) return;

    BKX_LOG_INFO("Erase deviceId[%u] in entityMap.", key.deviceId);
    entityMap_.erase(key.deviceId);
    if (entityMap_.empty()) SetOccupied(resIndex_, false);
}

EntityPtr EntityManager::FindEntity(const EntityKey& key) const {
    // Nothing is inserted on a miss, unlike in GetSlot. An id with only its other side registered
    // yields an empty slot, and so null.
    const auto* sides = Lookup(Lookup(Lookup(Lookup(&entityMap_, key.deviceId), key.queueType), key.type), key.id);
    return sides == nullptr ? nullptr : (*sides)[key.direction].entity;
}

EntityPtr EntityManager::GetEntityById(const EntityKey& key) const {
    EntityPtr entity = FindEntity(key);
    if (entity == nullptr) {
        BKX_LOG_WARN("Type:[%s] id:[%u], device id:[%u], queueType:[%u], direction[%d] is not existed",
                     GetTypeName(key.type), key.id, key.deviceId, key.queueType, key.direction);
        return nullptr;
    }
    BKX_LOG_DEBUG(
        "Direction:[%s] type:[%s] id:[%u] state:[%s] queue id:[%u] device id:[%u] owner deviceid:[%u] is found",
        GetDirectionName(key.direction), GetTypeName(key.type), key.id, entity->GetStateName(entity->GetState()),
        entity->GetQueueId(), key.deviceId, entity->GetOwnDeviceId());
    return entity;
}

EntityManager::GlobalIdMap& EntityManager::GetGlobalIdMap(Direction direction) {
    return direction == DIRECTION_RECV ? globalIdToDstEntity_ : globalIdToSrcEntity_;
}

Entity* EntityManager::GetSrcEntityByGlobalId(uint32_t schedCfgKey, uint32_t globalId) const {
    Entity* const* found = Lookup(&globalIdToSrcEntity_, MakeGlobalKey(schedCfgKey, globalId));
    return found == nullptr ? nullptr : *found;
}

Entity* EntityManager::GetDstEntityByGlobalId(uint32_t schedCfgKey, uint32_t globalId) const {
    Entity* const* found = Lookup(&globalIdToDstEntity_, MakeGlobalKey(schedCfgKey, globalId));
    return found == nullptr ? nullptr : *found;
}

void EntityManager::CreateGroup(uint32_t groupId, Direction direction, std::vector<EntityPtr> members) {
    Group& group = groups_[direction][groupId];
    // A repeated create only raises the count. The members passed with it are discarded, and those
    // of the first call stay in force.
    if (group.useCount++ != 0) {
        BKX_LOG_WARN("groupId[%u] has exist.", groupId);
        return;
    }
    group.members = std::move(members);
}

void EntityManager::DeleteGroup(uint32_t groupId, Direction direction) {
    const auto group = groups_[direction].find(groupId);
    if (group == groups_[direction].end()) {
        BKX_LOG_WARN("groupId[%u] not exist.", groupId);
        return;
    }
    if (--group->second.useCount == 0) groups_[direction].erase(group);
}

bool EntityManager::IsGroupShared(uint32_t groupId, Direction direction) const {
    const Group* group = Lookup(&groups_[direction], groupId);
    return group != nullptr && group->useCount > 1;
}

const std::vector<EntityPtr>& EntityManager::GetGroupMembers(uint32_t groupId, Direction direction) const {
    // The shared empty vector lets an unknown group be answered by reference. For a known group
    // the reference is valid only until DeleteGroup drops its last use.
    static bkx::NoDestructor<std::vector<EntityPtr>> none;
    const Group* group = Lookup(&groups_[direction], groupId);
    return group == nullptr ? *none : group->members;
}

// A group entity is registered under the member's host group id, but its device and queue type are
// not known from the member, so each registered pair of the two is tried. FindEntity leaves the
// maps unchanged, which keeps the iteration valid.
std::vector<EntityPtr> EntityManager::GetHostGroups(const Entity& member) const {
    std::vector<EntityPtr> groups;
    for (const auto& [deviceId, queueTypes] : entityMap_) {
        for (const auto& [queueType, types] : queueTypes) {
            const auto groupId = static_cast<uint32_t>(member.GetHostGroupId());
            EntityPtr group = FindEntity({queueType, deviceId, ENTITY_GROUP, groupId, member.GetDirection()});
            if (group != nullptr) groups.push_back(std::move(group));
        }
    }
    return groups;
}

}  // namespace tvr
