/*
 * Starts and runs the scheduler's threads: enqueue and f2nf workers, which wait for driver events
 * and hand them to ProcessEvent, and a watchdog that runs a pass itself when the events dry up.
 * StartThreadGroup creates them on the calling thread, then waits on a semaphore until each
 * started worker has bound itself, subscribed and reported through ReportSetUp. A worker's loop
 * ends when running_ is cleared or the driver says that the device is detached; the watchdog ends
 * on running_ alone. Workers and watchdog meet through the busy flag taken in ProcessEvent,
 * RunDueRetries and DaemonEnqueueEvent, and through the counters of StatisticManager.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <utility>

#include "common/bind_cpu_utils.h"
#include "common/failure_streak.h"
#include "common/log.h"
#include "common/retry_backoff.h"
#include "common/run_context.h"
#include "common/scope_guard.h"
#include "common/statistic_manager.h"
#include "common/strings.h"
#include "common/wait_backoff.h"
#include "gateway/entity_manager.h"
#include "schedule/queue_manager.h"
#include "schedule/tramline.h"
#include "tramline/tramline.h"

namespace bkx {
namespace {

constexpr uint32_t HOST_WORKER_COUNT = 10;
constexpr int32_t EVENT_WAIT_MS = 2000;
constexpr uint32_t COLLECTIVE_EVENT_QOS = 12;
constexpr uint32_t F2NF_EVENT_QOS = 1;

// The f2nf workers subscribe to these four kinds and no others; the enqueue workers add the two
// queue events to them. Both hand what they receive to the same ProcessEvent.
constexpr uint64_t COLLECTIVE_EVENTS = EventBit(EVENT_RECV_REQUEST) | EventBit(EVENT_SEND_COMPLETION) |
                                       EventBit(EVENT_RECV_COMPLETION) | EventBit(EVENT_CONGESTION_RELIEF);
constexpr uint64_t ENQUEUE_EVENTS = COLLECTIVE_EVENTS | EventBit(EVENT_DATA_ARRIVED) | EventBit(EVENT_FULL_TO_NOT_FULL);

// Set by each enqueue worker for itself.
thread_local uint32_t workerGroupId = 0;
thread_local uint32_t workerDeviceId = 0;

// Linux takes at most 15 characters here and refuses a longer name, leaving the old one.
// "enqueue_" uses 8 of them, so an index of up to 7 digits fits. The result is ignored, since a
// thread works as well without its name.
void NameThread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.c_str());
}

int32_t QueryVdevNum(uint32_t deviceId, uint32_t& vdevNum) {
    // The address test is for a driver library that lacks this function: a weak symbol is then
    // null, and calling it would crash. In that case, and on a device that is not virtual, vdevNum
    // keeps the caller's value, which is the 0 that makes ChooseCpu take the physical index.
    if (IsVirtualDevice(deviceId) && &halGetVdevNum != nullptr) {
        const int32_t ret = halGetVdevNum(&vdevNum);
        if (ret != DRV_OK) {
            BKX_LOG_ERROR("halGetVdevNum, failed result[%d]", ret);
            return BKX_DRIVER_ERROR;
        }
    }
    BKX_LOG_INFO("Get vdev num=[%u] success.", vdevNum);
    return BKX_OK;
}

// Picks the CPU by the worker's place in its own group, so the enqueue worker and the f2nf worker
// with the same index get the same CPU.
uint32_t ChooseCpu(uint32_t index, uint32_t deviceId, uint32_t resIndex, uint32_t vdevNum) {
    if (InHostContext()) return 0;
    const TramlineInterface& library = TramlineInterface::GetInstance();
    if (vdevNum == 0) {
        return resIndex == MAIN_RES_INDEX ? library.GetWorkcorePhysIndex(deviceId, index)
                                          : library.GetExtraWorkcorePhysIndex(deviceId, index);
    }
    const CpuLayout& layout = library.GetCpuLayout(resIndex);
    if (index >= layout.workcoreList.size()) {
        BKX_LOG_ERROR("Get workcore index error");
        return 0;
    }
    // The list holds the CPUs of the lower half, and an upper virtual device uses the same places
    // shifted by cpuNum. With the list {1, 2, 3}, cpuNum 8 and index 1, a lower device gets CPU 2
    // and an upper one CPU 10.
    return layout.workcoreList[index] + (IsUpperVirtualDevice(deviceId) ? layout.cpuNum : 0);
}

}  // namespace

// Answers from thread-local values, so the result depends on the thread that makes the call. With
// a null pointer it returns -1 and writes neither output.
int32_t GetGrpIdCallback(int32_t /*tag*/, uint32_t* groupId, uint32_t* deviceId) {
    if (groupId == nullptr || deviceId == nullptr) return -1;
    *groupId = workerGroupId;
    *deviceId = workerDeviceId;
    return 0;
}

