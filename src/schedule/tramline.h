#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/busy_flag.h"
#include "common/global_cfg.h"
#include "gateway/dynamic_sched_mgr.h"
#include "gateway/fsm_types.h"
#include "tramline/init_params.h"
#include "veltra/hal_types.h"

namespace tvr {
class Entity;
}

namespace bkx {

// Tells the collective library the event group and the device of the calling enqueue worker; 0 and 0 on other threads.
int32_t GetGrpIdCallback(int32_t tag, uint32_t* groupId, uint32_t* deviceId);

// The scheduler core: it starts and stops every service, and owns the workers that move the buffers.
//
// One controlling thread calls StartTramline, WaitForStop and Destroy. A core is started once; a new start makes a
// new one.
class Tramline {
public:
    explicit Tramline(const InitKxParams& params);
    ~Tramline() { Destroy(); }
    Tramline(const Tramline&) = delete;
    Tramline& operator=(const Tramline&) = delete;

    // After a failure, what had been started runs on until WaitForStop.
    int32_t StartTramline();
    // Stops and joins every thread.
    void WaitForStop();
    // Stops, if that has not been done, and gives back every route, buffer and queue. Only the first call acts.
    void Destroy();
    // Once Destroy has run, or before a start.
    bool IsReleased() const { return !needsDestroy_; }

    // The workers have missed their heartbeat. Any thread.
    void ReportAbnormal() const;

private:
    // One worker thread.
    struct Worker {
        const char* kind;  // "enqueue" or "f2nf"
        uint32_t index;
        uint32_t cpu;
        uint32_t deviceId;
        uint32_t groupId;
        uint32_t resIndex;
    };

    // tramline.cpp: start and stop
    int32_t StartServices();
    int32_t ChooseThreadCount(uint32_t& count);
    int32_t InitDrvSchedModule(uint32_t deviceId, uint32_t enqueGroupId) const;
    int32_t InitFurtherDevices() const;
    int32_t CreateEventGroups(uint32_t deviceId, uint32_t enqueGroupId) const;
    void InitResIndex(uint32_t resIndex, uint32_t deviceId) const;
    int32_t StartWorkers(uint32_t count);
    int32_t InitExtraSchedule(uint32_t count);
    bool BindsToWorkcores() const;
    // Asks every thread to end. Any thread, any number of times.
    void NotifyStop();
    static void ReleaseRoutes();

    // tramline_workers.cpp: the threads
    int32_t StartThreadGroup(uint32_t count, uint32_t deviceId, uint32_t groupId, uint32_t resIndex);
    template <typename Task>
    bool StartThread(Task task);
    bool BindWorkcore(uint32_t threadIndex, uint32_t cpu) const;
    static bool SubscribeWorker(const Worker& worker, uint64_t eventBitmap);
    void ReportSetUp(bool succeeded);
    void EnqueueThreadTask(const Worker& worker);
    void LoopProcessEnqueueEvent(const Worker& worker);
    void F2NFThreadTask(const Worker& worker);
    int32_t WaitEvent(const Worker& worker, event_info& event, uint32_t& errorCount, bool untilRetryDue) const;
    static void CheckIfRecover(uint32_t& errorCount, const Worker& worker);
    void DaemonThreadTask(uint32_t resIndex);

    // tramline_cycle.cpp: from an event to a pass
    int32_t ProcessEvent(uint32_t threadIndex, const event_info& event, uint32_t resIndex);
    void ProcessEnqueueEvent(uint32_t threadIndex, const event_info& event, uint32_t resIndex, bool fullToNotFull);
    bool RunDueRetries(uint32_t resIndex);
    void RunCycles(uint64_t schedDelay, uint32_t resIndex, bool fullToNotFull);
    static void HandleBusyCollision(uint32_t resIndex);
    void RunCycle(uint64_t schedDelay, uint32_t resIndex, bool fullToNotFull);
    bool HandOverCycle(uint32_t resIndex);
    void DaemonEnqueueEvent(uint32_t resIndex);

    // tramline_pass.cpp: one sweep over the sources, with the busy flag held
    void ScheduleDataBuffAll(bool countEmpty, uint32_t resIndex);
    static tvr::FsmStatus ScheduleSource(tvr::Entity& source, bool dstFirst);
    static tvr::FsmStatus ProcessDstEntity(tvr::Entity& dst);

    // tramline_dynamic.cpp: the end of each pass
    void DynamicSchedule(uint32_t resIndex);
    static uint32_t ServeDynamicKey(uint32_t key, uint32_t& budget, uint32_t resIndex);
    static void DynamicScheduleByResponse(uint32_t key,
                                          const std::vector<tvr::DynamicSchedMgr::ResponseInfo>& responses,
                                          uint32_t resIndex);

    // Written during the start, before any thread that reads them exists.
    const InitKxParams params_;
    const uint32_t deviceId_;
    const uint32_t enqueGroupId_;
    const uint32_t f2nfGroupId_;
    const uint32_t reschedInterval_;   // milliseconds
    const uint32_t abnormalInterval_;  // seconds
    bool hasWorkcore_ = true;
    bool noWorkcoreCores_ = false;
    bool isZel_ = false;

    // Of the controlling thread.
    std::vector<std::thread> threads_;
    bool needsStop_ = false;
    bool needsDestroy_ = false;  // of the caller that holds the interface's lock, like needsStop_

    std::atomic<bool> running_{false};
    std::mutex mutex_;  // held by the watchdogs outside their waits
    std::condition_variable cv_;
    PerResIndex<BusyFlag> busy_;
    PerResIndex<std::atomic<bool>> wokenInVain_{};  // a data event has met the busy flag, and was told
    // Under the busy flag: the root model whose decisions a pass collects first, so that a busy one starves no other.
    PerResIndex<size_t> firstDynamicKey_{};
    PerResIndex<std::vector<uint32_t>> dynamicKeys_{};  // those of the pass under way, kept for their room
};

}  // namespace bkx
