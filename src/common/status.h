#pragma once

#include <cstdint>

#include "tramline/status.h"

namespace bkx {

// Codes that pass between the library's own layers. They continue BkxStatus and never reach a client.
enum InternalStatus : int32_t {
    BKX_ENTITY_EXISTS = 14,
    BKX_HAND_OVER = 21,  // a validated update that the scheduling threads are to apply
    BKX_DUNX_FUNCTION_MISSING = 23,
    BKX_OTHER_INDEX = 100,  // the relation belongs to the threads of the other resource index
};

}  // namespace bkx