// ---- Starting them ----

int32_t Tramline::StartThreadGroup(uint32_t count, uint32_t deviceId, uint32_t groupId, uint32_t resIndex) {
    // A worker may run a script to bind itself, and has to be able to wait for it.
    struct sigaction byDefault {};
    struct sigaction previous {};
    byDefault.sa_handler = SIG_DFL;
    // If SIGCHLD were ignored, the kernel would reap the script's process by itself and the wait
    // for it would fail. The disposition belongs to the whole process, so it also holds for the
    // workers started below, and the guard puts the old one back on each way out.
    sigaction(SIGCHLD, &byDefault, &previous);
    const ScopeGuard restore([&previous] { sigaction(SIGCHLD, &previous, nullptr); });

    uint32_t vdevNum = 0;
    if (QueryVdevNum(deviceId, vdevNum) != BKX_OK) return BKX_DRIVER_ERROR;
    // In the host context the caller's count is replaced, for both kinds of worker: without
    // numaFlag that makes 10 enqueue and 10 f2nf threads, and 20 reports to wait for below.
    if (InHostContext()) count = HOST_WORKER_COUNT;

    bool allStarted = true;
    uint32_t workers = 0;
    // After the first thread that fails to start, allStarted stays false, so this loop ends and
    // later calls start nothing. Only workers that really started are counted, because the wait
    // below expects one report from each.
    const auto startWorkers = [&](const char* kind, uint32_t group, void (Tramline::*task)(const Worker&)) {
        for (uint32_t index = 0; index < count && allStarted; ++index) {
            const Worker worker{kind, index, ChooseCpu(index, deviceId, resIndex, vdevNum), deviceId, group, resIndex};
            // The worker description is captured by value, since the thread outlives this loop's
            // variable. The task also holds this, so the Tramline has to exist until its threads
            // are joined.
            allStarted = StartThread([this, task, worker] { (this->*task)(worker); });
            if (allStarted) ++workers;
        }
    };
    startWorkers("enqueue", groupId, &Tramline::EnqueueThreadTask);
    // The watchdog does not report its set-up, so it must stay out of the workers count; otherwise
    // the wait below would expect a post that never comes.
    if (!InHostContext()) allStarted = allStarted && StartThread([this, resIndex] { DaemonThreadTask(resIndex); });
    if (!params_.numaFlag) startWorkers("f2nf", f2nfGroupId_, &Tramline::F2NFThreadTask);

    // Waits even when a thread failed to start: the workers already running will post, and a post
    // left over would be taken for a report by a later wait. It also keeps the SIGCHLD default in
    // force while they bind themselves.
    for (; workers > 0; --workers) {
        if (BindCpuUtils::WaitSem() != BKX_OK) {
            BKX_LOG_ERROR("WaitSem failed");
            return BKX_INNER_ERROR;
        }
    }
    if (!allStarted) return BKX_INNER_ERROR;
    // All threads exist by now, but a worker whose binding or subscription failed has asked for a
    // stop before it posted, and running_ shows that here.
    return running_ ? BKX_OK : BKX_DRIVER_ERROR;
}

template <typename Task>
bool Tramline::StartThread(Task task) {
    // The std::thread constructor throws when the system has no room for another thread. Caught
    // here, that becomes an ordinary start failure, and the threads already in threads_ can still
    // be joined.
    try {
        threads_.emplace_back(task);
        return true;
    } catch (const std::exception& error) {
        BKX_LOG_ERROR("Failed to start a thread, %s", error.what());
        return false;
    }
}

