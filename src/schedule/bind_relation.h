#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/global_cfg.h"
#include "schedule/entity_info.h"

namespace bkx {

// The routing table: which sources feed which destinations, on each resource index, with the groups and the routes
// that went out of service.
//
// The tables of a resource index are changed only by the worker that holds its busy flag, under the table lock. That
// worker therefore reads them without the lock, and no buffer ever waits for it; every other reader takes LockTables.
class BindRelation {
public:
    using KeySet = std::unordered_set<uint32_t>;

    static constexpr size_t MAX_DESTINATIONS = 65536;

    static BindRelation& GetInstance();

    // ---- Changes, on the worker of `resIndex`. They take the table lock themselves. ----

    // Both answer BKX_OTHER_INDEX, and change nothing, for a route of the other resource index.
    int32_t Bind(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex);
    int32_t UnBind(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex);
    // Rebuilds the list of sources that the pass walks. It follows every batch of changes.
    void Order(uint32_t resIndex);

    // For the endpoints whose schedule key is among `keys`.
    int32_t ClearInputQueue(uint32_t resIndex, const KeySet& keys);
    int32_t MakeSureOutputCompletion(uint32_t resIndex, const KeySet& keys);

    // Unbinds every route and forgets every group, once the workers have ended.
    void Clear();

    // ---- Groups: any thread, with or without the table lock, except for DeleteGroup, which takes it. ----

    int32_t CreateGroup(const std::vector<EntityInfoPtr>& members, uint32_t& groupId);
    int32_t DeleteGroup(uint32_t groupId);
    // Empty for an unknown group.
    std::vector<EntityInfoPtr> GetEntitiesInGroup(uint32_t groupId) const;

    // ---- With the table lock held. ----

    [[nodiscard]] std::unique_lock<std::mutex> LockTables() const { return std::unique_lock(tablesMutex_); }

    const RelationTable& GetSrcToDstRelation() const { return sets_[MAIN_RES_INDEX].live[tvr::DIRECTION_SEND]; }
    const RelationTable& GetDstToSrcRelation() const { return sets_[MAIN_RES_INDEX].live[tvr::DIRECTION_RECV]; }
    const RelationTable& GetSrcToDstRelationExtra() const { return sets_[EXTRA_RES_INDEX].live[tvr::DIRECTION_SEND]; }
    const RelationTable& GetDstToSrcRelationExtra() const { return sets_[EXTRA_RES_INDEX].live[tvr::DIRECTION_RECV]; }
    const RelationTable& GetAbnormalSrcToDstRelation() const { return abnormal_[tvr::DIRECTION_SEND]; }
    const RelationTable& GetAbnormalDstToSrcRelation() const { return abnormal_[tvr::DIRECTION_RECV]; }
    uint32_t GetRelationNum() const;

    // What the error state does to the routes of a broken endpoint, on the worker that serves them. The routes go
    // even when the endpoint's subscription cannot be removed, which the result then tells.
    void MarkAbnormalSrc(const EntityInfo& src);
    void MarkAbnormalDst(const EntityInfo& dst);
    int32_t UnBindRelationBySrc(const EntityInfo& src);
    int32_t UnBindRelationByDst(const EntityInfo& dst);

    // ---- For the pass of that resource index only: its sources, each behind those that feed it. ----

    const std::vector<EntityInfo>& GetOrderedSubscribeQueueId() const { return sets_[MAIN_RES_INDEX].ordered; }
    const std::vector<EntityInfo>& GetOrderedSubscribeQueueIdExtra() const { return sets_[EXTRA_RES_INDEX].ordered; }

private:
    // Source to destinations under DIRECTION_SEND, destination to sources under DIRECTION_RECV. The two mirror each
    // other, and no key has an empty set.
    using TablePair = std::array<RelationTable, tvr::DIRECTION_COUNT>;

    struct TableSet {
        TablePair live;
        std::vector<EntityInfo> ordered;
    };

    struct Group {
        std::vector<EntityInfoPtr> members;
        std::set<std::pair<uint32_t, uint32_t>> boundAt;  // each (resource index, device) that a route gave it
    };

