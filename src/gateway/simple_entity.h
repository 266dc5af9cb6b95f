#pragma once

#include <atomic>
#include <cstdint>

#include "common/failure_streak.h"
#include "gateway/entity.h"

namespace bkx {
class SubscribeManager;
}

namespace tvr {

// A count that one thread at a time raises and any thread may read. It costs a plain increment.
class EntityCounter {
public:
    void Add(uint64_t n = 1) { value_.store(Get() + n, std::memory_order_relaxed); }
    uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// The endpoint for one driver queue, and the base of those that replace some of its steps.
class SimpleEntity : public Entity {
public:
    using Entity::Entity;

    FsmStatus Uninit() override;
    FsmStatus ReturnToIdle() override { return ChangeState(FSM_IDLE_STATE); }

    FsmStatus Dequeue() override;
    // A buffer whose trailer is still owed is held, but not peeked yet.
    bool HasPeekedData() const override { return mbuf_ != nullptr && !trailerOwed_; }
    FsmStatus ClearQueue() override;
    FsmStatus PauseSubscribe(const Entity& fullDst) override;
    FsmStatus ResumeSubscribe(const Entity& dst) override;

    void SelectDstEntities(uint64_t key, DstSelection& selection) override;
    FsmStatus PushData(DataObj& record) override;

protected:
    // Takes the front buffer out of the queue that GetQueueId names.
    virtual FsmStatus DoDequeueMbuf(bkx::MbufPtr& out);
    virtual FsmStatus DoDequeue() { return DoDequeueMbuf(mbuf_); }
    // Follows each buffer taken out of the queue, whether it is forwarded or cleared away.
    virtual void PostDeque() {}
    // Reads the transaction id and the route label of the held buffer. In progress while the driver cannot tell where
    // its head is; failed for a head that has no trailer.
    virtual FsmStatus RefreshWithData();

    // Chooses what this destination sends: the record's own buffer, or a copy that it makes in `copy`. Null on failure.
    virtual bkx::MbufPtr* PrepareMbufToPush(DataObj& record, bkx::MbufPtr& copy);
    // Empties `mbuf` to keep the buffer. A copy that is left there is freed, and made again for the next attempt.
    virtual FsmStatus DoSendData(bkx::MbufPtr& mbuf);

    // A queue that is gone breaks the endpoint; after any other driver failure it is worth trying again.
    static FsmStatus ToFailure(int32_t driverResult) {
        return driverResult == DRV_NO_SUCH_QUEUE ? FsmStatus::FSM_ERROR : FsmStatus::FSM_FAILED;
    }

    // Null, and logged, when the entity's device is not served.
    bkx::SubscribeManager* GetSubscriber() const;

    EntityCounter dequeueSuccessCount_;
    EntityCounter dequeueFailCount_;
    EntityCounter dequeueEmptyCount_;
    EntityCounter enqueueCount_;
    // The driver calls of this entity's dequeues and pushes: one error line when they begin to fail, debug lines after.
    bkx::FailureStreak failures_;

private:
    FsmStatus AcceptDequeued();
    FsmStatus ReadTrailer();
    bkx::MbufPtr CopyRef(const DataObj& record);

    bool trailerOwed_ = false;  // the held buffer waits for a retry of the read of its trailer
};

}  // namespace tvr
