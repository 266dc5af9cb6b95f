#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>

#include "platform/driver_test.h"

namespace veltra::test {
namespace {

// A thread that waits for one event. The constructor returns once it sleeps.
class Sleeper {
public:
    explicit Sleeper(uint32_t threadIndex, int32_t timeout = PATIENCE_MS)
        : result_(std::async(std::launch::async, [this, threadIndex, timeout] {
              tid_ = gettid();
              event_info event{};
              return halEschedWaitEvent(DEV, GROUP, threadIndex, timeout, &event);
          })) {
        while (!Sleeps() && result_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) continue;
    }

    int32_t Result() { return result_.get(); }
    bool HasReturned() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // How often the thread has gone to sleep, counted once it sleeps again. A thread that was woken in vain adds one.
    uint64_t Naps() const {
        while (!Sleeps() && !HasReturned()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ifstream status(TaskFile("status"));
        const std::string key = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);) {
            if (line.compare(0, key.size(), key) == 0) return std::stoull(line.substr(key.size()));
        }
        return 0;
    }

private:
    std::string TaskFile(const char* name) const { return "/proc/self/task/" + std::to_string(tid_) + "/" + name; }

    bool Sleeps() const {
        std::string stat;
        std::getline(std::ifstream(TaskFile("stat")), stat);
        return stat.find(") S ") != std::string::npos;
    }

    std::atomic<pid_t> tid_{0};
    std::future<int32_t> result_;
};

class Events : public DriverTest {
protected:
    void SetUp() override {
        Listen(GROUP, 0);
        Listen(GROUP, 1);
        queue_ = CreateQueue(16);
        halQueueSubscribe(DEV, queue_, GROUP, QUEUE_SUBSCRIBE_GROUP_FLAG);
    }

    void TearDown() override {
        halQueueDestroy(DEV, queue_);
        DriverTest::TearDown();
    }

    uint32_t queue_ = 0;
};

TEST_F(Events, WaitInTheirGroupForASubscriberAndKeepTheirContents) {
    Listen(GROUP, 2, EventBit(EVENT_RECV_REQUEST));
    std::string message(EVENT_MAX_MSG_LEN, 'm');
    EventSubmission submission = Submission(GROUP, EVENT_CONTROL, 9);
    submission.msg = message.data();
    submission.msgLen = message.size();
    ASSERT_EQ(halEschedSubmitEvent(DEV, &submission), DRV_OK);
    message.front() = '!';
    EXPECT_EQ(Await(GROUP, 2, 1), std::nullopt);

    event_info event{};
    ASSERT_EQ(halEschedWaitEvent(DEV, GROUP, 0, 0, &event), DRV_OK);
    EXPECT_EQ(std::tuple(event.eventId, event.subEventId, event.groupId), std::tuple(EVENT_CONTROL, 9, GROUP));
    EXPECT_EQ(std::string(event.msg, event.msgLen), std::string(EVENT_MAX_MSG_LEN, 'm'));
    EXPECT_GE(event.scheduleTime, event.submitTime + 1000);
    EXPECT_EQ(halEschedWaitEvent(DEV, GROUP, 0, 0, &event), DRV_TIMEOUT);
}

TEST_F(Events, UnsoundSubmissionsAreRefused) {
    const char message[EVENT_MAX_MSG_LEN + 1] = {};
    std::vector<EventSubmission> submissions(6, Submission(GROUP, EVENT_CONTROL));
    ++submissions[0].pid;
    ++submissions[1].groupId;
    submissions[2].groupId = EVENT_GROUP_LIMIT;
    submissions[3].eventId = 64;
    submissions[4].msgLen = 1;
    submissions[5].msg = message;
    submissions[5].msgLen = sizeof(message);
    for (const EventSubmission& submission : submissions) EXPECT_NE(halEschedSubmitEvent(DEV, &submission), DRV_OK);
    EXPECT_EQ(Await(GROUP, 0, 0), std::nullopt);
}

TEST_F(Events, GoOldestFirstSoThatNoKindStarvesAnother) {
    Submit(GROUP, EVENT_SEND_COMPLETION);
    Put(queue_);
    Submit(GROUP, EVENT_CONTROL);
    for (const uint32_t expected : {EVENT_SEND_COMPLETION, EVENT_DATA_ARRIVED, EVENT_CONTROL}) {
        EXPECT_EQ(Await(GROUP, 0, 0), expected);
        Put(queue_);
        Submit(GROUP, EVENT_SEND_COMPLETION);
    }
}

TEST_F(Events, QosMergesOnlyTheExcessThatNobodyHasTaken) {
    const EventQos qos{2, {}};
    ASSERT_EQ(halEschedSetGrpEventQos(DEV, GROUP, EVENT_RECV_REQUEST, &qos), DRV_OK);
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Submit(GROUP, EVENT_RECV_REQUEST), DRV_OK);
        int taken = 0;
        while (Await(GROUP, 0, 0)) ++taken;
        EXPECT_EQ(taken, 2);
    }
}

