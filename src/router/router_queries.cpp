// The route-count and route-detail queries.
#include <cstring>

#include "common/log.h"
#include "router/route_tables.h"
#include "router/router_server.h"

namespace bkx {
namespace {

// Answers route queries out of the routing tables. A count request brings its query in the event
// message and a detail request brings it in the shared buffer, and both go through
// ProcessGetBindMsg, which locks the tables and picks the search. The searches append to
// bindQueryResult_, so a request has to begin with it empty. The detail path then copies the
// records into the client's buffer.
BindQueueRecord MakeRecord(const EntityInfo& src, const EntityInfo& dst, RouteState state) {
    BindQueueRecord record{};
    record.srcId = src.id;
    record.dstId = dst.id;
    record.state = state;
    record.srcType = static_cast<int16_t>(src.type);
    record.dstType = static_cast<int16_t>(dst.type);
    return record;
}

}  // namespace

// The reply takes the count from bindQueryResult_.
int32_t RouterServer::ParseGetBindNumMsg(const event_info& event) {
    BKX_LOG_INFO("[RouterServer]Bind relation number [get], stage [server:process], type [request]");
    BindQueryRecord query{};
    // The size must match exactly, because the copy below reads sizeof(query) bytes from the
    // message.
    if (event.msgLen != sizeof(query)) {
        BKX_LOG_ERROR("[RouterServer]Query event[%u] message invalid, msgLen[%u]", subEventId_, event.msgLen);
        return BKX_PARAM_INVALID;
    }
    std::memcpy(&query, event.msg, sizeof(query));
    if (isWorkcoreEvent_) context_ = query.reply.context;
    // A query that matches nothing, or whose type is not supported, still succeeds and leaves a
    // count of 0.
    ProcessGetBindMsg(query);
    return BKX_OK;
}

int32_t RouterServer::ParseGetBindDetailMsg() {
    BKX_LOG_INFO("[RouterServer]Bind relation [get], stage [server:process], type [request]");
    // ParseRelationHead fills this in for the two detail sub-events.
    if (!kxRouterQuery) {
        BKX_LOG_ERROR("[RouterServer]kxRouterQuery should not be null pointer");
        return BKX_INNER_ERROR;
    }
    ProcessGetBindMsg(*kxRouterQuery);
    // The client sized its buffer for routeNum records, and the tables may have changed since it
    // asked for the count. With room for 3 records and 4 routes found, nothing is written; too few
    // routes are refused as well.
    if (mbufHead_.routeNum != bindQueryResult_.size()) {
        BKX_LOG_ERROR("[RouterServer]Prepare number[%d] is different with real route number[%zu].", mbufHead_.routeNum,
                      bindQueryResult_.size());
        return BKX_PARAM_INVALID;
    }

    // Counts from the first record, not from the start of the buffer, since routeRecords_ begins
    // behind the header and the query.
    uint64_t offset = 0;
    for (const BindQueueRecord& record : bindQueryResult_) {
        BKX_LOG_INFO("[RouterServer]Query bind relation srcId[%u] srcType[%d] dstId[%u] dstType[%d]", record.srcId,
                     record.srcType, record.dstId, record.dstType);
        routeRecords_.Write(offset, record);
        offset += sizeof(record);
    }
    return BKX_OK;
}

void RouterServer::ProcessGetBindMsg(const BindQueryRecord& query) {
    const EntityInfo src = MakeRouteKey(query.srcId, query.srcType);
    const EntityInfo dst = MakeRouteKey(query.dstId, query.dstType);
    // Held until the function returns, so that the live and the abnormal tables are read in one
    // consistent state.
    const auto lock = BindRelation::GetInstance().LockTables();
    switch (query.queryType) {
        case ROUTE_QUERY_BY_SRC:
            GetBindRspBySingle(src, query.queryType);
            break;
        case ROUTE_QUERY_BY_DST:
            GetBindRspBySingle(dst, query.queryType);
            break;
        case ROUTE_QUERY_BY_SRC_AND_DST:
        case ROUTE_QUERY_BY_SRC_OR_DST:
            GetBindRspByDouble(src, dst, query.queryType);
            break;
        case ROUTE_QUERY_ABNORMAL:
            GetAllAbnormalBind();
            break;
        default:
            BKX_LOG_ERROR("[RouterServer]QueryType[%d] is not supported.", query.queryType);
            break;
    }
}

void RouterServer::GetBindRspBySingle(const EntityInfo& key, uint32_t queryType) {
    BKX_LOG_INFO("[RouterServer]RouterServer serialize get bind rsponse by entityId[%u], entityType[%d], Type[%d].",
                 key.id, key.type, queryType);
    const bool isSrc = queryType == ROUTE_QUERY_BY_SRC;
    // Live routes come first in the reply, then the abnormal ones.
    for (const RelationTable* table : GetLiveTables(isSrc)) SearchRelation(*table, key, ROUTE_STATE_BOUND, isSrc);
    const BindRelation& relation = BindRelation::GetInstance();
    SearchRelation(isSrc ? relation.GetAbnormalSrcToDstRelation() : relation.GetAbnormalDstToSrcRelation(), key,
                   ROUTE_STATE_ABNORMAL, isSrc);

    if (!bindQueryResult_.empty()) return;
    if (isSrc) {
        BKX_LOG_WARN("[RouterServer] record not exist according to src entityId:[%u]", key.id);
    } else {
        BKX_LOG_WARN("RouterServer get relation according to dst:%u failed, record not exist", key.id);
    }
}

void RouterServer::GetBindRspByDouble(const EntityInfo& src, const EntityInfo& dst, uint32_t queryType) {
    BKX_LOG_INFO(
        "[RouterServer]RouterServer serialize get bind rsponse by srcId[%d], srcType[%d], dstId[%d], dstType[%d], Type[%d]",
        src.id, src.type, dst.id, dst.type, queryType);
    // This is a fallback, not a union: if the source has 2 routes and the destination 5, the reply
    // holds just the 2.
    if (queryType == ROUTE_QUERY_BY_SRC_OR_DST) {
        GetBindRspBySingle(src, ROUTE_QUERY_BY_SRC);
        if (bindQueryResult_.empty()) GetBindRspBySingle(dst, ROUTE_QUERY_BY_DST);
    } else if (IsLiveRoute(src, dst)) {
        // With both ends given there is at most one record, and a live route takes precedence over
        // an abnormal one.
        bindQueryResult_.push_back(MakeRecord(src, dst, ROUTE_STATE_BOUND));
    } else if (HoldsRoute(BindRelation::GetInstance().GetAbnormalSrcToDstRelation(), src, dst)) {
        bindQueryResult_.push_back(MakeRecord(src, dst, ROUTE_STATE_ABNORMAL));
    }
}

void RouterServer::GetAllAbnormalBind() {
    BKX_LOG_INFO("[RouterServer]RouterServer serialize get all abnormal bind rsponse");
    for (const auto& [src, destinations] : BindRelation::GetInstance().GetAbnormalSrcToDstRelation()) {
        for (const EntityInfo& dst : destinations) {
            bindQueryResult_.push_back(MakeRecord(src, dst, ROUTE_STATE_ABNORMAL));
        }
    }
}

// The key is one end of the route and isSrc tells which. For key 7 with peer 9 the record is 7 to
// 9 if isSrc is set, otherwise 9 to 7.
void RouterServer::SearchRelation(const RelationTable& table, const EntityInfo& key, RouteState state, bool isSrc) {
    const auto found = table.find(key);
    if (found == table.end()) return;
    BKX_LOG_INFO("[RouterServer]Bind relation [get], stage [server:process], relation [size:%zu].",
                 found->second.size());
    for (const EntityInfo& peer : found->second) {
        bindQueryResult_.push_back(isSrc ? MakeRecord(key, peer, state) : MakeRecord(peer, key, state));
    }
}

}  // namespace bkx
