// The life of the control server and of its thread.
#include "router/router_server.h"

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <new>
#include <system_error>

#include "common/bind_cpu_utils.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/run_context.h"
#include "common/strings.h"
#include "common/wait_backoff.h"
#include "gateway/channel/dunx_so_manager.h"
#include "interface/tramline_sub_module_interface.h"
#include "tramline/tramline.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

// Starts and stops the router thread and runs its event loop. InitRouterServer stores the
// parameters, creates the thread and blocks until ManageKxEvent reports through startStatus_
// whether the driver setup worked. ServeEvents then passes control events to HandleBkxMsg until
// running_ turns false or the device is detached. Destroy clears running_, wakes a waiting
// hand-off and joins the thread before it takes down what that thread used.
static_assert(CONTROL_EVENT_ID == EVENT_CONTROL && INVALID_QUEUE_ID == QUEUE_ID_LIMIT);

// The subscription and the wait must name the same thread index, or the events would not reach the
// loop.
constexpr uint32_t THREAD_INDEX = 0;
constexpr int32_t EVENT_WAIT_MS = 2000;  // bounds the time that a stop takes
constexpr int32_t HOST_GROUP_ATTACH_MS = 3000;

}  // namespace

RouterServer& RouterServer::GetInstance() {
    static NoDestructor<RouterServer> instance;
    return *instance;
}

int32_t RouterServer::InitRouterServer(const InitKxParams& params) {
    BKX_LOG_INFO("[RouterServer]RouterServer Init begin");
    // A second start succeeds without looking at its parameters; the first ones stay in force.
    if (running_) {
        BKX_LOG_WARN("RouterServer is already inited");
        return BKX_OK;
    }
    // Applies to the whole process: writing to a closed pipe or socket then fails with EPIPE
    // instead of ending the process.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));

    deviceId_ = params.deviceId;
    deployMode_ = params.deployMode;
    schedPolicy_ = params.schedPolicy;
    groupName_ = params.kxInitGroupName;
    numaFlag_ = params.numaFlag;
    needAttachGroup_ = params.needAttachGroup;
    cfgInfoOperator_.reset(new (std::nothrow) ConfigInfoOperator(deviceId_, groupName_));
    if (cfgInfoOperator_ == nullptr) {
        BKX_LOG_ERROR("malloc memory for cfgInfoOperator_ failed.");
        // running_ is still false here, so DestroyIfInited has nothing to do after this failure.
        return BKX_INNER_ERROR;
    }
    SubscribeBufEvent();

    // Must be set before the thread exists, because ServeEvents leaves its loop as soon as it
    // reads false. It stays set if the start fails further down, which is how DestroyIfInited
    // knows that there is something to take down.
    running_ = true;
    try {
        routerThread_ = std::thread(&RouterServer::ManageKxEvent, this);
    } catch (const std::system_error& error) {
        BKX_LOG_ERROR("RouterServer Init thread failure, %s", error.what());
        return BKX_INNER_ERROR;
    }

    std::unique_lock lock(startMutex_);
    // The predicate covers a thread that has reported before this wait begins, as well as spurious
    // wake-ups.
    startCv_.wait(lock, [this] { return startStatus_ != StartStatus::PENDING; });
    if (startStatus_ == StartStatus::FAILED) {
        BKX_LOG_ERROR("RouterServer thread fail to start");
        // The thread is on its way out but still has to be joined, which Destroy does.
        return BKX_INNER_ERROR;
    }
    BKX_LOG_INFO("[RouterServer]RouterServer Init success.");
    return BKX_OK;
}

void RouterServer::NotifyInitSuccess() {
    isReady_ = true;
    BKX_RUN_LOG_INFO("schedule finish initing, now router is ready to handle msg");
}

void RouterServer::DestroyIfInited() {
    if (running_) Destroy();
}

