// The values that entities, states and strategies pass around.
#pragma once

#include <cstdint>

namespace tvr {

enum EntityType : int32_t {
    ENTITY_QUEUE = 0,
    ENTITY_TAG = 1,  // a channel to a peer
    ENTITY_GROUP = 2,
};
inline constexpr int32_t ENTITY_TYPE_COUNT = 3;

enum Direction : uint32_t {
    DIRECTION_SEND = 0,  // the endpoint is the source of its routes
    DIRECTION_RECV = 1,  // the endpoint is their destination
};
inline constexpr uint32_t DIRECTION_COUNT = 2;

constexpr Direction Opposite(Direction direction) {
    return direction == DIRECTION_SEND ? DIRECTION_RECV : DIRECTION_SEND;
}

enum FsmState : int32_t {
    FSM_IDLE_STATE = 1,
    FSM_PEEK_STATE = 2,
    FSM_TRY_PUSH_STATE = 3,
    FSM_WAIT_PUSH_STATE = 4,
    FSM_PUSH_STATE = 5,
    FSM_FULL_STATE = 6,
    FSM_ERROR_STATE = 7,
};
inline constexpr int32_t FSM_STATE_COUNT = 8;

enum InnerMsgType : uint32_t {
    INNER_MSG_PUSH = 0,
    INNER_MSG_F2NF = 1,
    INNER_MSG_RECOVER = 2,
    INNER_MSG_INVALID = 3,
};

struct InnerMsg {
    InnerMsgType type;
};
inline constexpr InnerMsg PUSH_MSG{INNER_MSG_PUSH};
inline constexpr InnerMsg F2NF_MSG{INNER_MSG_F2NF};

enum class FsmStatus : uint32_t {
    FSM_SUCCESS = 0,
    FSM_DST_FULL = 1,
    FSM_IN_PROGRESS = 2,      // not finished; ask again on a later pass
    FSM_ERROR = 3,            // the endpoint is broken
    FSM_FAILED = 4,           // failed, or nothing to do
    FSM_ENVELOPE_CACHED = 5,  // a channel matched a message and keeps it for later
    FSM_ROUTES_CHANGED = 6,   // an entity broke and the routing table changed: stop walking it
    FSM_QUEUE_EMPTY = 7,      // only inside a queue entity's dequeue
    FSM_BUFFER_DROPPED = 8,   // only inside a queue entity: the buffer can never pass, and the route goes on without it
};

// For log lines.
constexpr int32_t ToInt(FsmStatus status) {
    return static_cast<int32_t>(status);
}

constexpr const char* GetDirectionName(Direction direction) {
    switch (direction) {
        case DIRECTION_SEND:
            return "SEND";
        case DIRECTION_RECV:
            return "RECV";
        default:
            return "DIRECTION_INVALID";
    }
}

constexpr const char* GetMsgName(InnerMsgType type) {
    switch (type) {
        case INNER_MSG_PUSH:
            return "PUSH";
        case INNER_MSG_F2NF:
            return "F2NF";
        case INNER_MSG_RECOVER:
            return "RECOVER";
        default:
            return "INNER_MSG_INVALID";
    }
}

}  // namespace tvr
