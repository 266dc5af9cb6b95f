#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/retry_backoff.h"
#include "gateway/entity.h"
#include "veltra/dunx_types.h"

namespace tvr {

class ChannelEntity;
using ChannelEntityPtr = std::shared_ptr<ChannelEntity>;

// The channel entities of one direction. Workers walk them under the read lock, without the busy flag.
struct CommChannels {
    std::vector<ChannelEntityPtr> entities;

    // Working arrays of the one worker that tests these channels for completions; never shorter than `entities`.
    std::vector<DunxRequest> requests;
    std::vector<int32_t> indices;
    std::vector<DunxStatus> statuses;

    std::shared_mutex lock;
};

// What tells one entity of a registry from another.
struct EntityKey {
    uint32_t queueType;
    uint32_t deviceId;
    EntityType type;
    uint32_t id;
    Direction direction;
};

// The entities of one resource index. It belongs to the worker that holds the busy flag of that index, except where
// an operation says otherwise.
class EntityManager {
public:
    // A refused wake-up of the workers is submitted again at once this many times.
    static constexpr uint32_t MAX_RETRIES = 3;

    static EntityManager& GetInstance(uint32_t resIndex);

    explicit EntityManager(uint32_t resIndex) : resIndex_(resIndex) {}

    // Sets the flags for a new start.
    void Init(bool pauseSenders);

    // ---- Entities ----

    // Makes the entity, or counts one more use of the one that exists. Null on failure.
    EntityPtr CreateEntity(const EntityCreateParams& params);
    // Drops one use. After the last one the entity is uninitialised, but lives until ReleaseDeletedEntities.
    void DeleteEntity(const EntityKey& key);
    // Once a route from the source is complete: its receiving channels, or those among its members, may now be probed.
    // Until then no prober takes a message from the peer that a failed bind would have to drop.
    void StartReceivers(const EntityKey& source);
    // To be called when no call into any entity is under way.
    void ReleaseDeletedEntities() { deleted_.clear(); }

    // Also from another thread that holds the lock of the routing table.
    EntityPtr FindEntity(const EntityKey& key) const;
    // The same, with log lines, for a lookup that expects to find the entity: a miss is a warning. A bind's own
    // checks, for which an endpoint not made yet is the rule, use FindEntity.
    EntityPtr GetEntityById(const EntityKey& key) const;
    Entity* GetSrcEntityByGlobalId(uint32_t schedCfgKey, uint32_t globalId) const;
    Entity* GetDstEntityByGlobalId(uint32_t schedCfgKey, uint32_t globalId) const;

    // ---- Groups: each side of a group has members of its own ----

    void CreateGroup(uint32_t groupId, Direction direction, std::vector<EntityPtr> members);
    void DeleteGroup(uint32_t groupId, Direction direction);
    // Routes name the group with different devices, so that several entities have these members.
    bool IsGroupShared(uint32_t groupId, Direction direction) const;
    // Empty for an unknown group.
    const std::vector<EntityPtr>& GetGroupMembers(uint32_t groupId, Direction direction) const;
    // The entities of the member's group; more than one only when routes name the group with different devices.
    std::vector<EntityPtr> GetHostGroups(const Entity& member) const;

    // ---- Between the state machine and the scheduling pass ----

    // Something can move that no event will announce: another cycle follows this one.
    void RequestPass() { passRequested_ = true; }
    bool TakePassRequest() { return std::exchange(passRequested_, false); }

    // ---- Retries of failed driver calls ----
    //
    // Each failing call keeps its own back-off (bkx::RetryBackoff), and a pass skips it until it is due. The index only
    // gathers, in each cycle, the earliest time at which one of them is due: a cycle after which one is due already
    // (a quick retry) is followed by another at once, and the worker that goes back to waiting for events waits no
    // longer than until that time, and runs a cycle then. So no other route's retries, and no timer of the library,
    // set the pace of a call; a call that keeps failing wakes the workers only when it is due.

    // A failed call, or one that waits, is due at `dueNs`: the cycle under way ends owing a retry then.
    void OweRetryAt(uint64_t dueNs) { cycleDueNs_ = std::min(cycleDueNs_, dueNs); }
    // At the end of every cycle and watchdog pass: publishes the earliest retry that it owes, and answers whether that
    // one is due already, so that another cycle is to follow at once.
    bool EndCycleRetries() {
        const uint64_t due = std::exchange(cycleDueNs_, NO_RETRY);
        retryDueNs_.store(due == NO_RETRY ? 0 : due, std::memory_order_relaxed);
        return due != NO_RETRY && due <= bkx::RetryBackoff::NowNs();
    }
    // Any thread: when the earliest retry owed by the last cycle is due; zero if it owed none.
    uint64_t GetRetryDueNs() const { return retryDueNs_.load(std::memory_order_relaxed); }
    // A copy thread whose wake-up of the workers was refused. The next pass to begin collects the result, whichever
    // cycle it belongs to.
    void OweRetryForCopy() { copyRetryOwed_.store(true, std::memory_order_release); }
    // The holder of the busy flag, as a pass begins.
    void BeginPass() {
        if (copyRetryOwed_.load(std::memory_order_relaxed)) copyRetryOwed_.exchange(false, std::memory_order_acquire);
    }
    // The statistics thread, on every tick: raises a data event for the workers of this index while a copy's result
    // waits that no worker could be woken for.
    void WakeForOwedRetry() const;

