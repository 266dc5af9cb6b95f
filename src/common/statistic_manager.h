#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/cache_line.h"
#include "common/kx_proc_mem_statistic.h"

namespace bkx {

// The counters of the whole library, and the "statistic" thread that prints them, watches the workers' heartbeat and
// keeps the channels polled. Any thread may count; counting is one atomic instruction and never blocks.
class StatisticManager {
public:
    static StatisticManager& GetInstance() {
        static StatisticManager instance;
        return instance;
    }

    // `abnormalInterval` is the heartbeat period in seconds, at least 1. An earlier thread has been stopped.
    void StartStatisticManager(uint32_t abnormalInterval, uint32_t hostPid, bool numaFlag);
    // Returns once the thread has ended. Any thread but that one may call it, several at once.
    void StopStatisticManager();

    // Every dump begins a new period and a new cost statistic.
    void DumpStatistic();
    // Counters go back to 0, gauges stay.
    void DumpAndClearStatistic();
    void DumpChannelStatistic() const;
    void PrintProcMemInfo() const;

    // Scheduling cycles and passes. An Add with a result answers the counter's new value.
    uint64_t AddWorkcoreScheduleCount(uint64_t count) { return Add(WORKCORE_SCHEDULE, count); }
    uint64_t GetWorkcoreScheduleCount() const { return Get(WORKCORE_SCHEDULE); }
    void AddAwakenCount() { Add(AWAKEN); }
    uint64_t GetAwakenCount() const { return Get(AWAKEN); }
    void AddIncorrectWakenCount() { Add(INCORRECT_WAKEN); }
    void AddControlScheduleCount() { Add(CONTROL_SCHEDULE); }
    void AddSchedEmptyCount() { Add(SCHED_EMPTY); }
    void AddF2nfSuccessCount() { Add(F2NF_SUCCESS); }

    // The cost statistic of the scheduling cycles since the last dump or reset, in microseconds.
    struct CostStatistic {
        double maxProcessCostUs = 0;
        double prevMaxProcessCostUs = 0;  // the maximum that the current one replaced
        double maxSchedDelayUs = 0;
        double totalProcessCostUs = 0;
        uint64_t cycles = 0;
    };
    void RecordCost(double schedDelayUs, double processCostUs);
    double GetMaxProcessCost();
    double GetPrevMaxProcessCost();
    double GetMaxSchedDelay();
    // Begins a new statistic, and answers the one that ends here.
    CostStatistic ResetCostStatistic();

    // Buffers.
    void AddTotalDequeueCount(uint64_t count) { Add(TOTAL_DEQUEUE, count); }
    void AddNotSuccessCount(uint64_t count) { Add(NOT_SUCCESS, count); }
    void AddDstQueueSuccess(uint64_t count) { Add(DST_QUEUE_SUCCESS, count); }
    void AddDstQueueNotSuccess() { Add(DST_QUEUE_NOT_SUCCESS); }
    void AddDstQueueFull() { Add(DST_QUEUE_FULL); }

    // Wake-up tokens.
    void AddRelationEnqueueCount() { Add(RELATION_ENQUEUE); }
    void AddRelationDequeueCount() { Add(RELATION_DEQUEUE); }
    uint64_t GetRelationEnqueueCount() const { return Get(RELATION_ENQUEUE); }
    uint64_t GetRelationDequeueCount() const { return Get(RELATION_DEQUEUE); }
    void AddAsynMemEnqueueCount() { Add(ASYN_MEM_ENQUEUE); }
    void AddAsynMemDequeueCount() { Add(ASYN_MEM_DEQUEUE); }
    void AddF2nfEnqueueCount() { Add(F2NF_ENQUEUE); }
    void AddF2nfDequeueCount() { Add(F2NF_DEQUEUE); }

    // Control requests.
    void AddBindRequestCount() { Add(BIND_REQUEST); }
    void AddUnbindRequestCount() { Add(UNBIND_REQUEST); }
    void AddQueryRequestCount() { Add(QUERY_REQUEST); }

