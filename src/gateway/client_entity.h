#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "gateway/simple_entity.h"

namespace tvr {

// The endpoint for a client queue, whose buffers are copied in and out instead of handed over. A copy may take long,
// so each runs on a thread of its own, at most one at a time; the scheduling pass starts it and collects its result
// on a later pass.
//
// A copy thread shares the ownership of the entity and has its own reference to the buffer, so an unbind never waits
// for it.
class ClientEntity : public SimpleEntity, public std::enable_shared_from_this<ClientEntity> {
public:
    ClientEntity(const EntityCreateParams& params, uint32_t resIndex);

    // Returns when no copy thread of any entity runs any more. For the stop, after every route has been unbound.
    static void WaitForCopyThreads();
    // Ends the retries of every failing copy, at once. For the stop; a copy that runs meanwhile is finished.
    static void StopCopies();

    FsmStatus Uninit() override;
    FsmStatus ReturnToIdle() override;
    void ResetDataState() override { dataState_ = DataState::IDLE; }
    FsmStatus ClearQueue() override;
    void AbandonPush() override { Abandon(); }

protected:
    FsmStatus DoDequeue() override;
    // Copies on the calling thread, which holds queueLock_.
    FsmStatus DoDequeueMbuf(bkx::MbufPtr& out) override;
    bkx::MbufPtr* PrepareMbufToPush(DataObj& record, bkx::MbufPtr& /*copy*/) override { return &record.mbuf; }
    FsmStatus DoSendData(bkx::MbufPtr& mbuf) override;

private:
    enum class DataState : uint32_t {
        IDLE = 0,
        COPYING = 1,
        FINISHED = 2,  // copyResult_ says how
        HANDED = 3,    // the state machine has the buffer of a finished dequeue copy
        // A pass came by during the copy. Its event may have been the very buffer, or the very room, that the thread
        // has just missed, so the thread looks again before it gives up.
        COPYING_ASKED = 4,
    };

    // client_entity.cpp: who runs when
    std::optional<FsmStatus> CollectCopy();
    FsmStatus StartDequeueThread();
    FsmStatus StartEnqueueThread(Mbuf* mbuf);
    template <typename Task>
    void StartCopyThread(Task task);
    template <typename Copy>
    bool RunCopy(Copy copy);
    void DoClientDequeue();
    void DoClientEnqueue(bkx::MbufPtr mbuf);
    int32_t WakeScheduler() const;
    void Abandon();

    // client_entity_copy.cpp: the driver calls
    FsmStatus PeekLength(uint64_t& length);
    FsmStatus FillMbufWithDeque(uint64_t length, Mbuf* mbuf);
    FsmStatus DoEnqueueMbuf(Mbuf* mbuf);

    // Held for each copy. Every entity of this side of the queue shares it, so the copies of a route that was bound
    // anew never overtake the last copy of the old one.
    const std::shared_ptr<std::mutex> queueLock_;

    std::atomic<DataState> dataState_{DataState::IDLE};
    std::atomic<bool> abandoned_{false};  // nobody wants the current copy any more
    std::atomic<bool> fullTold_{false};   // of the copy threads: the queue was full, and no copy has gone in since

    // The copy thread's while it runs, and the pass's once it has seen FINISHED.
    FsmStatus copyResult_ = FsmStatus::FSM_SUCCESS;
    // The copy threads' driver calls: one error line when they begin to fail, debug lines after.
    bkx::FailureStreak copyFailures_;
    bkx::MbufPtr copied_;  // a restart may also empty it, under queueLock_
};

}  // namespace tvr
