// Status codes of the entry points, of control replies and of result records.
#pragma once

#include <cstdint>

namespace bkx {

enum BkxStatus : int32_t {
    BKX_OK = 0,
    BKX_PARAM_INVALID = 1,
    BKX_INNER_ERROR = 2,  // an internal failure, or a resource ran out
    BKX_DRIVER_ERROR = 3,
    BKX_LINK_NOT_READY = 4,    // link check: a channel is not connected yet
    BKX_DUNX_ERROR = 6,        // a call of the collective library failed
    BKX_AUTH_FAILED = 7,       // a queue lacks a right, or a bind request had a route refused
    BKX_QUEUE_ID_INVALID = 8,  // a route names an id out of range, or an unbind request had a route refused
    BKX_NOT_READY = 9,
    BKX_TIMEOUT = 10,  // the change was not applied in time
    BKX_ENDPOINT_INVALID = 11,
    BKX_GROUP_NOT_EXIST = 12,
    BKX_GROUP_HAS_EXIST = 13,
    BKX_GROUP_IN_USE = 15,
    BKX_ATTACH_GROUP_FAILED = 16,
    BKX_DYNAMIC_SCHED_REFUSED = 17,
};

}  // namespace bkx
