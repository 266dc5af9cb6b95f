/*
 * Decides in which order the sources of a resource index are served, and reports the size of the
 * tables to the statistics. Order holds the table lock throughout, so the counts and the new list
 * describe the same state. OrderOneTable works from both directions of the live table and falls
 * back to the order of the map when a loop leaves sources over.
 */
#include <unordered_map>

#include "common/log.h"
#include "common/statistic_manager.h"
#include "schedule/bind_relation.h"

namespace bkx {
namespace {

uint32_t CountRelations(const RelationTable& table) {
    size_t count = 0;
    for (const auto& [key, peers] : table) count += peers.size();
    return static_cast<uint32_t>(count);
}

}  // namespace

uint32_t BindRelation::GetRelationNum() const {
    return CountRelations(GetSrcToDstRelation()) + CountRelations(GetSrcToDstRelationExtra());
}

void BindRelation::Order(uint32_t resIndex) {
    const auto lock = LockTables();
    StatisticManager& statistics = StatisticManager::GetInstance();
    statistics.SetBindNum(GetRelationNum());
    statistics.SetAbnormalBindNum(CountRelations(GetAbnormalSrcToDstRelation()));
    // This counts sources and not pairs: a source with three destinations adds 3 to the bind
    // number but 1 here.
    statistics.SetSubscribeNum(static_cast<uint32_t>(GetSrcToDstRelation().size() + GetSrcToDstRelationExtra().size()));

    TableSet& set = sets_[ResSlot(resIndex)];
    OrderOneTable(set.ordered, set.live[tvr::DIRECTION_SEND], set.live[tvr::DIRECTION_RECV]);
}

// A source is listed once all that feed it are, so that a buffer crosses a chain in one pass. The list itself is the
// queue of sources whose destinations are still to be looked at.
void BindRelation::OrderOneTable(std::vector<EntityInfo>& ordered, const RelationTable& srcToDst,
                                 const RelationTable& dstToSrc) {
    ordered.clear();
    ordered.reserve(srcToDst.size());
    std::unordered_map<EntityInfo, size_t, EntityInfoHash> unlistedFeeders;
    for (const auto& [src, destinations] : srcToDst) {
        const auto feeders = dstToSrc.find(src);
        if (feeders == dstToSrc.end()) {
            ordered.push_back(src);
        } else {
            unlistedFeeders.emplace(src, feeders->second.size());
        }
    }
    // With A to B, A to C and B to C, A starts the list while B waits for 1 feeder and C for 2. A
    // lowers B to 0 and C to 1, then B lowers C to 0, which gives A, B, C. Destinations that are
    // no source have no counter and are skipped.
    for (size_t next = 0; next < ordered.size() && !unlistedFeeders.empty(); ++next) {
        for (const EntityInfo& dst : srcToDst.at(ordered[next])) {
            const auto fed = unlistedFeeders.find(dst);
            if (fed != unlistedFeeders.end() && --fed->second == 0) ordered.push_back(fed->first);
        }
    }
    // Sources in a loop, or fed by one, never reach 0: with A to B and B to A the list stays empty
    // against a table of 2.
    if (ordered.size() == srcToDst.size()) return;

    BKX_LOG_ERROR(
        "orderedSubscribeQueueId.size is [%zu] is not equal to srcToDstRelation.size[%zu], may be with loop in bind relation, use unordered instead.",
        ordered.size(), srcToDst.size());
    ordered.clear();
    for (const auto& [src, destinations] : srcToDst) ordered.push_back(src);
}

}  // namespace bkx