void RouterServer::Destroy() {
    BKX_LOG_INFO("[RouterServer]KX Server destroy.");
    {
        // Under the mutex, or a hand-off that is about to wait could miss it.
        const std::lock_guard lock(syncMutex_);
        running_ = false;
    }
    syncCv_.notify_all();
    // Not joinable if creating the thread failed. An idle router thread notices the stop when its
    // current event wait ends, so this can take up to EVENT_WAIT_MS.
    if (routerThread_.joinable()) routerThread_.join();

    // Workers may still drain tokens. With no hand-off posted they read nothing that changes from here on.
    const uint32_t queueId = pipelineQueueId_.exchange(INVALID_QUEUE_ID);
    // GetPipelineQueueId already returns the invalid id by now, so no caller picks up the id of a
    // queue that is being destroyed. Without a queue the id was invalid before, too.
    if (queueId < INVALID_QUEUE_ID) DestroyPipelineQueue(queueId);
    // Only after the join, since the router thread calls the operator without checking for null.
    cfgInfoOperator_.reset();

    // A later start would otherwise read the old status and return before its own thread has
    // reported.
    startStatus_ = StartStatus::PENDING;
    isReady_ = false;
    mivoHandleRequested_ = false;
    ForgetClient();
    BKX_RUN_LOG_INFO("[RouterServer]KX Server finish destroy.");
}

// The driver frees the request buffers that are still in the queue.
void RouterServer::DestroyPipelineQueue(uint32_t queueId) const {
    const int32_t ret = halQueueDestroy(deviceId_, queueId);
    // A failure is only logged, and the rest of the shutdown goes on.
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("[RouterServer]Destroy relation event buff queue error, queue id[%u], ret[%d]", queueId, ret);
    }
}

void RouterServer::SubscribeBufEvent() const {
    BKX_LOG_INFO("[RouterServer] SubscribeBufEvent start.");
    const bool needSubBufEvent = (schedPolicy_ & SCHED_POLICY_LOAD_DUNX) != 0;
    if (needSubBufEvent) {
        tvr::DunxSoManager::GetInstance().LoadSo();
    } else {
        BKX_LOG_INFO("[RouterServer] needSubBufEvent is [%d]", needSubBufEvent);
    }
}

void RouterServer::ManageKxEvent() {
    BKX_LOG_INFO("[RouterServer] Manage KX event of router server thread start");
    // Linux allows 15 characters for a thread name and rejects a longer one; this one has 13.
    pthread_setname_np(pthread_self(), "router_server");
    // In a host context the thread keeps the CPU affinity it inherited.
    if (!InHostContext()) {
        const CpuLayout& layout = TramlineInterface::GetInstance().GetCpuLayout(MAIN_RES_INDEX);
        BindCpuUtils::SetThreadAffinity(pthread_self(), layout.ctrlCpuList);
    }

    const StartStatus status = PrePareForManageThread();
    {
        const std::lock_guard lock(startMutex_);
        // Written under the mutex, so that the change cannot fall between the starter's test of
        // the status and its going to sleep.
        startStatus_ = status;
    }
    startCv_.notify_all();
    // After a failure the thread ends without serving a single event.
    if (status != StartStatus::READY) return;

    ServeEvents();
    BKX_LOG_INFO("[RouterServer] ManageKxEvent of RouterServer thread exit.");
}

RouterServer::StartStatus RouterServer::PrePareForManageThread() const {
    const bool subscribed = SubscribeControlEvent();
    const bool attached = AttachGroup();  // also after a failed subscription
    if (!subscribed) return StartStatus::FAILED;
    if (!attached) {
        BKX_LOG_ERROR("[RouterServer] Fail to attach group");
        return StartStatus::FAILED;
    }
    BKX_RUN_LOG_INFO("[RouterServer] ManageKxEvent of RouterServer is ready.");
    return StartStatus::READY;
}

