// The fixture of the driver's tests. It calls the driver directly, with nothing of the library or its client between.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "veltra/hal.h"
#include "veltra/host_controls.h"

namespace veltra::test {

inline constexpr uint32_t DEV = 0;
inline constexpr uint32_t GROUP = 5;
inline constexpr int32_t PATIENCE_MS = 30000;  // ends a test that has failed
inline constexpr uint64_t ALL_EVENTS = ~uint64_t{0};

class DriverTest : public testing::Test {
protected:
    // Runs after each test, also after one that an ASSERT has cut short; such a test may then
    // report its unfreed buffers as a further failure. The count of misuses is compared with what
    // this test alone expects, so misuses carried over from elsewhere would fail it.
    void TearDown() override {
        EXPECT_EQ(hostLiveBuffers(), 0U);
        EXPECT_EQ(hostMisuseCount(), expectedMisuse_);
    }

    // A test that uses a freed handle on purpose adds one here for each such call.
    uint64_t expectedMisuse_ = 0;
};

// The helpers that return a value check with EXPECT, since a fatal ASSERT works only in functions
// returning void. After a failure the caller gets null. The address is borrowed and ends with the
// buffer's last handle.
inline void* DataOf(Mbuf* mbuf) {
    void* data = nullptr;
    EXPECT_EQ(halMbufGetBuffAddr(mbuf, &data), DRV_OK);
    return data;
}

// Checks the size too, so that callers may use the bytes from 0 to MBUF_HEAD_SIZE - 1 without
// asking again.
inline uint8_t* HeadOf(Mbuf* mbuf) {
    void* head = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(halMbufGetPrivInfo(mbuf, &head, &size), DRV_OK);
    EXPECT_EQ(size, MBUF_HEAD_SIZE);
    return static_cast<uint8_t*>(head);
}

// The caller owns the handle and has to free it or hand it to a queue.
inline Mbuf* Allocate(uint64_t size) {
    Mbuf* mbuf = nullptr;
    EXPECT_EQ(halMbufAlloc(size, &mbuf), DRV_OK);
    return mbuf;
}

inline uint32_t CreateQueue(uint32_t depth, uint32_t dev = DEV) {
    QueueCreateAttr attr{};
    attr.depth = depth;
    uint32_t id = 0;
    EXPECT_EQ(halQueueCreate(dev, &attr, &id), DRV_OK);
    return id;
}

// Enqueues a buffer that holds the number, and answers the driver's result.
inline int32_t Put(uint32_t queue, uint64_t number = 0, uint32_t dev = DEV) {
    Mbuf* mbuf = Allocate(sizeof(number));
    std::memcpy(DataOf(mbuf), &number, sizeof(number));
    const int32_t result = halQueueEnQueue(dev, queue, mbuf);
    // A queue that accepts the buffer takes over its handle. After a refusal it still belongs to
    // this function, and keeping it would show up as a live buffer in TearDown.
    if (result != DRV_OK) halMbufFree(mbuf);
    return result;
}

// Answers nothing for any failure, whether the queue is empty or the call was refused. It suits
// only buffers of at least eight bytes, such as those from Put.
inline std::optional<uint64_t> Take(uint32_t queue) {
    Mbuf* mbuf = nullptr;
    if (halQueueDeQueue(DEV, queue, &mbuf) != DRV_OK) return std::nullopt;
    uint64_t number = 0;
    // The number has to be copied out before the buffer is freed.
    std::memcpy(&number, DataOf(mbuf), sizeof(number));
    EXPECT_EQ(halMbufFree(mbuf), DRV_OK);
    return number;
}

inline uint32_t FillState(uint32_t queue) {
    uint32_t state = 0;
    EXPECT_EQ(halQueueGetStatus(DEV, queue, QUEUE_ITEM_FILL_STATE, sizeof(state), &state), DRV_OK);
    return state;
}

inline void Listen(uint32_t group, uint32_t threadIndex, uint64_t bitmap = ALL_EVENTS, uint32_t dev = DEV) {
    // The result is not checked, because a test may listen with several groups on one device,
    // which is then attached already.
    halEschedAttachDevice(dev);
    EXPECT_EQ(halEschedCreateGrp(dev, group, EVENT_GROUP_ANY_CPU), DRV_OK);
    EXPECT_EQ(halEschedSubscribeEvent(dev, group, threadIndex, bitmap), DRV_OK);
}

inline EventSubmission Submission(uint32_t group, uint32_t eventId, uint32_t subEventId = 0) {
    EventSubmission submission{};
    // Addresses the event to this very process, where Listen has created the groups.
    submission.pid = getpid();
    submission.groupId = group;
    submission.eventId = eventId;
    submission.subEventId = subEventId;
    return submission;
}

inline int32_t Submit(uint32_t group, uint32_t eventId, uint32_t subEventId = 0) {
    const EventSubmission submission = Submission(group, eventId, subEventId);
    return halEschedSubmitEvent(DEV, &submission);
}

// The id of the next event.
inline std::optional<uint32_t> Await(uint32_t group, uint32_t threadIndex, int32_t timeout = PATIENCE_MS,
                                     uint32_t dev = DEV) {
    event_info event{};
    // A timeout and a refused call look the same to the caller, namely no event.
    if (halEschedWaitEvent(dev, group, threadIndex, timeout, &event) != DRV_OK) return std::nullopt;
    return event.eventId;
}

// Runs body(0) to body(count - 1), each on a thread of its own, and waits for them.
template <typename Body>
void RunThreads(uint32_t count, Body body) {
    std::vector<std::thread> threads;
    // Each thread gets its own copy of the body. What the body captured by reference is still
    // shared, and it stays alive because the threads are joined before this function returns.
    for (uint32_t index = 0; index < count; ++index) threads.emplace_back(body, index);
    for (std::thread& thread : threads) thread.join();
}

}  // namespace veltra::test