    // Events of the collective library.
    uint64_t AddRecvRequestEventSuccess() { return Add(RECV_REQUEST_SUCCESS); }
    void AddRecvRequestEventIncorrectAwaken() { Add(RECV_REQUEST_INCORRECT_AWAKEN); }
    void AddRecvRequestEventEmptySched() { Add(RECV_REQUEST_EMPTY_SCHED); }
    void AddRecvRequestEventCallback() { Add(RECV_REQUEST_CALLBACK); }
    uint64_t AddSendCompletionEventSuccess() { return Add(SEND_COMPLETION_SUCCESS); }
    void AddSendCompletionEventIncorrectAwaken() { Add(SEND_COMPLETION_INCORRECT_AWAKEN); }
    void AddSendCompletionEventEmptySched() { Add(SEND_COMPLETION_EMPTY_SCHED); }
    void AddSendCompletionEventCallback() { Add(SEND_COMPLETION_CALLBACK); }
    uint64_t AddRecvCompletionEventSuccess() { return Add(RECV_COMPLETION_SUCCESS); }
    void AddRecvCompletionEventIncorrectAwaken() { Add(RECV_COMPLETION_INCORRECT_AWAKEN); }
    void AddRecvCompletionEventEmptySched() { Add(RECV_COMPLETION_EMPTY_SCHED); }
    void AddRecvCompletionEventCallback() { Add(RECV_COMPLETION_CALLBACK); }
    void AddCongestionReliefCount() { Add(CONGESTION_RELIEF); }
    void AddSupplyRecvRequestEventTimes() { Add(SUPPLY_RECV_REQUEST); }

    // Channel traffic.
    void AddImrecvSuccess() { Add(IMRECV_SUCCESS); }
    void AddImrecvNotSuccess() { Add(IMRECV_NOT_SUCCESS); }
    void AddIsendSuccess() { Add(ISEND_SUCCESS); }
    void AddIsendNotSuccess() { Add(ISEND_NOT_SUCCESS); }
    void AddIsendFull() { Add(ISEND_FULL); }
    void AddAllocMbufStat(uint64_t bytes) {
        Add(ALLOC_MBUF_BYTES, bytes);
        Add(ALLOC_MBUF_COUNT);
    }
    void AddSendCompletionStat(uint64_t bytes) {
        Add(SENT_BYTES, bytes);
        Add(SENT_COUNT);
    }

    // Gauges.
    void SetBindNum(uint32_t count) { bindNum_ = count; }
    void SetAbnormalBindNum(uint32_t count) { abnormalBindNum_ = count; }
    void SetSubscribeNum(uint32_t count) { subscribeNum_ = count; }
    void AddPauseNum() { ++pauseNum_; }
    void SubPauseNum() { --pauseNum_; }
    void AddEnqueueHeartbeat() { ++enqueueHeartbeat_; }

    // While the supply mode is on, the thread submits the collective events: on every tick while a channel waits for
    // its link (pending), and once a second while any channel exists or an unbound sender owes its peer a message
    // (periodic). What is owed keeps the thread submitting even with the supply mode off, when no entity is left.
    void SetSupplyMode(bool on) { supplyMode_ = on; }
    void SetMessagesOwed(bool owed) { messagesOwed_ = owed; }
    uint32_t IncSupplyPending() { return ++supplyPending_; }
    uint32_t DecSupplyPending() { return --supplyPending_; }
    uint32_t GetSupplyPending() const { return supplyPending_; }
    void IncSupplyPeriodic() { ++supplyPeriodic_; }
    void DecSupplyPeriodic() { --supplyPeriodic_; }