// Has to run on the worker's own thread, as the 0 given to sched_setscheduler means the caller.
// Without workcores the worker gets the highest real-time priority in place of a CPU of its own;
// the system refuses that to a process without the privilege, and the worker then counts as
// failed.
bool Tramline::BindWorkcore(uint32_t threadIndex, uint32_t cpu) const {
    if (!InHostContext() && !hasWorkcore_) {
        sched_param priority{};
        priority.sched_priority = sched_get_priority_max(SCHED_FIFO);
        if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0) {
            BKX_LOG_ERROR("Tramline sched_setscheduler failed, errno:%d, thread exit.", errno);
            return false;
        }
    } else if (BindsToWorkcores() && BindCpuUtils::BindWorkcore(cpu) != BKX_OK) {
        BKX_LOG_ERROR("Tramline enqueue thread[%u] bind cpu[%u] failed, thread exit.", threadIndex, cpu);
        return false;
    }
    return true;
}

bool Tramline::SubscribeWorker(const Worker& worker, uint64_t eventBitmap) {
    int32_t ret = halEschedSubscribeEvent(worker.deviceId, worker.groupId, worker.index, eventBitmap);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("halEschedSubscribeEvent failed, groupId[%u] eventBitmap[%lu] result[%d].", worker.groupId,
                      eventBitmap, ret);
        return false;
    }
    for (const EventId event :
         {EVENT_RECV_REQUEST, EVENT_SEND_COMPLETION, EVENT_RECV_COMPLETION, EVENT_FULL_TO_NOT_FULL}) {
        // Sets limits only for kinds in this worker's bitmap, so an f2nf worker passes over
        // EVENT_FULL_TO_NOT_FULL. The call names the group and not the thread, so workers of one
        // group repeat the same setting.
        if ((eventBitmap & EventBit(event)) == 0) continue;
        const EventQos qos{event == EVENT_FULL_TO_NOT_FULL ? F2NF_EVENT_QOS : COLLECTIVE_EVENT_QOS, {}};
        ret = halEschedSetGrpEventQos(worker.deviceId, worker.groupId, event, &qos);
        if (ret != DRV_OK) {
            BKX_LOG_ERROR("Failed to call halEschedSetGrpEventQos, groupId[%u], qos.maxNum[%u], ret[%d].",
                          worker.groupId, qos.maxNum, ret);
            return false;
        }
    }
    return true;
}

// A worker that cannot set itself up stops all the others, before the start looks at the outcome.
void Tramline::ReportSetUp(bool succeeded) {
    if (!succeeded) NotifyStop();
    // Posts after a failure too: StartThreadGroup waits once for each started worker, and a
    // missing post would leave it waiting.
    if (BindCpuUtils::PostSem() != BKX_OK) BKX_LOG_ERROR("WaitPost failed");
}

// ---- Their loops ----

void Tramline::EnqueueThreadTask(const Worker& worker) {
    BKX_LOG_INFO("Tramline enqueue thread[%u] start.", worker.index);
    const bool bound = BindWorkcore(worker.index, worker.cpu);
    NameThread(Format("enqueue_%u", worker.index));
    workerDeviceId = worker.deviceId;
    workerGroupId = worker.groupId;

    BKX_LOG_INFO("Enque group[%u] subscribe event, eventBitmap[%lu] deviceId[%u]", worker.groupId, ENQUEUE_EVENTS,
                 worker.deviceId);
    // A worker that is not bound skips the subscription but still reports. The thread-local ids
    // are set before it, so they are in place when the first event leads to GetGrpIdCallback.
    ReportSetUp(bound && SubscribeWorker(worker, ENQUEUE_EVENTS));
    LoopProcessEnqueueEvent(worker);
}