TEST_F(Events, HeldBackDataEventReachesASleeperOnceItsHolderMovesOn) {
    Listen(GROUP + 1, 0);
    const std::function<void()> waysToMoveOn[] = {
        [] { Await(GROUP + 1, 0, 0); }, [] { halEschedSubscribeEvent(DEV, GROUP, 0, ALL_EVENTS); },
        nullptr,  // the thread ends
    };
    for (const auto& moveOn : waysToMoveOn) {
        std::optional<Sleeper> sleeper;
        std::thread([&] {
            Put(queue_);
            EXPECT_EQ(Await(GROUP, 0), EVENT_DATA_ARRIVED);
            Put(queue_);
            sleeper.emplace(1);
            if (!moveOn) return;
            moveOn();
            EXPECT_EQ(sleeper->Result(), DRV_OK);
            sleeper.reset();
        }).join();
        if (sleeper) {
            EXPECT_EQ(sleeper->Result(), DRV_OK);
        }
    }
}

TEST_F(Events, OnlyRaisedDataEventsAreHeldBack) {
    Put(queue_);
    ASSERT_EQ(Await(GROUP, 0), EVENT_DATA_ARRIVED);
    Put(queue_);
    EXPECT_EQ(Sleeper(1, 0).Result(), DRV_TIMEOUT);
    Submit(GROUP, EVENT_DATA_ARRIVED);
    EXPECT_EQ(Sleeper(1, 0).Result(), DRV_OK);
    EXPECT_EQ(Await(GROUP, 0, 0), EVENT_DATA_ARRIVED);
}

TEST_F(Events, DataEventRaisedDuringAPauseComesAtTheResume) {
    const QueueSubscriber subscriber{DEV, static_cast<uint32_t>(getpid()), 0, GROUP};
    ASSERT_EQ(halQueueCtrlEvent(&subscriber, QUE_PAUSE_EVENT), DRV_OK);
    Put(queue_);
    EXPECT_EQ(Await(GROUP, 0, 0), std::nullopt);
    Sleeper sleeper(1);
    ASSERT_EQ(halQueueCtrlEvent(&subscriber, QUE_RESUME_EVENT), DRV_OK);
    EXPECT_EQ(sleeper.Result(), DRV_OK);
}

TEST_F(Events, EachOfABurstFindsASleeperThatSubscribesToIt) {
    Listen(GROUP, 2, EventBit(EVENT_RECV_REQUEST));
    Sleeper first(0);
    Sleeper second(1);
    Sleeper uninterested(2);
    Submit(GROUP, EVENT_CONTROL);
    Submit(GROUP, EVENT_CONTROL);
    EXPECT_EQ(first.Result(), DRV_OK);
    EXPECT_EQ(second.Result(), DRV_OK);
    Submit(GROUP, EVENT_RECV_REQUEST);
    EXPECT_EQ(uninterested.Result(), DRV_OK);
}

