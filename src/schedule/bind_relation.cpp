/*
 * Keeps the routes from sources to destinations for each resource index, and changes them as
 * clients bind and unbind. A bind checks the request, makes the entities of both ends, enters the
 * route in two mirrored tables and starts the source last; if the route cannot be entered, an
 * entity that serves no route goes again. An unbind takes the route out of both tables, and an
 * endpoint's subscription and entity go with its last route. Both hold the table lock from the
 * first check to the last change. The stop of a schedule walks the ordered source list, which
 * therefore has to be rebuilt after changes.
 */
#include "schedule/bind_relation.h"

#include <algorithm>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/status.h"
#include "gateway/entity.h"

namespace bkx {

using tvr::DIRECTION_RECV;
using tvr::DIRECTION_SEND;

BindRelation& BindRelation::GetInstance() {
    static NoDestructor<BindRelation> instance;
    return *instance;
}

// Looks up with find, since operator[] would leave an empty set behind for an unknown key, and a
// key that is present means "bound" to IsBound.
bool BindRelation::Holds(const RelationTable& table, const EntityInfo& key, const EntityInfo& peer) {
    const auto found = table.find(key);
    return found != table.end() && found->second.count(peer) != 0;
}

// The key alone proves a route, because DelPeer erases a key together with its last peer.
bool BindRelation::IsBound(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) const {
    return sets_[ResSlot(resIndex)].live[side].count(info) != 0;
}

// ---- Which resource index serves a route ----

int32_t BindRelation::GetBindIndex(const EntityInfo& info, tvr::Direction side, uint32_t& resIndex) const {
    // Without the NUMA flag this answers the main index for an endpoint that has no route at all,
    // so BKX_OK does not prove a route. Callers that need one must ask IsBound as well.
    if (!GlobalCfg::GetInstance().GetNumaFlag() || IsBound(info, side, MAIN_RES_INDEX)) {
        resIndex = MAIN_RES_INDEX;
    } else if (IsBound(info, side, EXTRA_RES_INDEX)) {
        resIndex = EXTRA_RES_INDEX;
    } else {
        // Reached only with the NUMA flag set and no route on either index; resIndex keeps the
        // caller's value.
        return BKX_PARAM_INVALID;
    }
    return BKX_OK;
}

int32_t BindRelation::GetBindIndexBySrc(const EntityInfo& src, uint32_t& resIndex) const {
    const int32_t ret = GetBindIndex(src, DIRECTION_SEND, resIndex);
    if (ret != BKX_OK) BKX_LOG_WARN("GetBindIndexBySrc failed");
    return ret;
}

int32_t BindRelation::GetBindIndexByDst(const EntityInfo& dst, uint32_t& resIndex) const {
    const int32_t ret = GetBindIndex(dst, DIRECTION_RECV, resIndex);
    if (ret != BKX_OK) BKX_LOG_WARN("GetBindIndexByDst failed");
    return ret;
}

// An end that is bound already keeps the route with its index; otherwise the source's device decides.
int32_t BindRelation::GetBindRelationIndex(const EntityInfo& src, const EntityInfo& dst, uint32_t& resIndex) const {
    uint32_t srcIndex = MAIN_RES_INDEX;
    uint32_t dstIndex = MAIN_RES_INDEX;
    const bool srcBound = GetBindIndex(src, DIRECTION_SEND, srcIndex) == BKX_OK;
    const bool dstBound = GetBindIndex(dst, DIRECTION_RECV, dstIndex) == BKX_OK;
    // A route lives in the tables of one index, so it cannot join a source on the main index to a
    // destination on the extra one.
    if (srcBound && dstBound && srcIndex != dstIndex) return BKX_PARAM_INVALID;

    if (srcBound || dstBound) {
        resIndex = srcBound ? srcIndex : dstIndex;
    } else {
        // Reached only with the NUMA flag set, when neither end has a route on its side. Later
        // routes of these ends then follow the index chosen here, whatever their device.
        resIndex = GlobalCfg::GetInstance().GetDeviceRole(src.deviceId).resIndex;
    }
    return BKX_OK;
}

// ---- Binding ----

int32_t BindRelation::Bind(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) {
    // Held to the end, so that other readers see the route in both tables or in neither, and no
    // change slips in between the checks and the insertion.
    const auto lock = LockTables();
    uint32_t chosenIndex = MAIN_RES_INDEX;
    int32_t ret = CheckBind(src, dst, resIndex, chosenIndex);
    if (ret != BKX_OK) return ret;
    // CheckBind answers BKX_OK for a route of the other index too, so the index has to be compared
    // here, before anything is created.
    if (chosenIndex != resIndex) return BKX_OTHER_INDEX;

    // Must come before AddRelation, which looks the entities up and fails when one is missing.
    ret = CreateEntity(src, dst, resIndex);
    if (ret != BKX_OK) return ret;
    ret = AddRelation(src, dst, resIndex);
    if (ret != BKX_OK) {
        // Removes an entity only where the end has no route on that side. If S already feeds D1
        // and adding S->D2 fails, S keeps its entity; that of D2 goes unless another source feeds
        // it.
        DeleteUnboundEntities(src, dst, resIndex);
        return ret;
    }
    StartSource(src, resIndex);
    BKX_RUN_LOG_INFO("Bind relation add {src[%s]->dst[%s]} success on resIndex[%u].", src.description.c_str(),
                     dst.description.c_str(), resIndex);
    return BKX_OK;
}

// Answers BKX_OK in two cases: the route may be bound here, or chosenIndex names the other index.
// The choice of index comes before the table checks, because those look only at the tables of
// resIndex.
int32_t BindRelation::CheckBind(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex,
                                uint32_t& chosenIndex) {
    const char* from = src.description.c_str();
    const char* to = dst.description.c_str();
    if (src == dst) {
        BKX_LOG_ERROR("Bind relation[%s->%s] failed, as can't bind to self.", from, to);
        return BKX_PARAM_INVALID;
    }
    if (GetBindRelationIndex(src, dst, chosenIndex) != BKX_OK) {
        BKX_LOG_ERROR("GetBindRelationIndex error");
        return BKX_PARAM_INVALID;
    }
    if (chosenIndex != resIndex) {
        BKX_LOG_INFO("relation[%s->%s] should be processed by threads[%u] while current threads[%u]", from, to,
                     chosenIndex, resIndex);
        return BKX_OK;
    }
    const RelationTable& dstToSrc = GetTable(DIRECTION_RECV, resIndex);
    // Counts the distinct destinations of this index, not the routes: A->D and B->D count as one.
    // The test comes before the look for an existing route, so at 65536 destinations a repeated
    // bind is refused as well.
    if (dstToSrc.size() >= MAX_DESTINATIONS) {
        BKX_LOG_ERROR(
            "Bind relation[%u->%u] failed, as the maximum number of relation supported is %zu, current number is %zu.",
            src.id, dst.id, MAX_DESTINATIONS, dstToSrc.size());
        return BKX_INNER_ERROR;
    }
    // Binding a route again renews both subscriptions. The second renewal runs even when the first
    // fails, and the source's error is the one reported. On success Bind goes on, finds the
    // entities and the route in place, and starts the source again.
    if (Holds(dstToSrc, dst, src)) {
        BKX_LOG_WARN("Bind relation[%s->%s] already exists, no need bind.", from, to);
        // A renewal that fails may leave the route deaf, until the client binds it once more.
        const int32_t srcRet = UpdateSubscribeEvent(src, DIRECTION_SEND, resIndex);
        const int32_t dstRet = UpdateSubscribeEvent(dst, DIRECTION_RECV, resIndex);
        return srcRet != BKX_OK ? srcRet : dstRet;
    }
    // A route that went out of service has to be unbound before it can be bound again. One
    // direction is enough to look at, as MarkAbnormal writes both.
    if (Holds(abnormal_[DIRECTION_RECV], dst, src)) {
        BKX_LOG_WARN("Bind relation[%s->%s] already exists in abnormal bind relations, can not bind.", from, to);
        return BKX_PARAM_INVALID;
    }
    const int32_t ret = CheckMultiLayerBind(src, dst, resIndex);
    return ret != BKX_OK ? ret : CheckEntityExistInGroup(src, dst, resIndex);
}

// Routes are one layer deep, except that a destination may feed a channel.
int32_t BindRelation::CheckMultiLayerBind(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) {
    const char* from = src.description.c_str();
    const char* to = dst.description.c_str();
    const RelationTable& srcToDst = GetTable(DIRECTION_SEND, resIndex);
    // Asks whether the new destination is itself a source. With B->C in place, A->B is refused and
    // A->C suggested; if C is a channel, A->B passes. One channel among several onward
    // destinations is enough.
    if (const auto onward = srcToDst.find(dst); onward != srcToDst.end()) {
        const auto channel = std::find_if(onward->second.begin(), onward->second.end(),
                                          [](const EntityInfo& next) { return next.type == tvr::ENTITY_TAG; });
        if (channel != onward->second.end()) {
            BKX_LOG_WARN("Bind relation[%s->%s] ignore check multi layer bind.", to, channel->description.c_str());
            return BKX_OK;
        }
        BKX_LOG_ERROR(
            "Bind relation[%s->*] already exists, can't add relation [%s->%s], suggest to add relation[%s->*] directly.",
            to, from, to, from);
        return BKX_PARAM_INVALID;
    }
    // The opposite case: with X->A in place, A->B is refused. The type of the new destination
    // plays no part here, so a route from A to a channel has to be bound before X->A.
    if (IsBound(src, DIRECTION_RECV, resIndex)) {
        BKX_LOG_ERROR(
            "Bind relation[*->%s] already exists, can't add relation [%s->%s], suggest to add relation[*->%s] directly.",
            from, from, to, to);
        return BKX_PARAM_INVALID;
    }
    return BKX_OK;
}

// Takes copies of the keys, to attach the entities to them.
int32_t BindRelation::AddRelation(EntityInfo src, EntityInfo dst, uint32_t resIndex) {
    // The copies with their entities become the keys and peers in the tables. DelSrcToDst and the
    // stop functions later reach the entities through them.
    if (SetEntityPtr(src, DIRECTION_SEND, resIndex) != BKX_OK ||
        SetEntityPtr(dst, DIRECTION_RECV, resIndex) != BKX_OK) {
        BKX_LOG_ERROR("Bind relation add [%s->%s] failed becuause of missing entity.", src.description.c_str(),
                      dst.description.c_str());
        return BKX_INNER_ERROR;
    }
    // The flag sits on the source's entity, so it holds for all routes of that source, not just
    // the one to the group.
    if (dst.type == tvr::ENTITY_GROUP && !src.entityPtr->NeedsTransId()) {
        src.entityPtr->SetNeedTransId();
        BKX_LOG_INFO("entity[%s] need get transId when scheduled because dst entity[%s].", src.description.c_str(),
                     dst.description.c_str());
    }
    // A repeated bind ends here; going on would add the destination to the source's entity a
    // second time.
    if (Holds(GetTable(DIRECTION_SEND, resIndex), src, dst)) return BKX_OK;

    int32_t ret = AddSrcToDst(src, dst, resIndex);
    if (ret != BKX_OK) return ret;
    ret = AddDstToSrc(src, dst, resIndex);
    // Takes back the first half, including the source's subscription if this was its only route.
    // The result is dropped so that the caller gets the error that caused the rollback.
    if (ret != BKX_OK) DelSrcToDst(src, dst, resIndex);
    return ret;
}

int32_t BindRelation::AddSrcToDst(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) {
    const int32_t ret = AddPeer(src, dst, DIRECTION_SEND, resIndex);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("Bind relation add [%s->%s] failed, as subscribe failed, ret=%d.", src.description.c_str(),
                      dst.description.c_str(), ret);
        return ret;
    }
    // Comes after the subscription has succeeded, so a failed bind leaves the entity's
    // destinations as they were.
    src.entityPtr->AddDestination(*dst.entityPtr);
    return BKX_OK;
}

