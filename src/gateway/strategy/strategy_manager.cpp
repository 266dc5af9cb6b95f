#include "gateway/strategy/strategy_manager.h"

#include "common/log.h"
#include "gateway/entity_manager.h"

namespace tvr {

const std::vector<EntityPtr>& Strategy::GetMembers(uint32_t groupId, uint64_t transId, uint32_t resIndex) {
    const auto& members = EntityManager::GetInstance(resIndex).GetGroupMembers(groupId, DIRECTION_RECV);
    if (members.empty()) BKX_LOG_ERROR("No entities in group, groupId:%u, transId:%lu", groupId, transId);
    return members;
}

StrategyManager& StrategyManager::GetInstance() {
    static bkx::NoDestructor<StrategyManager> instance;
    return *instance;
}

void StrategyManager::RegisterStrategy(bkx::GroupPolicy policy, const Strategy* strategy, const char* description) {
    strategies_[policy] = {strategy, description};
}

StrategyManager::Entry StrategyManager::Find(bkx::GroupPolicy policy) const {
    const auto found = strategies_.find(policy);
    if (found != strategies_.end()) return found->second;
    BKX_LOG_ERROR("[FSM] Failed policy:%d.", static_cast<int32_t>(policy));
    return {};
}

}  // namespace tvr
