// The way in for configuration requests, and the validation of an update.
#include "router/config_info_operator.h"

#include <new>
#include <set>
#include <tuple>

#include "common/log.h"
#include "common/status.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

constexpr uint64_t BODY_OFFSET = sizeof(ConfigMsgHead);

// The result records end the request. Notes where they begin.
bool LocateResults(UpdateConfigRecord& record, uint64_t resultOffset, uint32_t resultCount) {
    const uint64_t totalLen = resultOffset + uint64_t{resultCount} * sizeof(ConfigResultRecord);
    if (record.buffer.Size() != totalLen) {
        BKX_LOG_ERROR("dataLen[%lu] is not equal with totalLen[%zu].", record.buffer.Size(), totalLen);
        return false;
    }
    record.resultOffset = resultOffset;
    return true;
}

}  // namespace

int32_t ConfigInfoOperator::ParseConfigEvent(uint32_t subEventId, uint32_t queueId, Mbuf* mbuf, uint16_t version) {
    version_ = version;
    void* data = nullptr;
    int32_t ret = halMbufGetBuffAddr(mbuf, &data);
    if (ret != DRV_OK || data == nullptr) {
        BKX_LOG_ERROR("halMbufGetBuffAddr from queue[%u] in device[%u] failed, error[%d]", queueId, deviceId_, ret);
        return BKX_DRIVER_ERROR;
    }
    uint64_t dataLen = 0;
    ret = halMbufGetDataLen(mbuf, &dataLen);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("halMbufGetDataLen from queue[%u] in device[%u] failed, error[%d]", queueId, deviceId_, ret);
        return BKX_DRIVER_ERROR;
    }

    const RequestBuffer buffer(data, dataLen);
    switch (subEventId) {
        case SUB_EVENT_CREATE_HANDLE:
            return CreateMivoHandle(buffer);
        case SUB_EVENT_DESTROY_HANDLE:
            return DestroyMivoHandle(buffer);
        case SUB_EVENT_UPDATE_CONFIG:
            return PreprocessUpdateCfgInfo(buffer);
        case SUB_EVENT_QUERY_CONFIG_NUM:
            return QueryRouteOrGroupNum(buffer);
        case SUB_EVENT_QUERY_CONFIG_LIST:
            return QueryRouteOrGroupList(buffer);
        default:
            BKX_LOG_ERROR("Unsupport subEventId[%u] in bind relation procedure", subEventId);
            return BKX_PARAM_INVALID;
    }
}

int32_t ConfigInfoOperator::PreprocessUpdateCfgInfo(const RequestBuffer& buffer) {
    if (const int32_t ret = CheckAndRecordUpdateCfgInfo(buffer); ret != BKX_OK) {
        updateCfgInfo_.reset();
        BKX_LOG_ERROR("Record update config info failed.");
        return ret;
    }
    CheckFlowQueueAuth();
    return BKX_HAND_OVER;
}

int32_t ConfigInfoOperator::CheckAndRecordUpdateCfgInfo(const RequestBuffer& buffer) {
    if (buffer.IsNull()) {
        BKX_LOG_ERROR("cfgInfo is nullptr.");
        return BKX_PARAM_INVALID;
    }
    if (!buffer.Covers(0, sizeof(ConfigMsgHead))) {
        BKX_LOG_ERROR("dataLen[%lu] is invalid.", buffer.Size());
        return BKX_PARAM_INVALID;
    }
    updateCfgInfo_.reset(new (std::nothrow) UpdateConfigRecord());
    if (updateCfgInfo_ == nullptr) {
        BKX_LOG_ERROR("Malloc memory for updateCfgInfo_ failed.");
        return BKX_INNER_ERROR;
    }
    updateCfgInfo_->buffer = buffer;
    updateCfgInfo_->head = buffer.Read<ConfigMsgHead>(0);
    BKX_LOG_INFO("cmd is %d", updateCfgInfo_->head.cmd);
    return CheckAndRecordCommand();
}