int32_t BindRelation::AddDstToSrc(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) {
    // Only the table and the subscription change here, since the source's entity is the one that
    // is told of its peers.
    const int32_t ret = AddPeer(dst, src, DIRECTION_RECV, resIndex);
    if (ret != BKX_OK) {
        BKX_LOG_ERROR("Bind relation add [%s->%s] failed, as subscribe f2nf failed, ret=%d.", src.description.c_str(),
                      dst.description.c_str(), ret);
    }
    return ret;
}

int32_t BindRelation::AddPeer(const EntityInfo& key, const EntityInfo& peer, tvr::Direction side, uint32_t resIndex) {
    // Only the first route on a side subscribes: S->D1 does, S->D2 just inserts. Subscribing
    // before the insertion means that a failure leaves no key behind that would pass for a bound
    // endpoint.
    if (!IsBound(key, side, resIndex)) {
        const int32_t ret = SubscribeEvent(key, side, resIndex);
        if (ret != BKX_OK) return ret;
    }
    GetTable(side, resIndex)[key].insert(peer);
    return BKX_OK;
}

// ---- Unbinding ----

int32_t BindRelation::UnBind(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) {
    const auto lock = LockTables();
    uint32_t index = MAIN_RES_INDEX;
    // When the source is on neither index, only the out-of-service tables remain to be cleaned,
    // and the call still succeeds.
    if (GetBindIndexBySrc(src, index) == BKX_OK) {
        if (index != resIndex) return BKX_OTHER_INDEX;

        // The ends of a route that does not exist may have entities all the same, as the members of a group.
        const bool bound = Holds(GetTable(DIRECTION_SEND, index), src, dst);
        DelSrcToDst(src, dst, index);
        DelDstToSrc(src, dst, index);
        if (bound) DeleteUnboundEntities(src, dst, index);
    }
    // Frees the route for a new bind, which CheckBind refuses as long as it is remembered here.
    DelAbnormalSrcToDst(src, dst);
    DelAbnormalDstToSrc(src, dst);
    return BKX_OK;
}

