// The routes of a broken endpoint leave the live tables, and are remembered until a client unbinds them.

#include "common/log.h"
#include "common/status.h"
#include "schedule/bind_relation.h"

namespace bkx {

using tvr::DIRECTION_RECV;
using tvr::DIRECTION_SEND;

namespace {

// Works on its own copy, so the live entry keeps its entity, while a remembered route does not
// hold on to one that is to be deleted.
EntityInfo WithoutEntity(EntityInfo info) {
    info.entityPtr.reset();
    return info;
}

}  // namespace

// Only records the routes and leaves the live ones in place. It has to run before
// UnBindRelationBySrc, after which the peers can no longer be read from the tables.
void BindRelation::MarkAbnormalSrc(const EntityInfo& src) {
    MarkAbnormal(src, DIRECTION_SEND)
        ? BKX_RUN_LOG_INFO("Mark abnormal relation [%s->*]", src.description.c_str())
        : BKX_LOG_WARN("No relation [%s->*] exists, no need mark", src.description.c_str());
}

void BindRelation::MarkAbnormalDst(const EntityInfo& dst) {
    MarkAbnormal(dst, DIRECTION_RECV)
        ? BKX_RUN_LOG_INFO("Mark abnormal relation [*->%s]", dst.description.c_str())
        : BKX_LOG_WARN("No relation [*->%s] exists, no need mark", dst.description.c_str());
}

// False when the endpoint has no route on that side.
bool BindRelation::MarkAbnormal(const EntityInfo& info, tvr::Direction side) {
    uint32_t resIndex = MAIN_RES_INDEX;
    // The second test matters without the NUMA flag, where GetBindIndex succeeds for an endpoint
    // with no route and the find below would yield no entry to dereference.
    if (GetBindIndex(info, side, resIndex) != BKX_OK || !IsBound(info, side, resIndex)) return false;

    const auto& [liveKey, peers] = *GetTable(side, resIndex).find(info);
    const EntityInfo key = WithoutEntity(liveKey);
    for (const EntityInfo& livePeer : peers) {
        const EntityInfo peer = WithoutEntity(livePeer);
        // Writes both directions, whichever end broke. If S with D1 and D2 breaks, one table gets
        // S->{D1, D2}, the other D1->{S} and D2->{S}. Marking again changes nothing, as these are
        // sets.
        abnormal_[side][key].insert(peer);
        abnormal_[tvr::Opposite(side)][peer].insert(key);
    }
    return true;
}

int32_t BindRelation::UnBindRelationBySrc(const EntityInfo& src) {
    uint32_t resIndex = MAIN_RES_INDEX;
    // No route means nothing to undo, which counts as success.
    if (GetBindIndexBySrc(src, resIndex) != BKX_OK) return BKX_OK;
    if (!IsBound(src, DIRECTION_SEND, resIndex)) {
        BKX_LOG_WARN("No relation [%s->*] exists, no need unbind", src.description.c_str());
        return BKX_OK;
    }
    const int32_t ret = UnBindAllOf(src, DIRECTION_SEND, resIndex);
    if (ret == BKX_OK) return BKX_OK;
    BKX_LOG_ERROR("Unsubscribe queue[%s] failed, bkxStatus=%d.", src.description.c_str(), ret);
    // Any failure to unsubscribe becomes this one code; by now the routes are gone all the same.
    return BKX_DRIVER_ERROR;
}

int32_t BindRelation::UnBindRelationByDst(const EntityInfo& dst) {
    uint32_t resIndex = MAIN_RES_INDEX;
    if (GetBindIndexByDst(dst, resIndex) != BKX_OK) return BKX_OK;
    // Needed for the same reason as in MarkAbnormal: UnBindAllOf throws for an endpoint that has
    // no entry.
    if (!IsBound(dst, DIRECTION_RECV, resIndex)) {
        BKX_LOG_WARN("No bind relation[*->%s] exists, no need unbind.", dst.description.c_str());
        return BKX_OK;
    }
    const int32_t ret = UnBindAllOf(dst, DIRECTION_RECV, resIndex);
    if (ret == BKX_OK) return BKX_OK;
    BKX_LOG_ERROR("UnsubscribeFullToNotFull queue[%s] failed, bkxStatus=%d.", dst.description.c_str(), ret);
    return BKX_DRIVER_ERROR;
}

// Answers the result of the endpoint's own unsubscription.
int32_t BindRelation::UnBindAllOf(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) {
    const bool isSrc = side == DIRECTION_SEND;
    // The endpoint must have an entry, or at() throws. `info` must not refer into the tables
    // either, since the last round erases its entry and still uses it.
    const EntityInfoSet peers = GetTable(side, resIndex).at(info);  // a copy: the loop empties the original
    int32_t result = BKX_OK;
    for (const EntityInfo& peer : peers) {
        const EntityInfo& src = isSrc ? info : peer;
        const EntityInfo& dst = isSrc ? peer : info;
        const int32_t srcRet = DelSrcToDst(src, dst, resIndex);
        const int32_t dstRet = DelDstToSrc(src, dst, resIndex);
        // A peer with other routes keeps its entity: if S breaks while S2 also feeds D1, D1 stays.
        DeleteUnboundEntities(src, dst, resIndex);
        // Only the last round unsubscribes the endpoint, so the last value is the one that counts.
        // With peers D1 and D2, the first round gives BKX_OK and the second the real result.
        // Failures on the peers' side are not reported.
        result = isSrc ? srcRet : dstRet;
    }
    return result;
}

void BindRelation::DelAbnormalSrcToDst(const EntityInfo& src, const EntityInfo& dst) {
    DelAbnormal(src, dst, DIRECTION_SEND);
}

void BindRelation::DelAbnormalDstToSrc(const EntityInfo& src, const EntityInfo& dst) {
    DelAbnormal(src, dst, DIRECTION_RECV);
}

// UnBind calls this for healthy routes as well, so the warning below is normal there. The key goes
// with its last peer, as in the live tables.
void BindRelation::DelAbnormal(const EntityInfo& src, const EntityInfo& dst, tvr::Direction side) {
    RelationTable& table = abnormal_[side];
    const auto entry = table.find(side == DIRECTION_SEND ? src : dst);
    if (entry == table.end()) {
        BKX_LOG_WARN("Bind relation[%s->%s] dst doesn't exist in abnormal bind relations, no need unbind.",
                     src.description.c_str(), dst.description.c_str());
        return;
    }
    entry->second.erase(side == DIRECTION_SEND ? dst : src);
    if (entry->second.empty()) table.erase(entry);
}

}  // namespace bkx