void Tramline::LoopProcessEnqueueEvent(const Worker& worker) {
    QueueManager::GetInstance().NotifyInitSuccess(worker.resIndex);
    StatisticManager& statistics = StatisticManager::GetInstance();
    const tvr::EntityManager& entities = tvr::EntityManager::GetInstance(worker.resIndex);
    event_info event{};
    uint32_t errorCount = 0;
    bool untilRetryDue = true;
    for (int32_t ret = DRV_OK; running_ && ret != DRV_DEVICE_DETACHED;) {
        statistics.AddEnqueueHeartbeat();
        ret = WaitEvent(worker, event, errorCount, untilRetryDue);
        untilRetryDue = true;
        if (ret == DRV_OK) {
            // The watchdog compares this count between its periods. F2NFThreadTask does not add to
            // it, so collective events taken there do not hold the watchdog back.
            statistics.AddAwakenCount();
            ProcessEvent(worker.index, event, worker.resIndex);
            continue;
        }
        if (ret == DRV_TIMEOUT) {
            BKX_LOG_DEBUG("halEschedWaitEvent enqueue event timeout, groupId=%u, thread index:%u", worker.groupId,
                          worker.index);
        } else if (ret == DRV_DEVICE_DETACHED || errorCount == 1) {
            BKX_LOG_ERROR(
                "halEschedWaitEvent enqueue event failed, deviceId[%u] threadIndex[%u] groupId[%u] error[%d].",
                worker.deviceId, worker.index, worker.groupId, ret);
        }
        // A worker that finds the flag held leaves the retry to its holder, who goes back to waiting with the due time
        // that its last cycle published; until then this one waits as if none were owed.
        const uint64_t due = entities.GetRetryDueNs();
        // Reached after a timeout or an error, not after an event. If a retry falls due while an
        // event is handled, the next wait is cut to 1 ms and leads here, unless another event
        // arrives first.
        if (due != 0 && due <= RetryBackoff::NowNs()) untilRetryDue = RunDueRetries(worker.resIndex);
    }
    BKX_LOG_INFO("Tramline enqueue thread[%u] exit", worker.index);
}

void Tramline::F2NFThreadTask(const Worker& worker) {
    BKX_LOG_INFO("Tramline f2nf thread[%u] start.", worker.index);
    NameThread(Format("f2nf_%u", worker.index));
    const bool bound = BindWorkcore(worker.index, worker.cpu);
    BKX_LOG_INFO("F2NF group[%u] subscribe event, eventBitmap[%lu]", worker.groupId, COLLECTIVE_EVENTS);
    ReportSetUp(bound && SubscribeWorker(worker, COLLECTIVE_EVENTS));

    event_info event{};
    uint32_t errorCount = 0;
    for (int32_t ret = DRV_OK; running_ && ret != DRV_DEVICE_DETACHED;) {
        ret = WaitEvent(worker, event, errorCount, false);
        if (ret == DRV_OK) {
            ProcessEvent(worker.index, event, worker.resIndex);
        } else if (ret == DRV_TIMEOUT) {
            BKX_LOG_DEBUG("halEschedWaitEvent f2nf event timeout,thread index:%u", worker.index);
        } else if (ret == DRV_DEVICE_DETACHED || errorCount == 1) {
            BKX_LOG_ERROR("halEschedWaitEvent f2nf event failed, deviceId[%u] threadIndex[%u] groupId[%u] error[%d].",
                          worker.deviceId, worker.index, worker.groupId, ret);
        }
    }
    BKX_LOG_INFO("Tramline f2nf thread[%u] exit", worker.index);
}

// Counts the waits that have failed in a row, and pauses longer and longer between them, so that such a run costs a
// few calls a second and no busy loop. A worker of an index that owes a retry waits no longer than until it is due.
int32_t Tramline::WaitEvent(const Worker& worker, event_info& event, uint32_t& errorCount, bool untilRetryDue) const {
    if (errorCount != 0) std::this_thread::sleep_for(PauseAfterWaitFailures(errorCount));
    // An idle worker turns twice in a heartbeat period at least, or a short period would find it missing.
    const std::chrono::milliseconds heartbeatPeriod = std::chrono::seconds(abnormalInterval_);
    // With an abnormalInterval_ of 3 seconds the wait is min(2000, 1500) = 1500 ms; from 4 seconds
    // on it is 2000 ms.
    int64_t timeout = std::min<int64_t>(EVENT_WAIT_MS, heartbeatPeriod.count() / 2);
    const uint64_t due = untilRetryDue ? tvr::EntityManager::GetInstance(worker.resIndex).GetRetryDueNs() : 0;
    if (due != 0) {
        constexpr uint64_t NS_PER_MS = 1'000'000;
        const uint64_t now = RetryBackoff::NowNs();
        // Rounds up, because a wait that ended just before the due time would find nothing to run
        // and have to wait again: 1,200,000 ns become 2 ms. A due time already past gives 1 ms,
        // and the comparison keeps the unsigned difference from wrapping.
        const uint64_t untilDue = due > now ? (due - now + NS_PER_MS - 1) / NS_PER_MS : 1;
        timeout = std::min<int64_t>(timeout, static_cast<int64_t>(untilDue));
    }
    const int32_t ret =
        halEschedWaitEvent(worker.deviceId, worker.groupId, worker.index, static_cast<int32_t>(timeout), &event);
    if (ret == DRV_OK || ret == DRV_TIMEOUT) {
        CheckIfRecover(errorCount, worker);
    } else {
        ++errorCount;
    }
    return ret;
}

