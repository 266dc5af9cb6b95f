// Binding, unbinding and looking up routes between queues of the main device.
#include "client/control_client.h"
#include "client/count_then_list.h"

namespace bkx::client {
namespace {

BindQueueRecord RecordOf(const QueueRoute& route) {
    return {route.srcId, route.dstId, route.state, route.srcType, route.dstType, {}};
}

BindQueryRecord RecordOf(const RouteQuery& query) {
    return {{}, query.type, query.key.srcId, query.key.dstId, query.key.srcType, query.key.dstType, {}};
}

}  // namespace

int32_t ControlClient::Bind(const Queue& src, const Queue& dst) {
    return BindAll({{src.Id(), dst.Id()}}).result;
}

int32_t ControlClient::Unbind(const Queue& src, const Queue& dst) {
    return UnbindAll({{src.Id(), dst.Id()}}).result;
}

Answer<std::vector<int32_t>> ControlClient::BindAll(const std::vector<QueueRoute>& routes) {
    return ChangeRelations(InDevice() ? SUB_EVENT_DEVICE_BIND : SUB_EVENT_HOST_BIND, routes);
}

Answer<std::vector<int32_t>> ControlClient::UnbindAll(const std::vector<QueueRoute>& routes) {
    return ChangeRelations(InDevice() ? SUB_EVENT_DEVICE_UNBIND : SUB_EVENT_HOST_UNBIND, routes);
}

Answer<uint32_t> ControlClient::CountRoutes(const RouteQuery& query) {
    const SubEvent operation = InDevice() ? SUB_EVENT_DEVICE_QUERY_NUM : SUB_EVENT_HOST_QUERY_NUM;
    const Reply reply = Request(operation, Join(RecordOf(query)));
    return {reply.result, reply.value};
}

Answer<std::vector<QueueRoute>> ControlClient::ListRoutes(const RouteQuery& query, uint32_t slots) {
    const SubEvent operation = InDevice() ? SUB_EVENT_DEVICE_QUERY_DETAIL : SUB_EVENT_HOST_QUERY_DETAIL;
    const auto [reply, contents] =
        ExchangeRelations(operation, slots, Join(RecordOf(query), std::vector<BindQueueRecord>(slots)));
    Answer<std::vector<QueueRoute>> answer{reply.result, {}};
    if (reply.result != BKX_OK) return answer;
    for (const auto& found :
         ReadArray<BindQueueRecord>(contents, sizeof(MbufMsgHead) + sizeof(BindQueryRecord), slots)) {
        answer.value.push_back({found.srcId, found.dstId, found.state, found.srcType, found.dstType});
    }
    return answer;
}

Answer<std::vector<QueueRoute>> ControlClient::ListRoutes(const RouteQuery& query) {
    return CountThenList([&] { return CountRoutes(query); }, [&](uint32_t slots) { return ListRoutes(query, slots); });
}

Exchanged ControlClient::ExchangeRelations(SubEvent operation, size_t routeCount, const Bytes& body) {
    MbufMsgHead head{};
    head.dataLen = sizeof(head) + body.size();
    head.routeNum = routeCount;
    head.subEventId = operation;
    head.context = options_.context;
    return Exchange(InDevice() ? SUB_EVENT_DEVICE_RELATION : operation, Join(head, body));
}

Answer<std::vector<int32_t>> ControlClient::ChangeRelations(SubEvent operation, const std::vector<QueueRoute>& routes) {
    Bytes body;
    for (const QueueRoute& route : routes) Append(body, RecordOf(route));
    const auto [reply, contents] = ExchangeRelations(operation, routes.size(), body);
    Answer<std::vector<int32_t>> answer{reply.result, {}};
    if (contents.empty()) return answer;
    for (const auto& record : ReadArray<BindQueueRecord>(contents, sizeof(MbufMsgHead), routes.size())) {
        answer.value.push_back(int32_t{record.state});
    }
    return answer;
}

}  // namespace bkx::client