    static bool Holds(const RelationTable& table, const EntityInfo& key, const EntityInfo& peer);
    RelationTable& GetTable(tvr::Direction side, uint32_t resIndex) { return sets_[ResSlot(resIndex)].live[side]; }
    bool IsBound(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) const;

    // bind_relation.cpp
    int32_t GetBindIndex(const EntityInfo& info, tvr::Direction side, uint32_t& resIndex) const;
    int32_t GetBindIndexBySrc(const EntityInfo& src, uint32_t& resIndex) const;
    int32_t GetBindIndexByDst(const EntityInfo& dst, uint32_t& resIndex) const;
    int32_t GetBindRelationIndex(const EntityInfo& src, const EntityInfo& dst, uint32_t& resIndex) const;
    int32_t CheckBind(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex, uint32_t& chosenIndex);
    int32_t CheckMultiLayerBind(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex);
    int32_t AddRelation(EntityInfo src, EntityInfo dst, uint32_t resIndex);
    int32_t AddSrcToDst(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex);
    int32_t AddDstToSrc(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex);
    int32_t AddPeer(const EntityInfo& key, const EntityInfo& peer, tvr::Direction side, uint32_t resIndex);
    // These answer the result of the unsubscription, when the endpoint loses its last route; the route goes anyway.
    int32_t DelSrcToDst(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex);
    int32_t DelDstToSrc(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex);
    int32_t DelPeer(const EntityInfo& src, const EntityInfo& dst, tvr::Direction side, uint32_t resIndex);

    // bind_relation_entities.cpp
    int32_t CreateEntity(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex);
    int32_t CreateEntity(const EntityInfo& info, tvr::Direction side, uint32_t resIndex);
    static std::shared_ptr<tvr::Entity> CreateSingleEntity(const EntityInfo& info, tvr::Direction side,
                                                           int32_t hostGrpId, uint32_t resIndex);
    void DeleteEntity(const EntityInfo& info, tvr::Direction side, uint32_t resIndex);
    void DeleteUnboundEntities(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex);
    // The last step of a bind, which nothing can undo.
    static void StartSource(const EntityInfo& src, uint32_t resIndex);
    static int32_t SetEntityPtr(EntityInfo& info, tvr::Direction side, uint32_t resIndex);

    // bind_relation_events.cpp: a source's data-arrived event, or a destination's full-to-not-full event.
    int32_t SubscribeEvent(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) const;
    int32_t UnsubscribeEvent(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) const;
    int32_t UpdateSubscribeEvent(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) const;

    // bind_relation_groups.cpp
    uint32_t GenerateGroupId() { return ++lastGroupId_; }
    int32_t CheckEntityExistInGroup(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) const;
    int32_t CheckGroupSide(const EntityInfo& group, const EntityInfo& otherEnd, tvr::Direction side,
                           uint32_t resIndex) const;
    int32_t CreateEntityForGroup(const EntityInfo& group, tvr::Direction side, uint32_t resIndex);
    void DeleteEntityForGroup(const EntityInfo& group, tvr::Direction side, uint32_t resIndex) const;

    // bind_relation_abnormal.cpp
    bool MarkAbnormal(const EntityInfo& info, tvr::Direction side);
    int32_t UnBindAllOf(const EntityInfo& info, tvr::Direction side, uint32_t resIndex);
    void DelAbnormalSrcToDst(const EntityInfo& src, const EntityInfo& dst);
    void DelAbnormalDstToSrc(const EntityInfo& src, const EntityInfo& dst);
    void DelAbnormal(const EntityInfo& src, const EntityInfo& dst, tvr::Direction side);

    // bind_relation_order.cpp
    static void OrderOneTable(std::vector<EntityInfo>& ordered, const RelationTable& srcToDst,
                              const RelationTable& dstToSrc);

    mutable std::mutex tablesMutex_;
    PerResIndex<TableSet> sets_;
    TablePair abnormal_;  // of both resource indexes; its keys hold no entities

    mutable std::mutex groupsMutex_;  // guards what follows; taken after tablesMutex_
    std::unordered_map<uint32_t, Group> groups_;
    uint32_t lastGroupId_ = 0;
};

}  // namespace bkx
