// Configuration requests of host clients: commands, queries and communication handles.
//
// Each is a buffer in the pipe queue, announced by an event (see control_protocol.h). The data length of the buffer
// is the length of the request. All records are little-endian and packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tramline/control_protocol.h"

namespace bkx {

struct __attribute__((packed)) ConfigResultRecord {
    int32_t code;  // a BkxStatus, written by the server
    uint8_t reserved[8];
};
static_assert(sizeof(ConfigResultRecord) == 12);

// ---- Endpoints ----

enum EndpointType : uint32_t {
    ENDPOINT_QUEUE = 0,
    ENDPOINT_TYPED_QUEUE = 1,  // a queue with a QueueType and an owner device
    ENDPOINT_GROUP = 2,
    ENDPOINT_CHANNEL = 3,
};

enum QueueType : uint32_t {
    QUEUE_TYPE_PLAIN = 0,
    QUEUE_TYPE_CLIENT = 1,  // its buffers are copied in and out instead of handed over
};

// Which members of a destination group receive a buffer.
enum class GroupPolicy : uint32_t {
    HASH = 0,  // one, chosen by the transaction id
    BROADCAST = 1,
    DYNAMIC = 2,  // as a peer decides; see DynamicSchedRecord
};

// The bits of EndpointRecord::resId. The device counts for a typed queue, and for any endpoint when two devices are
// served; otherwise the endpoint belongs to the main device.
inline constexpr uint16_t RES_ID_DEVICE_MASK = 0x3FFF;
inline constexpr uint16_t RES_ID_HOST_QUEUE = 0x4000;
inline constexpr uint16_t RES_ID_DEVICE_GIVEN = 0x8000;

inline constexpr uint32_t MAX_TAG_DEPTH = 512;

struct __attribute__((packed)) QueueEndpointAttr {
    uint32_t id;
    uint32_t queueType;  // a QueueType; read for ENDPOINT_TYPED_QUEUE only
};

struct __attribute__((packed)) GroupEndpointAttr {
    uint32_t id;
    GroupPolicy policy;
};

struct __attribute__((packed)) CommChannelAttr {
    uint64_t handle;      // from a create-handle request
    uint32_t localTagId;  // the two tags are equal
    uint32_t peerTagId;
    uint32_t localRankId;  // the two ranks differ
    uint32_t peerRankId;
    uint32_t localTagDepth;  // 1 to MAX_TAG_DEPTH
    uint32_t peerTagDepth;
};
static_assert(sizeof(CommChannelAttr) == 32 && offsetof(CommChannelAttr, localTagDepth) == 24);

struct __attribute__((packed)) EndpointRecord {
    uint32_t type;  // an EndpointType
    uint32_t reserved0;
    uint32_t transIdStep;   // source groups: the step between the transaction ids awaited
    uint32_t startTransId;  // source groups: the first id awaited; 0 means the step
    uint32_t globalId;
    uint32_t modelUuid;
    uint16_t resId;
    uint32_t schedCfgKey;  // the root model: what a stop, a restart and dynamic scheduling name
    uint8_t reserved1[10];
    union __attribute__((packed)) {
        CommChannelAttr channel;
        QueueEndpointAttr queue;
        GroupEndpointAttr group;
    };
    uint8_t reserved2[32];
};
static_assert(sizeof(EndpointRecord) == 104 && offsetof(EndpointRecord, resId) == 24 &&
              offsetof(EndpointRecord, schedCfgKey) == 26 && offsetof(EndpointRecord, channel) == 40);

struct __attribute__((packed)) RouteRecord {
    uint32_t reserved0;
    EndpointRecord src;
    EndpointRecord dst;
    uint8_t reserved1[32];
};
static_assert(sizeof(RouteRecord) == 244 && offsetof(RouteRecord, src) == 4 && offsetof(RouteRecord, dst) == 108);

// ---- Commands: SUB_EVENT_UPDATE_CONFIG ----
//
// A ConfigMsgHead, the body of the command, and one ConfigResultRecord (commands on routes: one for each route).

enum ConfigCmd : uint32_t {
    CMD_BIND_ROUTE = 0,            // body: countOrId x RouteRecord
    CMD_UNBIND_ROUTE = 1,          // the same
    CMD_ADD_GROUP = 3,             // body: endpointNum x EndpointRecord; countOrId receives the id of the group
    CMD_DEL_GROUP = 4,             // countOrId: the group
    CMD_UPDATE_PROFILING = 7,      // countOrId: the profiling mode
    CMD_UPDATE_COMM_PROTOCOL = 8,  // countOrId: a CommProtocol
    CMD_INIT_DYNAMIC_SCHED = 9,    // body: a DynamicSchedRecord
    CMD_STOP_SCHEDULE = 10,        // body: rootModelNum x uint32_t, the root models
    CMD_RESTART_SCHEDULE = 11,     // the same; drops what their sources hold
};

enum CommProtocol : uint32_t { COMM_PROTOCOL_RDMA = 0, COMM_PROTOCOL_TCP = 1 };

inline constexpr uint32_t MAX_ROUTES_PER_REQUEST = 8000;
inline constexpr uint32_t MAX_GROUP_MEMBERS = 1000;

struct __attribute__((packed)) ConfigMsgHead {
    uint32_t cmd;  // a ConfigCmd
    uint32_t countOrId;
    uint32_t endpointNum;
    uint32_t rootModelNum;
    uint32_t reserved;
};
static_assert(sizeof(ConfigMsgHead) == 20 && offsetof(ConfigMsgHead, rootModelNum) == 12);

struct __attribute__((packed)) DynamicQueueAttr {
    uint32_t queueId;
    uint32_t deviceId;  // as the host numbers it
    uint32_t word2;     // kept, never read
    uint32_t word3;     // of the response queue: the input index of every decision request
    uint8_t isClientQ;
};
static_assert(sizeof(DynamicQueueAttr) == 17 && offsetof(DynamicQueueAttr, isClientQ) == 16);

struct __attribute__((packed)) DynamicSchedRecord {
    uint32_t rootModelId;
    DynamicQueueAttr requestQueue;   // the library asks for decisions here
    DynamicQueueAttr responseQueue;  // and takes them from here
    uint8_t reserved[26];
};
static_assert(sizeof(DynamicSchedRecord) == 64 && offsetof(DynamicSchedRecord, responseQueue) == 21);

// ---- Queries ----
//
//   SUB_EVENT_QUERY_CONFIG_NUM    ConfigQueryInfo, ConfigResultRecord
//   SUB_EVENT_QUERY_CONFIG_LIST   ConfigQueryInfo, CONFIG_QUERY_GAP bytes, count slots, ConfigResultRecord
//
// A slot is a RouteRecord, or an EndpointRecord for the members of a group. A list query must offer exactly as many
// slots as there are items, so it follows a count query. Of an endpoint, only the type and the id or the channel's
// attributes are reported. Abnormal routes are left out.

enum ConfigQueryType : uint32_t {
    CONFIG_QUERY_BY_SRC = 0,
    CONFIG_QUERY_BY_DST = 1,
    CONFIG_QUERY_BY_SRC_AND_DST = 2,
    CONFIG_QUERY_ALL_ROUTES = 3,
    CONFIG_QUERY_GROUP = 4,
};

inline constexpr size_t CONFIG_QUERY_GAP = 20;

struct __attribute__((packed)) ConfigQueryInfo {
    uint32_t queryType;  // a ConfigQueryType
    uint32_t count;      // written by a count query; the slots offered by a list query
    union __attribute__((packed)) {
        EndpointRecord src;
        uint32_t groupId;
    };
    EndpointRecord dst;
};
static_assert(sizeof(ConfigQueryInfo) == 216 && offsetof(ConfigQueryInfo, src) == 8 &&
              offsetof(ConfigQueryInfo, dst) == 112);

// ---- Communication handles: SUB_EVENT_CREATE_HANDLE and SUB_EVENT_DESTROY_HANDLE ----
//
// A MivoHandleInfo, rankTableLen bytes of rank table, and a ConfigResultRecord. A failure of the collective library
// shows in the result record only, as BKX_DUNX_ERROR.

struct __attribute__((packed)) MivoHandleInfo {
    uint32_t rank;
    uint64_t rankTableLen;
    uint8_t reserved0[8];
    uint64_t handle;  // written by a create request, read by a destroy request
    uint8_t reserved1[64];
};
static_assert(sizeof(MivoHandleInfo) == 92 && offsetof(MivoHandleInfo, rankTableLen) == 4 &&
              offsetof(MivoHandleInfo, handle) == 20);

}  // namespace bkx
