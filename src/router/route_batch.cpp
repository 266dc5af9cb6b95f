#include "router/route_batch.h"

#include <algorithm>

#include "common/status.h"
#include "schedule/bind_relation.h"

namespace bkx {

void ApplyRoutes(RouteBatch& routes, RouteChange change, uint32_t resIndex,
                 const std::function<void(const PendingRoute&, int32_t result)>& onSettled) {
    BindRelation& table = BindRelation::GetInstance();
    for (PendingRoute& route : routes) {
        if (route.result) continue;
        const int32_t result = change == RouteChange::BIND ? table.Bind(*route.src, *route.dst, resIndex)
                                                           : table.UnBind(*route.src, *route.dst, resIndex);
        if (result == BKX_OTHER_INDEX) continue;
        route.result = result;
        onSettled(route, result);
    }
    table.Order(resIndex);
}

bool AllSettled(const RouteBatch& routes) {
    return std::all_of(routes.begin(), routes.end(), [](const PendingRoute& route) { return route.result; });
}

}  // namespace bkx