bool RouterServer::SubscribeControlEvent() const {
    int32_t ret = halEschedAttachDevice(deviceId_);
    // A device that is already attached is as good as one attached here.
    if (ret != DRV_OK && ret != DRV_ALREADY_ATTACHED) {
        BKX_LOG_ERROR("Failed to attach device[%u] for eSched, result[%d].", deviceId_, ret);
        return false;
    }
    ret = halEschedCreateGrp(deviceId_, CONTROL_GROUP_ID, EVENT_GROUP_ANY_CPU);
    if (ret != DRV_OK) {
        SubModuleInterface::GetInstance().DetachUnlessDaemonServes(deviceId_);
        BKX_LOG_ERROR("Failed to create bindQueueGroup, groupId[%u] result[%d].", CONTROL_GROUP_ID, ret);
        return false;
    }

    // Only control events are subscribed, one bit in the mask.
    constexpr uint64_t BITMAP = EventBit(EVENT_CONTROL);
    BKX_LOG_INFO("[RouterServer]BindQueue group[%u] subscribe event, eventBitmap[%lu]", CONTROL_GROUP_ID, BITMAP);
    ret = halEschedSubscribeEvent(deviceId_, CONTROL_GROUP_ID, THREAD_INDEX, BITMAP);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("[RouterServer]halEschedSubscribeEvent failed, groupId[%u] eventBitmap[%lu] result[%d].",
                      CONTROL_GROUP_ID, BITMAP, ret);
        return false;
    }
    return true;
}

bool RouterServer::AttachGroup() const {
    if (!needAttachGroup_) return true;
    BKX_LOG_INFO("Begin to attach group");
    // The limit applies to each group, so two names in a host context can take up to 6000 ms.
    // InitRouterServer is blocked for all that time, and elsewhere it waits without limit.
    const int32_t timeout = InHostContext() ? HOST_GROUP_ATTACH_MS : DRV_WAIT_FOREVER;
    // The name may be a comma-separated list: "a,b" attaches a and then b, and the first failure
    // ends the loop.
    for (const std::string& name : Split(groupName_, ',', TrailingPiece::KEEP_EMPTY)) {
        BKX_RUN_LOG_INFO("Begin to halGrpAttach group[%s].", name.c_str());
        const int32_t ret = halGrpAttach(name.c_str(), timeout);
        if (ret != DRV_OK) {
            BKX_LOG_ERROR("halGrpAttach group[%s] failed. ret[%d]", name.c_str(), ret);
            return false;
        }
        BKX_RUN_LOG_INFO("halGrpAttach group[%s] success.", name.c_str());
    }
    return true;
}

void RouterServer::ServeEvents() {
    event_info event{};
    // Counts failed waits in a row and sets the pause before the next one.
    uint32_t failedWaits = 0;
    while (running_) {
        // An error that persists must not make the thread spin.
        if (failedWaits != 0) std::this_thread::sleep_for(PauseAfterWaitFailures(failedWaits));
        const int32_t ret = halEschedWaitEvent(deviceId_, CONTROL_GROUP_ID, THREAD_INDEX, EVENT_WAIT_MS, &event);
        if (ret == DRV_OK && event.eventId == EVENT_CONTROL) {
            // Runs on this thread, so the next event is not fetched before this one has been
            // handled.
            HandleBkxMsg(event);
        } else if (ret == DRV_OK) {
            BKX_LOG_WARN("Thread[%u] process unsupported eventId[%d] subEventId[%u].", THREAD_INDEX, event.eventId,
                         event.subEventId);
        } else if (ret == DRV_TIMEOUT) {
            BKX_LOG_DEBUG("ManageKxEvent bind/unbind/query event waiting timeout");
        } else if (failedWaits == 0 || ret == DRV_DEVICE_DETACHED) {
            BKX_LOG_ERROR("ManageKxEvent bind/unbind/query event failed, deviceId[%u] groupId[%u] error[%d].",
                          deviceId_, CONTROL_GROUP_ID, ret);
        } else {
            BKX_LOG_DEBUG("ManageKxEvent bind/unbind/query event failed, deviceId[%u] groupId[%u] error[%d].",
                          deviceId_, CONTROL_GROUP_ID, ret);
        }
        // running_ stays true, so Destroy still runs and joins the thread.
        if (ret == DRV_DEVICE_DETACHED) return;
        // A timeout counts as a working wait: two failures and then a timeout take the counter
        // through 1, 2 and 0.
        failedWaits = ret == DRV_OK || ret == DRV_TIMEOUT ? 0 : failedWaits + 1;
    }
}

}  // namespace bkx
