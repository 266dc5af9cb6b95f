// Bind-init, a client's first request. Each of its steps is made once, and one that failed is tried again by the next
// bind-init.
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "common/log.h"
#include "common/run_context.h"
#include "common/strings.h"
#include "interface/tramline_sub_module_interface.h"
#include "router/router_server.h"
#include "schedule/queue_manager.h"
#include "veltra/bndsafe.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

constexpr const char* PIPE_QUEUE_PREFIX = "KxPipeQueue";
constexpr uint32_t PIPE_QUEUE_RIGHTS = QUEUE_RIGHT_MANAGE | QUEUE_RIGHT_TAKE | QUEUE_RIGHT_PUT;

int32_t AttachGroupsOfProcess() {
    using GroupQueryOutput = std::array<GrpMembership, GRP_MAX_ENTRIES>;
    const std::unique_ptr<GroupQueryOutput> groups(new (std::nothrow) GroupQueryOutput{});
    if (groups == nullptr) {
        BKX_LOG_ERROR("[RouterServer] Fail to allocate GroupQueryOutput");
        return BKX_INNER_ERROR;
    }
    const int32_t pid = drvDeviceGetBareTgid();
    uint32_t length = 0;
    int32_t ret = halGrpQuery(GRP_QUERY_GROUPS_OF_PROCESS, &pid, sizeof(pid), groups->data(), &length);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("[RouterServer]halGrpQuery of kx[%d] failed before attached,ret[%d]", pid, ret);
        return BKX_DRIVER_ERROR;
    }
    if (length == 0) {
        BKX_LOG_ERROR("[RouterServer]KX should be add sharepool group before initial by workcore or vex.");
        return BKX_INNER_ERROR;
    }
    if (length % sizeof(GrpMembership) != 0 || length > sizeof(GroupQueryOutput)) {
        BKX_LOG_ERROR("[RouterServer]Group info size[%d] is invalid", length);
        return BKX_DRIVER_ERROR;
    }

    for (size_t i = 0; i < length / sizeof(GrpMembership); ++i) {
        const char* field = (*groups)[i].name;
        const std::string name(field, strnlen(field, GRP_NAME_SIZE));
        ret = halGrpAttach(name.c_str(), DRV_NO_WAIT);
        if (ret != DRV_OK) {
            BKX_LOG_ERROR("[RouterServer]Group[%s] attach failed for slave workcoresd[%d] ret[%d]", name.c_str(), pid,
                          ret);
            return BKX_DRIVER_ERROR;
        }
        BKX_LOG_INFO("[RouterServer] halGrpAttach execute succ. group[%s] was attached by KX", name.c_str());
    }
    return BKX_OK;
}

}  // namespace

int32_t RouterServer::ProcessBindInit(const event_info& event) {
    BindInitMsg message{};
    if (event.msgLen != sizeof(message)) {
        BKX_LOG_ERROR("[RouterServer]Bind initial event message invalid, msgLen[%u]", event.msgLen);
        return BKX_PARAM_INVALID;
    }
    if (isClientBound_) {
        BKX_RUN_LOG_INFO("Pipeline queue already existed[%d], return pipelienQueueid", GetPipelineQueueId());
        return BKX_OK;
    }
    std::memcpy(&message, event.msg, sizeof(message));
    context_ = message.reply.context;
    srcPid_ = static_cast<int32_t>(message.pid);
    srcGroup_ = message.groupId;
    srcVersion_ = message.version;
    BKX_RUN_LOG_INFO("[RouterServer]Get hostpid[%d] srcGroup[%d], srcVersion[%u]", srcPid_, srcGroup_, srcVersion_);

    if (deployMode_ < DEPLOY_MODE_THREAD && !isBuffPoolInited_) {
        BKX_LOG_INFO("[RouterServer]start up attach and init group.");
        if (const int32_t ret = AttachAndInitGroup(); ret != BKX_OK) {
            BKX_LOG_ERROR("[RouterServer]AttachAndInitGroup failed, ret[%d].", ret);
            return ret;
        }
    }
    if (const int32_t ret = InitWakeUpQueues(); ret != BKX_OK) {
        BKX_LOG_ERROR("[RouterServer] Queue init failed");
        return ret;
    }
    if (const int32_t ret = CreateAndGrantPipelineQueue(); ret != BKX_OK) return ret;

    isClientBound_ = srcPid_ != NO_PID;
    BKX_RUN_LOG_INFO("First bind initial success, srcPid[%d], srvGroupId[%d], pipelineQueueId[%u]", srcPid_, srcGroup_,
                     GetPipelineQueueId());
    return BKX_OK;
}

