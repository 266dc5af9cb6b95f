#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "common/no_destructor.h"
#include "gateway/fsm/state_base.h"

namespace tvr {

// The state object and the names for each pair of state and entity kind. Filled while the library loads, and only
// read afterwards.
class StateManager {
public:
    static StateManager& GetInstance() {
        static StateManager instance;  // a constant initialiser, so a look-up pays for no guard
        return instance;
    }

    void RegisterState(FsmState id, EntityType type, const StateBase* state, const char* stateName);

    // Null, and logged, for a pair that has no state.
    const StateBase* GetState(FsmState id, EntityType type) const {
        const StateBase* state = IsInRange(id, type) ? entries_[type][id].state : nullptr;
        if (state == nullptr) BKX_LOG_ERROR("[FSM] Failed id:%d eType:%d.", id, type);
        return state;
    }

    // Empty for what is not registered.
    const char* GetStateName(FsmState id, EntityType type) const;
    static const char* GetEntityTypeName(EntityType type);

private:
    struct Entry {
        const StateBase* state = nullptr;
        const char* name = "";
    };

    static bool IsInRange(FsmState id, EntityType type) {
        return id >= 0 && id < FSM_STATE_COUNT && type >= 0 && type < ENTITY_TYPE_COUNT;
    }

    std::array<std::array<Entry, FSM_STATE_COUNT>, ENTITY_TYPE_COUNT> entries_{};
};

// A static one of these owns a state object and registers it for some kinds of entity at load.
template <typename T>
class StateRegistration {
public:
    StateRegistration(FsmState id, const char* name, std::initializer_list<EntityType> types) {
        for (const EntityType type : types) StateManager::GetInstance().RegisterState(id, type, &*state_, name);
    }

private:
    bkx::NoDestructor<T> state_;
};

}  // namespace tvr