    // Buffers are counted here, without a locked instruction, and added to the statistics when the pass ends.
    void CountDequeue() { ++dequeued_; }
    void CountEnqueue() { ++enqueued_; }
    void ReportCounts();

    void SetDstFull() { dstFull_ = true; }
    // Any thread.
    void SetClientCopied() { clientCopied_.store(true, std::memory_order_relaxed); }
    bool IsDstFirst() const { return dstFull_ || clientCopied_.load(std::memory_order_relaxed); }
    bool PausesSenders() const { return pauseSenders_; }

    // Working memory of the try-push state.
    DstSelection& GetSelection() { return selection_; }

    // ---- Channels and events: any thread ----

    using ProbeCallback = std::function<void(const ChannelEntityPtr& channel, uint32_t& count)>;
    using VisitCallback = std::function<FsmStatus(CommChannels& channels, uint32_t& count, uint32_t resIndex)>;

    void ProbeSrcCommChannel(const ProbeCallback& probe);
    FsmStatus VisitCommChannels(const VisitCallback& visit, bool isSrc);
    // The caller takes the lock.
    CommChannels& GetCommChannels(bool isSrc) { return isSrc ? srcCommChannels_ : dstCommChannels_; }
    // Fails while a channel is not connected yet.
    FsmStatus CheckLinkStatus();

    static FsmStatus SupplyEvent(uint32_t eventId, uint32_t deviceId, uint32_t groupId);
    // To the workers of this resource index. A refusal is retried at once, MAX_RETRIES times, so that one refused
    // submission neither loses a wake-up nor leaves the work to the keep-alive.
    FsmStatus SupplyEvent(uint32_t eventId) const;
    // The same, for callers that only ask whether it went. False if the refusal lasts.
    bool WakeWorkers(uint32_t eventId) const;
    // Submits the event once if a source channel still has something to receive.
    void SupplyEventForRecvRequest(uint32_t eventId);
    void SupplyRecvRequestEvent() { SupplyEventForRecvRequest(EVENT_RECV_REQUEST); }
    void SupplyRecvCompletionEvent() { SupplyEventForRecvRequest(EVENT_RECV_COMPLETION); }

private:
    struct Slot {
        EntityPtr entity;
        uint32_t useCount = 0;
    };
    using IdMap = std::map<uint32_t, std::array<Slot, DIRECTION_COUNT>>;
    using TypeMap = std::map<EntityType, IdMap>;
    using QueueTypeMap = std::map<uint32_t, TypeMap>;
    using GlobalIdMap = std::unordered_map<uint64_t, Entity*>;

    struct Group {
        std::vector<EntityPtr> members;
        uint32_t useCount = 0;
    };

    EntityPtr AllocEntity(const EntityCreateParams& params) const;
    EntityPtr MakeEntity(const EntityCreateParams& params) const;
    void Register(const EntityKey& key, const EntityPtr& entity);
    void Unregister(const EntityKey& key, const EntityPtr& entity);
    Slot& GetSlot(const EntityKey& key);
    void CleanEntityMap(const EntityKey& key);
    GlobalIdMap& GetGlobalIdMap(Direction direction);

    void InsertCommChannel(const ChannelEntityPtr& channel, bool isSrc);
    void EraseCommChannel(const ChannelEntityPtr& channel, bool isSrc);

    const uint32_t resIndex_;
    bool passRequested_ = false;
    bool dstFull_ = false;
    bool pauseSenders_ = true;
    std::atomic<bool> clientCopied_{false};
    std::atomic<bool> copyRetryOwed_{false};
    static constexpr uint64_t NO_RETRY = std::numeric_limits<uint64_t>::max();
    uint64_t cycleDueNs_ = NO_RETRY;       // of the cycle under way, of the holder of the busy flag
    std::atomic<uint64_t> retryDueNs_{0};  // published at the end of each cycle
    uint64_t dequeued_ = 0;
    uint64_t enqueued_ = 0;
    DstSelection selection_;

    std::map<uint32_t, QueueTypeMap> entityMap_;  // by device, queue type, kind, id and direction
    std::array<std::unordered_map<uint32_t, Group>, DIRECTION_COUNT> groups_;
    GlobalIdMap globalIdToSrcEntity_;
    GlobalIdMap globalIdToDstEntity_;
    std::vector<EntityPtr> deleted_;

    CommChannels srcCommChannels_;
    CommChannels dstCommChannels_;
};

}  // namespace tvr
