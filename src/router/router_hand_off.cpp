// Both sides of the hand-off: the router thread posts a change and waits, a worker of each served device applies it.
#include <algorithm>
#include <chrono>
#include <utility>

#include "common/log.h"
#include "common/scope_guard.h"
#include "common/statistic_manager.h"
#include "router/router_server.h"
#include "schedule/queue_manager.h"

namespace bkx {
namespace {

constexpr std::chrono::seconds HAND_OFF_TIMEOUT{10};

}  // namespace

// A route can come back unsettled from both indexes: the first finds that it belongs to the second, and then binds a
// later route that draws it over to its own side. Such a round has settled a route, so the rounds come to an end.
int32_t RouterServer::WaitSyncMsgProc() {
    std::unique_lock lock(syncMutex_);
    do {
        if (const int32_t ret = HandOver(lock); ret != BKX_OK) return ret;
    } while (!AllSettled(routes_) || cfgInfoOperator_->HasUnsettledRoutes());
    return std::exchange(syncResult_, BKX_OK);
}

int32_t RouterServer::HandOver(std::unique_lock<std::mutex>& lock) {
    // However this ends, the change is withdrawn from a worker that has not begun with it.
    const ScopeGuard withdraw([this] { syncState_.fill(SyncState::ACKNOWLEDGED); });

    QueueManager& queues = QueueManager::GetInstance();
    syncState_[MAIN_RES_INDEX] = SyncState::POSTED;
    if (const int32_t ret = queues.EnqueueRelationEvent(); ret != BKX_OK) return ret;
    if (numaFlag_) {
        syncState_[EXTRA_RES_INDEX] = SyncState::POSTED;
        if (const int32_t ret = queues.EnqueueRelationEventExtra(); ret != BKX_OK) return ret;
    }

    BKX_LOG_INFO("[RouterServer] update config[add/del group, bind/unbind route], stage [server:waiting]");
    const auto acknowledged = [this] {
        return std::find(syncState_.begin(), syncState_.end(), SyncState::POSTED) == syncState_.end();
    };
    // The wait needs the mutex to return, so neither the deadline nor a stop cuts an application short.
    syncCv_.wait_for(lock, HAND_OFF_TIMEOUT, [&] { return acknowledged() || !running_; });
    if (acknowledged()) return BKX_OK;

    queues.LogErrorRelationQueueStatus();
    const StatisticManager& statistics = StatisticManager::GetInstance();
    BKX_LOG_ERROR(
        "[RouterServer] update config[add/del group, bind/unbind route], stage [server:wait], timeout, relation queue[enqueue cnt:%lu, dequeue cnt:%lu].",
        statistics.GetRelationEnqueueCount(), statistics.GetRelationDequeueCount());
    return BKX_TIMEOUT;
}

void RouterServer::BindMsgProc(uint32_t resIndex) {
    BKX_LOG_INFO("[RouterServer]RouterServer BindMsgProc begin.");
    const std::lock_guard lock(syncMutex_);
    SyncState& state = syncState_[ResSlot(resIndex)];
    // After a stale token the request in hand, if there is one, is the router thread's alone.
    const uint32_t subEventId = state == SyncState::POSTED ? subEventId_ : 0;
    switch (subEventId) {
        case SUB_EVENT_DEVICE_BIND:
        case SUB_EVENT_HOST_BIND:
            ProcessBindQueue(resIndex);
            break;
        case SUB_EVENT_DEVICE_UNBIND:
        case SUB_EVENT_HOST_UNBIND:
            ProcessUnbindQueue(resIndex);
            break;
        case SUB_EVENT_UPDATE_CONFIG:
            syncResult_ = cfgInfoOperator_->ProcessUpdateConfig(resIndex);
            BKX_LOG_INFO("[RouterServer] Process update config ret is %d.", syncResult_);
            break;
        default:
            BKX_LOG_ERROR("[RouterServer]Invalid subEventId_[%d] in bind relation process.", subEventId);
            break;
    }
    state = SyncState::ACKNOWLEDGED;
    syncCv_.notify_one();
    BKX_LOG_INFO("[RouterServer]RouterServer BindMsgProc end.");
}

}  // namespace bkx
