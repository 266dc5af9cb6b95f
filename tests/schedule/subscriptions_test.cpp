// What the subscription manager asks of the driver, and which of the driver's answers it takes for done.
#include <limits>

#include "schedule/subscribe_manager.h"
#include "support/library_test.h"
#include "veltra/hal.h"

namespace bkx::test {
namespace {

// Runs a SubscribeManager against the test driver and compares what it returns with what the
// driver then holds. Tables of driver answers go through the same steps for both kinds of event,
// enqueue and full-to-not-full. DriverFault makes a chosen driver function give a chosen answer,
// CallCounter tells how often one was called, and the queue's own info shows which group is
// subscribed. Both helpers act on a driver function by name, so their scopes decide which calls
// are refused or counted.
constexpr int32_t NOT_SUBSCRIBED = -1;
constexpr int32_t UNEXPECTED_ANSWER = DRV_INVALID_HANDLE;

// Counts the calls of one driver function while it lives, by a fault that lies beyond them.
class CallCounter {
public:
    // Skips 4294967295 calls before the fault would strike, so the counted calls go through as
    // usual. The setting belongs to the function's name, and the destructor withdraws it: keep one
    // counter per function alive at a time.
    explicit CallCounter(const char* function) : function_(function) { hostFailCalls(function_, DRV_OK, SKIP, 1); }
    ~CallCounter() { hostFailCalls(function_, DRV_OK, 0, 0); }
    CallCounter(const CallCounter&) = delete;
    CallCounter& operator=(const CallCounter&) = delete;

    // The driver counts the skipped calls down: after two calls 4294967293 are left, and the
    // difference is 2.
    uint32_t Calls() const { return SKIP - hostCallsBeforeFault(function_); }

private:
    static constexpr uint32_t SKIP = std::numeric_limits<uint32_t>::max();
    // The pointer is kept, not the text, and the destructor still uses it, so the name must
    // outlive the counter; a string literal does.
    const char* const function_;
};

class Subscriptions : public testing::Test {
protected:
    Subscriptions() {
        // The group is declared before the manager, so it exists when its id is handed over here
        // and outlives the manager.
        EXPECT_TRUE(group_.Listen(EVENT_DATA_ARRIVED));
        // The same id goes in for both kinds of event, which lets the tests expect one group
        // whatever the row's type.
        manager_.Init(MAIN_DEVICE, group_.Id(), group_.Id(), MAIN_DEVICE);
    }

    int32_t Subscribe(QueueEventType type, const Queue& queue) {
        return type == QUEUE_EVENT_ENQUEUE ? manager_.Subscribe(queue.Id())
                                           : manager_.SubscribeFullToNotFull(queue.Id());
    }
    int32_t Unsubscribe(QueueEventType type, const Queue& queue) {
        return type == QUEUE_EVENT_ENQUEUE ? manager_.Unsubscribe(queue.Id())
                                           : manager_.UnsubscribeFullToNotFull(queue.Id());
    }
    // The group to which the driver delivers the queue's events of that kind.
    static int32_t GroupOf(QueueEventType type, const Queue& queue) {
        const QueueInfo info = queue.Info();
        return type == QUEUE_EVENT_ENQUEUE ? info.subGroupId : info.subF2NFGroupId;
    }

