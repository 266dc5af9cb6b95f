// The pace at which the library repeats a driver call that keeps failing, whatever else moves meanwhile.
#include <atomic>
#include <future>
#include <thread>

#include "support/library_test.h"

namespace bkx::test {
namespace {

using client::Clock;
using std::chrono::milliseconds;

// One cycle and the quick retries that follow it at once.
constexpr uint64_t QUICK_CALLS = 4;
// What the statistics thread waits between two rounds of retries that it begins: the first on its next tick but one,
// so within two ticks, and then the doubling waits.
constexpr milliseconds TICK{100};
constexpr milliseconds BACK_OFF[] = {milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1000),
                                     milliseconds(1000)};
// A retry comes no sooner than its wait, and this much later at most: the time that a busy machine may take to wake
// the statistics thread and a worker.
constexpr milliseconds LATE_ALLOWANCE{250};

// The moments at which failed calls are seen, by a thread that looks every millisecond.
class FailureTimes {
public:
    explicit FailureTimes(const DriverFault& fault)
        : watcher_(std::async(std::launch::async, [this, &fault] {
              uint64_t seen = 0;
              while (!stop_) {
                  const uint64_t hits = fault.Hits();
                  if (hits != seen) {
                      const std::lock_guard lock(mutex_);
                      times_.insert(times_.end(), hits - seen, Clock::now());
                      seen = hits;
                  }
                  std::this_thread::sleep_for(milliseconds(1));
              }
          })) {}
    ~FailureTimes() {
        stop_ = true;
        watcher_.wait();
    }
    FailureTimes(const FailureTimes&) = delete;
    FailureTimes& operator=(const FailureTimes&) = delete;

    // The first `count` of them, once they have been seen.
    std::vector<Clock::time_point> First(size_t count) {
        const bool seen = Eventually([&] {
            const std::lock_guard lock(mutex_);
            return times_.size() >= count;
        });
        const std::lock_guard lock(mutex_);
        EXPECT_TRUE(seen) << times_.size() << " calls failed, " << count << " were due";
        return {times_.begin(), times_.begin() + static_cast<ptrdiff_t>(std::min(count, times_.size()))};
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
    std::future<void> watcher_;
};

milliseconds Between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from);
}

// After the quick calls, each retry comes after its wait: the first within two ticks, and then the doubling ones.
testing::AssertionResult FollowsTheBackOff(const std::vector<Clock::time_point>& times) {
    constexpr size_t RETRIES = std::size(BACK_OFF) + 1;
    if (times.size() < QUICK_CALLS + RETRIES) return testing::AssertionFailure() << "too few calls failed";
    const milliseconds quick = Between(times.front(), times[QUICK_CALLS - 1]);
    const milliseconds first = Between(times[QUICK_CALLS - 1], times[QUICK_CALLS]);
    if (quick >= TICK || first > 2 * TICK + LATE_ALLOWANCE) {
        return testing::AssertionFailure() << "the quick calls took " << quick.count()
                                           << " ms, and the first retry came " << first.count() << " ms after them";
    }
    for (size_t retry = 1; retry < RETRIES; ++retry) {
        const milliseconds wait = Between(times[QUICK_CALLS + retry - 1], times[QUICK_CALLS + retry]);
        const milliseconds due = BACK_OFF[retry - 1];
        // The watcher sees each call up to a millisecond late, and a tick may end a little early.
        if (wait < due - milliseconds(10) || wait > due + LATE_ALLOWANCE) {
            return testing::AssertionFailure() << "retry " << retry << " came " << wait.count()
                                               << " ms after the one before, " << due.count() << " ms were due";
        }
    }
    return testing::AssertionSuccess();
}

struct PacedCall {
    const char* name;
    const char* function;
    uint32_t dstDevice;  // another device than the source's makes the push a DMA copy
    bool asGroup;        // the route's source is a group of one member
};

void PrintTo(const PacedCall& call, std::ostream* out) {
    *out << call.name;
}

// A source feeds a destination that holds one buffer, and 2 waits for room while 1 is there. Then the consumer takes
// 1, and every push of 2, or the resume of the source after it, fails.
class RetryPace : public LibraryTest, public testing::WithParamInterface<PacedCall> {
protected:
    void SetUp() override {
        InitKxParams params = OneDevice();
        params.devIds = {SECOND_DEVICE};
        Start(params);
        ASSERT_EQ(Client().AddRoute(GetParam().asGroup ? Endpoint::Group(NewGroup({src_})) : src_, dst_), BKX_OK);
        HoldWithTheNextBehind(1);
    }

