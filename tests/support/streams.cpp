/*
 * Streams numbered buffers through queues and checks that they arrive whole. A buffer's length,
 * data and head follow from its number alone, so the receiving side needs no copy of what was
 * sent: Numbered builds it and IsNumbered derives the same bytes again. The sending and receiving
 * helpers loop over these two, in the caller's thread or in one of their own.
 */
#include "support/streams.h"

#include <chrono>
#include <thread>
#include <utility>

#include "support/waiting.h"
#include "tramline/head_trailer.h"
#include "veltra/host_controls.h"

namespace bkx::test {
namespace {

using client::Buffer;
using client::Queue;
using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

// The pattern stops where the trailer begins, so the trailer's bytes are neither filled nor
// compared by it.
constexpr size_t HEAD_BEFORE_TRAILER = MBUF_HEAD_SIZE - sizeof(HeadTrailer);
constexpr uint64_t SHORTEST_LENGTH = 8;
constexpr uint64_t LENGTH_SPREAD = 57;

uint64_t LengthOf(uint64_t number, uint64_t length) {
    // Zero asks for a length derived from the number, from 8 to 64: number 100 gives 8 + 43 = 51.
    return length != 0 ? length : SHORTEST_LENGTH + number % LENGTH_SPREAD;
}

// The bytes of the number over and over, each round raised by one.
uint8_t PatternByte(uint64_t number, size_t index) {
    // The lowest byte comes first and the sum wraps at 256. For 0x0102, index 0 gives 2, index 1
    // gives 1 and index 8, in the second round, gives 3.
    return (number >> (index % sizeof(number) * 8)) + index / sizeof(number);
}

void WritePattern(uint8_t* bytes, size_t length, uint64_t number) {
    for (size_t i = 0; i < length; ++i) bytes[i] = PatternByte(number, i);
}

bool HasPattern(const uint8_t* bytes, size_t length, uint64_t number) {
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] != PatternByte(number, i)) return false;
    }
    return true;
}

}  // namespace

Numbers Sequence(uint64_t first, size_t count, uint64_t step) {
    Numbers numbers(count);
    for (size_t i = 0; i < count; ++i) numbers[i] = first + i * step;
    return numbers;
}

Buffer Numbered(uint64_t number, uint64_t length) {
    Buffer buffer = Buffer::Allocate(LengthOf(number, length));
    WritePattern(buffer.Data(), LengthOf(number, length), number);
    // The head takes the complement, so head bytes that end up in the data, or the reverse, do not
    // pass for the right ones.
    WritePattern(buffer.Head(), HEAD_BEFORE_TRAILER, ~number);
    buffer.SetTransId(number);
    return buffer;
}

AssertionResult IsNumbered(const Buffer& buffer, uint64_t number, uint64_t length) {
    // An empty buffer has to be ruled out before its fields are read.
    if (!buffer) return AssertionFailure() << "buffer " << number << " did not come";
    if (buffer.TransId() != number) return AssertionFailure() << "got buffer " << buffer.TransId() << " for " << number;
    if (buffer.Length() != LengthOf(number, length)) {
        return AssertionFailure() << "buffer " << number << " has length " << buffer.Length();
    }
    if (!HasPattern(buffer.Data(), buffer.Length(), number)) {
        return AssertionFailure() << "the data of buffer " << number << " is damaged";
    }
    if (!HasPattern(buffer.Head(), HEAD_BEFORE_TRAILER, ~number)) {
        return AssertionFailure() << "the head of buffer " << number << " is damaged";
    }
    return AssertionSuccess();
}

AssertionResult Send(const Queue& queue, const Numbers& numbers) {
    for (const uint64_t number : numbers) {
        if (!queue.Send(Numbered(number))) {
            return AssertionFailure() << "queue " << queue.Id() << " did not take buffer " << number;
        }
    }
    return AssertionSuccess();
}

std::future<void> SendInBackground(const Queue& queue, Numbers numbers) {
    // The queue is held by reference and must outlive the task, while the numbers are moved in.
    // The caller must keep the future, since its destructor waits for the task and a dropped one
    // would make this call block.
    return std::async(std::launch::async, [&queue, all = std::move(numbers)] { EXPECT_TRUE(Send(queue, all)); });
}

AssertionResult Receives(const Queue& queue, const Numbers& numbers) {
    for (const uint64_t number : numbers) {
        // Order matters here: the first buffer that is missing or out of turn ends the check, and
        // later ones stay in the queue.
        AssertionResult result = IsNumbered(queue.Receive(), number);
        if (!result) return result << " in queue " << queue.Id();
    }
    return AssertionSuccess();
}

std::future<void> ReceiveInBackground(const Queue& queue, Numbers numbers) {
    return std::async(std::launch::async, [&queue, all = std::move(numbers)] { EXPECT_TRUE(Receives(queue, all)); });
}

Numbers ReceiveNumbers(const Queue& queue, size_t count) {
    Numbers numbers;
    while (numbers.size() < count) {
        const Buffer buffer = queue.Receive();
        // Gives fewer numbers than asked for when a receive comes back empty. The order is left to
        // the caller, as each buffer is checked against the number it carries itself.
        if (!buffer) break;
        numbers.push_back(buffer.TransId());
        EXPECT_TRUE(IsNumbered(buffer, numbers.back()));
    }
    return numbers;
}

AssertionResult ComesToHold(const Queue& queue, uint32_t count) {
    if (Eventually([&] { return queue.Size() == count; })) return AssertionSuccess();
    return AssertionFailure() << "queue " << queue.Id() << " holds " << queue.Size() << " buffers, not " << count;
}

AssertionResult StaysEmpty(const Queue& queue) {
    // The queue is looked at only after the wait for idleness has succeeded; a buffer found then
    // is taken out of it.
    AssertionResult idle = BecomesIdle();
    if (!idle) return idle;
    const Buffer buffer = queue.TryReceive();
    if (!buffer) return AssertionSuccess();
    return AssertionFailure() << "queue " << queue.Id() << " got buffer " << buffer.TransId();
}

Producer::Producer(const Queue& queue, bool spared)
    : loop_(std::async(std::launch::async, [this, &queue, spared] {
          hostSpareThread(spared);
          // Numbers run from 1 without gaps. A buffer counts once the queue has taken it, and the
          // first refusal ends the loop.
          for (Buffer buffer = Numbered(1); !stop_ && queue.TrySend(buffer); buffer = Numbered(sent_ + 1)) {
              ++sent_;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
      })) {}

uint64_t Producer::Stop() {
    stop_ = true;
    // The count is final only after the loop has ended, so it is read after the wait.
    loop_.wait();
    return sent_;
}

}  // namespace bkx::test
