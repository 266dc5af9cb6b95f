#include "gateway/strategy/strategy_manager.h"

namespace tvr {

// Every member.
class BroadcastStrategy : public Strategy {
public:
    FsmStatus Search(uint32_t groupId, uint64_t transId, std::vector<Entity*>& selected,
                     uint32_t resIndex) const override {
        for (const EntityPtr& member : GetMembers(groupId, transId, resIndex)) selected.push_back(member.get());
        return selected.empty() ? FsmStatus::FSM_FAILED : FsmStatus::FSM_SUCCESS;
    }
};

static StrategyRegistration<BroadcastStrategy> broadcastStrategy(bkx::GroupPolicy::BROADCAST, "BROADCAST");

}  // namespace tvr
