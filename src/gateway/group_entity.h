#pragma once

#include <cstdint>
#include <vector>

#include "gateway/entity.h"

namespace tvr {

// Several endpoints that a route uses as one. As a source it merges the streams of its members in the order of their
// transaction ids; as a destination it names, for each buffer, the members that get it. It never enqueues itself.
class GroupEntity : public Entity {
public:
    GroupEntity(const EntityCreateParams& params, uint32_t resIndex);

    FsmStatus SwitchToErrorState() override { return ChangeState(FSM_ERROR_STATE); }
    uint32_t GetDeviceId() const override { return memberDeviceId_; }
    uint32_t GetQueueType() const override { return memberQueueType_; }

    FsmStatus Dequeue() override;
    FsmStatus ClearQueue() override;
    FsmStatus PauseSubscribe(const Entity& fullDst) override;
    FsmStatus ResumeSubscribe(const Entity& dst) override;

    void SelectDstEntities(uint64_t key, DstSelection& selection) override;
    void ReprocessInTryPush(const Entity& sender, std::optional<DynamicSchedMgr::RequestInfo>& request,
                            uint32_t& rootModelId) override;
    void WithdrawFrom(Entity& source) override;
    FsmStatus MakeSureOutputCompletion() override;

private:
    const std::vector<EntityPtr>& GetMembers() const;
    bool IsDynamic() const { return groupPolicy_ == bkx::GroupPolicy::DYNAMIC; }
    uint64_t GetWaitTransId() const;

    // The member whose buffer is next, or null. `status` tells when a member broke.
    Entity* SelectSrcEntity(FsmStatus& status) const;
    // Leaves the member holding a buffer that is not stale, if it has one.
    FsmStatus PeekFromEntityInGroup(Entity& member, uint64_t waitTransId) const;
    bool IsDue(const Entity& member, uint64_t waitTransId, bool exact) const;
    static bool Match(const Entity& member, uint64_t waitTransId, bool exact);
    static Entity* SelectEntityWithMinTransId(const std::vector<EntityPtr>& members);
    static void CheckTimeout(uint64_t waitTransId);

    void ChooseMembers(uint64_t key);

    const bkx::GroupPolicy groupPolicy_;
    const uint32_t transIdStep_;
    const uint32_t firstTransId_;
    uint64_t lastTransId_ = 0;  // 0 until a buffer has been taken
    uint32_t memberDeviceId_;
    uint32_t memberQueueType_;
    std::vector<Entity*> chosen_;  // working memory of SelectDstEntities
};

}  // namespace tvr
