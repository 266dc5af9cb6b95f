// Control events in, reply events out.
#include <unistd.h>

#include <cstring>
#include <optional>

#include "common/log.h"
#include "common/statistic_manager.h"
#include "common/status.h"
#include "gateway/entity_manager.h"
#include "router/router_server.h"
#include "schedule/bind_relation.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

template <typename Value>
struct SubEventEntry {
    SubEvent subEvent;
    Value value;
};

constexpr SubEventEntry<KxOperType> SUB_EVENT_OPER_TYPE_MAP[] = {
    {SUB_EVENT_DEVICE_BIND_INIT, KxOperType::BIND_INIT},
    {SUB_EVENT_DEVICE_QUERY_NUM, KxOperType::QUERY_NUM},
    {SUB_EVENT_DEVICE_RELATION, KxOperType::RELATION},
    {SUB_EVENT_HOST_BIND, KxOperType::RELATION},
    {SUB_EVENT_HOST_BIND_INIT, KxOperType::BIND_INIT},
    {SUB_EVENT_HOST_UNBIND, KxOperType::RELATION},
    {SUB_EVENT_HOST_QUERY_DETAIL, KxOperType::RELATION},
    {SUB_EVENT_HOST_QUERY_NUM, KxOperType::QUERY_NUM},
    {SUB_EVENT_CREATE_HANDLE, KxOperType::CREATE_HANDLE},
    {SUB_EVENT_DESTROY_HANDLE, KxOperType::DESTROY_HANDLE},
    {SUB_EVENT_UPDATE_CONFIG, KxOperType::UPDATE_CONFIG},
    {SUB_EVENT_QUERY_CONFIG_NUM, KxOperType::QUERY_CONFIG_NUM},
    {SUB_EVENT_QUERY_CONFIG_LIST, KxOperType::QUERY_CONFIG_LIST},
    {SUB_EVENT_RESERVED, KxOperType::RESERVED},
    {SUB_EVENT_CHECK_LINK, KxOperType::CHECK_LINK},
    {SUB_EVENT_CHECK_LINK_ALIAS, KxOperType::CHECK_LINK_ALIAS},
};

constexpr SubEventEntry<SubEvent> WORKCORE_RSP_SUB_EVENT_MAP[] = {
    {SUB_EVENT_DEVICE_BIND, SUB_EVENT_DEVICE_BIND_RSP},
    {SUB_EVENT_DEVICE_BIND_INIT, SUB_EVENT_DEVICE_BIND_INIT_RSP},
    {SUB_EVENT_DEVICE_UNBIND, SUB_EVENT_DEVICE_UNBIND_RSP},
    {SUB_EVENT_DEVICE_QUERY_DETAIL, SUB_EVENT_DEVICE_QUERY_DETAIL_RSP},
    {SUB_EVENT_DEVICE_QUERY_NUM, SUB_EVENT_DEVICE_QUERY_NUM_RSP},
};

template <typename Value, size_t SIZE>
std::optional<Value> Find(const SubEventEntry<Value> (&table)[SIZE], uint32_t subEvent) {
    for (const SubEventEntry<Value>& entry : table) {
        if (entry.subEvent == subEvent) return entry.value;
    }
    return std::nullopt;
}

// Such a reply would be taken for a request, and answered in turn, for ever.
bool LeadsBackToServer(const EventSubmission& reply) {
    return reply.groupId == CONTROL_GROUP_ID && reply.eventId == EVENT_CONTROL &&
           reply.pid == static_cast<uint32_t>(getpid());
}

}  // namespace