    // The destination holds `held`, and the buffer after it waits for room.
    void HoldWithTheNextBehind(uint64_t held) {
        ASSERT_TRUE(Send(src_, {held, held + 1}));
        ASSERT_TRUE(ComesToHold(dst_, 1));
        ASSERT_TRUE(BecomesIdle());
    }

    // Takes the buffer that the destination holds, so that the push of the next one fails, and answers when each
    // failed call was seen.
    std::vector<Clock::time_point> FailWhileItLasts(uint64_t held) {
        const DriverFault fault(GetParam().function, DRV_NO_RESOURCE);
        FailureTimes times(fault);
        EXPECT_TRUE(Receives(dst_, {held}));
        return times.First(QUICK_CALLS + std::size(BACK_OFF) + 1);
    }

    const Queue src_;
    const Queue dst_{1, GetParam().dstDevice};
};

INSTANTIATE_TEST_SUITE_P(, RetryPace,
                         testing::Values(PacedCall{"Enqueue", "halQueueEnQueue", MAIN_DEVICE, false},
                                         PacedCall{"CopyAllocation", "halMbufAllocEx", SECOND_DEVICE, false},
                                         PacedCall{"ResumeOfGroup", "halQueueSubEvent", MAIN_DEVICE, true}),
                         [](const auto& test) { return test.param.name; });

// A second fault after the first has passed begins with the short waits again.
TEST_P(RetryPace, LastingFailureIsRetriedAfterWaitsThatDoubleAndStartAnewOnceItPasses) {
    EXPECT_TRUE(FollowsTheBackOff(FailWhileItLasts(1)));
    ASSERT_TRUE(Receives(dst_, {2}));
    ASSERT_NO_FATAL_FAILURE(HoldWithTheNextBehind(3));

    EXPECT_TRUE(FollowsTheBackOff(FailWhileItLasts(3)));
    EXPECT_TRUE(Receives(dst_, {4}));
    ASSERT_TRUE(Send(src_, {5}));
    EXPECT_TRUE(Receives(dst_, {5}));
    EXPECT_TRUE(WakesNobodyForAWhile());
}

using RefusedResumeOfAMember = LibraryTest;

