#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/global_cfg.h"
#include "common/mbuf.h"
#include "common/paced_call.h"

namespace bkx {

// The library's own queues. Workers sleep until a subscribed queue has data, so whatever else must wake them puts a
// token into one of these; a cycle drains the tokens before it moves buffers.
class QueueManager {
public:
    enum class CopyKind { DEQUEUE, ENQUEUE };

    static QueueManager& GetInstance();

    // ---- Life ----

    // With a group name these create the queues of their device; without one the first bind-init does.
    int32_t InitQueueManager(uint32_t deviceId, uint32_t groupId, bool hasWorkcore, const std::string& groupName);
    int32_t InitExtra(uint32_t extraDeviceId, uint32_t extraGroupId);
    // Each makes the whole set of its device or nothing, and does nothing when the set exists.
    int32_t InitQueue();
    int32_t InitQueueExtra();
    // A worker of the resource index has entered its loop.
    void NotifyInitSuccess(uint32_t resIndex);
    // Once the workers and the copy threads have ended.
    void Destroy();

    // The name gets the process's id appended.
    static int32_t CreateQueue(const char* name, uint32_t depth, uint32_t& queueId, uint32_t deviceId);
    static int32_t DestroyQueue(uint32_t queueId, uint32_t deviceId);

    // ---- Posting: any thread ----

    // A change waits to be applied. These wait until a worker of the resource index runs.
    int32_t EnqueueRelationEvent() { return PostRelationToken(MAIN_RES_INDEX); }
    int32_t EnqueueRelationEventExtra() { return PostRelationToken(EXTRA_RES_INDEX); }
    // A full-to-not-full event met a running cycle. At most one such token is in flight.
    int32_t EnqueueFullToNotFullEvent(uint32_t resIndex);
    // A copy of a client queue of the main resource index has ended.
    int32_t EnqueueAsynMemBuffEvent(CopyKind kind);

    // ---- Draining: the worker that holds the busy flag of the resource index ----

    // Applies the waiting change, and answers true, if there was a token.
    bool HandleRelationEvent(uint32_t resIndex);
    bool HandleFullToNotFullEvent(uint32_t resIndex);
    // Always answers true.
    bool HandleAsynMemBuffEvent(uint32_t resIndex);

    void LogErrorRelationQueueStatus() const;

private:
    static constexpr uint32_t WAKE_QUEUE_DEPTH = 8192;
    static constexpr uint32_t NO_QUEUE = QUEUE_ID_LIMIT;

    // The first bind-init may create the queues while the workers already run.
    using QueueId = std::atomic<uint32_t>;

    // What each served device has.
    struct Side {
        uint32_t deviceId = 0;
        uint32_t groupId = 0;
        QueueId relationQueueId{NO_QUEUE};
        QueueId f2nfQueueId{NO_QUEUE};
        bool created = false;      // of the starting thread, and then of the control thread
        bool initSuccess = false;  // guarded by initMutex_
        // The takes of tokens out of the two queues above, of the holder of the busy flag.
        PacedCall relationTake;
        PacedCall f2nfTake;

        std::mutex f2nfLock;  // guards the two that follow
        MbufPtr mbufForF2nf;  // the reusable token, while its queue does not own it
        bool f2NfQueueEmptyFlag = true;
    };

    struct CopyQueue {
        QueueId queueId{NO_QUEUE};
        std::atomic<bool> pending{false};  // may hold tokens; written under initMutex_
        PacedCall take;                    // of the holder of the main index's busy flag
    };

    // queue_manager.cpp
    int32_t InitSide(uint32_t resIndex, uint32_t deviceId, uint32_t groupId);
    int32_t InitQueueSet(uint32_t resIndex);
    int32_t CreateQueueSet(uint32_t resIndex);
    int32_t CreateAndSubscribeQueue(const char* name, uint32_t resIndex, QueueId& out);
    int32_t SubscribeQueue(uint32_t queueId, uint32_t resIndex) const;
    void UnsubscribeQueue(uint32_t queueId, uint32_t resIndex) const;
    void UnsubscribeAndDestroyQueue(QueueId& queue, uint32_t resIndex);
    void ReleaseResources(uint32_t resIndex);
    void LogErrorQueueStatus(uint32_t queueId) const;

    // queue_manager_tokens.cpp
    int32_t PostRelationToken(uint32_t resIndex);
    static int32_t EnqueueRelationEventToQ(uint32_t deviceId, uint32_t queueId);
    static MbufPtr MakeUpMbuf();
    int32_t TakeToken(uint32_t queueId, uint32_t resIndex, MbufPtr& token, PacedCall& pace) const;
    CopyQueue& GetCopyQueue(CopyKind kind) { return copyQueues_[static_cast<size_t>(kind)]; }

    PerResIndex<Side> sides_;
    std::array<CopyQueue, 2> copyQueues_;  // on the main device, by CopyKind
    std::string groupName_;

    std::mutex initMutex_;
    std::condition_variable initCv_;
    bool stopped_ = false;  // guarded by initMutex_
};

}  // namespace bkx
