#include "common/log.h"
#include "gateway/strategy/strategy_manager.h"

namespace tvr {

// One member; all buffers of a transaction go to the same one.
class HashStrategy : public Strategy {
public:
    FsmStatus Search(uint32_t groupId, uint64_t transId, std::vector<Entity*>& selected,
                     uint32_t resIndex) const override {
        const std::vector<EntityPtr>& members = GetMembers(groupId, transId, resIndex);
        if (members.empty()) return FsmStatus::FSM_FAILED;
        if (transId == 0) {
            BKX_LOG_ERROR("transId is invalid, transId:%lu", transId);
            return FsmStatus::FSM_FAILED;
        }
        const uint64_t index = transId % members.size();
        selected.push_back(members[index].get());
        BKX_LOG_DEBUG("Select entity id:%u type:%s from group:%u success, index:%lu.", members[index]->GetId(),
                      members[index]->GetEntityTypeName(), groupId, index);
        return FsmStatus::FSM_SUCCESS;
    }
};

static StrategyRegistration<HashStrategy> hashStrategy(bkx::GroupPolicy::HASH, "HASH");

}  // namespace tvr
