#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/no_destructor.h"
#include "gateway/entity.h"

namespace tvr {

// How a destination group chooses the members that get a buffer.
class Strategy {
public:
    virtual ~Strategy() = default;

    // Fills the empty `selected`, or fails when it can choose nobody.
    virtual FsmStatus Search(uint32_t groupId, uint64_t transId, std::vector<Entity*>& selected,
                             uint32_t resIndex) const = 0;

protected:
    // Logs when there are none.
    static const std::vector<EntityPtr>& GetMembers(uint32_t groupId, uint64_t transId, uint32_t resIndex);
};

// The strategy of each group policy. Filled while the library loads, and only read afterwards.
class StrategyManager {
public:
    static StrategyManager& GetInstance();

    void RegisterStrategy(bkx::GroupPolicy policy, const Strategy* strategy, const char* description);

    // Null, or an empty text, for a policy without a strategy.
    const Strategy* GetStrategy(bkx::GroupPolicy policy) const { return Find(policy).strategy; }
    const char* GetStrategyDesc(bkx::GroupPolicy policy) const { return Find(policy).description; }

private:
    struct Entry {
        const Strategy* strategy = nullptr;
        const char* description = "";
    };

    Entry Find(bkx::GroupPolicy policy) const;

    std::map<bkx::GroupPolicy, Entry> strategies_;
};

// A static one of these owns a strategy and registers it at load.
template <typename T>
class StrategyRegistration {
public:
    StrategyRegistration(bkx::GroupPolicy policy, const char* description) {
        StrategyManager::GetInstance().RegisterStrategy(policy, &*strategy_, description);
    }

private:
    bkx::NoDestructor<T> strategy_;
};

}  // namespace tvr