void RouterServer::HandleBkxMsg(const event_info& event) {
    if (event.eventId != EVENT_CONTROL) {
        BKX_LOG_ERROR("[RouterServer]Tramline do not support [%d] event", event.eventId);
        return;
    }
    subEventId_ = event.subEventId;
    isWorkcoreEvent_ = subEventId_ <= SUB_EVENT_DEVICE_LIMIT;
    if (!isWorkcoreEvent_) {
        if (event.msgLen < sizeof(rspHead_)) {
            BKX_LOG_ERROR("[RouterServer]Host event[%u] is too short for its reply head and is dropped, msgLen[%u]",
                          subEventId_, event.msgLen);
            return;
        }
        std::memcpy(&rspHead_, event.msg, sizeof(rspHead_));
    }

    if (!isReady_) {
        BKX_LOG_WARN("[RouterServer] is not ready to HandleBkxMsg");
        SendRspEvent(BKX_NOT_READY);
        return;
    }
    const std::optional<KxOperType> operType = Find(SUB_EVENT_OPER_TYPE_MAP, subEventId_);
    if (!operType) {
        BKX_RUN_LOG_INFO("[RouterServer]SubEventId is invalid[%d]", subEventId_);
        SendRspEvent(BKX_PARAM_INVALID);
        return;
    }
    if (isWorkcoreEvent_ && deployMode_ == DEPLOY_MODE_THREAD) {
        BKX_LOG_ERROR("[RouterServer]Thread mode[%u] does not sopport event[%u] from workcore.", deployMode_,
                      subEventId_);
        return;
    }
    SendRspEvent(PreProcessEvent(event, *operType));
    BKX_LOG_INFO("[RouterServer]HandleBkxMsg end, isWorkcoreEvent[%d].", isWorkcoreEvent_);
}

int32_t RouterServer::PreProcessEvent(const event_info& event, KxOperType operType) {
    BKX_LOG_INFO("[RouterServer]PreProcess start operation[%u]", subEventId_);
    switch (operType) {
        case KxOperType::BIND_INIT:
            return ProcessBindInit(event);
        case KxOperType::QUERY_NUM:
            StatisticManager::GetInstance().AddQueryRequestCount();
            return ParseGetBindNumMsg(event);
        case KxOperType::RELATION:
            return ServeRelationRequest();
        case KxOperType::CREATE_HANDLE:
        case KxOperType::DESTROY_HANDLE:
        case KxOperType::UPDATE_CONFIG:
        case KxOperType::QUERY_CONFIG_NUM:
        case KxOperType::QUERY_CONFIG_LIST:
            return ProcessConfigEvent(operType);
        case KxOperType::CHECK_LINK:
        case KxOperType::CHECK_LINK_ALIAS:
            return ProcessCheckLinkStatus();
        default:
            BKX_RUN_LOG_INFO("[RouterServer]RouterServer receive unsupported msg type:%u", subEventId_);
            return BKX_PARAM_INVALID;
    }
}

int32_t RouterServer::ProcessConfigEvent(KxOperType operType) {
    const uint32_t queueId = pipelineQueueId_;
    MbufPtr request;
    int32_t ret = DequeueMbuf(deviceId_, queueId, request);
    if (request == nullptr) {
        BKX_LOG_ERROR("halQueueDeQueue from queue[%u] in device[%u] failed, error[%d]", queueId, deviceId_, ret);
        return BKX_DRIVER_ERROR;
    }

    int32_t result = cfgInfoOperator_->ParseConfigEvent(subEventId_, queueId, request.get(), srcVersion_);
    if (result == BKX_HAND_OVER) {
        result = WaitSyncMsgProc();
        cfgInfoOperator_->FinishUpdateConfig(result);
    }
    if (operType == KxOperType::CREATE_HANDLE) mivoHandleRequested_ = true;

    LeaveToClientThatKeepsIt(request);
    if (request != nullptr) {
        BKX_LOG_INFO("Enque mbuf back");
        ret = EnqueueMbuf(deviceId_, queueId, request);
        if (ret != DRV_OK) {
            BKX_LOG_ERROR("halQueueEnQueue into queue[%u] in device[%u] failed, error[%d]", queueId, deviceId_, ret);
            return BKX_DRIVER_ERROR;
        }
    }
    BKX_LOG_INFO("config for operate[%d] resultCode is %d.", static_cast<int32_t>(operType), result);
    return result;
}

int32_t RouterServer::ProcessCheckLinkStatus() {
    for (uint32_t resIndex = 0; resIndex < GlobalCfg::GetInstance().GetResIndexCount(); ++resIndex) {
        const tvr::FsmStatus status = tvr::EntityManager::GetInstance(resIndex).CheckLinkStatus();
        if (status != tvr::FsmStatus::FSM_SUCCESS) return BKX_LINK_NOT_READY;
    }
    return HoldsGivenUpReceiver() ? BKX_LINK_NOT_READY : BKX_OK;
}

