#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/global_cfg.h"
#include "common/mbuf.h"
#include "router/config_info_operator.h"
#include "router/request_buffer.h"
#include "router/route_batch.h"
#include "schedule/entity_info.h"
#include "tramline/control_protocol.h"
#include "tramline/init_params.h"
#include "veltra/hal_types.h"

namespace bkx {

// What a sub-event asks for.
enum class KxOperType : uint32_t {
    BIND_INIT = 0,
    QUERY_NUM = 1,
    RELATION = 2,
    CREATE_HANDLE = 3,
    DESTROY_HANDLE = 6,
    UPDATE_CONFIG = 7,
    QUERY_CONFIG_NUM = 8,
    QUERY_CONFIG_LIST = 9,
    RESERVED = 10,
    CHECK_LINK = 11,
    CHECK_LINK_ALIAS = 12,
};

// The control server. Its thread, the router thread, takes one request at a time and answers each exactly once.
//
// It never edits the routing table. It checks a change and copies it out of the client's buffer, hands the copy to a
// worker of each served device, waits, and writes the results back. So no worker ever sees a request buffer.
class RouterServer {
public:
    static RouterServer& GetInstance();

    // For the thread that starts and stops the library. After a failed start, too, the server must be destroyed;
    // that leaves it as new.
    int32_t InitRouterServer(const InitKxParams& params);
    void NotifyInitSuccess();
    void DestroyIfInited();

    // For the worker that has drained the relation tokens of `resIndex`: applies the change that waits for that
    // index, if there is one.
    void BindMsgProc(uint32_t resIndex);

    // For any thread.
    uint32_t GetPipelineQueueId() const { return pipelineQueueId_; }
    bool IsMivoHandleRequested() const { return mivoHandleRequested_; }

private:
    enum class StartStatus { PENDING, READY, FAILED };
    enum class SyncState { ACKNOWLEDGED, POSTED };

    static constexpr int32_t NO_PID = -1;
    static constexpr uint32_t NO_GROUP = UINT32_MAX;

    // router_server.cpp: life and thread
    void Destroy();
    void DestroyPipelineQueue(uint32_t queueId) const;
    void SubscribeBufEvent() const;
    void ManageKxEvent();
    StartStatus PrePareForManageThread() const;
    bool SubscribeControlEvent() const;
    bool AttachGroup() const;
    void ServeEvents();

    // router_dispatch.cpp: events in, replies out. A handler answers the result that the reply is to carry.
    void HandleBkxMsg(const event_info& event);
    int32_t PreProcessEvent(const event_info& event, KxOperType operType);
    int32_t ProcessConfigEvent(KxOperType operType);
    static int32_t ProcessCheckLinkStatus();
    static bool HoldsGivenUpReceiver();
    void LeaveToClientThatKeepsIt(MbufPtr& request) const;
    RspEventMsg BuildRspEventMsg(int32_t result) const;
    EventSubmission AddressHostReply() const;
    EventSubmission AddressWorkcoreReply() const;
    void SendRspEvent(int32_t result);
    void ForgetRequest();

    // router_bind_init.cpp
    int32_t ProcessBindInit(const event_info& event);
    int32_t AttachAndInitGroup();
    int32_t InitWakeUpQueues() const;
    int32_t CreateAndGrantPipelineQueue();
    int32_t CreatePipelineQueue();
    void ForgetClient();

    // router_hand_off.cpp
    int32_t WaitSyncMsgProc();
    int32_t HandOver(std::unique_lock<std::mutex>& lock);

    // router_relations.cpp: bind and unbind
    int32_t ServeRelationRequest();
    int32_t ParseRelationInfo(MbufPtr& request);
    int32_t ParseRelationHead(const RequestBuffer& buffer);
    int32_t ProcessQueueRelationEvent();
    int32_t WaitBindMsgProc(RouteChange change);
    int32_t ParseBindUnbindMsg(RouteChange change);
    int32_t CheckRoute(const EntityInfo& src, const EntityInfo& dst, RouteChange change);
    void WriteRouteState(size_t route, int32_t state) const;
    void ProcessBindQueue(uint32_t resIndex);
    void ProcessUnbindQueue(uint32_t resIndex);
    EntityInfo MakeRouteKey(uint32_t id, int16_t kind) const;

    // router_queries.cpp. All that ProcessGetBindMsg calls runs with the routing table locked.
    int32_t ParseGetBindNumMsg(const event_info& event);
    int32_t ParseGetBindDetailMsg();
    void ProcessGetBindMsg(const BindQueryRecord& query);
    void GetBindRspBySingle(const EntityInfo& key, uint32_t queryType);
    void GetBindRspByDouble(const EntityInfo& src, const EntityInfo& dst, uint32_t queryType);
    void GetAllAbnormalBind();
    void SearchRelation(const RelationTable& table, const EntityInfo& key, RouteState state, bool isSrc);

    // From the start parameters; written before the router thread exists.
    uint32_t deviceId_ = 0;
    uint32_t deployMode_ = DEPLOY_MODE_MULTI_PROCESS;
    uint64_t schedPolicy_ = 0;
    std::string groupName_;
    bool numaFlag_ = false;
    bool needAttachGroup_ = false;
    std::unique_ptr<ConfigInfoOperator> cfgInfoOperator_;  // exists for as long as the router thread does

    std::thread routerThread_;
    std::mutex startMutex_;
    std::condition_variable startCv_;
    StartStatus startStatus_ = StartStatus::PENDING;  // guarded by startMutex_

    std::atomic<bool> running_{false};
    std::atomic<bool> isReady_{false};  // the workers run; until then every request is answered BKX_NOT_READY
    std::atomic<bool> mivoHandleRequested_{false};
    std::atomic<uint32_t> pipelineQueueId_{INVALID_QUEUE_ID};

    // The client, and how far bind-init has come. Router thread only.
    int32_t srcPid_ = NO_PID;
    uint32_t srcGroup_ = NO_GROUP;
    uint16_t srcVersion_ = 0;
    bool isGroupInited_ = false;
    bool isBuffPoolInited_ = false;
    bool isClientBound_ = false;

    // The request being served. It belongs to the router thread, which lends subEventId_, routes_ and the operator
    // to a worker while that worker's entry of syncState_ is POSTED.
    uint32_t subEventId_ = 0;
    bool isWorkcoreEvent_ = false;
    EventRspHead rspHead_{};
    uint64_t context_ = 0;
    MbufMsgHead mbufHead_{};
    std::optional<BindQueryRecord> kxRouterQuery;
    RequestBuffer routeRecords_;
    RouteBatch routes_;
    std::vector<BindQueueRecord> bindQueryResult_;

    // The hand-off. A worker holds the mutex for as long as it applies a change, and an entry is POSTED only while
    // the router thread waits; so a token that comes late finds nothing to apply.
    std::mutex syncMutex_;
    std::condition_variable syncCv_;
    PerResIndex<SyncState> syncState_{SyncState::ACKNOWLEDGED, SyncState::ACKNOWLEDGED};
    int32_t syncResult_ = BKX_OK;  // of the whole request, as far as it has been applied
};

}  // namespace bkx
