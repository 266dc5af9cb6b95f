#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/global_cfg.h"
#include "router/request_buffer.h"
#include "router/route_batch.h"
#include "schedule/entity_info.h"
#include "tramline/config_protocol.h"
#include "veltra/hal_types.h"

namespace bkx {

// A validated update, copied out of the client's buffer, and what has become of it.
struct UpdateConfigRecord {
    RequestBuffer buffer;       // for the router thread only
    uint64_t resultOffset = 0;  // of the first result record
    ConfigMsgHead head{};

    RouteBatch routes;                   // bind, unbind
    std::vector<EntityInfoPtr> members;  // add group
    DynamicSchedRecord dynamicSched{};   // init dynamic scheduling
    std::vector<uint32_t> rootModelIds;  // stop, restart

    // The index that alone applies a command of the whole process; none for those that every index applies.
    std::optional<uint32_t> soleIndex;
    PerResIndex<std::optional<int32_t>> results;  // of each index that has applied the command
    std::optional<uint32_t> newGroupId;

    bool IsRouteCommand() const { return head.cmd == CMD_BIND_ROUTE || head.cmd == CMD_UNBIND_ROUTE; }
    void WriteResult(size_t index, int32_t code) const {
        buffer.Write(resultOffset + index * sizeof(ConfigResultRecord) + offsetof(ConfigResultRecord, code), code);
    }
};

// Serves the configuration requests. It belongs to the router thread; only ProcessUpdateConfig and what that calls
// run on a worker, while the router thread waits for the hand-off.
class ConfigInfoOperator {
public:
    ConfigInfoOperator(uint32_t deviceId, std::string groupNames)
        : deviceId_(deviceId), groupNames_(std::move(groupNames)) {}

    // Answers the code of the reply, or BKX_HAND_OVER for an update that it has recorded.
    int32_t ParseConfigEvent(uint32_t subEventId, uint32_t queueId, Mbuf* mbuf, uint16_t version);

    // Applies the share of `resIndex` in the recorded update. Answers the status of the whole update so far.
    int32_t ProcessUpdateConfig(uint32_t resIndex);
    bool HasUnsettledRoutes() const;

    // Once the hand-off has ended with `status`: writes the results into the request buffer and drops the record.
    // What a failed hand-off left unapplied gets that status.
    void FinishUpdateConfig(int32_t status);

    // Attaches the queues of a route, and checks that this process may take from one end and put into the other.
    int32_t AttachAndCheckQueue(const EntityInfo& src, const EntityInfo& dst);

private:
    enum class KeyUse { UPDATE, QUERY };

    static constexpr size_t RIGHTS_AREA_SIZE = 65536;
    using RightsArea = std::array<uint8_t, RIGHTS_AREA_SIZE>;

    // config_info_operator.cpp: validating and recording an update
    int32_t PreprocessUpdateCfgInfo(const RequestBuffer& buffer);
    int32_t CheckAndRecordUpdateCfgInfo(const RequestBuffer& buffer);
    int32_t CheckAndRecordCommand();
    int32_t CheckAndRecordCommonCfg(uint64_t size);
    int32_t CheckAndRecordRouteInfo();
    int32_t CheckAndRecordAddGrpInfo();
    void CheckFlowQueueAuth();

    // config_endpoints.cpp: from an endpoint record to its key, null if the record is refused. A query's channel has no
    // depths to check, and is looked up instead of registered.
    EntityInfoPtr CreateEntityInfo(const EndpointRecord& endpoint, KeyUse use) const;
    uint32_t OwnerDevice(const EndpointRecord& endpoint) const;
    uint32_t KeyDevice(const EndpointRecord& endpoint) const;

    // config_access.cpp: attaching queues and checking rights
    int32_t CheckEntityAuth(const EntityInfo& key, bool isSrc);
    int32_t CheckQueueAuthForGroup(uint32_t groupId, bool isSrc);
    int32_t CheckQueueAuth(const EntityInfo& queue, bool isSrc);

    // config_commands.cpp: applying an update. Each answers its own result; the caller records it.
    int32_t ApplyCommand(uint32_t resIndex);
    int32_t ProcessUpdateRoutes(uint32_t resIndex);
    int32_t ProcessAddGroup();
    int32_t ProcessDelGroup() const;
    int32_t ProcessUpdateProfiling() const;
    int32_t ProcessUpdateDunxProtocol() const;
    int32_t ProcessStopSchedule(uint32_t resIndex) const;
    int32_t ProcessRestartSchedule(uint32_t resIndex) const;
    bool CheckRootModelIds() const;
    void ResumeRootModels(uint32_t resIndex) const;

    // config_dynamic.cpp. The index that serves the request queue's device applies it. Recording turns both devices
    // into local ids and answers that index; applying takes its input from updateCfgInfo_->dynamicSched.
    static uint32_t LocateRootModel(DynamicSchedRecord& record);
    int32_t ProcessInitDynamicSched(uint32_t resIndex);
    static uint32_t ParseDeviceId(uint32_t hostDeviceId);
    static int32_t SubscribeQueueEvent(const DynamicQueueAttr& queue, uint32_t resIndex, bool isEnqueueEvent);

    // config_queries.cpp
    int32_t QueryRouteOrGroupNum(const RequestBuffer& buffer) const;
    int32_t QueryRouteOrGroupList(const RequestBuffer& buffer) const;
    int32_t QueryRouteOrGroup(const RequestBuffer& buffer, bool isCount) const;
    int32_t QueryRoutes(const RequestBuffer& buffer, const ConfigQueryInfo& query, bool isCount) const;

    // config_handles.cpp
    int32_t CreateMivoHandle(const RequestBuffer& buffer);
    int32_t DestroyMivoHandle(const RequestBuffer& buffer);
    int32_t QueryGroupAllocInfo();

    const uint32_t deviceId_;
    const std::string groupNames_;                       // separated by commas
    uint16_t version_ = 0;                               // of the client whose request is in hand
    std::unique_ptr<UpdateConfigRecord> updateCfgInfo_;  // from validation until the hand-off has ended
    std::vector<GrpRegion> grpAllocInfos_;               // the memory regions that every new handle registers
    std::unique_ptr<RightsArea> rightsArea_;             // the output of rights queries, made at the first one
};

}  // namespace bkx
