// Relation requests: their buffer, and binding and unbinding their routes.
#include <cstddef>
#include <memory>
#include <utility>

#include "common/log.h"
#include "common/statistic_manager.h"
#include "router/router_server.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

// Serves bind, unbind and detail-query requests that arrive in a message buffer.
// ServeRelationRequest dequeues the buffer, has its header checked, runs the handler for the
// sub-event and puts the buffer back on the same queue. A bind or unbind is copied into routes_
// and handed over through WaitSyncMsgProc; a worker then comes back in through ProcessBindQueue or
// ProcessUnbindQueue, and the outcome is written into the client's records. The values asserted
// here must agree because MakeRouteKey casts a record's type straight to tvr::EntityType.
static_assert(int32_t{ROUTE_END_QUEUE} == tvr::ENTITY_QUEUE && int32_t{ROUTE_END_CHANNEL} == tvr::ENTITY_TAG &&
              int32_t{ROUTE_END_GROUP} == tvr::ENTITY_GROUP);

// The code of the last route, in record order, that did not succeed.
int32_t LastFailure(const RouteBatch& routes, int32_t codeOfRefusal) {
    for (auto route = routes.rbegin(); route != routes.rend(); ++route) {
        if (route->isRefused) return codeOfRefusal;
        // A route without a result has not had its turn and does not count as a failure. Results
        // of OK, 5 and none therefore give 5.
        if (const int32_t result = route->result.value_or(BKX_OK); result != BKX_OK) return result;
    }
    return BKX_OK;
}

}  // namespace

int32_t RouterServer::ServeRelationRequest() {
    MbufPtr request;
    int32_t result = ParseRelationInfo(request);
    // Runs before the result is looked at, so it also sees requests that failed to parse, and a
    // null one if nothing was dequeued.
    LeaveToClientThatKeepsIt(request);
    if (result != BKX_OK) {
        BKX_LOG_ERROR("[RouterServer]Get detail message from mbuf failed ret[%d].", result);
        return result;
    }
    BKX_LOG_INFO("[RouterServer]Start to process relation event[%u].", subEventId_);
    result = ProcessQueueRelationEvent();
    // The request can be null here although parsing succeeded, and then there is no buffer to put
    // back.
    if (request == nullptr) return result;

    BKX_LOG_INFO("Enque mbuf back.");
    const uint32_t queueId = pipelineQueueId_;
    // Comes after the processing, because the client reads the route states from this buffer. If
    // it fails, the driver error replaces the result, even when routes have been changed.
    if (const int32_t ret = EnqueueMbuf(deviceId_, queueId, request); ret != DRV_OK) {
        BKX_LOG_ERROR("halQueueEnQueue into queue[%u] in device[%u] failed, error[%d].", queueId, deviceId_, ret);
        return BKX_DRIVER_ERROR;
    }
    return result;
}

int32_t RouterServer::ParseRelationInfo(MbufPtr& request) {
    const uint32_t queueId = pipelineQueueId_;
    int32_t ret = DequeueMbuf(deviceId_, queueId, request);
    if (request == nullptr) {
        BKX_LOG_ERROR("[RouterServer]halQueueDeQueue from queue[%u] in device[%u] failed, error[%d]", queueId,
                      deviceId_, ret);
        return BKX_DRIVER_ERROR;
    }
    void* data = nullptr;
    ret = halMbufGetBuffAddr(request.get(), &data);
    if (ret != DRV_OK || data == nullptr) {
        BKX_LOG_ERROR("[RouterServer]halMbufGetBuffAddr from queue[%u] in device[%u] failed, error[%d]", queueId,
                      deviceId_, ret);
        return BKX_DRIVER_ERROR;
    }
    // The header gives the length of these requests, so their clients need not set the buffer's data length.
    uint64_t size = 0;
    ret = halMbufGetBuffSize(request.get(), &size);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("[RouterServer]halMbufGetBuffSize from queue[%u] in device[%u] failed, error[%d]", queueId,
                      deviceId_, ret);
        return BKX_DRIVER_ERROR;
    }
    return ParseRelationHead(RequestBuffer(data, size));
}