// A group that feeds two destinations holds 2 while both are full, and its member is paused. Room in the first lets 2
// in there, and the resume of the member that follows is refused, while the group still waits for the second; so is
// the one after room in the second, and then the group waits for both with 3. The member owes the resume itself: the
// library sleeps while the group can take nothing, and the push that ends the wait repeats the resume. 4 comes to the
// member after the driver has recovered, and only that resume lets it be announced.
TEST_F(RefusedResumeOfAMember, GroupThatWaitsForAPushLetsTheMemberRepeatItAndLosesNothing) {
    Start();
    const Queue member, first(1), second(1);
    const Endpoint group = Endpoint::Group(NewGroup({member}));
    ASSERT_EQ(Client().AddRoute(group, first), BKX_OK);
    ASSERT_EQ(Client().AddRoute(group, second), BKX_OK);
    ASSERT_TRUE(Send(member, {1, 2, 3}));
    ASSERT_TRUE(ComesToHold(first, 1));
    ASSERT_TRUE(ComesToHold(second, 1));
    ASSERT_TRUE(BecomesIdle());
    {
        const DriverFault fault("halQueueSubEvent", DRV_NO_RESOURCE);
        ASSERT_TRUE(Receives(first, {1}));
        ASSERT_TRUE(fault.Strikes());
        ASSERT_TRUE(ComesToHold(first, 1));
        ASSERT_TRUE(Receives(second, {1}));
        ASSERT_TRUE(ComesToHold(second, 1));
        ASSERT_TRUE(BecomesIdle());
    }
    ASSERT_TRUE(Send(member, {4}));

    for (uint64_t number = 2; number <= 4; ++number) {
        EXPECT_TRUE(Receives(first, {number}));
        EXPECT_TRUE(Receives(second, {number}));
    }
    EXPECT_TRUE(StaysEmpty(first));
    EXPECT_TRUE(StaysEmpty(second));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// Buffers that go round and round another route, as long as it lives.
class Traffic {
public:
    Traffic(const Queue& src, const Queue& dst)
        : loop_(std::async(std::launch::async, [this, &src, &dst] {
              for (uint64_t number = 1; !stop_; ++number) {
                  if (!src.Send(Numbered(number)) || !IsNumbered(dst.Receive(), number)) return;
                  ++moved_;
              }
          })) {}
    ~Traffic() {
        stop_ = true;
        loop_.wait();
    }
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    uint64_t Moved() const { return moved_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> moved_{0};
    std::future<void> loop_;
};

struct BesideTraffic {
    const char* name;
    const char* function;
    bool clientDst;         // the failing route copies into a client queue, on threads of its own; else by DMA
    const char* errorLine;  // told once when the failures begin
};

void PrintTo(const BesideTraffic& fault, std::ostream* out) {
    *out << fault.name;
}

// A busy route beside one whose push keeps failing. Neither the busy route nor its ends make the failing call.
class RetryBesideTraffic : public LibraryTest, public testing::WithParamInterface<BesideTraffic> {};

INSTANTIATE_TEST_SUITE_P(
    , RetryBesideTraffic,
    testing::Values(BesideTraffic{"CopyAllocation", "halMbufAllocEx", false, "halMbufAllocEx failed"},
                    BesideTraffic{"ClientQueueCopy", "halQueueEnQueueBuff", true, "halQueueEnQueueBuff queue id"}),
    [](const auto& test) { return test.param.name; });

// The passes of the busy route would repeat the push at once, and it would log every time.
TEST_P(RetryBesideTraffic, LastingFailureKeepsTheBackOffsPaceAndLogsOnceWhileAnotherRouteIsBusy) {
    constexpr milliseconds SETTLE{2000};  // by then the waits are near their longest
    constexpr milliseconds WINDOW{3000};
    InitKxParams params = OneDevice();
    params.devIds = {SECOND_DEVICE};
    Start(params);
    const Queue failing, copied(1, GetParam().clientDst ? MAIN_DEVICE : SECOND_DEVICE), busy, busyDst;
    const Endpoint to = GetParam().clientDst ? Endpoint::ClientQueue(copied) : Endpoint(copied);
    ASSERT_EQ(Client().AddRoute(failing, to), BKX_OK);
    ASSERT_EQ(Client().AddRoute(busy, busyDst), BKX_OK);
    ASSERT_TRUE(Send(failing, {1, 2}));
    ASSERT_TRUE(ComesToHold(copied, 1));
    ASSERT_TRUE(BecomesIdle());
    {
        const Traffic traffic(busy, busyDst);
        const DriverFault fault(GetParam().function, DRV_NO_RESOURCE);
        ASSERT_TRUE(Receives(copied, {1}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() >= QUICK_CALLS; }));
        std::this_thread::sleep_for(SETTLE);

        const uint64_t hitsBefore = fault.Hits();
        const uint64_t movedBefore = traffic.Moved();
        std::this_thread::sleep_for(WINDOW);
        const uint64_t hits = fault.Hits() - hitsBefore;
        EXPECT_LE(hits, WINDOW / BACK_OFF[std::size(BACK_OFF) - 1] + 1)
            << "calls failed in " << WINDOW.count() << " ms";
        EXPECT_GT(hits, 0U) << "nobody tried again";
        ASSERT_GT(traffic.Moved(), movedBefore) << "the other route stood still";
        EXPECT_EQ(Log().Count(GetParam().errorLine), 1U);
    }
    EXPECT_TRUE(Receives(copied, {2}));
    EXPECT_TRUE(StaysEmpty(copied));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

// A producer that keeps sending raises an event with each buffer, and so a pass, while every dequeue fails: the route's
// own and the cycle's take of its tokens. Neither may be repeated by each of those passes.
TEST_F(RetryBesideTraffic, LastingFailureOfEveryDequeueKeepsTheBackOffsPaceWhileAProducerSends) {
    constexpr milliseconds SETTLE{2000};
    constexpr milliseconds WINDOW{3000};
    constexpr uint64_t CALLS_PER_ROUND = 2;  // the source's dequeue and the take of a token
    constexpr uint32_t DEPTH = 8192;         // room for what the producer sends meanwhile
    Start();
    const Queue src(DEPTH), dst(DEPTH);
    ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
    uint64_t sent = 0;
    uint64_t hits = 0;
    {
        const DriverFault fault("halQueueDeQueue", DRV_NO_RESOURCE);
        Producer producer(src);
        ASSERT_TRUE(fault.Strikes());
        hits = fault.HitsOnceSettled(SETTLE, WINDOW);
        sent = producer.Stop();
    }
    EXPECT_LE(hits, CALLS_PER_ROUND * (WINDOW / BACK_OFF[std::size(BACK_OFF) - 1] + 1))
        << "dequeues failed in " << WINDOW.count() << " ms while " << sent << " buffers were sent";
    EXPECT_EQ(Log().Count("halQueueDeQueue error"), 1U);
    EXPECT_TRUE(Receives(dst, Sequence(1, sent)));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

struct TrailerRoute {
    const char* name;
    bool sourceGroup;  // else a source that feeds a hash group
};

void PrintTo(const TrailerRoute& route, std::ostream* out) {
    *out << route.name;
}

// Sources that read the transaction id of every buffer, while the driver cannot say where a buffer's head is.
class UnreadableTrailer : public LibraryTest, public testing::WithParamInterface<TrailerRoute> {
protected:
    void SetUp() override { Start(); }
};

INSTANTIATE_TEST_SUITE_P(, UnreadableTrailer,
                         testing::Values(TrailerRoute{"SourceOfAHashGroup", false},
                                         TrailerRoute{"MembersOfASourceGroup", true}),
                         [](const auto& test) { return test.param.name; });

// The buffers wait in the sources until the route is bound, because the producer needs the call too.
TEST_P(UnreadableTrailer, LastingFailureLosesNoBufferAndTheyMoveOnOnceItPasses) {
    const std::vector<Queue> sources = MakeQueues(GetParam().sourceGroup ? 2 : 1);
    const Queue dst;
    for (uint64_t number = 1; number <= 6; ++number) {
        ASSERT_TRUE(Send(sources[number % sources.size()], {number}));
    }
    const Endpoint from = GetParam().sourceGroup ? Endpoint::Group(NewGroup(EndpointsOf(sources))) : sources[0];
    const Endpoint to = GetParam().sourceGroup ? dst : Endpoint::Group(NewGroup({dst}), GroupPolicy::HASH);
    {
        const DriverFault fault("halMbufGetPrivInfo", DRV_NO_RESOURCE);
        ASSERT_EQ(Client().AddRoute(from, to), BKX_OK);
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > 2 * QUICK_CALLS; }))
            << fault.Hits() << " calls failed, and then nobody tried again";
        EXPECT_EQ(LiveBuffers(), 6U);
        EXPECT_EQ(Log().Count("halMbufGetPrivInfo from mbuf in entity"), sources.size());
    }

    EXPECT_TRUE(Receives(dst, Sequence(1, 6)));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

using FailingEventWait = LibraryTest;

// Ten workers of each kind and the control server wait for events; none of them may poll.
TEST_F(FailingEventWait, LastingFailurePausesTheWaitersLongerAndLongerAndTheyServeOnceItPasses) {
    constexpr uint64_t WAITERS = 21;
    constexpr milliseconds SETTLE{3000};  // by then each waiter pauses for the longest
    constexpr milliseconds WINDOW{2000};
    constexpr milliseconds LONGEST_PAUSE{500};
    Start();
    ASSERT_TRUE(BecomesIdle());
    {
        const DriverFault fault("halEschedWaitEvent", DRV_NO_RESOURCE);
        ASSERT_TRUE(fault.Strikes());
        EXPECT_LE(fault.HitsOnceSettled(SETTLE, WINDOW), WAITERS * (WINDOW / LONGEST_PAUSE + 1))
            << "waits failed in " << WINDOW.count() << " ms";
    }

    const Queue src, dst;
    ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
    ASSERT_TRUE(Send(src, {1}));
    EXPECT_TRUE(Receives(dst, {1}));
}

using RetryAfterRestart = LibraryTest;

// A stop in the midst of a lasting failure leaves nothing for the next start to repeat.
TEST_F(RetryAfterRestart, RetryOwedAtTheStopIsForgotten) {
    Start();
    {
        const Queue src, dst(1);
        ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
        ASSERT_TRUE(Send(src, {1, 2}));
        ASSERT_TRUE(ComesToHold(dst, 1));
        ASSERT_TRUE(BecomesIdle());
        const DriverFault fault("halQueueEnQueue", DRV_NO_RESOURCE);
        ASSERT_TRUE(Receives(dst, {1}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > QUICK_CALLS; }));
        Stop();
    }
    Start();

    EXPECT_TRUE(WakesNobodyForAWhile());
}

// The same for a copy into a client queue, whose thread leaves the retry to the next pass.
TEST_F(RetryAfterRestart, RetryOwedForACopyAtTheStopIsForgotten) {
    Start();
    {
        const Queue src, dst(1);
        ASSERT_EQ(Client().AddRoute(src, Endpoint::ClientQueue(dst)), BKX_OK);
        ASSERT_TRUE(Send(src, {1, 2}));
        ASSERT_TRUE(ComesToHold(dst, 1));
        ASSERT_TRUE(BecomesIdle());
        const DriverFault fault("halQueueEnQueueBuff", DRV_NO_RESOURCE);
        ASSERT_TRUE(Receives(dst, {1}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > QUICK_CALLS + 1; }));
        Stop();
    }
    Start();

    EXPECT_TRUE(WakesNobodyForAWhile());
}

}  // namespace
}  // namespace bkx::test
