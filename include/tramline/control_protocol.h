// The control protocol: its events and replies, and the requests that bind, unbind and query routes.
//
// A client submits event CONTROL_EVENT_ID to group CONTROL_GROUP_ID of the main device, and is answered with one reply
// event. Its first request is a bind-init, whose reply names the pipe queue. A request that does not fit into an
// event is written into a buffer, put into the pipe queue and then announced; its results are written in place.
//
// All records are little-endian and packed. Configuration requests are in config_protocol.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tramline/status.h"

namespace bkx {

// ---- Events ----

inline constexpr uint32_t CONTROL_EVENT_ID = 25;
inline constexpr uint32_t CONTROL_GROUP_ID = 7;

enum SubEvent : uint32_t {
    // In-device clients are answered on the event group that they named at bind-init. Their binds, unbinds and detail
    // queries are all announced with SUB_EVENT_DEVICE_RELATION; the header of the buffer tells them apart.
    SUB_EVENT_DEVICE_BIND = 0x401,
    SUB_EVENT_DEVICE_BIND_RSP = 0x402,
    SUB_EVENT_DEVICE_BIND_INIT = 0x403,
    SUB_EVENT_DEVICE_BIND_INIT_RSP = 0x404,
    SUB_EVENT_DEVICE_UNBIND = 0x405,
    SUB_EVENT_DEVICE_UNBIND_RSP = 0x406,
    SUB_EVENT_DEVICE_QUERY_DETAIL = 0x407,
    SUB_EVENT_DEVICE_QUERY_DETAIL_RSP = 0x408,
    SUB_EVENT_DEVICE_QUERY_NUM = 0x409,
    SUB_EVENT_DEVICE_QUERY_NUM_RSP = 0x40A,
    SUB_EVENT_DEVICE_RELATION = 0x40B,
    SUB_EVENT_DEVICE_LIMIT = 0x800,  // the last sub-event that counts as in-device