int32_t RouterServer::ParseRelationHead(const RequestBuffer& buffer) {
    // Nothing may be read from the buffer before this check, not even the length fields.
    if (!buffer.Covers(0, sizeof(MbufMsgHead))) {
        BKX_LOG_ERROR("[RouterServer]Mbuf size[%lu] is too small for a request header", buffer.Size());
        return BKX_PARAM_INVALID;
    }
    // The later steps use this copy, so the routeNum and dataLen that were checked are the ones
    // that are used.
    mbufHead_ = buffer.Read<MbufMsgHead>(0);
    // Set ahead of the length checks, so that context_ belongs to this request even if they refuse
    // it.
    if (isWorkcoreEvent_) context_ = mbufHead_.context;
    subEventId_ = mbufHead_.subEventId;
    BKX_LOG_INFO("[RouterServer]Parse head[%lu] subEvnetId[%u] from mbuff success.", context_, subEventId_);

    const bool isQuery = subEventId_ == SUB_EVENT_DEVICE_QUERY_DETAIL || subEventId_ == SUB_EVENT_HOST_QUERY_DETAIL;
    // The layout is the header, then one BindQueryRecord for a detail query only, then routeNum
    // route records.
    const uint64_t routesOffset = sizeof(MbufMsgHead) + (isQuery ? sizeof(BindQueryRecord) : 0);
    // Computed in 64 bits, so that a large routeNum cannot wrap round to a small length that
    // happens to match dataLen.
    const uint64_t routesLength = uint64_t{mbufHead_.routeNum} * sizeof(BindQueueRecord);
    // The lengths must match exactly: a bind of 3 routes needs the header plus 3 records, a detail
    // query with room for 3 needs one BindQueryRecord more. A routeNum of 0 passes here.
    if (mbufHead_.dataLen != routesOffset + routesLength) {
        BKX_LOG_ERROR("[RouterServer]RouteNum[%d] is inconsistence with dataLen[%d] in subEventId[%u]",
                      mbufHead_.routeNum, mbufHead_.dataLen, subEventId_);
        return BKX_PARAM_INVALID;
    }
    // The check above only compares the header's fields with each other; this one compares them
    // with the memory that is really there.
    if (!buffer.Covers(0, mbufHead_.dataLen)) {
        BKX_LOG_ERROR("[RouterServer]dataLen[%u] exceeds mbuf size[%lu] in subEventId[%u]", mbufHead_.dataLen,
                      buffer.Size(), subEventId_);
        return BKX_PARAM_INVALID;
    }

    if (isQuery) {
        kxRouterQuery = buffer.Read<BindQueryRecord>(sizeof(MbufMsgHead));
        BKX_LOG_INFO("[RouterServer]Get query info success. queryType[%d]", kxRouterQuery->queryType);
    }
    // Offsets into this slice start at the first record, so record i lies at i *
    // sizeof(BindQueueRecord).
    routeRecords_ = buffer.Slice(routesOffset, routesLength);
    BKX_LOG_INFO("[RouterServer]Get relation mbuff success, bind/unbind queue num[%d]", mbufHead_.routeNum);
    return BKX_OK;
}

int32_t RouterServer::ProcessQueueRelationEvent() {
    StatisticManager& statistics = StatisticManager::GetInstance();
    switch (subEventId_) {
        case SUB_EVENT_DEVICE_BIND:
        case SUB_EVENT_HOST_BIND:
            // Counted before the work starts, so requests that fail are included.
            statistics.AddBindRequestCount();
            return WaitBindMsgProc(RouteChange::BIND);
        case SUB_EVENT_DEVICE_UNBIND:
        case SUB_EVENT_HOST_UNBIND:
            statistics.AddUnbindRequestCount();
            return WaitBindMsgProc(RouteChange::UNBIND);
        case SUB_EVENT_DEVICE_QUERY_DETAIL:
        case SUB_EVENT_HOST_QUERY_DETAIL:
            statistics.AddQueryRequestCount();
            return ParseGetBindDetailMsg();
        default:
            BKX_LOG_ERROR("[RouterServer]unsupport subEventId[%u] in bind relation procedure", subEventId_);
            return BKX_INNER_ERROR;
    }
}

int32_t RouterServer::WaitBindMsgProc(RouteChange change) {
    BKX_LOG_INFO("[RouterServer]Bind relation [add/del], stage [wait]");
    int32_t result = ParseBindUnbindMsg(change);
    // If no route is acceptable, there is no hand-off, and the verdicts that ParseBindUnbindMsg
    // wrote stay in the buffer as the answer.
    if (result == BKX_OK) {
        // The states below are written even if this fails. After a timeout, routes that a worker
        // did finish are still reported as changed.
        result = WaitSyncMsgProc();
        // A route that was refused, failed or never got its turn is reported as unchanged.
        for (size_t i = 0; i < routes_.size(); ++i) {
            // The result is optional, and an empty one compares unequal to BKX_OK.
            const bool changed = routes_[i].result == BKX_OK;
            // A failed bind leaves the route unbound, while a failed unbind leaves it bound.
            const bool bound = change == RouteChange::BIND ? changed : !changed;
            WriteRouteState(i, bound ? ROUTE_STATE_BOUND : ROUTE_STATE_UNBOUND);
        }
    }
    // ParseBindUnbindMsg appends to routes_, so the next request must find it empty.
    routes_ = RouteBatch();
    BKX_LOG_INFO("[RouterServer]RouterServer WaitBindMsgProc end");
    return result;
}