    client::EventGroup group_{MAIN_DEVICE};
    SubscribeManager manager_;
};

// The driver's answer 41 means that the queue has a subscription already, maybe somebody else's.
TEST_F(Subscriptions, QueueThatTheDriverCallsSubscribedIsUnsubscribedAndSubscribedAgain) {
    const struct {
        QueueEventType type;
        uint32_t refusals;  // answers 41
        int32_t unsubscribeAnswer;
        int32_t result;
    } rows[] = {
        {QUEUE_EVENT_ENQUEUE, 1, DRV_OK, BKX_OK},
        {QUEUE_EVENT_ENQUEUE, 1, DRV_NO_SUCH_QUEUE, BKX_OK},
        {QUEUE_EVENT_ENQUEUE, 2, DRV_OK, BKX_DRIVER_ERROR},
        {QUEUE_EVENT_ENQUEUE, 1, UNEXPECTED_ANSWER, BKX_DRIVER_ERROR},
        // The driver answers 88 for a queue without the subscription that it has just claimed.
        {QUEUE_EVENT_F2NF, 1, DRV_OK, BKX_OK},
        {QUEUE_EVENT_F2NF, 1, DRV_NO_SUCH_QUEUE, BKX_OK},
        {QUEUE_EVENT_F2NF, 2, DRV_OK, BKX_DRIVER_ERROR},
        {QUEUE_EVENT_F2NF, 1, UNEXPECTED_ANSWER, BKX_DRIVER_ERROR},
    };
    for (const auto& [type, refusals, unsubscribeAnswer, result] : rows) {
        SCOPED_TRACE(testing::Message() << "event type " << type << ", " << refusals
                                        << " refusals, unsubscribe answers " << unsubscribeAnswer);
        // A new queue for each row, because the manager is shared by all rows.
        const Queue queue;
        const DriverFault refused("halQueueSubEvent", DRV_ALREADY_SUBSCRIBED, refusals);
        uint32_t unsubscribes = 0;
        if (unsubscribeAnswer == DRV_OK) {
            const CallCounter counter("halQueueUnsubEvent");
            EXPECT_EQ(Subscribe(type, queue), result);
            unsubscribes = counter.Calls();
        } else {
            const DriverFault answer("halQueueUnsubEvent", unsubscribeAnswer, 1);
            EXPECT_EQ(Subscribe(type, queue), result);
            // Hits also takes in the refused subscriptions. With one refusal and one failed
            // unsubscription it is 2, which leaves 1.
            unsubscribes = answer.Hits() - refusals;
        }

        EXPECT_EQ(unsubscribes, 1U);
        // After an unexpected answer to the unsubscription, the single refusal is used up and
        // another subscription would be accepted. That the queue has no group shows that none was
        // tried.
        EXPECT_EQ(GroupOf(type, queue), result == BKX_OK ? static_cast<int32_t>(group_.Id()) : NOT_SUBSCRIBED);
        // Only a recorded subscription is removed.
        const CallCounter removal("halQueueUnsubEvent");
        EXPECT_EQ(Unsubscribe(type, queue), BKX_OK);
        EXPECT_EQ(removal.Calls(), result == BKX_OK ? 1U : 0U);
    }
}

// An answer that is taken for done forgets the subscription: the next unsubscription asks the driver nothing.
TEST_F(Subscriptions, UnsubscriptionsThatTheDriverAnswersAbnormallyCountAsDoneOrFail) {
    const struct {
        QueueEventType type;
        int32_t answer;
        int32_t result;
    } rows[] = {
        {QUEUE_EVENT_ENQUEUE, DRV_NO_SUCH_QUEUE, BKX_OK},
        {QUEUE_EVENT_ENQUEUE, DRV_NO_F2NF_SUBSCRIPTION, BKX_DRIVER_ERROR},
        {QUEUE_EVENT_ENQUEUE, UNEXPECTED_ANSWER, BKX_DRIVER_ERROR},
        {QUEUE_EVENT_F2NF, DRV_NO_SUCH_QUEUE, BKX_OK},
        {QUEUE_EVENT_F2NF, DRV_NO_F2NF_SUBSCRIPTION, BKX_OK},
        {QUEUE_EVENT_F2NF, UNEXPECTED_ANSWER, BKX_DRIVER_ERROR},
    };
    for (const auto& [type, answer, result] : rows) {
        SCOPED_TRACE(testing::Message() << "event type " << type << ", unsubscribe answers " << answer);
        const Queue queue;
        ASSERT_EQ(Subscribe(type, queue), BKX_OK);
        {
            const DriverFault fault("halQueueUnsubEvent", answer, 1);
            EXPECT_EQ(Unsubscribe(type, queue), result);
            EXPECT_EQ(fault.Hits(), 1U);
        }

        // The fault ended with the block above. After an error the subscription is still on
        // record, so this second try reaches the driver once and succeeds.
        const CallCounter again("halQueueUnsubEvent");
        EXPECT_EQ(Unsubscribe(type, queue), BKX_OK);
        EXPECT_EQ(again.Calls(), result == BKX_OK ? 0U : 1U);
    }
}

// Subscribing a paused queue reports success without a driver call and leaves the pause in force;
// the resume is what brings the group back.
TEST_F(Subscriptions, PausedQueueStaysPausedWhenItIsSubscribedAgain) {
    const Queue queue;
    ASSERT_EQ(manager_.Subscribe(queue.Id()), BKX_OK);
    ASSERT_EQ(manager_.PauseSubscribe(queue.Id(), 0, false), BKX_OK);
    ASSERT_EQ(queue.Info().subGroupId, NOT_SUBSCRIBED);

    {
        const CallCounter subscribes("halQueueSubEvent");
        EXPECT_EQ(manager_.Subscribe(queue.Id()), BKX_OK);
        EXPECT_EQ(subscribes.Calls(), 0U);
    }
    EXPECT_EQ(queue.Info().subGroupId, NOT_SUBSCRIBED);

    EXPECT_EQ(manager_.ResumeSubscribe(queue.Id(), 0), BKX_OK);
    EXPECT_EQ(queue.Info().subGroupId, static_cast<int32_t>(group_.Id()));
}

}  // namespace
}  // namespace bkx::test