int32_t RouterServer::AttachAndInitGroup() {
    BKX_LOG_INFO("[RouterServer]Attach and init group begin.");
    // Groups that the start parameters name, and those of a sub-module, were attached at the start.
    if (!isGroupInited_ && groupName_.empty() && !SubModuleInterface::GetInstance().RunsDaemonsScheduler()) {
        if (const int32_t ret = AttachGroupsOfProcess(); ret != BKX_OK) return ret;
    }
    isGroupInited_ = true;

    const BuffPoolConfig defaults{};
    const int32_t ret = halBuffInit(&defaults);
    if (ret != DRV_OK && ret != DRV_ALREADY_INITIALISED) {
        BKX_LOG_ERROR("[RouterServer] Buffer initial failed for kx. ret[%d]", ret);
        return BKX_DRIVER_ERROR;
    }
    BKX_LOG_INFO("[RouterServer] Buffer init success ret[%d]", ret);
    isBuffPoolInited_ = true;
    return BKX_OK;
}

// With a group name the start has made them. The queue manager keeps a set that exists.
int32_t RouterServer::InitWakeUpQueues() const {
    if (!groupName_.empty()) return BKX_OK;
    QueueManager& queues = QueueManager::GetInstance();
    const int32_t ret = queues.InitQueue();
    return ret == BKX_OK && numaFlag_ ? queues.InitQueueExtra() : ret;
}

int32_t RouterServer::CreateAndGrantPipelineQueue() {
    const std::lock_guard lock(syncMutex_);
    BKX_LOG_INFO("[RouterServer]Create and grant pipeline queue begin.");
    if (pipelineQueueId_ == INVALID_QUEUE_ID) {
        if (const int32_t ret = CreatePipelineQueue(); ret != BKX_OK) return ret;
    }
    if (deployMode_ == DEPLOY_MODE_THREAD) {
        BKX_LOG_INFO("[RouterServer]Thread mode need not grant queue to other process");
        return BKX_OK;
    }

    const uint32_t queueId = pipelineQueueId_;
    const int32_t ret = halQueueGrant(deviceId_, queueId, srcPid_, PIPE_QUEUE_RIGHTS);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("[RouterServer]Fail to add queue[%d] authority for workcoresd[%d], result[%d].", queueId, srcPid_,
                      ret);
        return BKX_DRIVER_ERROR;
    }
    BKX_RUN_LOG_INFO("Success to init pipelineQ[%u].", queueId);
    return BKX_OK;
}

int32_t RouterServer::CreatePipelineQueue() {
    const auto pid = static_cast<uint32_t>(InHostContext() ? getpid() : drvDeviceGetBareTgid());
    const std::string name = Format("%s%u", PIPE_QUEUE_PREFIX, pid);
    QueueCreateAttr attr{};
    attr.depth = PIPE_QUEUE_DEPTH;
    attr.flags = InHostContext() ? QUEUE_FLAG_HOST : 0;
    int32_t ret = memcpy_s(attr.name, sizeof(attr.name), name.c_str(), name.size() + 1);
    if (ret != 0) {
        BKX_LOG_ERROR("[RouterServer]CreateAndGrantPipelineQueue memcpy_s failed, ret=%d.", ret);
        return BKX_INNER_ERROR;
    }

    uint32_t queueId = 0;
    ret = halQueueCreate(deviceId_, &attr, &queueId);
    if (ret != DRV_OK || queueId >= INVALID_QUEUE_ID) {
        BKX_LOG_ERROR("[RouterServer]Create queue[%s] error or qID[%u] is invalid, ret[%d]", PIPE_QUEUE_PREFIX, queueId,
                      ret);
        if (ret == DRV_OK) DestroyPipelineQueue(queueId);
        return BKX_DRIVER_ERROR;
    }
    ret = halQueueAttach(deviceId_, queueId, DRV_NO_WAIT);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("Fail to attach queue[%ud], result[%d]", queueId, ret);
        DestroyPipelineQueue(queueId);
        return BKX_DRIVER_ERROR;
    }
    pipelineQueueId_ = queueId;
    return BKX_OK;
}

void RouterServer::ForgetClient() {
    srcPid_ = NO_PID;
    srcGroup_ = NO_GROUP;
    srcVersion_ = 0;
    isGroupInited_ = false;
    isBuffPoolInited_ = false;
    isClientBound_ = false;
}

}  // namespace bkx
