#pragma once

#include <atomic>
#include <cstdint>

#include "common/cache_line.h"
#include "common/global_cfg.h"
#include "common/no_destructor.h"

namespace bkx {

// Measures where the time of a scheduling cycle or of a collective event goes, and writes it to the log. There is one
// for each resource index. Times are microseconds of NowUs().
class ProfileManager {
public:
    // The mode that logs every collective event, and a summary after every cycle. Any other value is off.
    static constexpr uint32_t PROFILING_MODE_OPEN = 1;

    static ProfileManager& GetInstance(uint32_t resIndex) {
        static NoDestructor<PerResIndex<ProfileManager>> instances;
        return (*instances)[ResSlot(resIndex)];
    }

    // Before the workers start. Switches the profiling mode off.
    void InitProfileManager(uint32_t deviceId);
    // Every record is logged as it ends, so a stop has nothing to flush.
    void StopProfileManager() {}

    int32_t UpdateProfilingMode(uint32_t mode);
    void ResetStatistics();

    // Raw times divided by this are microseconds.
    double GetTimeFactor() const { return timeFactor_; }

    // One scheduling cycle. Only for the holder of the resource index's busy flag.
    void ResetMarker(uint64_t schedTimes, uint64_t schedDelay) { marker_ = Marker{schedTimes, schedDelay}; }
    void SetSrcQueueNum(uint32_t count) { marker_.srcQueueNum = count; }
    void AddDequeueNum() { ++marker_.dequeueNum; }
    void AddEnqueueNum() { ++marker_.enqueueNum; }
    void AddCopyCost(uint64_t cost) { marker_.copyCost += cost; }
    void SetRelationCost(uint64_t cost) { marker_.relationCost = cost; }
    void SetF2NFCost(uint64_t cost) { marker_.f2NFCost = cost; }
    void EndMarker(uint64_t startUs);

    // One collective event. Only for the thread that handles that kind of event.
    void ResetRecvReqMarker(uint64_t schedTimes, uint64_t schedDelay);
    void ResetRecvCompMarker(uint64_t schedTimes, uint64_t schedDelay) { recvComp_.Reset(schedTimes, schedDelay); }
    void ResetSendCompMarker(uint64_t schedTimes, uint64_t schedDelay) { sendComp_.Reset(schedTimes, schedDelay); }
    void DoMarkerForRecvReqEvent(uint64_t startUs);
    void DoMarkerForRecvCompEvent(uint64_t startUs);
    void DoMarkerForSendCompEvent(uint64_t startUs);

    // The calls made for the channels. For any thread.
    void AddImprobeCost(uint64_t cost) { recvReq_.improbe.Add(cost); }
    void AddGetCountCost(uint64_t cost) { recvReq_.getCount.Add(cost); }
    void AddMbufAllocCost(uint64_t cost) { recvReq_.mbufAlloc.Add(cost); }
    void AddEnqueueCost(uint64_t cost) { recvComp_.disposal.Add(cost); }
    void AddMbufFreeCost(uint64_t cost) { sendComp_.disposal.Add(cost); }
    void AddIsendCost(uint64_t cost) { isend_.Add(cost); }
    void AddImrecvCost(uint64_t cost) {
        recvReq_.imrecv.Add(cost);
        imrecv_.Add(cost);
    }
    void AddTestSomeCost(uint64_t cost, bool recvSide) { (recvSide ? recvComp_ : sendComp_).testSome.Add(cost); }
    // Answers the cost in microseconds.
    double AddReqProcCompCost(uint64_t cost, bool recvSide) {
        (recvSide ? recvComp_ : sendComp_).reqProcComp.Add(cost);
        return ToUs(cost);
    }

private:
    struct alignas(CACHE_LINE_SIZE) Marker {
        uint64_t schedTimes = 0;
        uint64_t schedDelay = 0;
        uint64_t startStamp = 0;
        uint64_t dequeueNum = 0;
        uint64_t enqueueNum = 0;
        uint64_t copyCost = 0;
        uint64_t relationCost = 0;
        uint64_t f2NFCost = 0;
        uint64_t totalCost = 0;
        uint32_t srcQueueNum = 0;
    };

    // The fields are read and cleared one by one while others add, which is exact enough for a log line.
    struct Accumulator {
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> total{0};
        std::atomic<uint64_t> max{0};

        void Add(uint64_t cost);
        void Reset();
    };

    struct alignas(CACHE_LINE_SIZE) EventRecord {
        uint64_t schedTimes = 0;
        uint64_t schedDelay = 0;
        Accumulator delays;  // of every event of this kind since ResetStatistics
        std::atomic<uint64_t> minDelay{0};
    };

    struct RecvReqRecord : EventRecord {
        Accumulator improbe;
        Accumulator getCount;
        Accumulator imrecv;
        Accumulator mbufAlloc;
    };

    struct CompletionRecord : EventRecord {
        Accumulator testSome;
        Accumulator reqProcComp;  // from a request's submission to its completion
        Accumulator disposal;     // the enqueue of a received buffer, or the free of a sent one

        void Reset(uint64_t times, uint64_t delay);
    };

    struct Figures;
    struct CompletionFigures;

    double ToUs(uint64_t raw) const { return static_cast<double>(raw) / timeFactor_; }
    Figures Read(const Accumulator& accumulator) const;
    bool IsOpen() const { return mode_.load(std::memory_order_relaxed) == PROFILING_MODE_OPEN; }
    static uint64_t CountEvent(EventRecord& record);
    CompletionFigures EndCompletion(CompletionRecord& record, uint64_t startUs);

    void DoMarker();
    void DoErrorLog() const;
    void LogSummary();

    const double timeFactor_ = 1.0;
    uint64_t logThresholdTick_ = 0;  // a cycle that takes longer, or begins later, goes to the run log
    std::atomic<uint32_t> mode_{0};

    Marker marker_;
    RecvReqRecord recvReq_;
    CompletionRecord recvComp_;
    CompletionRecord sendComp_;

    // Since ResetStatistics.
    alignas(CACHE_LINE_SIZE) Accumulator isend_;
    std::atomic<uint64_t> summaryCount_{0};
    alignas(CACHE_LINE_SIZE) Accumulator imrecv_;
};

}  // namespace bkx
