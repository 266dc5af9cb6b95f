// Configuration commands and queries, and communication handles.
#include "client/control_client.h"
#include "client/count_then_list.h"

namespace bkx::client {
namespace {

constexpr ConfigResultRecord UNWRITTEN_RESULT{NO_ANSWER, {}};

ConfigMsgHead HeadOf(ConfigCmd cmd, uint32_t countOrId = 0) {
    return {cmd, countOrId, 0, 0, 0};
}

ConfigQuery QueryOf(ConfigQueryType type, const EndpointRecord& src, const EndpointRecord& dst) {
    ConfigQuery query;
    query.info.queryType = type;
    query.info.src = src;
    query.info.dst = dst;
    return query;
}

DynamicQueueAttr AttrOf(const Queue& queue) {
    return {queue.Id(), queue.DeviceId(), 0, 0, 0};
}

int32_t ResultOfOnlyRoute(const Answer<std::vector<int32_t>>& answer) {
    return answer.result == BKX_OK ? answer.value.at(0) : answer.result;
}

}  // namespace

ConfigQuery ConfigQuery::From(const Endpoint& src) {
    return QueryOf(CONFIG_QUERY_BY_SRC, src.Record(), {});
}

ConfigQuery ConfigQuery::To(const Endpoint& dst) {
    return QueryOf(CONFIG_QUERY_BY_DST, {}, dst.Record());
}

ConfigQuery ConfigQuery::Between(const Endpoint& src, const Endpoint& dst) {
    return QueryOf(CONFIG_QUERY_BY_SRC_AND_DST, src.Record(), dst.Record());
}

ConfigQuery ConfigQuery::AllRoutes() {
    return QueryOf(CONFIG_QUERY_ALL_ROUTES, {}, {});
}

ConfigQuery ConfigQuery::Members(uint32_t groupId) {
    ConfigQuery query = QueryOf(CONFIG_QUERY_GROUP, {}, {});
    query.info.groupId = groupId;
    return query;
}

Answer<Bytes> ControlClient::Submit(SubEvent subEventId, Bytes request) {
    const size_t resultOffset = request.size();
    Append(request, UNWRITTEN_RESULT);
    const Exchanged exchanged = Exchange(subEventId, request);
    if (exchanged.reply.result != BKX_OK) return {exchanged.reply.result, {}};
    return {ReadAt<ConfigResultRecord>(exchanged.contents, resultOffset).code, exchanged.contents};
}

int32_t ControlClient::AddRoute(const Endpoint& src, const Endpoint& dst) {
    return ResultOfOnlyRoute(AddRoutes({{src, dst}}));
}

int32_t ControlClient::RemoveRoute(const Endpoint& src, const Endpoint& dst) {
    return ResultOfOnlyRoute(RemoveRoutes({{src, dst}}));
}

Answer<std::vector<int32_t>> ControlClient::AddRoutes(const std::vector<Route>& routes) {
    return ChangeRoutes(CMD_BIND_ROUTE, routes);
}

Answer<std::vector<int32_t>> ControlClient::RemoveRoutes(const std::vector<Route>& routes) {
    return ChangeRoutes(CMD_UNBIND_ROUTE, routes);
}

Answer<std::vector<int32_t>> ControlClient::ChangeRoutes(ConfigCmd cmd, const std::vector<Route>& routes) {
    Bytes request = Join(HeadOf(cmd, routes.size()));
    for (const Route& route : routes) Append(request, RouteRecord{0, route.src.Record(), route.dst.Record(), {}});
    const size_t resultsOffset = request.size();
    Append(request, std::vector(routes.size(), UNWRITTEN_RESULT));

    const auto [reply, contents] = Exchange(SUB_EVENT_UPDATE_CONFIG, request);
    Answer<std::vector<int32_t>> answer{reply.result, {}};
    if (contents.empty()) return answer;
    for (const auto& result : ReadArray<ConfigResultRecord>(contents, resultsOffset, routes.size())) {
        answer.value.push_back(int32_t{result.code});
    }
    return answer;
}

Answer<uint32_t> ControlClient::AddGroup(const std::vector<Endpoint>& members) {
    ConfigMsgHead head = HeadOf(CMD_ADD_GROUP);
    head.endpointNum = members.size();
    Bytes request = Join(head);
    for (const Endpoint& member : members) Append(request, member.Record());
    const auto [result, contents] = Submit(SUB_EVENT_UPDATE_CONFIG, request);
    return {result, result == BKX_OK ? ReadAt<ConfigMsgHead>(contents, 0).countOrId : 0};
}

int32_t ControlClient::DeleteGroup(uint32_t groupId) {
    return SetValue(CMD_DEL_GROUP, groupId);
}

int32_t ControlClient::SetProfilingMode(uint32_t mode) {
    return SetValue(CMD_UPDATE_PROFILING, mode);
}

int32_t ControlClient::SetCommProtocol(uint32_t protocol) {
    return SetValue(CMD_UPDATE_COMM_PROTOCOL, protocol);
}

int32_t ControlClient::SetValue(ConfigCmd cmd, uint32_t value) {
    return Submit(SUB_EVENT_UPDATE_CONFIG, Join(HeadOf(cmd, value))).result;
}

int32_t ControlClient::InitDynamicSched(const DynamicSchedRecord& record) {
    return Submit(SUB_EVENT_UPDATE_CONFIG, Join(HeadOf(CMD_INIT_DYNAMIC_SCHED), record)).result;
}

int32_t ControlClient::InitDynamicSched(uint32_t rootModelId, const Queue& requests, const Queue& responses) {
    return InitDynamicSched({rootModelId, AttrOf(requests), AttrOf(responses), {}});
}

int32_t ControlClient::StopModels(const std::vector<uint32_t>& rootModelIds) {
    return ChangeModels(CMD_STOP_SCHEDULE, rootModelIds);
}

int32_t ControlClient::RestartModels(const std::vector<uint32_t>& rootModelIds) {
    return ChangeModels(CMD_RESTART_SCHEDULE, rootModelIds);
}

int32_t ControlClient::ChangeModels(ConfigCmd cmd, const std::vector<uint32_t>& rootModelIds) {
    ConfigMsgHead head = HeadOf(cmd);
    head.rootModelNum = rootModelIds.size();
    return Submit(SUB_EVENT_UPDATE_CONFIG, Join(head, rootModelIds)).result;
}

Answer<uint32_t> ControlClient::CountConfigured(const ConfigQuery& query) {
    const auto [result, contents] = Submit(SUB_EVENT_QUERY_CONFIG_NUM, Join(query.info));
    return {result, result == BKX_OK ? ReadAt<ConfigQueryInfo>(contents, 0).count : 0};
}

template <typename Slot>
Answer<std::vector<Slot>> ControlClient::ListConfigured(const ConfigQuery& query) {
    const auto list = [&](uint32_t slots) -> Answer<std::vector<Slot>> {
        ConfigQueryInfo info = query.info;
        info.count = slots;
        const Answer<Bytes> answer =
            Submit(SUB_EVENT_QUERY_CONFIG_LIST, Join(info, Bytes(CONFIG_QUERY_GAP + slots * sizeof(Slot))));
        if (answer.result != BKX_OK) return {answer.result, {}};
        return {BKX_OK, ReadArray<Slot>(answer.value, sizeof(info) + CONFIG_QUERY_GAP, slots)};
    };
    return CountThenList([&] { return CountConfigured(query); }, list);
}

Answer<std::vector<RouteRecord>> ControlClient::ListConfiguredRoutes(const ConfigQuery& query) {
    return ListConfigured<RouteRecord>(query);
}

Answer<std::vector<EndpointRecord>> ControlClient::ListMembers(uint32_t groupId) {
    return ListConfigured<EndpointRecord>(ConfigQuery::Members(groupId));
}

Answer<uint64_t> ControlClient::CreateHandle(uint32_t rank, std::string_view rankTable) {
    MivoHandleInfo info{};
    info.rank = rank;
    info.rankTableLen = rankTable.size();
    Bytes request = Join(info);
    Append(request, rankTable.data(), rankTable.size());
    const auto [result, contents] = Submit(SUB_EVENT_CREATE_HANDLE, request);
    return {result, result == BKX_OK ? ReadAt<MivoHandleInfo>(contents, 0).handle : 0};
}

int32_t ControlClient::DestroyHandle(uint64_t handle) {
    MivoHandleInfo info{};
    info.handle = handle;
    return Submit(SUB_EVENT_DESTROY_HANDLE, Join(info)).result;
}

int32_t ControlClient::CheckLinks() {
    return Request(SUB_EVENT_CHECK_LINK).result;
}

}  // namespace bkx::client
