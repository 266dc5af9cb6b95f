// What both kinds of query need of the routing table. The caller holds BindRelation::LockTables.
#pragma once

#include <algorithm>
#include <vector>

#include "common/global_cfg.h"
#include "schedule/bind_relation.h"

namespace bkx {

// The live tables that are keyed by source, or by destination: one for each served device, the main one first.
inline std::vector<const RelationTable*> GetLiveTables(bool bySrc) {
    const BindRelation& relation = BindRelation::GetInstance();
    std::vector<const RelationTable*> tables{bySrc ? &relation.GetSrcToDstRelation() : &relation.GetDstToSrcRelation()};
    if (GlobalCfg::GetInstance().GetNumaFlag()) {
        tables.push_back(bySrc ? &relation.GetSrcToDstRelationExtra() : &relation.GetDstToSrcRelationExtra());
    }
    return tables;
}

inline bool HoldsRoute(const RelationTable& srcToDst, const EntityInfo& src, const EntityInfo& dst) {
    const auto found = srcToDst.find(src);
    return found != srcToDst.end() && found->second.count(dst) != 0;
}

inline bool IsLiveRoute(const EntityInfo& src, const EntityInfo& dst) {
    const std::vector<const RelationTable*> tables = GetLiveTables(true);
    return std::any_of(tables.begin(), tables.end(),
                       [&](const RelationTable* table) { return HoldsRoute(*table, src, dst); });
}

}  // namespace bkx
