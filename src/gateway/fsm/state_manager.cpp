/*
 * Keeps a table of state objects and their names, indexed by entity type and then by state id.
 */
#include "gateway/fsm/state_manager.h"

namespace tvr {

// A second registration for the same type and id replaces the first; both must be in range.
void StateManager::RegisterState(FsmState id, EntityType type, const StateBase* state, const char* stateName) {
    entries_[type][id] = {state, stateName};
}

const char* StateManager::GetStateName(FsmState id, EntityType type) const {
    return IsInRange(id, type) ? entries_[type][id].name : "";
}

const char* StateManager::GetEntityTypeName(EntityType type) {
    switch (type) {
        case ENTITY_QUEUE:
            return "ENTITY_QUEUE";
        case ENTITY_TAG:
            return "ENTITY_TAG";
        case ENTITY_GROUP:
            return "ENTITY_GROUP";
        default:
            return "";
    }
}

}  // namespace tvr