TEST_F(Events, EachEventWakesOneSleeperAndLeavesTheOthersAsleep) {
    constexpr uint32_t SLEEPERS = 10;
    constexpr int32_t TIMEOUT_MS = 3000;  // long enough that no sleeper times out before the count is read
    for (uint32_t index = 2; index < SLEEPERS; ++index) Listen(GROUP, index);
    const struct {
        const char* kind;
        uint32_t events;
        std::function<int32_t()> raise;
    } cases[] = {
        {"raised by a queue", 1, [this] { return Put(queue_); }},
        {"submitted", 3, [] { return Submit(GROUP, EVENT_CONTROL); }},
    };
    for (const auto& [kind, events, raise] : cases) {
        SCOPED_TRACE(kind);
        std::optional<Sleeper> sleepers[SLEEPERS];
        for (uint32_t index = 0; index < SLEEPERS; ++index) sleepers[index].emplace(index, TIMEOUT_MS);
        uint64_t naps[SLEEPERS] = {};
        for (uint32_t index = 0; index < SLEEPERS; ++index) naps[index] = sleepers[index]->Naps();
        for (uint32_t i = 0; i < events; ++i) EXPECT_EQ(raise(), DRV_OK);

        const auto woken = [&sleepers] {
            return static_cast<uint32_t>(std::count_if(std::begin(sleepers), std::end(sleepers),
                                                       [](const auto& sleeper) { return sleeper->HasReturned(); }));
        };
        while (woken() < events) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A thread woken for nothing goes back to sleep, so only its naps tell that it was woken.
        uint32_t stirred = 0;
        for (uint32_t index = 0; index < SLEEPERS; ++index) {
            if (!sleepers[index]->HasReturned()) stirred += sleepers[index]->Naps() != naps[index];
        }
        EXPECT_EQ(stirred, 0U);

        std::map<int32_t, uint32_t> results;
        for (std::optional<Sleeper>& sleeper : sleepers) ++results[sleeper->Result()];
        EXPECT_EQ(results, (std::map<int32_t, uint32_t>{{DRV_OK, events}, {DRV_TIMEOUT, SLEEPERS - events}}));
    }
}

TEST_F(Events, DetachSendsThreadsAwayAndANewGroupStartsEmpty) {
    Listen(GROUP, 1, EventBit(EVENT_RECV_REQUEST));
    Submit(GROUP, EVENT_CONTROL);
    Put(queue_);
    Sleeper sleeper(1);
    EXPECT_EQ(halEschedAttachDevice(DEV), DRV_ALREADY_ATTACHED);
    EXPECT_EQ(halEschedDettachDevice(DEV), DRV_OK);
    EXPECT_EQ(sleeper.Result(), DRV_DEVICE_DETACHED);
    EXPECT_EQ(Sleeper(0).Result(), DRV_DEVICE_DETACHED);
    EXPECT_EQ(Submit(GROUP, EVENT_CONTROL), DRV_NO_SUCH_GROUP);
    EXPECT_EQ(Put(queue_), DRV_OK);

    Listen(GROUP, 0);
    EXPECT_EQ(Await(GROUP, 0, 0), std::nullopt);
    EXPECT_EQ(Sleeper(1).Result(), DRV_NOT_PERMITTED);
    Put(queue_);
    EXPECT_EQ(Await(GROUP, 0, 0), EVENT_DATA_ARRIVED);
}

TEST_F(Events, CapShortensAWaitThatIsUnderWay) {
    Sleeper sleeper(0, DRV_WAIT_FOREVER);
    hostCapWaits(1);
    EXPECT_EQ(sleeper.Result(), DRV_TIMEOUT);
}

TEST_F(Events, SubscribersAreFoundByEvent) {
    Listen(63, 0, EventBit(EVENT_RECV_REQUEST));
    uint64_t groups = 0;
    EXPECT_EQ(halEschedQuerySubscribers(DEV, EVENT_RECV_REQUEST, &groups), DRV_OK);
    EXPECT_EQ(groups, EventBit(GROUP) | EventBit(63));
    EXPECT_EQ(halEschedQuerySubscribers(DEV, EVENT_DATA_ARRIVED, &groups), DRV_OK);
    EXPECT_EQ(groups, EventBit(GROUP));
    halEschedDettachDevice(DEV);
    EXPECT_EQ(halEschedQuerySubscribers(DEV, EVENT_DATA_ARRIVED, &groups), DRV_OK);
    EXPECT_EQ(groups, 0U);
}

}  // namespace
}  // namespace veltra::test
