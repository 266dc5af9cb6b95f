/*
 * Runs a background thread that wakes about every 100 ms to supply channel events, retry owed
 * calls, check the heartbeat, sample memory and print statistics. Cycle costs come in through
 * RecordCost, and each dump takes them and starts them over, while the counters run on and are
 * compared with their values at the last dump. threadMutex_ covers starting and joining,
 * sleepMutex_ the stop signal, costMutex_ the costs, and dumpMutex_ keeps dumps from different
 * threads apart.
 */
#include "common/statistic_manager.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "common/global_cfg.h"
#include "common/log.h"
#include "gateway/channel/channel_entity.h"
#include "gateway/channel/dunx_process.h"
#include "gateway/entity_manager.h"
#include "tramline/tramline.h"

namespace bkx {
namespace {

constexpr std::chrono::milliseconds TICK{100};
// One second divided by 100 ms gives 10.
constexpr uint64_t TICKS_PER_SECOND = std::chrono::seconds(1) / TICK;

// In ticks.
constexpr uint64_t STATISTIC_PERIOD = 800;
// At ten ticks a second this is 30 seconds, against 80 for the statistics line, 10 for a memory
// sample and 1 for supplied events. The work done in a tick comes on top, so real periods are a
// little longer.
constexpr uint64_t CHANNEL_STATISTIC_PERIOD = 300;
constexpr uint64_t MEMORY_SAMPLE_PERIOD = 100;
constexpr uint64_t SUPPLY_EVENT_PERIOD = 10;

// Every rate assumes a whole period, also in a dump that ends one early.
double PerSecond(uint64_t count) {
    // The conversion to double comes first, so small counts keep their fraction: 1600 events give
    // 20.00 a second, and 4 give 0.05 instead of 0.
    return static_cast<double>(count) * TICKS_PER_SECOND / STATISTIC_PERIOD;
}

void DumpChannels(uint32_t resIndex, bool isSrc) {
    auto& channels = tvr::EntityManager::GetInstance(resIndex).GetCommChannels(isSrc);
    // Held until the last channel is dumped, so the list cannot change under the loop as long as
    // writers take the lock exclusively.
    const std::shared_lock lock(channels.lock);
    if (resIndex == EXTRA_RES_INDEX) {
        const auto count = static_cast<uint32_t>(channels.entities.size());
        if (isSrc) {
            BKX_LOG_INFO("EntityManager[1]'s srcChannelsExtra size is %u", count);
        } else {
            BKX_LOG_INFO("EntityManager[1]'s dstChannelsExtra size is %u", count);
        }
    }
    for (const auto& channel : channels.entities) channel->Dump();
}

// A copy's result that no worker could be woken for waits for this, the only timer behind a retry.
void RetryFailedCalls(uint32_t resIndexCount) {
    for (uint32_t resIndex = 0; resIndex < resIndexCount; ++resIndex) {
        tvr::EntityManager::GetInstance(resIndex).WakeForOwedRetry();
    }
}

}  // namespace

StatisticManager::~StatisticManager() {
    // The thread may still be running here; dumpMutex_ keeps the two dumps apart. The stop must
    // follow, because destroying a joinable std::thread terminates the process.
    DumpStatistic();
    StopStatisticManager();
}

// `abnormalInterval` is in seconds and must not be zero, since ThreadFunc takes a remainder by it.
// Stop before starting again: assigning to a std::thread that is still joinable terminates the
// process.
void StatisticManager::StartStatisticManager(uint32_t abnormalInterval, uint32_t hostPid, bool numaFlag) {
    const std::lock_guard lock(threadMutex_);
    abnormalInterval_ = abnormalInterval;
    hostPid_ = hostPid;
    resIndexCount_ = numaFlag ? RES_INDEX_COUNT : 1;
    procMem_.InitProcMemStatistic();
    // This and the fields above are set before the thread exists, so it sees them from its first
    // pass; a flag set later could let its loop end at once.
    running_ = true;
    BKX_RUN_LOG_INFO("StartStatisticManager, abnormalInterval: %u, numaFlag: %d", abnormalInterval, numaFlag);
    try {
        thread_ = std::thread(&StatisticManager::ThreadFunc, this);
    } catch (const std::system_error& error) {
        // The failure is only logged. The process goes on without the periodic work, and a later
        // stop finds nothing to join.
        BKX_LOG_ERROR("Failed to start the statistic thread, %s", error.what());
    }
}

void StatisticManager::StopStatisticManager() {
    {
        const std::lock_guard lock(sleepMutex_);
        // Changed under the sleeper's mutex, so it cannot slip in between the sleeper's test of
        // the flag and its wait. Otherwise the notification could be missed and the stop would
        // last until the tick runs out.
        running_ = false;
    }
    stopped_.notify_all();
    const std::lock_guard lock(threadMutex_);
    // A stop without a start, or a second stop, finds nothing joinable and returns.
    if (thread_.joinable()) thread_.join();
}

void StatisticManager::ThreadFunc() {
    BKX_LOG_INFO("statistic thread start, statisticPeriod [%lu], channelStatisticPeriod[%lu], supplyEventPeriod[%lu]",
                 STATISTIC_PERIOD, CHANNEL_STATISTIC_PERIOD, SUPPLY_EVENT_PERIOD);
    pthread_setname_np(pthread_self(), "statistic");
    uint32_t savedHeartbeat = 0;
    while (running_) {
        SupplyChannelEvents();
        RetryFailedCalls(resIndexCount_);
        if (tick_ % STATISTIC_PERIOD == 0) DumpStatistic();
        if (tick_ % CHANNEL_STATISTIC_PERIOD == 0) DumpChannelStatistic();
        // The added 1 puts the check at the end of an interval: with 30 seconds it falls on ticks
        // 299 and 599, but not on tick 0, when nothing could have moved the heartbeat yet.
        if ((tick_ + 1) % (abnormalInterval_ * TICKS_PER_SECOND) == 0) CheckHeartbeat(savedHeartbeat);
        if (tick_ % MEMORY_SAMPLE_PERIOD == 0) procMem_.StatisticProcMemInfo();
        ++tick_;
        SleepOneTick();
    }
    BKX_LOG_INFO("statistic thread end.");
}

void StatisticManager::SleepOneTick() {
    std::unique_lock lock(sleepMutex_);
    // The flag is tested before waiting, so a stop that came during the tick's work ends the sleep
    // at once, and a spurious wake-up does not shorten it.
    stopped_.wait_for(lock, TICK, [this] { return !running_; });
}

void StatisticManager::SupplyChannelEvents() {
    // An unbound sender may still owe its peer a head or a reset when no entity is left.
    if (!supplyMode_ && !messagesOwed_) {
        // Starting again from zero makes the first tick after an idle time a multiple of the
        // period, so periodic supply begins without delay.
        supplyTick_ = 0;
        return;
    }
    // Pending work is served on the next tick, periodic work only on supply ticks 0, 10, 20 and so
    // on.
    if (supplyPending_ != 0 || (supplyTick_ % SUPPLY_EVENT_PERIOD == 0 && supplyPeriodic_ != 0)) {
        for (uint32_t resIndex = 0; resIndex < resIndexCount_; ++resIndex) {
            tvr::DunxProcess::GetInstance().SupplyEvents(resIndex);
        }
    }
    ++supplyTick_;
}

void StatisticManager::CheckHeartbeat(uint32_t& savedHeartbeat) const {
    // Read once, so that the value compared is also the value saved; a beat arriving in between
    // then counts for the next check.
    const uint32_t heartbeat = enqueueHeartbeat_;
    if (heartbeat == savedHeartbeat) TramlineInterface::GetInstance().ReportAbnormal();
    savedHeartbeat = heartbeat;
}

void StatisticManager::RecordCost(double schedDelayUs, double processCostUs) {
    const std::lock_guard lock(costMutex_);
    cost_.maxSchedDelayUs = std::max(cost_.maxSchedDelayUs, schedDelayUs);
    if (processCostUs > cost_.maxProcessCostUs) {
        // The previous maximum is the one that was displaced, not the second largest cost: 5, 9
        // and 7 leave 9 and 5, and the 7 shows only in the total.
        cost_.prevMaxProcessCostUs = std::exchange(cost_.maxProcessCostUs, processCostUs);
    }
    cost_.totalProcessCostUs += processCostUs;
    ++cost_.cycles;
}

// Covers the time since the last ResetCostStatistic, which every dump calls, so the value starts
// over with each dump.
double StatisticManager::GetMaxProcessCost() {
    const std::lock_guard lock(costMutex_);
    return cost_.maxProcessCostUs;
}

double StatisticManager::GetPrevMaxProcessCost() {
    const std::lock_guard lock(costMutex_);
    return cost_.prevMaxProcessCostUs;
}

double StatisticManager::GetMaxSchedDelay() {
    const std::lock_guard lock(costMutex_);
    return cost_.maxSchedDelayUs;
}

StatisticManager::CostStatistic StatisticManager::ResetCostStatistic() {
    const std::lock_guard lock(costMutex_);
    // Taken and cleared under one lock, so a cycle recorded meanwhile falls wholly into this
    // period or the next.
    return std::exchange(cost_, {});
}

void StatisticManager::DumpStatistic() {
    const std::lock_guard lock(dumpMutex_);
    DumpLocked();
}

void StatisticManager::DumpAndClearStatistic() {
    const std::lock_guard lock(dumpMutex_);
    DumpLocked();
    for (CounterCell& counter : counters_) counter.value = 0;
    // The marks must go back together with the counters. With a mark left at 500, 20 new cycles
    // would make the next unsigned difference wrap to a huge number.
    cyclesAtLastDump_ = 0;
    buffersAtLastDump_ = 0;
}

void StatisticManager::DumpLocked() {
    const uint64_t cycles = Get(WORKCORE_SCHEDULE);
    const uint64_t buffers = Get(DST_QUEUE_SUCCESS);
    // The exchange moves the mark as it yields the old one: totals of 1000 and then 1600 give a
    // period of 600, printed as 7.50 a second.
    const uint64_t periodCycles = cycles - std::exchange(cyclesAtLastDump_, cycles);
    const uint64_t periodBuffers = buffers - std::exchange(buffersAtLastDump_, buffers);
    const CostStatistic cost = ResetCostStatistic();
    // With no cycle in the period, the divisor of 1 makes the average 0 instead of NaN.
    const double averageCostUs = cost.totalProcessCostUs / static_cast<double>(std::max<uint64_t>(cost.cycles, 1));

    // clang-format off
    BKX_RUN_LOG_INFO(
        "Statistic info: queue={bind:%u, abnormal_bind: %u, subscribe:%u, pause:%u},event={awaken:%lu, workcore schedule:%lu, incorrect waken:%lu, control schedule:%lu, period:%lu, %.2f/s}, data={total enqueue:%lu, total dequeue:%lu, total sched empty:%lu, total n-success:%lu, period:%lu, %.2f/s}, relation queue={enqueue:%lu, dequeue:%lu}, AsynMem queue={enqueue:%lu, dequeue:%lu}, dst queue={success:%lu, n-success:%lu, full:%lu}, dunx mpi{recv request event=[success:%lu, empty sched:%lu, incorrect awaken:%lu, callback:%lu], send completion event=[success:%lu, empty sched:%lu, incorrect awaken:%lu, callback:%lu], recv completion event=[success:%lu, empty sched:%lu, incorrect awaken:%lu, callback:%lu], queue f2nf=[success:%lu, incorrect awaken:%lu, enqueue:%lu, dequeue:%lu], dunxImrecv=[success:%lu, n-success:%lu], dunxIsend=[success:%lu, full:%lu, n-success:%lu], supply recv request event times=%lu}, maxProcessCostUs[%.2f/%.2f], maxSchedDelayUs[%.2f], avgCostUs[%.2f].",
        bindNum_.load(), abnormalBindNum_.load(), subscribeNum_.load(), pauseNum_.load(),
        Get(AWAKEN), cycles, Get(INCORRECT_WAKEN), Get(CONTROL_SCHEDULE), periodCycles, PerSecond(periodCycles),
        buffers, Get(TOTAL_DEQUEUE), Get(SCHED_EMPTY), Get(NOT_SUCCESS), periodBuffers, PerSecond(periodBuffers),
        Get(RELATION_ENQUEUE), Get(RELATION_DEQUEUE),
        Get(ASYN_MEM_ENQUEUE), Get(ASYN_MEM_DEQUEUE),
        buffers, Get(DST_QUEUE_NOT_SUCCESS), Get(DST_QUEUE_FULL),
        Get(RECV_REQUEST_SUCCESS), Get(RECV_REQUEST_EMPTY_SCHED),
            Get(RECV_REQUEST_INCORRECT_AWAKEN), Get(RECV_REQUEST_CALLBACK),
        Get(SEND_COMPLETION_SUCCESS), Get(SEND_COMPLETION_EMPTY_SCHED),
            Get(SEND_COMPLETION_INCORRECT_AWAKEN), Get(SEND_COMPLETION_CALLBACK),
        Get(RECV_COMPLETION_SUCCESS), Get(RECV_COMPLETION_EMPTY_SCHED),
            Get(RECV_COMPLETION_INCORRECT_AWAKEN), Get(RECV_COMPLETION_CALLBACK),
        Get(F2NF_SUCCESS), Get(F2NF_INCORRECT_AWAKEN), Get(F2NF_ENQUEUE), Get(F2NF_DEQUEUE),
        Get(IMRECV_SUCCESS), Get(IMRECV_NOT_SUCCESS),
        Get(ISEND_SUCCESS), Get(ISEND_FULL), Get(ISEND_NOT_SUCCESS),
        Get(SUPPLY_RECV_REQUEST),
        cost.maxProcessCostUs, cost.prevMaxProcessCostUs, cost.maxSchedDelayUs, averageCostUs);
    // clang-format on
}

void StatisticManager::DumpChannelStatistic() const {
    for (uint32_t resIndex = 0; resIndex < resIndexCount_; ++resIndex) {
        // Each list is locked on its own, so the lines are not a snapshot of a single moment.
        for (const bool isSrc : {true, false}) DumpChannels(resIndex, isSrc);
    }
}

void StatisticManager::PrintProcMemInfo() const {
    procMem_.PrintOutProcMemInfo(hostPid_);
}

}  // namespace bkx