int32_t ConfigInfoOperator::CheckAndRecordCommand() {
    UpdateConfigRecord& record = *updateCfgInfo_;
    switch (record.head.cmd) {
        case CMD_BIND_ROUTE:
        case CMD_UNBIND_ROUTE:
            return CheckAndRecordRouteInfo();
        case CMD_ADD_GROUP:
            record.soleIndex = MAIN_RES_INDEX;
            return CheckAndRecordAddGrpInfo();
        case CMD_DEL_GROUP:
        case CMD_UPDATE_PROFILING:
        case CMD_UPDATE_COMM_PROTOCOL:
            record.soleIndex = MAIN_RES_INDEX;
            return CheckAndRecordCommonCfg(BODY_OFFSET);
        case CMD_INIT_DYNAMIC_SCHED: {
            const int32_t ret = CheckAndRecordCommonCfg(BODY_OFFSET + sizeof(DynamicSchedRecord));
            if (ret != BKX_OK) return ret;
            record.dynamicSched = record.buffer.Read<DynamicSchedRecord>(BODY_OFFSET);
            record.soleIndex = LocateRootModel(record.dynamicSched);
            return BKX_OK;
        }
        case CMD_STOP_SCHEDULE:
        case CMD_RESTART_SCHEDULE: {
            const uint32_t count = record.head.rootModelNum;
            const int32_t ret = CheckAndRecordCommonCfg(BODY_OFFSET + uint64_t{count} * sizeof(uint32_t));
            if (ret == BKX_OK) record.rootModelIds = record.buffer.ReadArray<uint32_t>(BODY_OFFSET, count);
            return ret;
        }
        default:
            BKX_LOG_WARN("cmd[%d] is invalid.", record.head.cmd);
            return BKX_PARAM_INVALID;
    }
}

int32_t ConfigInfoOperator::CheckAndRecordCommonCfg(uint64_t size) {
    if (!LocateResults(*updateCfgInfo_, size, 1)) return BKX_PARAM_INVALID;
    BKX_LOG_INFO("CheckAndRecordCommonCfg for %zu", size);
    return BKX_OK;
}

int32_t ConfigInfoOperator::CheckAndRecordRouteInfo() {
    UpdateConfigRecord& record = *updateCfgInfo_;
    const uint32_t count = record.head.countOrId;
    if (count == 0 || count > MAX_ROUTES_PER_REQUEST) {
        BKX_LOG_ERROR("Route num[%u] is invalid, max allowed value is [%u].", count, MAX_ROUTES_PER_REQUEST);
        return BKX_PARAM_INVALID;
    }
    if (!LocateResults(record, BODY_OFFSET + count * sizeof(RouteRecord), count)) return BKX_PARAM_INVALID;

    record.routes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        record.WriteResult(i, BKX_OK);
        const auto entry = record.buffer.Read<RouteRecord>(BODY_OFFSET + i * sizeof(RouteRecord));
        PendingRoute route{CreateEntityInfo(entry.src, KeyUse::UPDATE), CreateEntityInfo(entry.dst, KeyUse::UPDATE)};
        if (route.src == nullptr || route.dst == nullptr) {
            BKX_LOG_ERROR("Create src or dst entityInfoPtr failed.");
            return BKX_INNER_ERROR;
        }
        record.routes.push_back(std::move(route));
    }
    return BKX_OK;
}

int32_t ConfigInfoOperator::CheckAndRecordAddGrpInfo() {
    UpdateConfigRecord& record = *updateCfgInfo_;
    const uint32_t count = record.head.endpointNum;
    if (count == 0 || count > MAX_GROUP_MEMBERS) {
        BKX_LOG_ERROR("Group num[%u] is invalid, max allowed value is [%u].", count, MAX_GROUP_MEMBERS);
        return BKX_PARAM_INVALID;
    }
    if (!LocateResults(record, BODY_OFFSET + count * sizeof(EndpointRecord), 1)) return BKX_PARAM_INVALID;

    std::set<std::tuple<uint32_t, bool, uint32_t, tvr::EntityType>> identities;
    for (const EndpointRecord& endpoint : record.buffer.ReadArray<EndpointRecord>(BODY_OFFSET, count)) {
        EntityInfoPtr member = CreateEntityInfo(endpoint, KeyUse::UPDATE);
        if (member == nullptr) {
            BKX_LOG_ERROR("Create entityInfoPtr failed.");
            return BKX_PARAM_INVALID;
        }
        if (member->type == tvr::ENTITY_GROUP) {
            BKX_LOG_ERROR("Not allowd group[%s] exist in group.", member->description.c_str());
            return BKX_PARAM_INVALID;
        }
        identities.emplace(OwnerDevice(endpoint), (endpoint.resId & RES_ID_HOST_QUEUE) != 0, member->id, member->type);
        record.members.push_back(std::move(member));
    }
    if (identities.size() != count) {
        BKX_LOG_ERROR("entitySet size[%lu] is not equal with endpointNum[%u].", identities.size(), count);
        return BKX_PARAM_INVALID;
    }
    return BKX_OK;
}

// A route that fails here is left out; the others are still applied.
void ConfigInfoOperator::CheckFlowQueueAuth() {
    if (updateCfgInfo_->head.cmd != CMD_BIND_ROUTE) return;
    for (PendingRoute& route : updateCfgInfo_->routes) {
        const int32_t ret = AttachAndCheckQueue(*route.src, *route.dst);
        if (ret == BKX_OK) continue;
        BKX_LOG_ERROR("Src[%s] Dst[%s] do attach queue and check auth failed", route.src->description.c_str(),
                      route.dst->description.c_str());
        route.Refuse(ret);
    }
}

}  // namespace bkx
