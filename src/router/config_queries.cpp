// The count and list queries for routes and for the members of a group.
#include <cstddef>
#include <utility>
#include <vector>

#include "common/log.h"
#include "router/config_info_operator.h"
#include "router/route_tables.h"

namespace bkx {
namespace {

constexpr uint64_t SLOTS_OFFSET = sizeof(ConfigQueryInfo) + CONFIG_QUERY_GAP;

// Source and destination. They point into the routing table, and are valid while it is locked.
using RouteList = std::vector<std::pair<const EntityInfo*, const EntityInfo*>>;

bool CheckLength(const RequestBuffer& buffer, const ConfigQueryInfo& query, size_t slotSize, bool isCount) {
    const uint64_t resultOffset = isCount ? sizeof(query) : SLOTS_OFFSET + uint64_t{query.count} * slotSize;
    const uint64_t totalLen = resultOffset + sizeof(ConfigResultRecord);
    if (buffer.Size() == totalLen) return true;
    BKX_LOG_ERROR("mbuf dataLen[%lu] is not equal with totalLen[%zu].", buffer.Size(), totalLen);
    return false;
}

// The result record ends every query.
void WriteResult(const RequestBuffer& buffer, int32_t code) {
    buffer.Write(buffer.Size() - sizeof(ConfigResultRecord) + offsetof(ConfigResultRecord, code), code);
}

void WriteCount(const RequestBuffer& buffer, size_t count) {
    buffer.Write(offsetof(ConfigQueryInfo, count), static_cast<uint32_t>(count));
}

CommChannelAttr ToAttr(const tvr::CommChannel& channel) {
    return {channel.handle,     channel.localTagId,    channel.peerTagId,   channel.localRankId,
            channel.peerRankId, channel.localTagDepth, channel.peerTagDepth};
}

// The fields that it does not name keep what the client put there.
void ConvertToEndpoint(const EntityInfo& key, EndpointRecord& endpoint) {
    endpoint.reserved0 = 0;
    switch (key.type) {
        case tvr::ENTITY_QUEUE:
            if (endpoint.type != ENDPOINT_TYPED_QUEUE) endpoint.type = ENDPOINT_QUEUE;
            endpoint.queue.id = key.id;
            break;
        case tvr::ENTITY_GROUP:
            endpoint.type = ENDPOINT_GROUP;
            endpoint.group.id = key.id;
            break;
        case tvr::ENTITY_TAG:
            endpoint.type = ENDPOINT_CHANNEL;
            if (key.commChannel != nullptr) endpoint.channel = ToAttr(*key.commChannel);
            break;
        default:
            BKX_LOG_ERROR("Unsupport entity type[%d].", key.type);
            break;
    }
}

void WarnOfUnknownSrc(const EntityInfo& src) {
    BKX_LOG_WARN("Record not exist according to src Id:[%u] type:[%d]", src.id, src.type);
}

void QueryRoutesBySrcFromRelation(const EntityInfo& src, const RelationTable& table, RouteList& routes) {
    const auto found = table.find(src);
    if (found == table.end()) {
        WarnOfUnknownSrc(src);
        return;
    }
    for (const EntityInfo& dst : found->second) routes.emplace_back(&src, &dst);
}

void QueryRoutesByDstFromRelation(const EntityInfo& dst, const RelationTable& table, RouteList& routes) {
    const auto found = table.find(dst);
    if (found == table.end()) {
        BKX_LOG_WARN("Record not exist according to dst Id:[%u] type:[%d]", dst.id, dst.type);
        return;
    }
    for (const EntityInfo& src : found->second) routes.emplace_back(&src, &dst);
}

RouteList QueryRoutesBySrc(const EntityInfo& src) {
    RouteList routes;
    for (const RelationTable* table : GetLiveTables(true)) QueryRoutesBySrcFromRelation(src, *table, routes);
    return routes;
}

RouteList QueryRoutesByDst(const EntityInfo& dst) {
    RouteList routes;
    for (const RelationTable* table : GetLiveTables(false)) QueryRoutesByDstFromRelation(dst, *table, routes);
    return routes;
}

RouteList QueryRoutesBySrcAndDst(const EntityInfo& src, const EntityInfo& dst) {
    if (IsLiveRoute(src, dst)) return {{&src, &dst}};
    WarnOfUnknownSrc(src);
    return {};
}

RouteList QueryAllRoutes() {
    RouteList routes;
    for (const RelationTable* table : GetLiveTables(true)) {
        for (const auto& [src, destinations] : *table) {
            for (const EntityInfo& dst : destinations) routes.emplace_back(&src, &dst);
        }
    }
    return routes;
}

// A null key matches every endpoint.
RouteList FindRoutes(const EntityInfo* src, const EntityInfo* dst) {
    if (src != nullptr && dst != nullptr) return QueryRoutesBySrcAndDst(*src, *dst);
    if (src != nullptr) return QueryRoutesBySrc(*src);
    if (dst != nullptr) return QueryRoutesByDst(*dst);
    return QueryAllRoutes();
}

int32_t SaveQueryResult(const RouteList& routes, const RequestBuffer& buffer, const ConfigQueryInfo& query,
                        bool isCount) {
    if (isCount) {
        WriteCount(buffer, routes.size());
        WriteResult(buffer, BKX_OK);
        return BKX_OK;
    }
    if (query.count != routes.size()) {
        WriteResult(buffer, BKX_PARAM_INVALID);
        BKX_LOG_ERROR("Route num in query info is [%u], but searched route num is [%lu].", query.count, routes.size());
        return BKX_PARAM_INVALID;
    }

    uint64_t offset = SLOTS_OFFSET;
    for (const auto& [src, dst] : routes) {
        auto slot = buffer.Read<RouteRecord>(offset);
        slot.reserved0 = 0;
        ConvertToEndpoint(*src, slot.src);
        ConvertToEndpoint(*dst, slot.dst);
        buffer.Write(offset, slot);
        offset += sizeof(slot);
    }
    WriteResult(buffer, BKX_OK);
    return BKX_OK;
}

int32_t QueryGroup(const RequestBuffer& buffer, const ConfigQueryInfo& query, bool isCount) {
    if (!CheckLength(buffer, query, sizeof(EndpointRecord), isCount)) return BKX_PARAM_INVALID;
    const std::vector<EntityInfoPtr> members = BindRelation::GetInstance().GetEntitiesInGroup(query.groupId);
    if (isCount) {
        WriteCount(buffer, members.size());
        WriteResult(buffer, members.empty() ? BKX_GROUP_NOT_EXIST : BKX_OK);
        BKX_LOG_INFO("endpointNum is %zu in group[%u].", members.size(), query.groupId);
        return BKX_OK;
    }
    if (query.count != members.size()) {
        WriteResult(buffer, BKX_PARAM_INVALID);
        BKX_LOG_ERROR("endpoint num in group[%u] info is [%u], but searched endpoint num is [%zu].", query.groupId,
                      query.count, members.size());
        return BKX_PARAM_INVALID;
    }

    BKX_LOG_INFO("Group [get], stage [server:process], relation [size:%zu]", members.size());
    uint64_t offset = SLOTS_OFFSET;
    for (const EntityInfoPtr& member : members) {
        auto slot = buffer.Read<EndpointRecord>(offset);
        ConvertToEndpoint(*member, slot);
        buffer.Write(offset, slot);
        offset += sizeof(slot);
    }
    WriteResult(buffer, BKX_OK);
    return BKX_OK;
}

}  // namespace

int32_t ConfigInfoOperator::QueryRouteOrGroupNum(const RequestBuffer& buffer) const {
    return QueryRouteOrGroup(buffer, true);
}

int32_t ConfigInfoOperator::QueryRouteOrGroupList(const RequestBuffer& buffer) const {
    return QueryRouteOrGroup(buffer, false);
}

int32_t ConfigInfoOperator::QueryRouteOrGroup(const RequestBuffer& buffer, bool isCount) const {
    if (!buffer.Covers(0, sizeof(ConfigQueryInfo))) {
        BKX_LOG_ERROR("dataLen[%lu] is invalid.", buffer.Size());
        return BKX_PARAM_INVALID;
    }
    const auto query = buffer.Read<ConfigQueryInfo>(0);
    return query.queryType == CONFIG_QUERY_GROUP ? QueryGroup(buffer, query, isCount)
                                                 : QueryRoutes(buffer, query, isCount);
}

int32_t ConfigInfoOperator::QueryRoutes(const RequestBuffer& buffer, const ConfigQueryInfo& query, bool isCount) const {
    if (!CheckLength(buffer, query, sizeof(RouteRecord), isCount)) return BKX_PARAM_INVALID;
    const uint32_t type = query.queryType;
    if (type > CONFIG_QUERY_ALL_ROUTES) {
        BKX_LOG_ERROR("Unsupported query type{0:src, 1:dst, 2:src-and-dst 3:all}:%d", type);
        return BKX_PARAM_INVALID;
    }
    const bool namesSrc = type == CONFIG_QUERY_BY_SRC || type == CONFIG_QUERY_BY_SRC_AND_DST;
    const bool namesDst = type == CONFIG_QUERY_BY_DST || type == CONFIG_QUERY_BY_SRC_AND_DST;
    const EntityInfoPtr src = namesSrc ? CreateEntityInfo(query.src, KeyUse::QUERY) : nullptr;
    const EntityInfoPtr dst = namesDst ? CreateEntityInfo(query.dst, KeyUse::QUERY) : nullptr;
    if ((namesSrc && src == nullptr) || (namesDst && dst == nullptr)) return BKX_ENDPOINT_INVALID;

    const auto lock = BindRelation::GetInstance().LockTables();
    return SaveQueryResult(FindRoutes(src.get(), dst.get()), buffer, query, isCount);
}

}  // namespace bkx
