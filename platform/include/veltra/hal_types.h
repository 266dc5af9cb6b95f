// Codes and records of the device driver. The calls are in hal.h.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

enum DrvResult : int32_t {
    DRV_OK = 0,
    DRV_INVALID_DEVICE = 2,
    DRV_INVALID_ARGUMENT = 3,
    DRV_INVALID_HANDLE = 4,
    DRV_NO_MEMORY = 6,
    DRV_CLIENT_GONE = 7,  // the owner of a client queue no longer answers
    DRV_DEVICE_DETACHED = 8,
    DRV_ALREADY_INITIALISED = 10,
    DRV_NO_SUCH_QUEUE = 11,
    DRV_TIMEOUT = 16,
    DRV_NO_SUCH_GROUP = 20,
    DRV_NOT_PERMITTED = 21,
    DRV_NO_RESOURCE = 22,
    DRV_ALREADY_SUBSCRIBED = 41,
    DRV_TRY_AGAIN = 62,
    DRV_ALREADY_ATTACHED = 71,
    DRV_QUEUE_EMPTY = 75,
    DRV_QUEUE_FULL = 76,
    DRV_NO_F2NF_SUBSCRIPTION = 88,
    DRV_NOT_SUPPORTED = 0xFFFE,
};

inline constexpr uint32_t DRV_MAX_DEVICES = 64;
inline constexpr int32_t DRV_WAIT_FOREVER = -1;
inline constexpr int32_t DRV_NO_WAIT = 0;

// ---- Buffers ----

struct Mbuf;

inline constexpr uint32_t MBUF_HEAD_SIZE = 256;
inline constexpr uint32_t MBUF_FLAG_DEVICE_SHIFT = 32;  // halMbufAllocEx: the device is the upper half of the flag

enum BuffQuery : uint32_t { BUFF_QUERY_MBUF_TYPE = 2 };
enum MbufType : uint32_t { MBUF_TYPE_PLAIN = 0, MBUF_TYPE_WRAPPED = 5 };

// All zero asks for the driver's defaults.
struct BuffPoolConfig {
    uint8_t reserved[5632];
};

// ---- Queues ----

inline constexpr uint32_t QUEUE_ID_LIMIT = 8192;
inline constexpr uint32_t QUEUE_NAME_SIZE = 128;
inline constexpr uint8_t QUEUE_FLAG_HOST = 1;

struct QueueCreateAttr {
    char name[QUEUE_NAME_SIZE];  // a name of full length has no terminator
    uint32_t depth;
    uint8_t reserved0[13];
    uint8_t flags;
    uint8_t reserved1[6];
};
static_assert(sizeof(QueueCreateAttr) == 152 && offsetof(QueueCreateAttr, flags) == 145);

enum QueueRights : uint8_t { QUEUE_RIGHT_MANAGE = 1, QUEUE_RIGHT_TAKE = 2, QUEUE_RIGHT_PUT = 4 };
enum QueueStatusItem : uint32_t { QUEUE_ITEM_FILL_STATE = 1 };
enum QueueFillState : uint32_t { QUEUE_STATE_NORMAL = 0, QUEUE_STATE_EMPTY = 1, QUEUE_STATE_FULL = 2 };
enum QueueQueryCommand : uint32_t { QUEUE_QUERY_RIGHTS = 0 };
enum QueueSetCommand : uint32_t { QUEUE_SET_WORK_MODE = 0, QUEUE_SET_HOST_FLOW = 1 };
enum QueueWorkMode : uint32_t { QUEUE_MODE_PUSH = 1 };
enum QueueEventType : uint32_t { QUEUE_EVENT_ENQUEUE = 0, QUEUE_EVENT_F2NF = 1 };
enum QueueSubscribeMode : uint32_t { QUEUE_SUBSCRIBE_OWN_DEVICE = 0, QUEUE_SUBSCRIBE_RES_DEVICE = 2 };
enum QueueEventControl : uint32_t { QUE_PAUSE_EVENT = 1, QUE_RESUME_EVENT = 2 };

inline constexpr uint32_t QUEUE_SUBSCRIBE_GROUP_FLAG = 1;

// Input or output area of halQueueSet and halQueueQuery.
struct QueueArea {
    void* data;
    uint32_t length;
};

// Input of QUEUE_SET_WORK_MODE.
struct QueueWorkModeSetting {
    uint32_t queueId;
    uint32_t workMode;
};

struct QueueSubscribeParams {
    uint32_t deviceId;
    uint32_t queueId;
    uint32_t groupFlag;
    uint32_t eventType;
    uint32_t groupId;
    uint32_t mode;
    uint32_t reserved0;
    uint32_t resDevice;
    uint32_t reserved1[7];
};
static_assert(sizeof(QueueSubscribeParams) == 60 && offsetof(QueueSubscribeParams, resDevice) == 28);

struct QueueUnsubscribeParams {
    uint32_t deviceId;
    uint32_t queueId;
    uint32_t eventType;
    uint32_t reserved[8];
};
static_assert(sizeof(QueueUnsubscribeParams) == 44);

