#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "schedule/entity_info.h"

namespace bkx {

// A route of a bind or unbind request on its way to the routing table.
struct PendingRoute {
    EntityInfoPtr src;
    EntityInfoPtr dst;
    std::optional<int32_t> result{};  // set once, and then the route is settled
    bool isRefused = false;           // it failed the router's checks and is never offered to the table

    void Refuse(int32_t code) {
        result = code;
        isRefused = true;
    }
};

// The routes of one request, in the order of their records.
using RouteBatch = std::vector<PendingRoute>;

enum class RouteChange { BIND, UNBIND };

// For the worker of `resIndex`: offers each unsettled route to the table and rebuilds the order of the sources. A route
// that belongs to the other index stays unsettled; `onSettled` is told of the others.
void ApplyRoutes(RouteBatch& routes, RouteChange change, uint32_t resIndex,
                 const std::function<void(const PendingRoute&, int32_t result)>& onSettled);

bool AllSettled(const RouteBatch& routes);

}  // namespace bkx
