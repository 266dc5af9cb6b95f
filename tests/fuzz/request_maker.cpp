#include "fuzz/request_maker.h"

namespace bkx::fuzz {
namespace {

using client::Join;
using client::ReadAt;

constexpr uint32_t MAX_ITEMS = 3;
constexpr uint32_t FIRST_GROUP_GLOBAL_ID = 1U << 24;  // a queue goes by its own id
constexpr uint32_t TAG_COUNT = 2;
constexpr uint32_t POLICY_COUNT = 3;
constexpr uint32_t GARBLE_ODDS = 16;
constexpr uint32_t STRAY_ODDS = 12;           // of naming a queue outside its usual role
constexpr uint32_t SUB_EVENTS_PER_KIND = 18;  // a few more than are known

}  // namespace

Request RequestMaker::Next() {
    // The repeats are weights: the table should grow.
    static constexpr Request (RequestMaker::*KINDS[])() = {
        &RequestMaker::BindRoutes,      &RequestMaker::BindRoutes,     &RequestMaker::BindRoutes,
        &RequestMaker::BindRoutes,      &RequestMaker::UnbindRoutes,   &RequestMaker::AddGroup,
        &RequestMaker::AddGroup,        &RequestMaker::SetValue,       &RequestMaker::InitDynamicSched,
        &RequestMaker::StopOrRestart,   &RequestMaker::QueryConfig,    &RequestMaker::ChangeHandle,
        &RequestMaker::ChangeRelations, &RequestMaker::QueryRelations,
    };
    Request request = (this->*choices_.From(KINDS))();
    if (choices_.OneIn(GARBLE_ODDS)) choices_.Garble(request.bytes);
    if (choices_.Rarely()) request.subEventId = SUB_EVENT_HOST_BIND + choices_.Below(SUB_EVENTS_PER_KIND);
    return request;
}

Request RequestMaker::NextEvent() {
    Request event{kind_ == ClientKind::HOST ? SUB_EVENT_HOST_QUERY_NUM : SUB_EVENT_DEVICE_QUERY_NUM,
                  Join(RouteQuery())};
    if (choices_.OneIn(2)) {
        const uint32_t first = choices_.OneOf({SUB_EVENT_HOST_BIND, SUB_EVENT_DEVICE_BIND});
        event.subEventId = choices_.Mostly(first + choices_.Below(SUB_EVENTS_PER_KIND));
    }
    if (choices_.OneIn(4)) event.bytes = choices_.Take(choices_.Below(EVENT_MAX_MSG_LEN + 1));
    return event;
}

void RequestMaker::Learn(const Request& request, const client::Exchanged& outcome) {
    if (outcome.reply.result != BKX_OK) return;
    if (request.subEventId == SUB_EVENT_UPDATE_CONFIG) {
        const auto head = ReadAt<ConfigMsgHead>(outcome.contents, 0);
        if (head.cmd == CMD_ADD_GROUP) groups_[lastGroupIsSrc_].push_back(uint32_t{head.countOrId});
    } else if (request.subEventId == SUB_EVENT_CREATE_HANDLE) {
        const auto info = ReadAt<MivoHandleInfo>(outcome.contents, 0);
        if (info.handle != 0 && info.rank < handles_.size()) handles_[info.rank] = info.handle;
    }
}

// ---- Configuration ----

Request RequestMaker::BindRoutes() {
    std::vector<RouteRecord> routes(FewItems());
    for (RouteRecord& route : routes) {
        route = NewRoute();
        if (choices_.OneIn(4)) route.src = KnownRoute().src;
        if (choices_.OneIn(4)) route.dst = KnownRoute().dst;
        routes_.push_back(route);
    }
    return RouteCommand(CMD_BIND_ROUTE, routes);
}

Request RequestMaker::UnbindRoutes() {
    std::vector<RouteRecord> routes(FewItems());
    for (RouteRecord& route : routes) route = KnownRoute();
    return RouteCommand(CMD_UNBIND_ROUTE, routes);
}

Request RequestMaker::AddGroup() {
    lastGroupIsSrc_ = choices_.OneIn(2);
    std::vector<EndpointRecord> members(FewItems());
    for (EndpointRecord& member : members) member = NewEndpoint(lastGroupIsSrc_, choices_.Rarely());
    return Command({CMD_ADD_GROUP, 0, choices_.Mostly<uint32_t>(members.size()), 0, 0}, Join(members));
}

Request RequestMaker::SetValue() {
    const ConfigCmd cmd = choices_.OneOf({CMD_DEL_GROUP, CMD_UPDATE_PROFILING, CMD_UPDATE_COMM_PROTOCOL});
    return Command(
        {cmd, cmd == CMD_DEL_GROUP ? GroupId(choices_.OneIn(2)) : choices_.Mostly(choices_.Below(3)), 0, 0, 0}, {});
}

Request RequestMaker::InitDynamicSched() {
    const uint32_t deviceId = DeviceId();
    const DynamicSchedRecord record{
        ModelId(), DynamicQueue(Stage::REQUEST_QUEUE, deviceId), DynamicQueue(Stage::RESPONSE_QUEUE, deviceId), {}};
    return Command({CMD_INIT_DYNAMIC_SCHED, 0, 0, 0, 0}, Join(record));
}

Request RequestMaker::StopOrRestart() {
    const ConfigCmd cmd = choices_.OneOf({CMD_RESTART_SCHEDULE, CMD_RESTART_SCHEDULE, CMD_STOP_SCHEDULE});
    std::vector<uint32_t> models(FewItems());
    for (uint32_t& model : models) model = ModelId();
    return Command({cmd, 0, 0, choices_.Mostly<uint32_t>(models.size()), 0}, Join(models));
}

Request RequestMaker::QueryConfig() {
    const RouteRecord route = KnownRoute();
    ConfigQueryInfo info{};
    info.queryType = choices_.Mostly(choices_.Below(CONFIG_QUERY_GROUP + 1));
    info.src = route.src;
    info.dst = route.dst;
    const bool ofGroup = info.queryType == CONFIG_QUERY_GROUP;
    if (ofGroup) info.groupId = GroupId(choices_.OneIn(2));
    if (choices_.OneIn(2)) return {SUB_EVENT_QUERY_CONFIG_NUM, Join(info, ConfigResultRecord{})};

    const uint32_t slots = choices_.Below(MAX_ITEMS + 1);
    info.count = choices_.Mostly(slots);
    const Bytes room(CONFIG_QUERY_GAP + slots * (ofGroup ? sizeof(EndpointRecord) : sizeof(RouteRecord)));
    return {SUB_EVENT_QUERY_CONFIG_LIST, Join(info, room, ConfigResultRecord{})};
}

Request RequestMaker::RouteCommand(ConfigCmd cmd, const std::vector<RouteRecord>& routes) {
    return Command({cmd, choices_.Mostly<uint32_t>(routes.size()), 0, 0, 0}, Join(routes), routes.size());
}

Request RequestMaker::Command(ConfigMsgHead head, const Bytes& body, size_t resultCount) {
    head.cmd = choices_.Mostly<uint32_t>(head.cmd);
    return {SUB_EVENT_UPDATE_CONFIG, Join(head, body, std::vector<ConfigResultRecord>(resultCount))};
}

// ---- Handles ----

Request RequestMaker::CreateHandle(uint32_t rank) {
    Bytes table;
    for (uint32_t line = 0; line < Stage::RANK_COUNT; ++line) {
        const std::string& address = Stage::Get().Address(choices_.Rarely() ? 0 : line);
        client::Append(table, address.data(), address.size());
        if (choices_.Rarely()) client::Append(table, choices_.Take(FewItems()));
        table.push_back('\n');
    }
    const MivoHandleInfo info{choices_.Mostly(rank), choices_.Mostly<uint64_t>(table.size()), {}, 0, {}};
    return {SUB_EVENT_CREATE_HANDLE, Join(info, table, ConfigResultRecord{})};
}

Request RequestMaker::ChangeHandle() {
    const uint32_t rank = choices_.Below(Stage::RANK_COUNT);
    if (choices_.OneIn(2)) return CreateHandle(rank);
    const MivoHandleInfo info{rank, choices_.Mostly<uint64_t>(0), {}, choices_.Mostly(handles_[rank]), {}};
    return {SUB_EVENT_DESTROY_HANDLE, Join(info, ConfigResultRecord{})};
}

// ---- Relations ----

Request RequestMaker::ChangeRelations() {
    std::vector<BindQueueRecord> routes(FewItems());
    for (BindQueueRecord& route : routes) route = QueueRoute();
    if (choices_.OneIn(3)) return Relation(SUB_EVENT_HOST_UNBIND, SUB_EVENT_DEVICE_UNBIND, routes.size(), Join(routes));
    return Relation(SUB_EVENT_HOST_BIND, SUB_EVENT_DEVICE_BIND, routes.size(), Join(routes));
}

Request RequestMaker::QueryRelations() {
    const std::vector<BindQueueRecord> slots(choices_.Below(MAX_ITEMS + 1));
    const Bytes body = Join(RouteQuery(), slots);
    return Relation(SUB_EVENT_HOST_QUERY_DETAIL, SUB_EVENT_DEVICE_QUERY_DETAIL, slots.size(), body);
}

Request RequestMaker::Relation(SubEvent hostForm, SubEvent deviceForm, uint32_t routeCount, const Bytes& body) {
    const bool fromHost = kind_ == ClientKind::HOST;
    MbufMsgHead head{choices_.Mostly<uint32_t>(sizeof(MbufMsgHead) + body.size()), routeCount,
                     fromHost ? hostForm : deviceForm, 0};
    if (choices_.Rarely()) head.subEventId = SUB_EVENT_HOST_BIND + choices_.Below(SUB_EVENTS_PER_KIND);
    if (choices_.Rarely()) {
        // A header that agrees with itself, but not with its buffer.
        const auto more = choices_.Any<uint32_t>();
        head.routeNum += more;
        head.dataLen += more * sizeof(BindQueueRecord);
    }
    return {fromHost ? hostForm : SUB_EVENT_DEVICE_RELATION, Join(head, body)};
}

BindQueueRecord RequestMaker::QueueRoute() {
    const auto describe = [this](const EndpointRecord& end) -> std::pair<uint32_t, int16_t> {
        if (end.type == ENDPOINT_CHANNEL) return {choices_.Below(Stage::QUEUE_COUNT), ROUTE_END_CHANNEL};
        const int16_t kind = end.type == ENDPOINT_GROUP ? ROUTE_END_GROUP : ROUTE_END_QUEUE;
        return {uint32_t{end.queue.id}, choices_.Mostly(kind)};
    };
    const RouteRecord route = choices_.OneIn(2) ? KnownRoute() : NewRoute();
    const auto [srcId, srcType] = describe(route.src);
    const auto [dstId, dstType] = describe(route.dst);
    return {srcId, dstId, ROUTE_STATE_UNBOUND, srcType, dstType, {}};
}

BindQueryRecord RequestMaker::RouteQuery() {
    const uint32_t type = choices_.OneOf({ROUTE_QUERY_BY_SRC, ROUTE_QUERY_BY_DST, ROUTE_QUERY_BY_SRC_AND_DST,
                                          ROUTE_QUERY_BY_SRC_OR_DST, ROUTE_QUERY_ABNORMAL});
    const BindQueueRecord key = QueueRoute();
    return {{}, choices_.Mostly(type), key.srcId, key.dstId, key.srcType, key.dstType, {}};
}

// ---- What requests name ----

uint32_t RequestMaker::FewItems() {
    return choices_.Rarely() ? 0 : 1 + choices_.Below(MAX_ITEMS);
}

uint32_t RequestMaker::ModelId() {
    return choices_.Mostly(choices_.OneIn(STRAY_ODDS) ? 1U : 0U);
}

uint32_t RequestMaker::DeviceId() {
    if (choices_.Rarely()) return Stage::DEVICE_COUNT - 1;
    return choices_.OneIn(secondDeviceOdds_) ? SECOND_DEVICE : MAIN_DEVICE;
}

uint32_t RequestMaker::QueueId(bool isSrc) {
    if (choices_.OneIn(STRAY_ODDS)) return choices_.Below(Stage::RESPONSE_QUEUE + 1);
    if (choices_.Rarely()) return choices_.Below(Stage::QUEUE_COUNT);
    return (isSrc ? 0 : Stage::QUEUES_PER_SIDE) + choices_.Below(Stage::QUEUES_PER_SIDE);
}

uint32_t RequestMaker::GroupId(bool isSrc) {
    const std::vector<uint32_t>& groups = groups_[isSrc != choices_.OneIn(STRAY_ODDS)];
    return choices_.Mostly(groups.empty() ? 0 : choices_.From(groups));
}

// Rank 0 mostly sends and rank 1 mostly receives, so that the two ends of a tag come together.
CommChannelAttr RequestMaker::Channel(bool isSrc) {
    const uint32_t rank = isSrc != choices_.OneIn(4) ? 1 : 0;
    const uint32_t tag = choices_.Mostly(choices_.Below(TAG_COUNT));
    const uint32_t depth = choices_.Mostly(choices_.OneOf<uint32_t>({2, 1, MAX_TAG_DEPTH}));
    return {choices_.Mostly(handles_[rank]), tag,   choices_.Mostly(tag),  choices_.Mostly(rank),
            choices_.Mostly(1 - rank),       depth, choices_.Mostly(depth)};
}

EndpointRecord RequestMaker::NewEndpoint(bool isSrc, bool mayBeGroup) {
    EndpointRecord end{};
    end.type = choices_.OneOf({ENDPOINT_QUEUE, ENDPOINT_TYPED_QUEUE, ENDPOINT_TYPED_QUEUE, ENDPOINT_CHANNEL});
    if (mayBeGroup && !groups_[isSrc].empty() && choices_.OneIn(isSrc ? 3 : 2)) end.type = ENDPOINT_GROUP;
    if (end.type == ENDPOINT_GROUP) {
        end.group = {GroupId(isSrc), GroupPolicy{choices_.Mostly(choices_.Below(POLICY_COUNT))}};
        end.transIdStep = choices_.Mostly(1U);
        end.startTransId = choices_.Mostly(0U);
    } else if (end.type == ENDPOINT_CHANNEL) {
        end.channel = Channel(isSrc);
    } else {
        end.queue = {choices_.OneIn(STRAY_ODDS) ? mortalQueue_ : choices_.Mostly(QueueId(isSrc)),
                     choices_.Mostly<uint32_t>(choices_.OneIn(3) ? QUEUE_TYPE_CLIENT : QUEUE_TYPE_PLAIN)};
    }
    end.type = choices_.Mostly<uint32_t>(end.type);
    end.resId = choices_.Mostly<uint16_t>(RES_ID_DEVICE_GIVEN | DeviceId());
    end.globalId = choices_.Mostly(end.type == ENDPOINT_GROUP ? FIRST_GROUP_GLOBAL_ID + end.group.id : end.queue.id);
    end.schedCfgKey = ModelId();
    return end;
}

RouteRecord RequestMaker::NewRoute() {
    return {0, NewEndpoint(true), NewEndpoint(false), {}};
}

RouteRecord RequestMaker::KnownRoute() {
    return routes_.empty() ? NewRoute() : choices_.From(routes_);
}

DynamicQueueAttr RequestMaker::DynamicQueue(uint32_t usualId, uint32_t deviceId) {
    const uint32_t id = choices_.OneIn(STRAY_ODDS) ? choices_.OneOf({mortalQueue_, QueueId(true), QueueId(false)})
                                                   : choices_.Mostly(usualId);
    return {id, choices_.Mostly(deviceId), 0, QueueId(true), choices_.Mostly<uint8_t>(0)};
}

}  // namespace bkx::fuzz