int32_t BindRelation::DelSrcToDst(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) {
    const RelationTable& table = GetTable(DIRECTION_SEND, resIndex);
    if (const auto source = table.find(src); source != table.end()) {
        if (const auto destination = source->second.find(dst); destination != source->second.end()) {
            // The entities are taken from the stored key and peer, as the caller's arguments need
            // not carry any. This must precede DelPeer, which erases those entries.
            source->first.entityPtr->RemoveDestination(*destination->entityPtr);
            if (source->second.size() == 1) BKX_LOG_INFO("delete route [%s->*]", src.description.c_str());
        }
    }
    return DelPeer(src, dst, DIRECTION_SEND, resIndex);
}

int32_t BindRelation::DelDstToSrc(const EntityInfo& src, const EntityInfo& dst, uint32_t resIndex) {
    return DelPeer(src, dst, DIRECTION_RECV, resIndex);
}

int32_t BindRelation::DelPeer(const EntityInfo& src, const EntityInfo& dst, tvr::Direction side, uint32_t resIndex) {
    // Refers to the caller's argument, not to the key in the table, because it is still used after
    // the entry is erased.
    const EntityInfo& key = side == DIRECTION_SEND ? src : dst;
    RelationTable& table = GetTable(side, resIndex);
    const auto entry = table.find(key);
    if (entry == table.end()) {
        BKX_LOG_WARN("Bind relation[%s->%s] dst doesn't exist, no need unbind.", src.description.c_str(),
                     dst.description.c_str());
        return BKX_OK;
    }
    entry->second.erase(side == DIRECTION_SEND ? dst : src);
    // With S->D1 and S->D2, removing the first leaves S subscribed; removing the second erases S
    // and unsubscribes it.
    if (!entry->second.empty()) return BKX_OK;
    table.erase(entry);
    return UnsubscribeEvent(key, side, resIndex);
}