    // The message of a host client begins with an EventRspHead, which says where the reply goes.
    SUB_EVENT_HOST_BIND = 0x801,
    SUB_EVENT_HOST_BIND_INIT = 0x802,
    SUB_EVENT_HOST_UNBIND = 0x803,
    SUB_EVENT_HOST_QUERY_DETAIL = 0x804,
    SUB_EVENT_HOST_QUERY_NUM = 0x805,
    SUB_EVENT_CREATE_HANDLE = 0x807,
    SUB_EVENT_DESTROY_HANDLE = 0x80A,
    SUB_EVENT_UPDATE_CONFIG = 0x80B,
    SUB_EVENT_QUERY_CONFIG_NUM = 0x80C,
    SUB_EVENT_QUERY_CONFIG_LIST = 0x80D,
    SUB_EVENT_RESERVED = 0x80E,          // always refused
    SUB_EVENT_CHECK_LINK = 0x80F,        // BKX_OK once every channel is connected, else BKX_LINK_NOT_READY
    SUB_EVENT_CHECK_LINK_ALIAS = 0x810,  // the same
};

struct __attribute__((packed)) EventRspHead {
    uint32_t pid;
    uint16_t dstEngine : 4;
    uint16_t groupId : 6;
    uint16_t eventId : 6;
    uint16_t subEventId;
};
static_assert(sizeof(EventRspHead) == 8 && offsetof(EventRspHead, subEventId) == 6);

// The first bytes of an event's message.
union __attribute__((packed)) ReplyAddress {
    uint64_t context;      // in-device clients: echoed in the reply
    EventRspHead rspHead;  // host clients
};
static_assert(sizeof(ReplyAddress) == 8);

inline constexpr uint32_t PROTOCOL_VERSION = 3;
inline constexpr uint32_t HOST_REPLY_LENGTH = 40;
inline constexpr uint32_t DEVICE_REPLY_LENGTH = 36;

// The message of a reply event. Its value is, by request:
//   bind-init                   the pipe queue, or INVALID_QUEUE_ID after a failure
//   route count                 the number of routes found
//   bind, unbind, detail query  the pipe queue
struct __attribute__((packed)) RspEventMsg {
    uint64_t context;  // of an in-device request; 0 for a host client
    int32_t result;    // a BkxStatus
    uint32_t value;
    uint32_t version;  // PROTOCOL_VERSION
    uint8_t reserved[20];
};
static_assert(sizeof(RspEventMsg) == HOST_REPLY_LENGTH && offsetof(RspEventMsg, result) == 8 &&
              offsetof(RspEventMsg, value) == 12 && offsetof(RspEventMsg, version) == 16);

// ---- Bind-init ----

inline constexpr uint32_t INVALID_QUEUE_ID = 8192;  // every queue id is below it
inline constexpr uint32_t PIPE_QUEUE_DEPTH = 2;

enum ClientVersion : uint16_t {
    // The client keeps its hold on a request buffer: the server takes it out of the pipe queue, and neither puts it
    // back nor frees it.
    CLIENT_VERSION_KEEPS_BUFFER = 0,
    // From this version on, the buffer is back in the pipe queue before the reply is sent. It is freed instead when
    // that fails, or when the header of a relation request is refused.
    CLIENT_VERSION_RETURNED_BUFFER = 1,
    // From this version on, transIdStep and startTransId of an EndpointRecord are read.
    CLIENT_VERSION_TRANS_ID = 2,
};

// Only the first bind-init that succeeds binds a client; later ones are told the same pipe queue.
struct __attribute__((packed)) BindInitMsg {
    ReplyAddress reply;
    uint32_t pid;      // is granted the pipe queue, and receives the in-device replies
    uint32_t groupId;  // the event group for in-device replies
    uint16_t version;  // a ClientVersion
    uint8_t reserved[22];
};
static_assert(sizeof(BindInitMsg) == 40 && offsetof(BindInitMsg, pid) == 8 && offsetof(BindInitMsg, version) == 16);

// ---- Relation requests ----
//
//   bind, unbind   MbufMsgHead, routeNum x BindQueueRecord
//   detail query   MbufMsgHead, BindQueryRecord, routeNum x BindQueueRecord
//
// Their endpoints all belong to the main device. A detail query must offer exactly as many records as there are
// routes to report, so it follows a route-count query.

struct __attribute__((packed)) MbufMsgHead {
    uint32_t dataLen;  // of the whole request
    uint32_t routeNum;
    uint32_t subEventId;  // the operation: the SubEvent of a bind, an unbind or a detail query
    uint64_t context;     // in-device clients: echoed in the reply
};
static_assert(sizeof(MbufMsgHead) == 20 && offsetof(MbufMsgHead, context) == 12);

enum RouteEndKind : int16_t { ROUTE_END_QUEUE = 0, ROUTE_END_CHANNEL = 1, ROUTE_END_GROUP = 2 };

// What a request leaves in the state of a route. If a bind or unbind has no acceptable route at all, it is answered
// BKX_AUTH_FAILED and each state tells why the route was refused.
enum RouteState : int32_t {
    ROUTE_STATE_UNBOUND = 0,
    ROUTE_STATE_BOUND = 1,
    ROUTE_STATE_ABNORMAL = 2,  // queries only: suspended after an endpoint failed
    ROUTE_STATE_ACCESS_REFUSED = BKX_AUTH_FAILED,
    ROUTE_STATE_ID_INVALID = BKX_QUEUE_ID_INVALID,
};

struct __attribute__((packed)) BindQueueRecord {
    uint32_t srcId;
    uint32_t dstId;
    int32_t state;    // a RouteState, written by the server
    int16_t srcType;  // a RouteEndKind
    int16_t dstType;
    uint8_t reserved[24];
};
static_assert(sizeof(BindQueueRecord) == 40 && offsetof(BindQueueRecord, state) == 8 &&
              offsetof(BindQueueRecord, srcType) == 12);

enum RouteQueryType : uint32_t {
    ROUTE_QUERY_BY_SRC = 0,
    ROUTE_QUERY_BY_DST = 1,
    ROUTE_QUERY_BY_SRC_AND_DST = 2,
    ROUTE_QUERY_BY_SRC_OR_DST = 3,  // by destination only when the source has no route
    ROUTE_QUERY_ABNORMAL = 100,     // every abnormal route
};

// The key of a detail query, and the whole message of a route-count event.
struct __attribute__((packed)) BindQueryRecord {
    ReplyAddress reply;  // read in an event only
    uint32_t queryType;  // a RouteQueryType
    uint32_t srcId;
    uint32_t dstId;
    int16_t srcType;  // a RouteEndKind
    int16_t dstType;
    uint8_t reserved[16];
};
static_assert(sizeof(BindQueryRecord) == 40 && offsetof(BindQueryRecord, queryType) == 8 &&
              offsetof(BindQueryRecord, srcType) == 20);

}  // namespace bkx
