#include <array>
#include <atomic>
#include <deque>
#include <random>
#include <string>

#include "platform/driver_test.h"

namespace veltra::test {
namespace {

using Queues = DriverTest;

class QueueOfDepth : public DriverTest, public testing::WithParamInterface<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Queues, QueueOfDepth, testing::Values(1, 2, 3, 8));

TEST_P(QueueOfDepth, AgreesWithAModelOnContentsStateAndEvents) {
    const uint32_t depth = GetParam();
    const uint32_t queue = CreateQueue(depth);
    Listen(GROUP, 0);
    ASSERT_EQ(halQueueSubscribe(DEV, queue, GROUP, QUEUE_SUBSCRIBE_GROUP_FLAG), DRV_OK);
    ASSERT_EQ(halQueueSubF2NFEvent(DEV, queue, GROUP), DRV_OK);
    std::deque<uint64_t> model;
    std::mt19937 random(depth);
    for (uint64_t step = 0; step < 5000; ++step) {
        const bool full = model.size() == depth;
        ASSERT_EQ(FillState(queue), full ? QUEUE_STATE_FULL : model.empty() ? QUEUE_STATE_EMPTY : QUEUE_STATE_NORMAL);
        std::optional<uint32_t> event;
        if (random() % 2 == 0) {
            ASSERT_EQ(Put(queue, step), full ? DRV_QUEUE_FULL : DRV_OK);
            if (!full) model.push_back(step);
            if (!full) event = EVENT_DATA_ARRIVED;
        } else {
            ASSERT_EQ(Take(queue), model.empty() ? std::nullopt : std::optional(model.front()));
            if (!model.empty()) model.pop_front();
            if (full) event = EVENT_FULL_TO_NOT_FULL;
        }
        ASSERT_EQ(Await(GROUP, 0, 0), event);
    }
    EXPECT_EQ(halQueueDestroy(DEV, queue), DRV_OK);
    EXPECT_EQ(Await(GROUP, 0, 0), std::nullopt);
}

// A thread wakes nobody until it has finished, so that a lost wake-up ends in a time-out.
TEST_P(QueueOfDepth, SleepingProducersAndConsumersLoseNoBufferAndNoWakeUp) {
    constexpr uint32_t PAIRS = 3;
    constexpr uint64_t SHARE = 5000;
    constexpr uint32_t PRODUCERS = 1;
    constexpr uint32_t CONSUMERS = 2;
    const uint32_t queue = CreateQueue(GetParam());
    for (uint32_t index = 0; index < PAIRS; ++index) {
        Listen(PRODUCERS, index);
        Listen(CONSUMERS, index);
    }
    halQueueSubF2NFEvent(DEV, queue, PRODUCERS);
    halQueueSubscribe(DEV, queue, CONSUMERS, QUEUE_SUBSCRIBE_GROUP_FLAG);

    const auto produce = [&](uint32_t index) {
        for (uint64_t i = 0; i < SHARE; ++i) {
            while (Put(queue, i * PAIRS + index) != DRV_OK) ASSERT_TRUE(Await(PRODUCERS, index));
        }
        Submit(PRODUCERS, EVENT_CONTROL);
    };
    std::vector<std::atomic<int>> arrivals(PAIRS * SHARE);
    const auto consume = [&](uint32_t index) {
        std::array<uint64_t, PAIRS> lowestDue{};
        for (uint64_t i = 0; i < SHARE; ++i) {
            std::optional<uint64_t> number;
            while (!(number = Take(queue))) ASSERT_TRUE(Await(CONSUMERS, index));
            ASSERT_GE(*number, lowestDue[*number % PAIRS]);
            lowestDue[*number % PAIRS] = *number + 1;
            arrivals[*number].fetch_add(1, std::memory_order_relaxed);
        }
        Submit(CONSUMERS, EVENT_CONTROL);
    };
    RunThreads(2 * PAIRS, [&](uint32_t index) { index < PAIRS ? produce(index) : consume(index - PAIRS); });
    for (const auto& count : arrivals) ASSERT_EQ(count, 1);
}

TEST_F(Queues, SubscriberThatRacesWithAnEnqueueGetsTheEventOrSeesTheBuffer) {
    constexpr uint64_t ROUNDS = 5000;
    const uint32_t queue = CreateQueue(1);
    Listen(1, 0);
    Listen(2, 0);
    halQueueSubF2NFEvent(DEV, queue, 2);
    std::thread producer([&] {
        for (uint64_t round = 0; round < ROUNDS; ++round) {
            while (Put(queue, round) != DRV_OK) ASSERT_TRUE(Await(2, 0));
        }
    });
    for (uint64_t round = 0; round < ROUNDS && !HasFailure(); ++round) {
        EXPECT_EQ(halQueueSubscribe(DEV, queue, 1, QUEUE_SUBSCRIBE_GROUP_FLAG), DRV_OK);
        while (FillState(queue) == QUEUE_STATE_EMPTY && Await(1, 0)) continue;
        EXPECT_EQ(halQueueUnsubscribe(DEV, queue), DRV_OK);
        EXPECT_EQ(Take(queue), round);
    }
    producer.join();
}

TEST_F(Queues, IdsAreReusedOnlyWhenNoFreshOneIsLeftAndStartAfresh) {
    Listen(GROUP, 0);
    ASSERT_EQ(CreateQueue(2), 0U);
    halQueueSubscribe(DEV, 0, GROUP, QUEUE_SUBSCRIBE_GROUP_FLAG);
    Put(0);
    Put(0);
    EXPECT_EQ(halQueueDestroy(DEV, 0), DRV_OK);
    EXPECT_EQ(Put(0), DRV_NO_SUCH_QUEUE);
    EXPECT_EQ(halQueueAttach(DEV, 0, 0), DRV_NO_SUCH_QUEUE);
    EXPECT_EQ(halQueueDestroy(DEV, 0), DRV_NO_SUCH_QUEUE);

    for (uint32_t id = 1; id < QUEUE_ID_LIMIT; ++id) ASSERT_EQ(CreateQueue(1), id);
    ASSERT_EQ(CreateQueue(2), 0U);
    EXPECT_EQ(FillState(0), QUEUE_STATE_EMPTY);
    EXPECT_EQ(halQueueSubscribe(DEV, 0, GROUP, QUEUE_SUBSCRIBE_GROUP_FLAG), DRV_OK);

    QueueCreateAttr attr{};
    attr.depth = 1;
    uint32_t id = 0;
    EXPECT_EQ(halQueueCreate(DEV, &attr, &id), DRV_NO_RESOURCE);
    EXPECT_EQ(hostQueueCount(DEV), QUEUE_ID_LIMIT);
    EXPECT_EQ(CreateQueue(1, DEV + 1), 0U);
}

TEST_F(Queues, DestroyingAndRecreatingUnderTrafficLeaksAndMixesNothing) {
    constexpr uint32_t BUSY_QUEUES = 2;
    for (uint32_t id = 0; id < QUEUE_ID_LIMIT; ++id) CreateQueue(1);
    std::atomic<bool> done{false};
    const auto recreate = [&] {
        for (uint32_t round = 0; round < 3000; ++round) {
            EXPECT_EQ(halQueueDestroy(DEV, round % BUSY_QUEUES), DRV_OK);
            EXPECT_EQ(CreateQueue(1 + round % 7), round % BUSY_QUEUES);
        }
        done = true;
    };
    const auto use = [&](uint32_t queue) {
        while (!done) {
            Put(queue, queue);
            Put(queue, queue);
            EXPECT_EQ(Take(queue).value_or(queue), queue);
        }
    };
    std::thread users([&] { RunThreads(2 * BUSY_QUEUES, [&](uint32_t index) { use(index % BUSY_QUEUES); }); });
    while (hostLiveBuffers() == 0) std::this_thread::yield();
    recreate();
    users.join();
    for (uint32_t queue = 0; queue < BUSY_QUEUES; ++queue) halQueueDestroy(DEV, queue);
}

TEST_F(Queues, CopyingCallsMoveHeadAndDataRaiseEventsAndNeverWait) {
    const uint32_t queue = CreateQueue(1);
    Listen(GROUP, 0);
    halQueueSubscribe(DEV, queue, GROUP, QUEUE_SUBSCRIBE_GROUP_FLAG);
    halQueueSubF2NFEvent(DEV, queue, GROUP);
    for (std::string data : {"payload", ""}) {
        std::string head(MBUF_HEAD_SIZE, 'h');
        std::string headCopy(MBUF_HEAD_SIZE, '-');
        std::string dataCopy(data.size(), '-');
        const BuffIovec from{head.data(), head.size(), 1, 0, data.data(), data.size()};
        const BuffIovec into{headCopy.data(), headCopy.size(), 1, 0, dataCopy.data(), dataCopy.size()};
        uint64_t length = 0;
        EXPECT_EQ(halQueuePeek(DEV, queue, &length, DRV_WAIT_FOREVER), DRV_QUEUE_EMPTY);
        EXPECT_EQ(halQueueDeQueueBuff(DEV, queue, &into, DRV_WAIT_FOREVER), DRV_QUEUE_EMPTY);

        EXPECT_EQ(halQueueEnQueueBuff(DEV, queue, &from, DRV_WAIT_FOREVER), DRV_OK);
        EXPECT_EQ(halQueueEnQueueBuff(DEV, queue, &from, DRV_WAIT_FOREVER), DRV_QUEUE_FULL);
        EXPECT_EQ(Await(GROUP, 0, 0), EVENT_DATA_ARRIVED);
        EXPECT_EQ(halQueuePeek(DEV, queue, &length, DRV_WAIT_FOREVER), DRV_OK);
        EXPECT_EQ(length, data.size());

        if (!data.empty()) {
            BuffIovec tooShort = into;
            --tooShort.dataLength;
            EXPECT_EQ(halQueueDeQueueBuff(DEV, queue, &tooShort, 0), DRV_INVALID_ARGUMENT);
        }
        EXPECT_EQ(halQueueDeQueueBuff(DEV, queue, &into, DRV_WAIT_FOREVER), DRV_OK);
        EXPECT_EQ(Await(GROUP, 0, 0), EVENT_FULL_TO_NOT_FULL);
        EXPECT_EQ(headCopy, head);
        EXPECT_EQ(dataCopy, data);
    }
}

TEST_F(Queues, SubscriptionIsSingleRaisesNothingAndReachesTheDeviceItsModeNames) {
    constexpr uint32_t OTHER = 1;
    const uint32_t queue = CreateQueue(8);
    EXPECT_EQ(halQueueSubscribe(DEV, queue, GROUP, QUEUE_SUBSCRIBE_GROUP_FLAG), DRV_NO_SUCH_GROUP);
    EXPECT_EQ(halQueueUnsubF2NFEvent(DEV, queue), DRV_NO_F2NF_SUBSCRIPTION);
    Listen(GROUP, 0);
    Listen(GROUP, 0, ALL_EVENTS, OTHER);
    for (const auto& [mode, target] :
         {std::pair(QUEUE_SUBSCRIBE_OWN_DEVICE, DEV), {QUEUE_SUBSCRIBE_RES_DEVICE, OTHER}}) {
        Put(queue);
        const QueueSubscribeParams params{DEV, queue, 1, QUEUE_EVENT_ENQUEUE, GROUP, mode, 0, OTHER, {}};
        EXPECT_EQ(halQueueSubEvent(&params), DRV_OK);
        EXPECT_EQ(halQueueSubscribe(DEV, queue, GROUP, QUEUE_SUBSCRIBE_GROUP_FLAG), DRV_ALREADY_SUBSCRIBED);
        EXPECT_EQ(Await(GROUP, 0, 0, target), std::nullopt);
        Put(queue);
        EXPECT_EQ(Await(GROUP, 0, 0, target), EVENT_DATA_ARRIVED);
        const QueueUnsubscribeParams end{DEV, queue, QUEUE_EVENT_ENQUEUE, {}};
        EXPECT_EQ(halQueueUnsubEvent(&end), DRV_OK);
        Put(queue);
        EXPECT_EQ(Await(GROUP, 0, 0, target), std::nullopt);
    }
    halQueueDestroy(DEV, queue);
}

TEST_F(Queues, ReportRightsGrantsAndFigures) {
    uint32_t queue = CreateQueue(2);
    uint8_t rights = 0;
    const QueueArea input{&queue, sizeof(queue)};
    QueueArea output{&rights, sizeof(rights)};
    EXPECT_EQ(halQueueQuery(DEV, QUEUE_QUERY_RIGHTS, &input, &output), DRV_OK);
    EXPECT_EQ(rights, QUEUE_RIGHT_TAKE | QUEUE_RIGHT_PUT);
    hostSetQueueRights(DEV, queue, QUEUE_RIGHT_TAKE);
    EXPECT_EQ(halQueueQuery(DEV, QUEUE_QUERY_RIGHTS, &input, &output), DRV_OK);
    EXPECT_EQ(rights, QUEUE_RIGHT_TAKE);
    EXPECT_EQ(halQueueGrant(DEV, queue, 42, QUEUE_RIGHT_PUT), DRV_OK);
    EXPECT_EQ(hostGrantedRights(DEV, queue, 42), QUEUE_RIGHT_PUT);
    EXPECT_EQ(hostGrantedRights(DEV, queue, 43), 0U);

    Listen(GROUP, 0);
    halQueueSubF2NFEvent(DEV, queue, GROUP);
    for (int i = 0; i < 3; ++i) Put(queue);
    Take(queue);
    QueueInfo info{};
    EXPECT_EQ(halQueueQueryInfo(DEV, queue, &info), DRV_OK);
    EXPECT_EQ(std::tuple(info.size, info.depth, info.subGroupId, info.subF2NFGroupId), std::tuple(1, 2, -1, 5));
    EXPECT_EQ(std::tuple(info.enqueCnt, info.enqueFailCnt, info.dequeCnt, info.f2nfEventOk), std::tuple(2, 1, 1, 1));
    halQueueDestroy(DEV, queue);
}

}  // namespace
}  // namespace veltra::test
