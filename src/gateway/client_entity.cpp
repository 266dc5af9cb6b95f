#include "gateway/client_entity.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <map>
#include <thread>
#include <tuple>
#include <utility>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/statistic_manager.h"
#include "gateway/entity_manager.h"
#include "schedule/queue_manager.h"
#include "tramline/status.h"

namespace tvr {
namespace {

using bkx::StatisticManager;

// What the copy threads of all entities have in common.
class CopyThreads {
public:
    static CopyThreads& GetInstance() {
        static bkx::NoDestructor<CopyThreads> instance;
        return *instance;
    }

    // The entities of one queue and direction, and their copies, share one lock for as long as any of them lives.
    std::shared_ptr<std::mutex> GetQueueLock(const EntityCreateParams& params) {
        const std::lock_guard lock(mutex_);
        std::weak_ptr<std::mutex>& known = queueLocks_[{params.deviceId, params.id, params.direction}];
        std::shared_ptr<std::mutex> queueLock = known.lock();
        if (queueLock == nullptr) {
            queueLock = std::make_shared<std::mutex>();
            known = queueLock;
        }
        // Forget the locks of queues that are no longer bound, now and then, so that the table stays small.
        if (queueLocks_.size() >= 2 * keptAfterSweep_) {
            for (auto entry = queueLocks_.begin(); entry != queueLocks_.end();) {
                entry = entry->second.expired() ? queueLocks_.erase(entry) : std::next(entry);
            }
            keptAfterSweep_ = std::max<size_t>(queueLocks_.size(), MIN_LOCKS_BEFORE_SWEEP);
        }
        return queueLock;
    }

    void Enter() {
        const std::lock_guard lock(mutex_);
        ++running_;
    }

    void Leave() {
        const std::lock_guard lock(mutex_);
        if (--running_ == 0) noneRunning_.notify_all();
    }

    // The next start begins with none of the stop's traces.
    void Drain() {
        std::unique_lock lock(mutex_);
        noneRunning_.wait(lock, [this] { return running_ == 0; });
        queueLocks_.clear();
        stopping_ = false;
    }

    // Nobody wants the copy any more, or the library stops: a thread that waits to retry a copy wakes at once.
    void Abandon(std::atomic<bool>& abandoned) {
        WakeRetries([&abandoned] { abandoned = true; });
    }
    void Stop() {
        WakeRetries([this] { stopping_ = true; });
    }

