// Tramline: the end of each pass, which applies the decisions of root models.
#include "common/log.h"
#include "gateway/entity_manager.h"
#include "gateway/schedule_config.h"
#include "schedule/tramline.h"

namespace bkx {
namespace {

using tvr::DynamicSchedMgr;

// How often one pass takes responses, over all root models. Finding nothing is free: else a hundred idle models
// would use the budget up, and each pass would have to ask for another.
constexpr uint32_t RESPONSE_BUDGET = 100;

tvr::Entity* ReportIfMissing(tvr::Entity* entity, uint32_t key, uint32_t globalId) {
    if (entity == nullptr) BKX_LOG_ERROR("Can't get entity by key[%u], globalId[%u]", key, globalId);
    return entity;
}

// Puts the chosen member in the group's place, in the oldest record of the source that waits for the group.
bool ApplyDecision(uint32_t key, const DynamicSchedMgr::ResponseInfo& response, tvr::Entity& source) {
    const tvr::EntityManager& entities = source.GetManager();
    const tvr::Entity* group =
        ReportIfMissing(entities.GetDstEntityByGlobalId(key, response.logicGroupId), key, response.logicGroupId);
    if (group == nullptr) return false;

    const std::vector<tvr::EntityPtr>& members = entities.GetGroupMembers(group->GetId(), tvr::DIRECTION_RECV);
    // A queue may have the id of some group, and has no members all the same.
    const auto memberCount = static_cast<uint32_t>(group->GetType() == tvr::ENTITY_GROUP ? members.size() : 0);
    if (response.chosenIndex >= memberCount) {
        BKX_LOG_ERROR("Dynamic response's index[%u] is larger than group size[%u]", response.chosenIndex, memberCount);
        DynamicSchedMgr::GetInstance(source.GetResIndex()).RejectDecision(key, response);
        return false;
    }
    return source.UpdateSendObject(*group, *members[response.chosenIndex]);
}

}  // namespace

void Tramline::DynamicSchedule(uint32_t resIndex) {
    const tvr::ScheduleConfig& config = tvr::ScheduleConfig::GetInstance();
    if (!config.HasDynamicSchedKeys()) return;
    // Models that are gone and owed nothing cost the pass nothing: the client has forgotten them.
    std::vector<uint32_t>& keys = dynamicKeys_[ResSlot(resIndex)];
    DynamicSchedMgr::GetInstance(resIndex).GetModelsToServe(keys);
    const size_t keyCount = keys.size();
    BKX_LOG_DEBUG("dynamicCfgKeys size is %zu", keyCount);
    if (keyCount == 0) return;

    size_t& firstKey = firstDynamicKey_[ResSlot(resIndex)];
    uint32_t budget = RESPONSE_BUDGET;
    uint32_t callCount = 0;
    for (size_t turn = 0; turn < keyCount; ++turn) {
        const size_t place = (firstKey + turn) % keyCount;
        const uint32_t key = keys[place];
        if (config.IsKeyStopped(key)) {
            BKX_LOG_INFO("key[%u] is stopped, then skip", key);
            continue;
        }
        callCount += ServeDynamicKey(key, budget, resIndex);
        if (budget == 0) {
            firstKey = place + 1;
            tvr::EntityManager::GetInstance(resIndex).RequestPass();
            break;
        }
    }
    BKX_LOG_DEBUG("finish DynamicSchedule, dynamicScheduleCount is %u", callCount);
}

// Applies the model's decisions until they or the budget run out. Answers how often it has asked for them.
uint32_t Tramline::ServeDynamicKey(uint32_t key, uint32_t& budget, uint32_t resIndex) {
    DynamicSchedMgr& client = DynamicSchedMgr::GetInstance(resIndex);
    std::vector<DynamicSchedMgr::ResponseInfo> responses;
    uint32_t callCount = 0;
    for (; budget > 0; --budget) {
        ++callCount;
        responses.clear();
        bool dequeued = false;
        const tvr::FsmStatus status = client.GetResponse(key, responses, dequeued);
        if (!responses.empty()) {
            DynamicScheduleByResponse(key, responses, resIndex);
            continue;
        }
        BKX_LOG_DEBUG("Can't get response, ret is %d", tvr::ToInt(status));
        // The event of a response that waits behind an unusable one may be the event that started this pass.
        if (!dequeued) break;
    }
    return callCount;
}

void Tramline::DynamicScheduleByResponse(uint32_t key, const std::vector<DynamicSchedMgr::ResponseInfo>& responses,
                                         uint32_t resIndex) {
    BKX_LOG_INFO("responses size is %zu", responses.size());
    const tvr::EntityManager& entities = tvr::EntityManager::GetInstance(resIndex);
    for (const DynamicSchedMgr::ResponseInfo& response : responses) {
        tvr::Entity* source =
            ReportIfMissing(entities.GetSrcEntityByGlobalId(key, response.logicId), key, response.logicId);
        if (source == nullptr) continue;

        const uint32_t updateCount = ApplyDecision(key, response, *source) ? 1 : 0;
        BKX_LOG_INFO("updateCount is %u", updateCount);
        if (updateCount == 0) continue;

        BKX_LOG_INFO("%s processMessage", source->GetDescription());
        DynamicSchedMgr::GetInstance(resIndex).RecordDuration(source->GetWaitStartTime());
        source->ProcessMessage(tvr::PUSH_MSG);
    }
}

}  // namespace bkx