// Succeeds if any route is acceptable.
int32_t RouterServer::ParseBindUnbindMsg(RouteChange change) {
    BKX_LOG_INFO("[RouterServer]Bind relation [add/del], stage [server:parse and check]");
    // Stays in force until one route passes, so a request with no routes is refused too. Verdicts
    // of refused, OK and refused give BKX_OK, and the hand-off goes ahead with all three in the
    // batch.
    int32_t result = BKX_AUTH_FAILED;
    if (mbufHead_.routeNum == 0) return result;

    routes_.reserve(mbufHead_.routeNum);
    for (size_t i = 0; i < mbufHead_.routeNum; ++i) {
        const auto record = routeRecords_.Read<BindQueueRecord>(i * sizeof(BindQueueRecord));
        BKX_LOG_INFO("[RouterServer]Src[id:%u type:%d] Dst[id:%u type:%d]", record.srcId, record.srcType, record.dstId,
                     record.dstType);
        PendingRoute route{std::make_shared<EntityInfo>(MakeRouteKey(record.srcId, record.srcType)),
                           std::make_shared<EntityInfo>(MakeRouteKey(record.dstId, record.dstType))};
        const int32_t verdict = CheckRoute(*route.src, *route.dst, change);
        if (verdict == BKX_OK) {
            result = BKX_OK;
        } else {
            // A refused route is kept in the batch, because WaitBindMsgProc uses the index in
            // routes_ as the index of the client's record.
            route.Refuse(verdict);
        }
        WriteRouteState(i, verdict);
        routes_.push_back(std::move(route));
    }
    BKX_LOG_INFO("[RouterServer]Finish parse bind/unbind message,resultCode[%d]", result);
    return result;
}

// Returns BKX_OK or a ROUTE_STATE value meant for the client's record, not a result code for the
// request.
int32_t RouterServer::CheckRoute(const EntityInfo& src, const EntityInfo& dst, RouteChange change) {
    // The limit holds for both ends, whatever their types.
    if (src.id >= INVALID_QUEUE_ID || dst.id >= INVALID_QUEUE_ID) {
        BKX_LOG_ERROR("[RouterServer]Src[%s] or Dst[%s] is invalid in this bind/unbind relation",
                      src.description.c_str(), dst.description.c_str());
        return ROUTE_STATE_ID_INVALID;
    }
    // Only a bind attaches and checks access; an unbind needs nothing but valid ids.
    if (change == RouteChange::BIND && cfgInfoOperator_->AttachAndCheckQueue(src, dst) != BKX_OK) {
        BKX_LOG_ERROR("[RouterServer]Src[%s] Dst[%s] do attach queue and check auth failed", src.description.c_str(),
                      dst.description.c_str());
        return ROUTE_STATE_ACCESS_REFUSED;
    }
    return BKX_OK;
}

void RouterServer::WriteRouteState(size_t route, int32_t state) const {
    // Touches the state field alone, so the ids and types that the client wrote remain as they
    // were.
    routeRecords_.Write(route * sizeof(BindQueueRecord) + offsetof(BindQueueRecord, state), state);
}

// Changes and queries both build their keys here, with this server's device, so that a query looks
// for the same key that a bind used.
EntityInfo RouterServer::MakeRouteKey(uint32_t id, int16_t kind) const {
    EntityAttrs attrs;
    attrs.type = static_cast<tvr::EntityType>(kind);
    return {id, deviceId_, attrs};
}

// Runs on a worker thread, called from BindMsgProc with syncMutex_ held; that is what allows it to
// use routes_ and syncResult_.
void RouterServer::ProcessBindQueue(uint32_t resIndex) {
    BKX_LOG_INFO("[RouterServer]Bind relation [add], stage [server:process].");
    ApplyRoutes(routes_, RouteChange::BIND, resIndex, [](const PendingRoute& route, int32_t result) {
        BKX_RUN_LOG_INFO("Bind relation [add], stage [server:process], relation [src:%s, dst:%s, result:%d]",
                         route.src->description.c_str(), route.dst->description.c_str(), result);
    });
    // Looks at the whole batch rather than at this index's share, so the worker that applies last
    // leaves the result for the full request.
    syncResult_ = LastFailure(routes_, BKX_AUTH_FAILED);
}

void RouterServer::ProcessUnbindQueue(uint32_t resIndex) {
    BKX_LOG_INFO("[RouterServer]Unbind relation [del], stage [server:process].");
    ApplyRoutes(routes_, RouteChange::UNBIND, resIndex, [](const PendingRoute& route, int32_t result) {
        BKX_RUN_LOG_INFO("Bind relation [del], stage [server:process], relation [src %s,dst %s, result:%d]",
                         route.src->description.c_str(), route.dst->description.c_str(), result);
    });
    // An unbind is refused for an invalid id only, hence this code, where a bind reports
    // BKX_AUTH_FAILED.
    syncResult_ = LastFailure(routes_, BKX_QUEUE_ID_INVALID);
}

}  // namespace bkx
