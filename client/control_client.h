#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "client/buffer.h"
#include "client/bytes.h"
#include "client/endpoint.h"
#include "client/event_group.h"
#include "client/queue.h"
#include "tramline/config_protocol.h"
#include "tramline/control_protocol.h"

namespace bkx::client {

// Stands for a BkxStatus that the library did not give: a request could not be sent or was not answered in time, or a
// result record was not written.
inline constexpr int32_t NO_ANSWER = -1;

enum class ClientKind { HOST, IN_DEVICE };

struct ClientOptions {
    uint32_t deviceId = 0;  // the library's main device
    // Decides the form of bind-init, bind, unbind and the route queries. All else exists in the host's form only.
    ClientKind kind = ClientKind::HOST;
    uint16_t version = CLIENT_VERSION_TRANS_ID;
    uint64_t context = 0;  // sent with every in-device request
    Timeout timeout = DEFAULT_TIMEOUT;
};

template <typename Value>
struct Answer {
    int32_t result = NO_ANSWER;  // a BkxStatus
    Value value{};
};

// A route between two queues of the main device, as binds, unbinds and route queries know it.
struct QueueRoute {
    uint32_t srcId = 0;
    uint32_t dstId = 0;
    int32_t state = ROUTE_STATE_UNBOUND;
    int16_t srcType = ROUTE_END_QUEUE;
    int16_t dstType = ROUTE_END_QUEUE;
};

struct RouteQuery {
    uint32_t type = ROUTE_QUERY_ABNORMAL;
    QueueRoute key;

    static RouteQuery From(uint32_t srcId) { return {ROUTE_QUERY_BY_SRC, {srcId, 0}}; }
    static RouteQuery To(uint32_t dstId) { return {ROUTE_QUERY_BY_DST, {0, dstId}}; }
    static RouteQuery Between(uint32_t srcId, uint32_t dstId) { return {ROUTE_QUERY_BY_SRC_AND_DST, {srcId, dstId}}; }
    static RouteQuery Abnormal() { return {}; }
};

struct ConfigQuery {
    ConfigQueryInfo info{};

    static ConfigQuery From(const Endpoint& src);
    static ConfigQuery To(const Endpoint& dst);
    static ConfigQuery Between(const Endpoint& src, const Endpoint& dst);
    static ConfigQuery AllRoutes();
    static ConfigQuery Members(uint32_t groupId);
};

// A reply event as it came.
struct Reply {
    int32_t result = NO_ANSWER;
    uint32_t value = 0;
    uint64_t context = 0;
    uint32_t version = 0;
    uint32_t subEventId = 0;
    uint32_t length = 0;
};

struct Exchanged {
    Reply reply;
    Bytes contents;  // of the request buffer afterwards; empty if the library did not give it back
};

// Controls the library that runs in this process. Every call blocks until it is answered.
//
// Threads may share one client and then take turns. Two clients must not send at the same time, since the library has
// only one pipe queue, and they must be of the same version, since the library goes by that of the first.
class ControlClient {
public:
    explicit ControlClient(const ClientOptions& options = {});

    // The bind-init, which comes before everything else, and again after each start of the library.
    int32_t Connect();
    uint32_t PipeQueueId() const { return pipeQueueId_; }

    // ---- Routes between plain queues of the main device ----

    int32_t Bind(const Queue& src, const Queue& dst);
    int32_t Unbind(const Queue& src, const Queue& dst);
    // The value is the RouteState of each route.
    Answer<std::vector<int32_t>> BindAll(const std::vector<QueueRoute>& routes);
    Answer<std::vector<int32_t>> UnbindAll(const std::vector<QueueRoute>& routes);

    Answer<uint32_t> CountRoutes(const RouteQuery& query);
    Answer<std::vector<QueueRoute>> ListRoutes(const RouteQuery& query, uint32_t slots);
    // Counts first, and starts over if the routes change in between.
    Answer<std::vector<QueueRoute>> ListRoutes(const RouteQuery& query);