// Names the subscriber whose enqueue events halQueueCtrlEvent pauses or resumes.
struct QueueSubscriber {
    uint32_t deviceId;
    uint32_t pid;
    uint32_t reserved;
    uint32_t groupId;
};

// Where the copying calls read or write the head and the data of one buffer.
struct BuffIovec {
    void* head;
    uint64_t headLength;
    uint32_t segmentCount;  // always 1
    uint32_t padding;
    void* data;
    uint64_t dataLength;
};
static_assert(sizeof(BuffIovec) == 40 && offsetof(BuffIovec, data) == 24);

struct QueueInfo {
    char name[QUEUE_NAME_SIZE];
    int32_t size;  // buffers in the queue now
    int32_t depth;
    int32_t status;
    int32_t workMode;
    int32_t type;
    int32_t subGroupId;  // this and the next three are -1 without a subscription
    int32_t subPid;
    int32_t subF2NFGroupId;
    int32_t subF2NFPid;
    uint64_t enqueCnt;
    uint64_t dequeCnt;
    uint64_t enqueFailCnt;
    uint64_t dequeFailCnt;
    uint64_t enqueEventOk;
    uint64_t enqueEventFail;
    uint64_t f2nfEventOk;
    uint64_t f2nfEventFail;
    timeval lastEnqueTime;
    timeval lastDequeTime;
};

// ---- Events ----

enum EventId : uint32_t {
    EVENT_DATA_ARRIVED = 6,
    EVENT_FULL_TO_NOT_FULL = 7,
    EVENT_CONTROL = 25,
    EVENT_RECV_REQUEST = 48,
    EVENT_SEND_COMPLETION = 49,
    EVENT_RECV_COMPLETION = 50,
    EVENT_CONGESTION_RELIEF = 51,
};

constexpr uint64_t EventBit(uint32_t eventId) {
    return uint64_t{1} << eventId;
}

enum EventGroupType : uint32_t { EVENT_GROUP_BOUND_CPU = 1, EVENT_GROUP_ANY_CPU = 2 };

inline constexpr uint32_t EVENT_GROUP_LIMIT = 64;
inline constexpr uint32_t EVENT_MAX_MSG_LEN = 128;
inline constexpr uint32_t EVENT_ENGINE_LOCAL = 7;

struct event_info {
    uint32_t eventId;
    uint32_t subEventId;
    uint32_t pid;
    uint32_t groupId;
    uint64_t reserved;
    uint64_t submitTime;  // monotonic microseconds
    uint64_t scheduleTime;
    uint32_t msgLen;
    char msg[EVENT_MAX_MSG_LEN];
};
static_assert(sizeof(event_info) == 176 && offsetof(event_info, submitTime) == 24 && offsetof(event_info, msg) == 44);

struct EventSubmission {
    uint32_t pid;
    uint32_t groupId;
    uint32_t eventId;
    uint32_t subEventId;
    uint32_t msgLen;
    const void* msg;
    uint32_t dstEngine;
    uint32_t policy;
    uint32_t reserved[4];
};
static_assert(sizeof(EventSubmission) == 56 && offsetof(EventSubmission, msg) == 24 &&
              offsetof(EventSubmission, dstEngine) == 32);

struct EventQos {
    uint32_t maxNum;
    uint32_t reserved[7];
};
static_assert(sizeof(EventQos) == 32);

// ---- Memory groups ----

inline constexpr uint32_t GRP_NAME_SIZE = 32;
inline constexpr uint32_t GRP_MAX_ENTRIES = 1024;  // of either query

enum GrpQueryCommand : uint32_t {
    GRP_QUERY_GROUPS_OF_PROCESS = 1,  // in: a pid; out: GrpMembership entries
    GRP_QUERY_REGIONS = 3,            // in: GrpRegionQuery; out: GrpRegion entries
};

struct GrpMembership {
    char name[GRP_NAME_SIZE];
    uint32_t rights;
};
static_assert(sizeof(GrpMembership) == 36);

struct GrpRegionQuery {
    char name[GRP_NAME_SIZE];
    uint32_t deviceId;
};
static_assert(sizeof(GrpRegionQuery) == 36);

struct GrpRegion {
    uint64_t address;
    uint64_t size;
};

// ---- Device information ----

enum DeviceModule : int32_t {
    MODULE_SYSTEM = 0,
    MODULE_WORKCORE = 1,
    MODULE_CTRL_CPU = 2,
    MODULE_DATA_CPU = 3,
    MODULE_TASK_CPU = 5,
};

enum DeviceInfoType : int32_t {
    INFO_VERSION = 1,  // the hardware version is bits 8 to 15
    INFO_CORE_NUM = 3,
    INFO_OS_SCHEDULED = 5,
    INFO_CORE_BITMAP = 8,
    INFO_PF_DEVICE_ID = 0x13,
    INFO_VF_CORE_NUM = 0x14,
    INFO_VF_CORE_BITMAP = 0x15,
};
