// Numbered buffers, by which a test tells a lost, repeated, reordered or damaged one:
//
//     ASSERT_TRUE(Send(src, Sequence(1, 50)));
//     EXPECT_TRUE(Receives(dst, Sequence(1, 50)));
//     EXPECT_TRUE(StaysEmpty(dst));
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <vector>

#include "client/queue.h"

namespace bkx::test {

using Numbers = std::vector<uint64_t>;

Numbers Sequence(uint64_t first, size_t count, uint64_t step = 1);

// The number is the transaction id, and decides every byte of the data and of the head before the trailer.
// A length of 0 leaves the length to the number too.
client::Buffer Numbered(uint64_t number, uint64_t length = 0);
[[nodiscard]] testing::AssertionResult IsNumbered(const client::Buffer& buffer, uint64_t number, uint64_t length = 0);

// Waits for room where it must.
[[nodiscard]] testing::AssertionResult Send(const client::Queue& queue, const Numbers& numbers);
// Sends on a thread of its own and reports a failure itself. Destroying the future waits for the thread.
[[nodiscard]] std::future<void> SendInBackground(const client::Queue& queue, Numbers numbers);

// Sends 1, 2, 3 and on into the queue, one a millisecond, from a thread of its own, until it is destroyed or the
// queue is full. A spared thread's driver calls never meet a fault that the test has set.
class Producer {
public:
    explicit Producer(const client::Queue& queue, bool spared = false);
    ~Producer() { Stop(); }
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // Waits for the thread to end, and answers how many buffers it sent.
    uint64_t Stop();

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::future<void> loop_;
};

// The next buffers of the queue are these, intact and in this order.
[[nodiscard]] testing::AssertionResult Receives(const client::Queue& queue, const Numbers& numbers);
[[nodiscard]] std::future<void> ReceiveInBackground(const client::Queue& queue, Numbers numbers);
// The numbers of the next `count` buffers; fewer if they do not come. Reports a damaged buffer as a failure.
Numbers ReceiveNumbers(const client::Queue& queue, size_t count);

// Waits until the queue holds exactly `count` buffers.
[[nodiscard]] testing::AssertionResult ComesToHold(const client::Queue& queue, uint32_t count);
// The queue is empty once the library has come to rest.
[[nodiscard]] testing::AssertionResult StaysEmpty(const client::Queue& queue);

}  // namespace bkx::test