    // ---- Configuration. Where there is one result record, its code stands in for a reply of BKX_OK. ----

    int32_t AddRoute(const Endpoint& src, const Endpoint& dst);
    int32_t RemoveRoute(const Endpoint& src, const Endpoint& dst);
    // The value is the code of each route.
    Answer<std::vector<int32_t>> AddRoutes(const std::vector<Route>& routes);
    Answer<std::vector<int32_t>> RemoveRoutes(const std::vector<Route>& routes);

    // The value is the id of the group.
    Answer<uint32_t> AddGroup(const std::vector<Endpoint>& members);
    int32_t DeleteGroup(uint32_t groupId);

    int32_t SetProfilingMode(uint32_t mode);
    int32_t SetCommProtocol(uint32_t protocol);
    int32_t InitDynamicSched(const DynamicSchedRecord& record);
    int32_t InitDynamicSched(uint32_t rootModelId, const Queue& requests, const Queue& responses);
    int32_t StopModels(const std::vector<uint32_t>& rootModelIds);
    int32_t RestartModels(const std::vector<uint32_t>& rootModelIds);

    Answer<uint32_t> CountConfigured(const ConfigQuery& query);
    Answer<std::vector<RouteRecord>> ListConfiguredRoutes(const ConfigQuery& query);
    Answer<std::vector<EndpointRecord>> ListMembers(uint32_t groupId);

    Answer<uint64_t> CreateHandle(uint32_t rank, std::string_view rankTable);
    int32_t DestroyHandle(uint64_t handle);
    // BKX_OK once every channel is connected.
    int32_t CheckLinks();

    // ---- Requests as they travel, for those that the calls above cannot express ----

    // Sends an event and waits for its reply. The first bytes of the message are replaced by the reply address.
    Reply Request(uint32_t subEventId, Bytes message = Bytes(sizeof(ReplyAddress)));
    // Puts a buffer into the pipe queue, announces it, and takes it back.
    Exchanged Exchange(uint32_t subEventId, const Bytes& request);
    Exchanged Exchange(uint32_t subEventId, Buffer request);

    // The two halves of a request, for one thread. Post sends the message unchanged; AwaitReply takes any reply.
    bool Post(uint32_t subEventId, const Bytes& message, uint32_t eventId = CONTROL_EVENT_ID);
    Reply AwaitReply(Timeout timeout);
    EventRspHead ReplyHead(uint16_t replySubEventId) const;
    uint32_t ReplyGroupId() const { return replies_.Id(); }

private:
    bool InDevice() const { return options_.kind == ClientKind::IN_DEVICE; }
    Reply RequestLocked(uint32_t subEventId, Bytes message);
    Reply AwaitReplyUntil(Clock::time_point deadline);

    Exchanged ExchangeRelations(SubEvent operation, size_t routeCount, const Bytes& body);
    Answer<std::vector<int32_t>> ChangeRelations(SubEvent operation, const std::vector<QueueRoute>& routes);

    // Appends the one result record. The value is the buffer afterwards.
    Answer<Bytes> Submit(SubEvent subEventId, Bytes request);
    Answer<std::vector<int32_t>> ChangeRoutes(ConfigCmd cmd, const std::vector<Route>& routes);
    int32_t SetValue(ConfigCmd cmd, uint32_t value);
    int32_t ChangeModels(ConfigCmd cmd, const std::vector<uint32_t>& rootModelIds);
    template <typename Slot>
    Answer<std::vector<Slot>> ListConfigured(const ConfigQuery& query);

    const ClientOptions options_;
    uint32_t pipeQueueId_ = INVALID_QUEUE_ID;  // written by Connect, before other threads use the client
    std::mutex mutex_;                         // held from a request to its reply
    EventGroup replies_;
};

}  // namespace bkx::client
