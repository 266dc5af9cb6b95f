// The subscriptions behind the routes: of a queue itself, and of a group member by member. A channel sees to its own.

#include "common/log.h"
#include "common/status.h"
#include "gateway/entity_manager.h"
#include "schedule/bind_relation.h"
#include "schedule/subscribe_manager.h"

namespace bkx {
namespace {

// The three requests share one path through ChangeEndpoint and differ only in the manager call,
// the log text and the rollback. ChangeQueue handles UPDATE as its default case, so a new
// enumerator would act as an update until it gets a case of its own.
enum class Change { SUBSCRIBE, UNSUBSCRIBE, UPDATE };

// The change and isMember select nothing but the wording. An UPDATE and the UNSUBSCRIBE of a
// member share the last branch.
void LogMissingManager(Change change, const EntityInfo& queue, bool isMember, uint32_t resIndex) {
    const int32_t isHost = queue.queueType == QUEUE_TYPE_PLAIN ? 1 : 0;
    if (change == Change::SUBSCRIBE && isMember) {
        BKX_LOG_ERROR("Failed to find subscribeManager for ishost: %d, resIndex: %u, device: %u", isHost, resIndex,
                      queue.deviceId);
    } else if (change == Change::SUBSCRIBE) {
        BKX_LOG_ERROR("Failed to find subscribeManager for isHost:%d, resIndex: %u, device: %u", isHost, resIndex,
                      queue.deviceId);
    } else if (change == Change::UNSUBSCRIBE && !isMember) {
        BKX_LOG_ERROR("Failed to find subscribeManager for SubQueueType: %u resIndex: %u, device: %u", queue.queueType,
                      resIndex, queue.deviceId);
    } else {
        BKX_LOG_ERROR("Failed to find subscribeManager for resIndex: %u, device: %u", resIndex, queue.deviceId);
    }
}

// An endpoint that is no queue is answered with BKX_OK and left alone, so ChangeMembers counts a
// member of another kind as done.
int32_t ChangeQueue(Change change, const EntityInfo& queue, bool isMember, tvr::Direction side, uint32_t resIndex) {
    if (queue.type != tvr::ENTITY_QUEUE) return BKX_OK;
    // The lookup takes the queue's own device and not that of its group, so it is made anew for
    // each member.
    SubscribeManager* manager = FindSubscribeManager(GetSubscribeManagers(), resIndex, queue.deviceId);
    if (manager == nullptr) {
        LogMissingManager(change, queue, isMember, resIndex);
        return BKX_INNER_ERROR;
    }
    // The side picks the event: a source is subscribed for its data, a destination for having room
    // again after it was full.
    const bool isSrc = side == tvr::DIRECTION_SEND;
    switch (change) {
        case Change::SUBSCRIBE:
            return isSrc ? manager->Subscribe(queue.id) : manager->SubscribeFullToNotFull(queue.id);
        case Change::UNSUBSCRIBE:
            return isSrc ? manager->Unsubscribe(queue.id) : manager->UnsubscribeFullToNotFull(queue.id);
        default:
            return isSrc ? manager->UpdateSubscribe(queue.id) : manager->UpdateSubscribeFullToNotFull(queue.id);
    }
}

// Answers the last failure. Only a subscription is all or nothing.
int32_t ChangeMembers(Change change, const std::vector<EntityInfoPtr>& members, uint32_t groupId, tvr::Direction side,
                      uint32_t resIndex) {
    int32_t result = BKX_OK;
    for (size_t i = 0; i < members.size(); ++i) {
        const int32_t ret = ChangeQueue(change, *members[i], true, side, resIndex);
        if (ret == BKX_OK) continue;

        // An UNSUBSCRIBE or UPDATE goes on to the remaining members after a failure. A later
        // success does not clear the result, and a later failure replaces it.
        result = ret;
        if (change == Change::UNSUBSCRIBE) {
            BKX_LOG_ERROR("Unsubscribe queue[%u] in group[%u] failed.", members[i]->id, groupId);
        } else {
            BKX_LOG_ERROR("Subscribe queue[%u] in group[%u] failed.", members[i]->id, groupId);
        }
        // The undo leaves out the member that failed, because i is lowered before it is used: a
        // failure at i = 2 unsubscribes members 1 and 0. Its own results are dropped, so the
        // caller gets the code of the failed subscription.
        if (change == Change::SUBSCRIBE) {
            while (i-- > 0) ChangeQueue(Change::UNSUBSCRIBE, *members[i], true, side, resIndex);
            // The undo loop has wrapped i below zero. Without the break, ++i would bring it back
            // to 0 and the subscribing would start over.
            break;
        }
    }
    return result;
}

int32_t ChangeEndpoint(const BindRelation& relations, Change change, const EntityInfo& info, tvr::Direction side,
                       uint32_t resIndex) {
    // An unknown group yields an empty member list, for which ChangeMembers answers BKX_OK without
    // calling a manager.
    if (info.type != tvr::ENTITY_GROUP) return ChangeQueue(change, info, false, side, resIndex);
    return ChangeMembers(change, relations.GetEntitiesInGroup(info.id), info.id, side, resIndex);
}

}  // namespace

int32_t BindRelation::SubscribeEvent(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) const {
    return ChangeEndpoint(*this, Change::SUBSCRIBE, info, side, resIndex);
}

int32_t BindRelation::UnsubscribeEvent(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) const {
    // Members that stay in use keep their subscriptions, and lose a pause that the departing entity has caused.
    const bool membersStay =
        info.type == tvr::ENTITY_GROUP && tvr::EntityManager::GetInstance(resIndex).IsGroupShared(info.id, side);
    // Sharing is asked for the given side only, so a group that is still in use as a destination
    // does not keep its subscriptions as a source.
    return ChangeEndpoint(*this, membersStay ? Change::UPDATE : Change::UNSUBSCRIBE, info, side, resIndex);
}

int32_t BindRelation::UpdateSubscribeEvent(const EntityInfo& info, tvr::Direction side, uint32_t resIndex) const {
    return ChangeEndpoint(*this, Change::UPDATE, info, side, resIndex);
}

}  // namespace bkx