void BindRelation::Clear() {
    {
        // The inner block releases the lock before Order is called, which takes it itself; the
        // mutex is not recursive.
        const auto lock = LockTables();
        for (uint32_t resIndex = 0; resIndex < RES_INDEX_COUNT; ++resIndex) {
            // Emptying this side empties the mirrored one too. The key is copied for each call,
            // since UnBindAllOf erases the entry it came from and goes on using it.
            const RelationTable& table = GetTable(DIRECTION_SEND, resIndex);
            while (!table.empty()) UnBindAllOf(EntityInfo(table.begin()->first), DIRECTION_SEND, resIndex);
        }
        abnormal_ = {};
        const std::lock_guard groupsLock(groupsMutex_);
        // The last group number is kept, so new groups do not start again from the numbers given
        // out before.
        groups_.clear();
    }
    // The ordered lists hold copies of the sources, which would outlast their routes without a
    // rebuild.
    for (uint32_t resIndex = 0; resIndex < RES_INDEX_COUNT; ++resIndex) Order(resIndex);
}

// ---- Stop and restart of a schedule ----

namespace {

bool HasEntity(const EntityInfo& info) {
    if (info.entityPtr == nullptr) {
        BKX_LOG_ERROR("[%s] has no entity, this should not happen.", info.description.c_str());
    }
    return info.entityPtr != nullptr;
}

}  // namespace

// Walks the list from the last Order, so a source bound since then is not seen. The first failure
// ends the walk, with the queues before it already cleared.
int32_t BindRelation::ClearInputQueue(uint32_t resIndex, const KeySet& keys) {
    for (const EntityInfo& src : sets_[ResSlot(resIndex)].ordered) {
        if (keys.count(src.schedCfgKey) == 0) continue;
        if (!HasEntity(src) || src.entityPtr->ClearQueue() != tvr::FsmStatus::FSM_SUCCESS) return BKX_INNER_ERROR;
    }
    return BKX_OK;
}

int32_t BindRelation::MakeSureOutputCompletion(uint32_t resIndex, const KeySet& keys) {
    // Walks the destinations as keys, so each is completed once, however many sources feed it.
    for (const auto& [dst, sources] : GetTable(DIRECTION_RECV, resIndex)) {
        if (keys.count(dst.schedCfgKey) == 0) continue;
        if (!HasEntity(dst)) return BKX_INNER_ERROR;
        dst.entityPtr->MakeSureOutputCompletion();
    }
    return BKX_OK;
}

}  // namespace bkx
