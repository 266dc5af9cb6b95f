#pragma once

#include <cstdint>

#include "client/control_client.h"

namespace bkx::client {

// A list query must offer exactly as many slots as there are items. When it fails and the count has moved meanwhile,
// the table changed between the two queries, and it is worth another try.
template <typename Count, typename List>
auto CountThenList(Count count, List list) -> decltype(list(0)) {
    Answer<uint32_t> counted = count();
    while (counted.result == BKX_OK) {
        const uint32_t slots = counted.value;
        auto listed = list(slots);
        if (listed.result != BKX_PARAM_INVALID) return listed;
        counted = count();
        if (counted.value == slots) return listed;
    }
    return {counted.result, {}};
}

}  // namespace bkx::client
