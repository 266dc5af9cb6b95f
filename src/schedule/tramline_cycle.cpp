// From a driver event to a scheduling cycle: the tokens are drained, then one pass moves the buffers.

#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "common/profile_manager.h"
#include "common/statistic_manager.h"
#include "gateway/channel/dunx_process.h"
#include "gateway/entity_manager.h"
#include "schedule/queue_manager.h"
#include "schedule/tramline.h"
#include "tramline/status.h"

namespace bkx {
namespace {

// After this many cycles in a row a worker goes back to its loop, for its heartbeat and for the other kinds of event.
constexpr uint32_t MAX_CYCLES_PER_EVENT = 256;
// A driver may hold data events back while the worker that took the last one is busy. If they keep waking the others,
// the holder of the flag is not that worker, and it leaves this early so that its successor is.
constexpr uint32_t MAX_CYCLES_WHILE_OTHERS_WAKE = 8;

int32_t ToStatus(tvr::FsmStatus result) {
    return result == tvr::FsmStatus::FSM_SUCCESS ? BKX_OK : BKX_INNER_ERROR;
}

}  // namespace

int32_t Tramline::ProcessEvent(uint32_t threadIndex, const event_info& event, uint32_t resIndex) {
    const uint32_t deviceId = resIndex == MAIN_RES_INDEX ? deviceId_ : params_.extraDeviceId;
    tvr::DunxProcess& channels = tvr::DunxProcess::GetInstance();
    switch (event.eventId) {
        case EVENT_DATA_ARRIVED:
            BKX_LOG_INFO("the [%u]th thread[%u] recv enqueEvent", resIndex, threadIndex);
            ProcessEnqueueEvent(threadIndex, event, resIndex, false);
            return BKX_OK;
        case EVENT_FULL_TO_NOT_FULL:
            BKX_LOG_INFO("the [%u]th thread[%u] recv f2nfEvent", resIndex, threadIndex);
            ProcessEnqueueEvent(threadIndex, event, resIndex, true);
            return BKX_OK;
        case EVENT_RECV_REQUEST:
            return ToStatus(channels.ProcessRecvRequestEvent(event, deviceId, resIndex));
        case EVENT_SEND_COMPLETION:
            return ToStatus(channels.ProcessSendCompletionEvent(event, deviceId, resIndex));
        case EVENT_RECV_COMPLETION:
            return ToStatus(channels.ProcessRecvCompletionEvent(event, deviceId, resIndex));
        case EVENT_CONGESTION_RELIEF:
            return ToStatus(channels.ProcessCongestionReliefEvent(event, deviceId, resIndex));
        default:
            BKX_LOG_WARN("Unsupported event[%u].", event.eventId);
            return BKX_INNER_ERROR;
    }
}

// Runs cycles until nothing more can move and no event has come in meanwhile.
void Tramline::ProcessEnqueueEvent(uint32_t threadIndex, const event_info& event, uint32_t resIndex,
                                   bool fullToNotFull) {
    BusyFlag& busy = busy_[ResSlot(resIndex)];
    std::atomic<bool>& wokenInVain = wokenInVain_[ResSlot(resIndex)];
    if (!busy.AcquireOrOwe()) {
        if (fullToNotFull) {
            HandleBusyCollision(resIndex);
        } else {
            // Busy traffic brings a collision on most events: the first since the holder last looked is told, the
            // rest are counted, and told at debug level.
            const bool told = wokenInVain.exchange(true, std::memory_order_relaxed);
            StatisticManager::GetInstance().AddIncorrectWakenCount();
            told ? BKX_LOG_DEBUG("Thread[%u] can't work as other thread is working, may event error.", threadIndex)
                 : BKX_LOG_WARN("Thread[%u] can't work as other thread is working, may event error.", threadIndex);
        }
        return;
    }
    RunCycles(event.scheduleTime - event.submitTime, resIndex, fullToNotFull);
}

// A retry fell due while the worker waited for events. False: another thread holds the flag, and owes a cycle for it.
bool Tramline::RunDueRetries(uint32_t resIndex) {
    if (!busy_[ResSlot(resIndex)].AcquireOrOwe()) return false;
    RunCycles(0, resIndex, false);
    return true;
}

// With the busy flag held: one cycle, and as many more as are owed, or left to the next holder.
void Tramline::RunCycles(uint64_t schedDelay, uint32_t resIndex, bool fullToNotFull) {
    BusyFlag& busy = busy_[ResSlot(resIndex)];
    std::atomic<bool>& wokenInVain = wokenInVain_[ResSlot(resIndex)];
    tvr::EntityManager& entities = tvr::EntityManager::GetInstance(resIndex);
    for (uint32_t cycle = 1; running_; ++cycle) {
        busy.BeginRound();
        RunCycle(std::exchange(schedDelay, 0), resIndex, fullToNotFull);

        const bool workLeft = entities.TakePassRequest();
        const bool again = entities.EndCycleRetries() || workLeft;
        if (!again && busy.TryRelease()) return;
        const bool leave = cycle % MAX_CYCLES_PER_EVENT == 0 ||
                           (cycle % MAX_CYCLES_WHILE_OTHERS_WAKE == 0 && wokenInVain.exchange(false));
        if (leave && HandOverCycle(resIndex)) return;
    }
    busy.Release();
}

void Tramline::HandleBusyCollision(uint32_t resIndex) {
    StatisticManager::GetInstance().AddF2nfSuccessCount();
    QueueManager::GetInstance().EnqueueFullToNotFullEvent(resIndex);
}

// Lets go of the busy flag and leaves the next cycle to whoever takes a new event. False: the driver refused the
// event, and the caller holds the flag again.
bool Tramline::HandOverCycle(uint32_t resIndex) {
    BusyFlag& busy = busy_[ResSlot(resIndex)];
    busy.Release();
    const tvr::FsmStatus result = tvr::EntityManager::GetInstance(resIndex).SupplyEvent(EVENT_DATA_ARRIVED);
    return result == tvr::FsmStatus::FSM_SUCCESS || !busy.AcquireOrOwe();
}

void Tramline::RunCycle(uint64_t schedDelay, uint32_t resIndex, bool fullToNotFull) {
    StatisticManager& statistics = StatisticManager::GetInstance();
    ProfileManager& profiler = ProfileManager::GetInstance(resIndex);
    QueueManager& tokens = QueueManager::GetInstance();

    const uint64_t startUs = NowUs();
    profiler.ResetMarker(statistics.AddWorkcoreScheduleCount(1), schedDelay);
    const bool relation = tokens.HandleRelationEvent(resIndex);
    const uint64_t relationUs = NowUs();
    profiler.SetRelationCost(relationUs - startUs);
    const bool f2nf = tokens.HandleFullToNotFullEvent(resIndex);
    profiler.SetF2NFCost(NowUs() - relationUs);
    const bool copies = tokens.HandleAsynMemBuffEvent(resIndex);

    const uint64_t passStartUs = NowUs();
    ScheduleDataBuffAll(!(relation || f2nf || fullToNotFull || copies), resIndex);
    const double factor = profiler.GetTimeFactor();
    statistics.RecordCost(static_cast<double>(schedDelay) / factor,
                          static_cast<double>(NowUs() - passStartUs) / factor);
    profiler.EndMarker(startUs);
}

void Tramline::DaemonEnqueueEvent(uint32_t resIndex) {
    BusyFlag& busy = busy_[ResSlot(resIndex)];
    if (!busy.TryAcquire()) {
        BKX_LOG_WARN("Deamon thread can't work as other thread is working, may event error.");
        return;
    }
    StatisticManager::GetInstance().AddControlScheduleCount();
    const bool relation = QueueManager::GetInstance().HandleRelationEvent(resIndex);
    ScheduleDataBuffAll(!relation, resIndex);

    // Whatever is left is for the workers, and so are the quick retries of a call that failed in this pass; if their
    // event is refused, the next period comes by anyway. A later retry waits for the period in which it is due.
    tvr::EntityManager& entities = tvr::EntityManager::GetInstance(resIndex);
    const bool retryDue = entities.EndCycleRetries();
    const bool workLeft = entities.TakePassRequest() || retryDue;
    if ((workLeft || !busy.TryRelease()) && !HandOverCycle(resIndex)) busy.Release();
}

}  // namespace bkx