    StatisticManager(const StatisticManager&) = delete;
    StatisticManager& operator=(const StatisticManager&) = delete;

private:
    enum Counter : size_t {
        WORKCORE_SCHEDULE,
        AWAKEN,
        INCORRECT_WAKEN,
        CONTROL_SCHEDULE,
        SCHED_EMPTY,
        F2NF_SUCCESS,
        F2NF_INCORRECT_AWAKEN,  // has a place in the dump, but nothing raises it
        TOTAL_DEQUEUE,
        NOT_SUCCESS,
        DST_QUEUE_SUCCESS,
        DST_QUEUE_NOT_SUCCESS,
        DST_QUEUE_FULL,
        RELATION_ENQUEUE,
        RELATION_DEQUEUE,
        ASYN_MEM_ENQUEUE,
        ASYN_MEM_DEQUEUE,
        F2NF_ENQUEUE,
        F2NF_DEQUEUE,
        BIND_REQUEST,
        UNBIND_REQUEST,
        QUERY_REQUEST,
        RECV_REQUEST_SUCCESS,
        RECV_REQUEST_INCORRECT_AWAKEN,
        RECV_REQUEST_EMPTY_SCHED,
        RECV_REQUEST_CALLBACK,
        SEND_COMPLETION_SUCCESS,
        SEND_COMPLETION_INCORRECT_AWAKEN,
        SEND_COMPLETION_EMPTY_SCHED,
        SEND_COMPLETION_CALLBACK,
        RECV_COMPLETION_SUCCESS,
        RECV_COMPLETION_INCORRECT_AWAKEN,
        RECV_COMPLETION_EMPTY_SCHED,
        RECV_COMPLETION_CALLBACK,
        CONGESTION_RELIEF,
        SUPPLY_RECV_REQUEST,
        IMRECV_SUCCESS,
        IMRECV_NOT_SUCCESS,
        ISEND_SUCCESS,
        ISEND_NOT_SUCCESS,
        ISEND_FULL,
        ALLOC_MBUF_BYTES,
        ALLOC_MBUF_COUNT,
        SENT_BYTES,
        SENT_COUNT,
        COUNTER_COUNT,
    };

    struct alignas(CACHE_LINE_SIZE) CounterCell {
        std::atomic<uint64_t> value{0};
    };

    StatisticManager() = default;
    ~StatisticManager();

    uint64_t Add(Counter counter, uint64_t count = 1) { return counters_[counter].value += count; }
    uint64_t Get(Counter counter) const { return counters_[counter].value; }

    void DumpLocked();

    void ThreadFunc();
    void SupplyChannelEvents();
    void CheckHeartbeat(uint32_t& savedHeartbeat) const;
    void SleepOneTick();

    std::array<CounterCell, COUNTER_COUNT> counters_;
    alignas(CACHE_LINE_SIZE) std::atomic<uint32_t> enqueueHeartbeat_{0};

    alignas(CACHE_LINE_SIZE) std::mutex costMutex_;
    CostStatistic cost_;

    alignas(CACHE_LINE_SIZE) std::atomic<uint32_t> bindNum_{0};
    std::atomic<uint32_t> abnormalBindNum_{0};
    std::atomic<uint32_t> subscribeNum_{0};
    std::atomic<uint32_t> pauseNum_{0};
    std::atomic<bool> supplyMode_{false};
    std::atomic<bool> messagesOwed_{false};  // by an unbound sender; set by the channel registry
    std::atomic<uint32_t> supplyPending_{0};
    std::atomic<uint32_t> supplyPeriodic_{0};

    // A period's figure is the growth of a counter since the last dump, which spares every buffer a second add.
    std::mutex dumpMutex_;
    uint64_t cyclesAtLastDump_ = 0;
    uint64_t buffersAtLastDump_ = 0;

    // Written by the start, before the thread exists.
    uint32_t abnormalInterval_ = 0;
    uint32_t hostPid_ = 0;
    uint32_t resIndexCount_ = 1;
    KxProcMemStatistic procMem_;

    // The thread's own; the next thread counts on.
    uint64_t tick_ = 0;
    uint64_t supplyTick_ = 0;

    std::mutex sleepMutex_;  // held to clear running_, so that the sleeping thread cannot miss it
    std::condition_variable stopped_;
    std::atomic<bool> running_{false};

    std::mutex threadMutex_;  // lets one of several stops join the thread
    std::thread thread_;
};

}  // namespace bkx