// A timeout counts as recovery as well as an event does, since the driver has answered properly.
// Resetting the count ends the pauses and lets the first failure of the next run be logged.
void Tramline::CheckIfRecover(uint32_t& errorCount, const Worker& worker) {
    if (errorCount == 0) return;
    errorCount = 0;
    BKX_LOG_INFO("halEschedWaitEvent %s event recover, threadIndex[%u] groupId[%u]", worker.kind, worker.index,
                 worker.groupId);
}

// ---- The watchdog: it runs a pass itself after each period in which no worker received an event ----

void Tramline::DaemonThreadTask(uint32_t resIndex) {
    BKX_LOG_INFO("Tramline Daemon thread start.");
    NameThread("daemon");
    const GlobalCfg::ServedDevice& device = GlobalCfg::GetInstance().GetServedDevice(resIndex);
    BindCpuUtils::SetThreadFIFO(device.deviceId);

    const StatisticManager& statistics = StatisticManager::GetInstance();
    const QueueSubscriber subscriber{device.deviceId, static_cast<uint32_t>(getpid()), 0, device.enqueGroupId};
    uint64_t lastAwakenCount = 0;
    // A pause or a resume that keeps failing is told when its failures begin, not once a period.
    FailureStreak pauseFailures;
    FailureStreak resumeFailures;
    std::unique_lock lock(mutex_);
    // The wait returns true only once running_ is false, which ends the loop; a period that passes
    // in full returns false and enters the body. Each continue therefore waits a whole period
    // again.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(reschedInterval_), [this] { return !running_; })) {
        // Until a worker has run its first cycle the watchdog stays out. Its own passes go to a
        // different counter, so they cannot lift this condition.
        if (statistics.GetWorkcoreScheduleCount() == 0) continue;
        const uint64_t awakenCount = statistics.GetAwakenCount();
        // Stores the new count and compares it with the old in one step. If it went from 7 to 9,
        // workers were awake and this period is skipped; if it is still 9 a period later, the pass
        // runs.
        if (std::exchange(lastAwakenCount, awakenCount) != awakenCount) continue;

        int32_t ret = halQueueCtrlEvent(&subscriber, QUE_PAUSE_EVENT);
        if (ret != DRV_OK) {
            if (pauseFailures.Fail()) {
                BKX_RUN_LOG_WARN("halQueueCtrlEvent QUE_PAUSE_EVENT failed, deviceId_[%u] enqueGroupId_[%u] ret[%d].",
                                 device.deviceId, device.enqueGroupId, ret);
            } else {
                BKX_LOG_DEBUG("halQueueCtrlEvent QUE_PAUSE_EVENT failed, deviceId_[%u] enqueGroupId_[%u] ret[%d].",
                              device.deviceId, device.enqueGroupId, ret);
            }
            continue;
        }
        pauseFailures.Succeed();
        DaemonEnqueueEvent(resIndex);
        // Undoes the pause whether or not DaemonEnqueueEvent got the busy flag. A failed pause
        // skips both the pass and this call, so a resume always follows a pause that succeeded.
        ret = halQueueCtrlEvent(&subscriber, QUE_RESUME_EVENT);
        if (ret != DRV_OK) {
            BKX_LOG_STREAK(resumeFailures,
                           "halQueueCtrlEvent QUE_RESUME_EVENT failed, deviceId_[%u] enqueGroupId_[%u] ret[%d].",
                           device.deviceId, device.enqueGroupId, ret);
        } else {
            resumeFailures.Succeed();
        }
    }
    BKX_LOG_INFO("Tramline Daemon thread exit");
}

}  // namespace bkx