// A receiving channel whose route has been given up takes nothing in until it is unbound and bound anew, also when the
// peer's sender links anew. On its side nothing else may tell of it.
bool RouterServer::HoldsGivenUpReceiver() {
    const BindRelation& relation = BindRelation::GetInstance();
    const auto lock = relation.LockTables();
    for (const auto& [src, destinations] : relation.GetAbnormalSrcToDstRelation()) {
        bool isChannel = src.type == tvr::ENTITY_TAG;
        if (src.type == tvr::ENTITY_GROUP) {
            for (const EntityInfoPtr& member : relation.GetEntitiesInGroup(src.id)) {
                isChannel = isChannel || member->type == tvr::ENTITY_TAG;
            }
        }
        if (isChannel) {
            BKX_LOG_INFO("CheckLinkStatus route from [%s] abnormal", src.description.c_str());
            return true;
        }
    }
    return false;
}

void RouterServer::LeaveToClientThatKeepsIt(MbufPtr& request) const {
    if (srcVersion_ == CLIENT_VERSION_KEEPS_BUFFER) static_cast<void>(request.release());
}

RspEventMsg RouterServer::BuildRspEventMsg(int32_t result) const {
    RspEventMsg reply{};
    reply.context = isWorkcoreEvent_ ? context_ : 0;
    reply.result = result;
    reply.version = PROTOCOL_VERSION;
    switch (subEventId_) {
        case SUB_EVENT_DEVICE_BIND_INIT:
        case SUB_EVENT_HOST_BIND_INIT:
            reply.value = result == BKX_OK ? GetPipelineQueueId() : INVALID_QUEUE_ID;
            break;
        case SUB_EVENT_DEVICE_QUERY_NUM:
        case SUB_EVENT_HOST_QUERY_NUM:
            reply.value = result == BKX_OK ? static_cast<uint32_t>(bindQueryResult_.size()) : 0;
            break;
        case SUB_EVENT_DEVICE_BIND:
        case SUB_EVENT_DEVICE_UNBIND:
        case SUB_EVENT_DEVICE_QUERY_DETAIL:
        case SUB_EVENT_HOST_BIND:
        case SUB_EVENT_HOST_UNBIND:
        case SUB_EVENT_HOST_QUERY_DETAIL:
            reply.value = GetPipelineQueueId();
            break;
        default:
            break;
    }
    return reply;
}

EventSubmission RouterServer::AddressHostReply() const {
    BKX_LOG_INFO("[RouterServer] Do VEX response");
    EventSubmission submission{};
    submission.pid = rspHead_.pid;
    submission.groupId = rspHead_.groupId;
    submission.eventId = rspHead_.eventId;
    submission.subEventId = rspHead_.subEventId;
    submission.msgLen = HOST_REPLY_LENGTH;
    submission.dstEngine = rspHead_.dstEngine;
    return submission;
}

EventSubmission RouterServer::AddressWorkcoreReply() const {
    BKX_LOG_INFO("[RouterServer] Do WORKCORE response");
    EventSubmission submission{};
    submission.pid = static_cast<uint32_t>(srcPid_);
    submission.groupId = srcGroup_;
    submission.eventId = EVENT_CONTROL;
    submission.msgLen = DEVICE_REPLY_LENGTH;
    if (const std::optional<SubEvent> subEvent = Find(WORKCORE_RSP_SUB_EVENT_MAP, subEventId_)) {
        submission.subEventId = *subEvent;
    } else {
        BKX_LOG_ERROR("[RouterServer]ERROR Invalid subeventId[%u]", subEventId_);
    }
    return submission;
}

void RouterServer::SendRspEvent(int32_t result) {
    BKX_LOG_INFO("[RouterServer]Start to response message subeventid[%u]", subEventId_);
    const RspEventMsg reply = BuildRspEventMsg(result);
    EventSubmission submission = isWorkcoreEvent_ ? AddressWorkcoreReply() : AddressHostReply();
    submission.msg = &reply;
    const int32_t ret =
        LeadsBackToServer(submission) ? DRV_INVALID_ARGUMENT : halEschedSubmitEvent(deviceId_, &submission);
    if (ret != DRV_OK) BKX_LOG_ERROR("[RouterServer]ERROR failed to submit event[%u], result[%d].", subEventId_, ret);
    BKX_LOG_INFO("[RouterServer]Finish response message subeventid[%u] ret[%d]", subEventId_, result);
    ForgetRequest();
}

void RouterServer::ForgetRequest() {
    subEventId_ = 0;
    context_ = 0;
    kxRouterQuery.reset();
    routeRecords_ = {};
    bindQueryResult_ = std::vector<BindQueueRecord>();
}

}  // namespace bkx