    // Waits until `dueNs` unless the copy is abandoned. False: the library stops, and nobody will collect the copy.
    bool WaitToRetry(uint64_t dueNs, const std::atomic<bool>& abandoned) {
        std::unique_lock lock(mutex_);
        using Clock = std::chrono::steady_clock;
        const Clock::time_point due(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(dueNs)));
        retryWake_.wait_until(lock, due, [&] { return abandoned || stopping_; });
        return !stopping_;
    }

private:
    template <typename Change>
    void WakeRetries(Change change) {
        {
            const std::lock_guard lock(mutex_);
            change();
        }
        retryWake_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable noneRunning_;
    std::condition_variable retryWake_;
    uint32_t running_ = 0;
    bool stopping_ = false;
    static constexpr size_t MIN_LOCKS_BEFORE_SWEEP = 64;
    size_t keptAfterSweep_ = MIN_LOCKS_BEFORE_SWEEP;
    std::map<std::tuple<uint32_t, uint32_t, Direction>, std::weak_ptr<std::mutex>> queueLocks_;
};

}  // namespace

ClientEntity::ClientEntity(const EntityCreateParams& params, uint32_t resIndex)
    : SimpleEntity(params, resIndex), queueLock_(CopyThreads::GetInstance().GetQueueLock(params)) {
    description_ += ", data state:0";
}

void ClientEntity::WaitForCopyThreads() {
    CopyThreads::GetInstance().Drain();
}

void ClientEntity::StopCopies() {
    CopyThreads::GetInstance().Stop();
}

FsmStatus ClientEntity::Uninit() {
    Abandon();
    return SimpleEntity::Uninit();
}

void ClientEntity::Abandon() {
    CopyThreads::GetInstance().Abandon(abandoned_);
}

FsmStatus ClientEntity::ReturnToIdle() {
    ResetDataState();
    return ChangeState(FSM_IDLE_STATE);
}

FsmStatus ClientEntity::ClearQueue() {
    // A copy that has not begun yet can only find what arrives after this, and stays valid.
    const std::lock_guard lock(*queueLock_);
    copied_.reset();
    return SimpleEntity::ClearQueue();
}

// ---- On the scheduling thread ----

// In progress while a copy runs, then its result once, and nothing when there is no copy.
std::optional<FsmStatus> ClientEntity::CollectCopy() {
    DataState state = DataState::COPYING;
    if (dataState_.compare_exchange_strong(state, DataState::COPYING_ASKED) || state == DataState::COPYING_ASKED) {
        return FsmStatus::FSM_IN_PROGRESS;
    }
    if (state != DataState::FINISHED) return std::nullopt;
    dataState_ = DataState::IDLE;
    return copyResult_;
}

FsmStatus ClientEntity::DoDequeue() {
    const std::optional<FsmStatus> result = CollectCopy();
    if (!result || result == FsmStatus::FSM_BUFFER_DROPPED) return StartDequeueThread();

    if (result == FsmStatus::FSM_SUCCESS) {
        if (copied_ == nullptr) return StartDequeueThread();
        mbuf_ = std::move(copied_);
        dataState_ = DataState::HANDED;
    } else if (result == FsmStatus::FSM_QUEUE_EMPTY) {
        // That was some time ago. The idle state looks again, which is cheaper than a thread on every pass.
        manager_.RequestPass();
    }
    return *result;
}

FsmStatus ClientEntity::DoSendData(bkx::MbufPtr& mbuf) {
    const std::optional<FsmStatus> result = CollectCopy();
    if (result == FsmStatus::FSM_IN_PROGRESS) return FsmStatus::FSM_IN_PROGRESS;

    const bool ofThisBuffer = !abandoned_.exchange(false);
    const bool settled = result && result != FsmStatus::FSM_DST_FULL && result != FsmStatus::FSM_FAILED;
    return settled && ofThisBuffer ? *result : StartEnqueueThread(mbuf.get());
}

FsmStatus ClientEntity::StartDequeueThread() {
    try {
        StartCopyThread([](ClientEntity& self) { self.DoClientDequeue(); });
    } catch (const std::exception& error) {
        BKX_LOG_STREAK(failures_, "create async mem buff thread object failed, %s", error.what());
        return FsmStatus::FSM_FAILED;
    }
    failures_.Succeed();
    return FsmStatus::FSM_IN_PROGRESS;
}

FsmStatus ClientEntity::StartEnqueueThread(Mbuf* mbuf) {
    bkx::MbufPtr reference;
    const int32_t ret = bkx::CopyMbufRef(mbuf, reference);
    // Either failure is tried again at each retry of the push, and told when its run begins.
    if (reference == nullptr) {
        BKX_LOG_STREAK(failures_, "halMbufCopyRef for entity[%s] failed, ret=[%d].", GetDescription(), ret);
        return FsmStatus::FSM_FAILED;
    }
    try {
        StartCopyThread(
            [held = std::move(reference)](ClientEntity& self) mutable { self.DoClientEnqueue(std::move(held)); });
    } catch (const std::exception& error) {
        BKX_LOG_STREAK(failures_, "create aync mem buff thread object failed, %s", error.what());
        return FsmStatus::FSM_FAILED;
    }
    failures_.Succeed();
    return FsmStatus::FSM_IN_PROGRESS;
}

template <typename Task>
void ClientEntity::StartCopyThread(Task task) {
    CopyThreads& threads = CopyThreads::GetInstance();
    dataState_ = DataState::COPYING;
    threads.Enter();
    try {
        std::thread([&threads, self = shared_from_this(), run = std::move(task)]() mutable {
            run(*self);
            self.reset();  // may free a copied buffer, which the stop must wait for too
            threads.Leave();
        }).detach();
    } catch (...) {
        threads.Leave();
        dataState_ = DataState::IDLE;
        throw;
    }
}

// ---- On a copy thread ----

// Copies and publishes the result. Answers whether the scheduler has to be woken for it: an empty or a full queue
// raises its own event when that changes. A copy that failed is made again by this thread once its back-off lets it,
// until it works, nobody wants it any more or the library stops; the passes find it in progress meanwhile, and nobody
// is woken for it.
template <typename Copy>
bool ClientEntity::RunCopy(Copy copy) {
    bkx::RetryBackoff backoff;
    for (;;) {
        {
            const std::lock_guard lock(*queueLock_);
            copyResult_ = abandoned_ ? FsmStatus::FSM_BUFFER_DROPPED : copy();
        }
        if (copyResult_ == FsmStatus::FSM_FAILED) {
            backoff.Fail(bkx::RetryBackoff::NowNs());
            // Stopping, the copy stays in progress: no pass of the stop starts another.
            if (CopyThreads::GetInstance().WaitToRetry(backoff.DueNs(), abandoned_)) continue;
            return false;
        }
        if (copyResult_ != FsmStatus::FSM_QUEUE_EMPTY && copyResult_ != FsmStatus::FSM_DST_FULL) break;

        DataState unasked = DataState::COPYING;
        if (dataState_.compare_exchange_strong(unasked, DataState::FINISHED)) return false;
        dataState_ = DataState::COPYING;
    }
    dataState_ = DataState::FINISHED;
    return true;
}

void ClientEntity::DoClientDequeue() {
    if (!RunCopy([this] { return DoDequeueMbuf(copied_); })) return;
    const int32_t ret = WakeScheduler();
    if (ret != bkx::BKX_OK) {
        BKX_LOG_ERROR("failed to EnqueueAsynMemBuffEvent for entity[%s], ret[%d].", GetDescription(), ret);
    }
}

void ClientEntity::DoClientEnqueue(bkx::MbufPtr mbuf) {
    BKX_LOG_INFO("Entity[%s] Start AsyncMemBuffEnQueueEvent", GetDescription());
    const bool wake = RunCopy([&] {
        const FsmStatus result = DoEnqueueMbuf(mbuf.get());
        if (result == FsmStatus::FSM_SUCCESS) {
            StatisticManager::GetInstance().AddDstQueueSuccess(1);
            manager_.SetClientCopied();
        } else if (result == FsmStatus::FSM_DST_FULL) {
            StatisticManager::GetInstance().AddDstQueueFull();
        } else {
            StatisticManager::GetInstance().AddDstQueueNotSuccess();
        }
        return result;
    });
    mbuf.reset();
    if (!wake) return;
    const int32_t ret = WakeScheduler();
    if (ret != bkx::BKX_OK) BKX_LOG_ERROR("failed to EnqueueAsynMemBuffEvent, ret[%d].", ret);
}

int32_t ClientEntity::WakeScheduler() const {
    using bkx::QueueManager;
    // The token queues wake the workers of the main device only. A plain event serves the others, and stands in for
    // a token that could not be posted. When that is refused too, the statistics thread raises it later.
    int32_t ret = bkx::BKX_OK;
    if (resIndex_ == bkx::MAIN_RES_INDEX) {
        ret = QueueManager::GetInstance().EnqueueAsynMemBuffEvent(
            direction_ == DIRECTION_SEND ? QueueManager::CopyKind::DEQUEUE : QueueManager::CopyKind::ENQUEUE);
        if (ret == bkx::BKX_OK) return ret;
    }
    if (manager_.WakeWorkers(EVENT_DATA_ARRIVED)) return ret;
    manager_.OweRetryForCopy();
    return bkx::BKX_DRIVER_ERROR;
}

}  // namespace tvr
