#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/mbuf.h"

namespace tvr {

class Entity;

// One dequeued buffer on its way to its destinations.
//
// The record belongs to the send list of its source, which reuses it for a later buffer. A destination points to it
// from its receive list only while it is among the receivers, so the record outlives every such pointer.
struct DataObj {
    Entity* sendEntity = nullptr;

    // Those that still have to take the buffer. A dynamic group stands here until a decision names its member.
    std::vector<Entity*> receivers;

    // Owned until a destination takes the buffer itself in place of a copy, and freed with the record otherwise.
    bkx::MbufPtr mbuf;

    // Of the queue that the buffer came from; for a source group that is one of its members.
    uint32_t deviceId = 0;
    uint32_t queueType = 0;

    // A receiver has left the record unfinished, so it may finish outside its source's turn.
    bool parked = false;

    // The caller sees to it that no entity is listed twice.
    void AddRecvEntity(Entity& entity) { receivers.push_back(&entity); }

    bool RemoveRecvEntity(const Entity& entity) {
        const auto found = std::find(receivers.begin(), receivers.end(), &entity);
        if (found == receivers.end()) return false;
        receivers.erase(found);
        return true;
    }

    bool ReplaceRecvEntity(const Entity& oldEntity, Entity& newEntity) {
        if (!RemoveRecvEntity(oldEntity)) return false;
        if (std::find(receivers.begin(), receivers.end(), &newEntity) == receivers.end()) AddRecvEntity(newEntity);
        return true;
    }
};

}  // namespace tvr
