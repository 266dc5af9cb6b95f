#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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
    // A failed driver call is made again in a later round of retries, and not before, however many passes other routes
    // bring meanwhile. The first MAX_RETRIES rounds of a run of failures follow at once, as cycles of their own. After
    // that the statistics thread begins each round and wakes the workers for it: the first on its next tick but one,
    // then after waits that double up to MAX_RETRY_WAIT_TICKS, until a cycle ends that owes no retry.
    static constexpr uint32_t MAX_RETRIES = 3;
    static constexpr uint32_t MAX_RETRY_WAIT_TICKS = 10;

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
    // The same, with log lines.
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
    // A driver call failed: the cycle ends owing a retry.
    void RequestRetry() {
        retryRequested_ = true;
        callFailed_ = true;
    }
    // An entity that waits for the next round was passed by: the cycle still owes the retry, but failed at nothing.
    void KeepRetryOwed() { retryRequested_ = true; }
    bool TakePassRequest() { return std::exchange(passRequested_, false); }
    bool TakeRetryRequest() { return std::exchange(retryRequested_, false); }
    // At the end of every cycle and watchdog pass: whether it asked for a retry, which nothing may then announce. A
    // call that fails in the first cycle of those in a row that owe one begins a run of failures.
    void SetRetryOwed(bool owed) {
        failuresInARow_ = owed ? failuresInARow_ + 1 : 0;
        lastCycleFailed_ = std::exchange(callFailed_, false);
        if (failuresInARow_ == 1 && lastCycleFailed_) runsOfFailures_.fetch_add(1, std::memory_order_relaxed);
        if (owed) {
            cyclesOwing_.fetch_add(1, std::memory_order_relaxed);
            retryOwed_.store(true, std::memory_order_relaxed);
        } else if (retryOwed_.load(std::memory_order_relaxed)) {
            retryOwed_.store(false, std::memory_order_relaxed);
        }
    }
    // After a cycle that owes a retry: whether the next round follows at once, as a cycle of its own. It does after a
    // call that failed in one of the first MAX_RETRIES cycles in a row that owe one, and then begins.
    bool TakeQuickRetry() {
        if (!lastCycleFailed_ || failuresInARow_ > MAX_RETRIES) return false;
        BeginRetryRound();
        return true;
    }
    // The round of retries under way. An entity whose call fails notes it, and makes the call again in a later one.
    uint64_t GetRetryRound() const { return retryRound_.load(std::memory_order_acquire); }
    // A copy thread whose result wakes nobody: its copy keeps failing, or the wake-up was refused. The next pass to
    // begin collects the result, whichever cycle it belongs to.
    void OweRetryForCopy() { copyRetryOwed_.store(true, std::memory_order_release); }
    // The holder of the busy flag, as a pass begins.
    void BeginPass() {
        if (copyRetryOwed_.load(std::memory_order_relaxed)) copyRetryOwed_.exchange(false, std::memory_order_acquire);
    }
    // The statistics thread, on every tick: while a retry is owed, begins the next round once its wait is over, and
    // raises a data event for the workers of this index, unless passes come anyway, as the watchdog's do on a device.
    // The next pass repeats whatever failed.
    void WakeForOwedRetry();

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

    void BeginRetryRound() { retryRound_.fetch_add(1, std::memory_order_acq_rel); }

    void InsertCommChannel(const ChannelEntityPtr& channel, bool isSrc);
    void EraseCommChannel(const ChannelEntityPtr& channel, bool isSrc);

    const uint32_t resIndex_;
    bool passRequested_ = false;
    bool retryRequested_ = false;
    bool dstFull_ = false;
    bool pauseSenders_ = true;
    std::atomic<bool> clientCopied_{false};
    std::atomic<bool> retryOwed_{false};
    std::atomic<bool> copyRetryOwed_{false};
    std::atomic<uint64_t> retryRound_{0};      // begun by the cycles' quick retries and by the statistics thread
    uint32_t failuresInARow_ = 0;              // cycles that owed a retry, of the holder of the busy flag
    bool callFailed_ = false;                  // in the cycle under way; likewise
    bool lastCycleFailed_ = false;             // in the cycle that ended last; likewise
    std::atomic<uint64_t> runsOfFailures_{0};  // begun by a cycle that owed a retry after one that did not
    std::atomic<uint64_t> cyclesOwing_{0};     // cycles and watchdog passes that ended owing a retry

    // Of the statistics thread: the ticks between two rounds that it begins, how many of them are left, the last round
    // and run of failures that it saw begin, the cycles owing a retry that it saw end, and whether the round that it
    // began last still needs the workers woken.
    struct RetryWait {
        uint32_t ticks = 1;
        uint32_t left = 1;
        uint64_t roundSeen = 0;
        uint64_t runSeen = 0;
        uint64_t cyclesSeen = 0;
        bool wakeOwed = false;
    } retryWait_;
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
