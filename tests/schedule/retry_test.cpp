// The pace at which the library repeats a driver call that keeps failing, whatever else moves meanwhile.
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "support/call_gate.h"
#include "support/library_test.h"

namespace bkx::test {
namespace {

using client::Clock;
using std::chrono::milliseconds;

// One cycle and the quick retries that follow it at once.
constexpr uint64_t QUICK_CALLS = 4;
// The waits between the later retries of one failing call: they double up to the longest.
constexpr milliseconds BACK_OFF[] = {milliseconds(5),  milliseconds(10),  milliseconds(20), milliseconds(40),
                                     milliseconds(80), milliseconds(100), milliseconds(100)};
constexpr milliseconds LONGEST_WAIT = BACK_OFF[std::size(BACK_OFF) - 1];
// A retry comes no sooner than its wait, and this much later at most: the time that a busy machine may take to wake a
// worker.
constexpr milliseconds LATE_ALLOWANCE{250};
// Calls that keep failing over a window, against the longest wait: room for a loaded machine, far below the thousands
// that a call repeated by every pass would make.
constexpr uint64_t MostCallsOver(milliseconds window) {
    return PACED_CALLS_ROOM * (window / LONGEST_WAIT + 1);
}
// Once a fault has passed, or after a passing failure, a buffer arrives within the longest wait and a worker's
// wake-up; far below the waits of a pace that other calls set.
constexpr milliseconds PROMPTLY{250};

// How late the watcher below may see a call under the thread sanitizer on a loaded machine.
constexpr milliseconds SEEN_LATE{20};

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

// After the quick calls, each retry comes after its wait.
testing::AssertionResult FollowsTheBackOff(const std::vector<Clock::time_point>& times) {
    constexpr size_t RETRIES = std::size(BACK_OFF) + 1;
    if (times.size() < QUICK_CALLS + RETRIES) return testing::AssertionFailure() << "too few calls failed";
    const milliseconds quick = Between(times.front(), times[QUICK_CALLS - 1]);
    if (quick >= LATE_ALLOWANCE)
        return testing::AssertionFailure() << "the quick calls took " << quick.count() << " ms";
    for (size_t retry = 1; retry < RETRIES; ++retry) {
        const milliseconds wait = Between(times[QUICK_CALLS + retry - 2], times[QUICK_CALLS + retry - 1]);
        const milliseconds due = BACK_OFF[retry - 1];
        // The watcher sees each call a little late, the later on a busy machine, and so a wait may look shorter by as
        // much: the short waits are judged by their upper bound alone, and a call that no back-off holds shows at the
        // long ones.
        if (wait + SEEN_LATE < due / 2 || wait > due + LATE_ALLOWANCE) {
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
    constexpr milliseconds SETTLE{2000};  // by then the waits are at their longest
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
        EXPECT_LE(hits, MostCallsOver(WINDOW)) << "calls failed in " << WINDOW.count() << " ms";
        EXPECT_GT(hits, 0U) << "nobody tried again";
        ASSERT_GT(traffic.Moved(), movedBefore) << "the other route stood still";
        EXPECT_EQ(Log().Count(GetParam().errorLine), 1U);
    }
    EXPECT_TRUE(Receives(copied, {2}));
    EXPECT_TRUE(StaysEmpty(copied));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

struct SourceFault {
    const char* name;
    const char* function;
    uint64_t callsPerDue;  // the calls that fail each time the retries are due
    const char* errorLine;
    uint64_t errorLines;  // told when the failures begin
};

void PrintTo(const SourceFault& fault, std::ostream* out) {
    *out << fault.name;
}

// A producer that keeps sending raises an event with each buffer, and so a pass, while a call of the source fails:
// the dequeue, which the cycle's take of its tokens makes too, or the look at the queue before it. Neither may be
// repeated by each of those passes.
class RetryWhileAProducerSends : public LibraryTest, public testing::WithParamInterface<SourceFault> {};

INSTANTIATE_TEST_SUITE_P(, RetryWhileAProducerSends,
                         testing::Values(SourceFault{"Dequeue", "halQueueDeQueue", 2, "halQueueDeQueue error", 1},
                                         SourceFault{"StatusQuery", "halQueueGetStatus", 1, "halQueueGetStatus failed",
                                                     1}),
                         [](const auto& test) { return test.param.name; });

TEST_P(RetryWhileAProducerSends, LastingFailureOfTheSourceKeepsTheBackOffsPace) {
    constexpr milliseconds SETTLE{2000};
    constexpr milliseconds WINDOW{3000};
    constexpr uint32_t DEPTH = 8192;  // room for what the producer sends meanwhile
    Start();
    const Queue src(DEPTH), dst(DEPTH);
    ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
    uint64_t sent = 0;
    uint64_t hits = 0;
    {
        const DriverFault fault(GetParam().function, DRV_NO_RESOURCE);
        Producer producer(src, true);
        ASSERT_TRUE(fault.Strikes());
        hits = fault.HitsOnceSettled(SETTLE, WINDOW);
        sent = producer.Stop();
    }
    EXPECT_LE(hits, GetParam().callsPerDue * MostCallsOver(WINDOW))
        << "calls failed in " << WINDOW.count() << " ms while " << sent << " buffers were sent";
    EXPECT_EQ(Log().Count(GetParam().errorLine), GetParam().errorLines);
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
        EXPECT_LE(fault.HitsOnceSettled(SETTLE, WINDOW), PACED_CALLS_ROOM * WAITERS * (WINDOW / LONGEST_PAUSE + 1))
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

// A stop ends the retries of the copies that fail; those of the next start are retried as before.
TEST_F(RetryAfterRestart, CopyThatFailsAfterARestartIsRetried) {
    Start();
    Stop();
    Start();
    const Queue src, dst;
    ASSERT_EQ(Client().AddRoute(src, Endpoint::ClientQueue(dst)), BKX_OK);
    const DriverFault fault("halQueueEnQueueBuff", DRV_NO_RESOURCE, 2);
    ASSERT_TRUE(Send(src, {1}));
    EXPECT_TRUE(Receives(dst, {1}));
    EXPECT_TRUE(fault.Strikes());
}

// The calls of the thread that makes it neither fail nor count towards a fault, while it lives.
class SparedThread {
public:
    SparedThread() : before_(hostSpareThread(true)) {}
    ~SparedThread() { hostSpareThread(before_); }
    SparedThread(const SparedThread&) = delete;
    SparedThread& operator=(const SparedThread&) = delete;

private:
    const bool before_;
};

// Sends `first` and the numbers after it into the queue, one every 20 ms, from a spared thread, until it is stopped.
class Feeder {
public:
    Feeder(const Queue& queue, uint64_t first)
        : loop_(std::async(std::launch::async, [this, &queue, first] {
              const SparedThread spared;
              for (uint64_t number = first; !stop_; ++number) {
                  if (!queue.Send(Numbered(number))) return;
                  ++sent_;
                  std::this_thread::sleep_for(milliseconds(20));
              }
          })) {}
    ~Feeder() { Stop(); }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    // Waits for the thread to end, and answers how many buffers it sent.
    uint64_t Stop() {
        stop_ = true;
        if (loop_.valid()) loop_.wait();
        return sent_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::future<void> loop_;
};

enum class RouteKind { PLAIN, FAN_OUT, BROADCAST_GROUP, HASH_GROUP, CLIENT_QUEUE };

// Routes a source to `dsts`: to the first, or to each, or to a group of both, or into the first as a client queue.
void AddRouteOfKind(ControlClient& client, RouteKind kind, const Queue& src, const std::vector<Queue>& dsts,
                    const std::function<uint32_t(const std::vector<Endpoint>&)>& newGroup) {
    switch (kind) {
        case RouteKind::PLAIN:
            ASSERT_EQ(client.AddRoute(src, dsts[0]), BKX_OK);
            return;
        case RouteKind::FAN_OUT:
            for (const Queue& dst : dsts) ASSERT_EQ(client.AddRoute(src, dst), BKX_OK);
            return;
        case RouteKind::BROADCAST_GROUP:
            ASSERT_EQ(client.AddRoute(src, Endpoint::Group(newGroup(EndpointsOf(dsts)), GroupPolicy::BROADCAST)),
                      BKX_OK);
            return;
        case RouteKind::HASH_GROUP:
            ASSERT_EQ(client.AddRoute(src, Endpoint::Group(newGroup({dsts[0]}), GroupPolicy::HASH)), BKX_OK);
            return;
        case RouteKind::CLIENT_QUEUE:
            ASSERT_EQ(client.AddRoute(src, Endpoint::ClientQueue(dsts[0])), BKX_OK);
            return;
    }
}

struct PassingFailure {
    const char* name;
    const char* function;
    RouteKind route;
};

// Route A copies to the second device, and every allocation for its copy fails, long enough for its retries to wait
// their longest. Route B, on the same index, meets a few failures of a call of its own, which then pass: each of its
// buffers arrives at the pace of its own retries, whatever A's are.
class PassingFailureBesideALastingFault : public LibraryTest,
                                          public testing::WithParamInterface<std::tuple<PassingFailure, uint32_t>> {};

INSTANTIATE_TEST_SUITE_P(
    , PassingFailureBesideALastingFault,
    testing::Combine(testing::Values(PassingFailure{"Enqueue", "halQueueEnQueue", RouteKind::PLAIN},
                                     PassingFailure{"BroadcastGroupPush", "halQueueEnQueue",
                                                    RouteKind::BROADCAST_GROUP},
                                     PassingFailure{"Dequeue", "halQueueDeQueue", RouteKind::PLAIN},
                                     PassingFailure{"UnreadableHead", "halMbufGetPrivInfo", RouteKind::HASH_GROUP},
                                     PassingFailure{"ClientQueueCopy", "halQueueEnQueueBuff", RouteKind::CLIENT_QUEUE}),
                     testing::Values(1U, 5U)),
    [](const auto& test) {
        return std::string(std::get<0>(test.param).name) + "Times" + std::to_string(std::get<1>(test.param));
    });

TEST_P(PassingFailureBesideALastingFault, RouteIsServedAtThePaceOfItsOwnRetries) {
    constexpr milliseconds SETTLE{1500};
    const auto& [failure, failures] = GetParam();
    InitKxParams params = OneDevice();
    params.devIds = {SECOND_DEVICE};
    Start(params);
    const SparedThread spared;
    const Queue lastingSrc, lastingDst(Queue::DEFAULT_DEPTH, SECOND_DEVICE), src;
    const std::vector<Queue> dsts = MakeQueues(failure.route == RouteKind::BROADCAST_GROUP ? 2 : 1);
    ASSERT_EQ(Client().AddRoute(lastingSrc, lastingDst), BKX_OK);
    ASSERT_NO_FATAL_FAILURE(AddRouteOfKind(Client(), failure.route, src, dsts,
                                           [this](const std::vector<Endpoint>& members) { return NewGroup(members); }));
    {
        const DriverFault lasting("halMbufAllocEx", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(lastingSrc, {1}));
        ASSERT_TRUE(Eventually([&] { return lasting.Hits() > QUICK_CALLS; }));
        std::this_thread::sleep_for(SETTLE);

        // Each failure past the first may meet a busy machine once more; a pace that the neighbour set costs seconds.
        const milliseconds bound = PROMPTLY + (failures - 1) * LONGEST_WAIT;
        for (uint64_t number = 1; number <= 3; ++number) {
            const DriverFault passing(failure.function, DRV_NO_RESOURCE, failures);
            const auto sent = Clock::now();
            ASSERT_TRUE(Send(src, {number}));
            for (const Queue& dst : dsts) ASSERT_TRUE(Receives(dst, {number}));
            EXPECT_LT(Between(sent, Clock::now()).count(), bound.count()) << "ms for buffer " << number;
        }
    }
    EXPECT_TRUE(Receives(lastingDst, {1}));
    for (const Queue& dst : dsts) EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

enum class Load { IDLE, FED_SOURCE, BUSY_NEIGHBOUR };

void PrintTo(Load load, std::ostream* out) {
    *out << (load == Load::IDLE ? "Idle" : load == Load::FED_SOURCE ? "FedSource" : "BusyNeighbour");
}

// A copy to the second device fails for long enough that its retries wait their longest. Once the fault has passed,
// its buffer arrives within the longest wait, whether nothing else happens, its source is fed, or another route is
// busy meanwhile.
class RecoveryOnceAFaultEnds : public LibraryTest, public testing::WithParamInterface<Load> {};

INSTANTIATE_TEST_SUITE_P(, RecoveryOnceAFaultEnds, testing::Values(Load::IDLE, Load::FED_SOURCE, Load::BUSY_NEIGHBOUR),
                         [](const auto& test) {
                             std::ostringstream name;
                             PrintTo(test.param, &name);
                             return name.str();
                         });

TEST_P(RecoveryOnceAFaultEnds, BufferThatWaitedArrivesWithinTheLongestWait) {
    constexpr milliseconds LASTING{1500};
    InitKxParams params = OneDevice();
    params.devIds = {SECOND_DEVICE};
    Start(params);
    const SparedThread spared;
    const Queue src, dst(Queue::DEFAULT_DEPTH, SECOND_DEVICE), busy, busyDst;
    ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
    ASSERT_EQ(Client().AddRoute(busy, busyDst), BKX_OK);
    uint64_t fed = 0;
    {
        std::optional<DriverFault> fault(std::in_place, "halMbufAllocEx", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(src, {1}));
        ASSERT_TRUE(Eventually([&] { return fault->Hits() > QUICK_CALLS; }));
        std::optional<Feeder> feeder;
        std::optional<Traffic> traffic;
        if (GetParam() == Load::FED_SOURCE) feeder.emplace(src, 2);
        if (GetParam() == Load::BUSY_NEIGHBOUR) traffic.emplace(busy, busyDst);
        std::this_thread::sleep_for(LASTING);

        const auto lifted = Clock::now();
        fault.reset();
        ASSERT_TRUE(Receives(dst, {1}));
        EXPECT_LT(Between(lifted, Clock::now()).count(), PROMPTLY.count()) << "ms from the end of the fault";
        if (feeder) fed = feeder->Stop();
    }
    EXPECT_TRUE(Receives(dst, Sequence(2, fed)));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

struct StreakCall {
    const char* name;
    const char* function;
    RouteKind route;
    const char* errorLine;
};

void PrintTo(const StreakCall& call, std::ostream* out) {
    *out << call.name;
}

// A call fails for a while, then works for twenty buffers, then fails again: each run of failures is told once at
// error level, and the first success ends it. The failures after the first of a run are told at debug level.
class FailureStreak : public LibraryTest, public testing::WithParamInterface<StreakCall> {};

INSTANTIATE_TEST_SUITE_P(
    , FailureStreak,
    testing::Values(StreakCall{"Dequeue", "halQueueDeQueue", RouteKind::PLAIN, "DeQueue from queueId"},
                    StreakCall{"Enqueue", "halQueueEnQueue", RouteKind::PLAIN, "halQueueEnQueue queue id"},
                    StreakCall{"UnreadableHead", "halMbufGetPrivInfo", RouteKind::HASH_GROUP,
                               "halMbufGetPrivInfo from mbuf in entity"},
                    StreakCall{"StatusQuery", "halQueueGetStatus", RouteKind::PLAIN, "halQueueGetStatus failed"},
                    StreakCall{"ReferenceForAClientQueueCopy", "halMbufCopyRef", RouteKind::CLIENT_QUEUE,
                               "halMbufCopyRef for entity"}),
    [](const auto& test) { return test.param.name; });

TEST_P(FailureStreak, EachRunOfFailuresIsToldOnceAtErrorLevel) {
    constexpr uint64_t RUNS = 2;
    constexpr uint64_t GOOD = 20;
    Start();
    Log().SetLevel(DLOG_DEBUG);
    const SparedThread spared;
    const Queue src;
    const std::vector<Queue> dsts = MakeQueues(1);
    ASSERT_NO_FATAL_FAILURE(AddRouteOfKind(Client(), GetParam().route, src, dsts,
                                           [this](const std::vector<Endpoint>& members) { return NewGroup(members); }));
    uint64_t next = 1;
    for (uint64_t run = 0; run < RUNS; ++run) {
        {
            const DriverFault fault(GetParam().function, DRV_NO_RESOURCE);
            ASSERT_TRUE(Send(src, {next}));
            ASSERT_TRUE(Eventually([&] { return fault.Hits() > QUICK_CALLS + 1; }));
        }
        ASSERT_TRUE(Receives(dsts[0], {next}));
        ASSERT_TRUE(Send(src, Sequence(next + 1, GOOD)));
        ASSERT_TRUE(Receives(dsts[0], Sequence(next + 1, GOOD)));
        next += GOOD + 1;
    }
    EXPECT_EQ(Log().Count(DLOG_ERROR, GetParam().errorLine), RUNS);
    EXPECT_GE(Log().Count(DLOG_DEBUG, GetParam().errorLine), RUNS);
    EXPECT_TRUE(StaysEmpty(dsts[0]));
}

using FailureStreakAcrossCalls = LibraryTest;

// A source that feeds a hash group holds 1, whose head it cannot read. Its dequeue begins to fail while it holds it,
// and then the head can be read: the read ends the first run of failures, so that the failed dequeue of 2 that follows
// begins a run of its own, and is told.
TEST_F(FailureStreakAcrossCalls, ReadHeadEndsItsRunBeforeTheDequeueAfterItFails) {
    Start();
    const SparedThread spared;
    const Queue src, dst;
    ASSERT_EQ(Client().AddRoute(src, Endpoint::Group(NewGroup({dst}), GroupPolicy::HASH)), BKX_OK);
    {
        std::optional<DriverFault> heads(std::in_place, "halMbufGetPrivInfo", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(src, {1}));
        ASSERT_TRUE(Eventually([&] { return Log().Count("halMbufGetPrivInfo from mbuf in entity") > 0; }));
        const DriverFault dequeues("halQueueDeQueue", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(src, {2}));
        heads.reset();
        ASSERT_TRUE(Receives(dst, {1}));
        ASSERT_TRUE(Eventually([&] { return Log().Count("DeQueue from queueId") > 0; }))
            << "the failed dequeue was not told";
    }
    EXPECT_TRUE(Receives(dst, {2}));
    EXPECT_EQ(Log().Count("DeQueue from queueId"), 1U);
    EXPECT_TRUE(StaysEmpty(dst));
}

struct FailingPush {
    const char* name;
    const char* function;
    RouteKind route;
    uint32_t dstDevice;  // another device than the source's makes the push a DMA copy
    size_t destinations;
};

void PrintTo(const FailingPush& push, std::ostream* out) {
    *out << push.name;
}

// A push that keeps failing is tried again at the pace of its back-off, and each destination says so once, when its
// failures begin; a push that works ends the run, and the next run is told again.
class PushFailureStreak : public LibraryTest, public testing::WithParamInterface<FailingPush> {};

INSTANTIATE_TEST_SUITE_P(
    , PushFailureStreak,
    testing::Values(FailingPush{"Enqueue", "halQueueEnQueue", RouteKind::PLAIN, MAIN_DEVICE, 1},
                    FailingPush{"DmaCopy", "halMbufAllocEx", RouteKind::PLAIN, SECOND_DEVICE, 1},
                    FailingPush{"GroupPush", "halQueueEnQueue", RouteKind::BROADCAST_GROUP, MAIN_DEVICE, 2},
                    FailingPush{"ReferenceCopyOfAFanOut", "halMbufCopyRef", RouteKind::FAN_OUT, MAIN_DEVICE, 2}),
    [](const auto& test) { return test.param.name; });

TEST_P(PushFailureStreak, EachDestinationTellsEachRunOfFailedPushesOnce) {
    constexpr uint64_t RUNS = 2;
    constexpr std::string_view PUSH_FAILED = "failed, error=[";
    InitKxParams params = OneDevice();
    params.devIds = {SECOND_DEVICE};
    Start(params);
    Log().SetLevel(DLOG_WARN);
    const SparedThread spared;
    const Queue src;
    const std::vector<Queue> dsts = MakeQueues(GetParam().destinations, Queue::DEFAULT_DEPTH, GetParam().dstDevice);
    ASSERT_NO_FATAL_FAILURE(AddRouteOfKind(Client(), GetParam().route, src, dsts,
                                           [this](const std::vector<Endpoint>& members) { return NewGroup(members); }));
    for (uint64_t number = 1; number <= RUNS; ++number) {
        {
            const DriverFault fault(GetParam().function, DRV_NO_RESOURCE);
            ASSERT_TRUE(Send(src, {number}));
            // Each destination has retried a few times after its quick calls.
            ASSERT_TRUE(Eventually([&] { return fault.Hits() >= dsts.size() * (QUICK_CALLS + 3); }));
            EXPECT_EQ(Log().Count(DLOG_WARN, PUSH_FAILED), number * dsts.size());
        }
        for (const Queue& dst : dsts) ASSERT_TRUE(Receives(dst, {number}));
    }
    EXPECT_EQ(Log().Count(DLOG_WARN, PUSH_FAILED), RUNS * dsts.size());
    for (const Queue& dst : dsts) EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

using FullDestinationBesideTraffic = LibraryTest;

// Every pass of a busy route tries a full destination again. It says once that it is full, pauses its source once,
// and once it has room its source is resumed once, not at each buffer after it. When it is full again later, it says
// so again.
TEST_F(FullDestinationBesideTraffic, IsToldFullOnceAndPausesAndResumesItsSourceOnce) {
    constexpr uint64_t PASSES = 200;
    Start();
    Log().SetLevel(DLOG_WARN);
    const Queue src, dst(1), busy, busyDst;
    ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
    ASSERT_EQ(Client().AddRoute(busy, busyDst), BKX_OK);
    ASSERT_TRUE(Send(src, {1, 2}));
    ASSERT_TRUE(ComesToHold(dst, 1));
    ASSERT_TRUE(BecomesIdle());
    {
        const Traffic traffic(busy, busyDst);
        ASSERT_TRUE(Eventually([&] { return traffic.Moved() >= PASSES; }));
    }
    EXPECT_EQ(Log().Count(DLOG_WARN, "failed, error=["), 1U);
    EXPECT_TRUE(Receives(dst, {1, 2}));
    for (uint64_t number = 3; number <= 20; ++number) {
        ASSERT_TRUE(Send(src, {number}));
        ASSERT_TRUE(Receives(dst, {number}));
    }
    EXPECT_EQ(Log().Count(DLOG_WARN, "No need to"), 0U);
    EXPECT_EQ(Log().Count(DLOG_WARN, "failed, error=["), 1U);

    ASSERT_TRUE(Send(src, {21, 22}));
    EXPECT_TRUE(Eventually([&] { return Log().Count(DLOG_WARN, "failed, error=[") == 2; }));
    EXPECT_TRUE(Receives(dst, {21, 22}));
    EXPECT_TRUE(StaysEmpty(dst));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

using RetryLeftToTheHolder = LibraryTest;

// A copy keeps failing, and the worker that holds the busy flag stands in a push of another route. Room in a full
// destination wakes another worker, which finds the flag held and goes back to waiting until the copy's retry is due.
// Then it leaves the retry to the holder, and waits for events as if none were owed, instead of waking again every
// millisecond until the holder lets go.
TEST_F(RetryLeftToTheHolder, WorkerWaitsAsUsualWhileTheHolderOwesTheRetry) {
    constexpr uint32_t UNCOUNTED = 1000000;
    constexpr milliseconds WINDOW{500};
    constexpr uint64_t WAITERS = 21;  // the workers of both kinds and the control server
    constexpr milliseconds LONGEST_EVENT_WAIT{2000};
    InitKxParams params = OneDevice();
    params.devIds = {SECOND_DEVICE};
    Start(params);
    const SparedThread spared;
    const Queue failing, copied(Queue::DEFAULT_DEPTH, SECOND_DEVICE), src, dst, full, fullDst(1);
    ASSERT_EQ(Client().AddRoute(failing, copied), BKX_OK);
    ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
    ASSERT_EQ(Client().AddRoute(full, fullDst), BKX_OK);
    ASSERT_TRUE(Send(full, {1, 2}));
    ASSERT_TRUE(ComesToHold(fullDst, 1));
    {
        const DriverFault lasting("halMbufAllocEx", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(failing, {1}));
        ASSERT_TRUE(Eventually([&] { return lasting.Hits() > QUICK_CALLS; }));
        CallGate gate(DriverCall::ENQUEUE, dst, Moment::BEFORE);
        ASSERT_TRUE(Send(src, {1}));
        ASSERT_TRUE(gate.Catches());

        const DriverFault counted("halEschedWaitEvent", DRV_NO_RESOURCE, 1, UNCOUNTED);
        ASSERT_TRUE(Receives(fullDst, {1}));
        std::this_thread::sleep_for(WINDOW);
        const uint64_t waits = UNCOUNTED - hostCallsBeforeFault("halEschedWaitEvent");
        gate.Open();
        EXPECT_LE(waits, PACED_CALLS_ROOM * WAITERS * (WINDOW / LONGEST_EVENT_WAIT + 1))
            << "event waits in " << WINDOW.count() << " ms";
    }
    EXPECT_TRUE(Receives(dst, {1}));
    EXPECT_TRUE(Receives(fullDst, {2}));
    EXPECT_TRUE(Receives(copied, {1}));
    EXPECT_TRUE(LiveBuffersComeTo(0));
}

using RetryOfATokenTake = LibraryTest;

// The worker fails to take the token of a route change, once. Nothing else is owed and no watchdog comes by: the take's
// own retry applies the change.
TEST_F(RetryOfATokenTake, RouteChangeWhoseTokenTheDriverRefusesIsAppliedByTheRetry) {
    constexpr uint32_t ROUTERS_CALLS = 1;  // the control server takes the request out of its queue first
    InitKxParams params = OneDevice();
    params.reschedInterval = 600'000;
    Start(params);
    const SparedThread spared;
    const Queue src, dst;
    ASSERT_TRUE(BecomesIdle());
    {
        const DriverFault fault("halQueueDeQueue", DRV_NO_RESOURCE, 1, ROUTERS_CALLS);
        ASSERT_EQ(Client().AddRoute(src, dst), BKX_OK);
        EXPECT_TRUE(fault.Strikes());
    }
    EXPECT_TRUE(Log().Contains("halQueueDeQueue error, queue id:["));
    ASSERT_TRUE(Send(src, {1}));
    EXPECT_TRUE(Receives(dst, {1}));
}

// A source's dequeue fails while it holds 1, which is then taken out of its queue by hand; the restart of its model
// clears the queue, and that dequeue finds it empty, which works and ends the run of failures. The failed dequeue of 2
// that follows begins a run of its own, and is told.
TEST_F(FailureStreakAcrossCalls, DequeueThatFindsTheQueueEmptyEndsTheRun) {
    constexpr uint32_t MODEL = 7;
    Start();
    const SparedThread spared;
    const Queue src, dst;
    ASSERT_EQ(Client().AddRoute(Endpoint(src).InModel(MODEL), Endpoint(dst).InModel(MODEL)), BKX_OK);
    {
        const DriverFault fault("halQueueDeQueue", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(src, {1}));
        ASSERT_TRUE(Log().Shows("DeQueue from queueId"));
        ASSERT_TRUE(Receives(src, {1}));
    }
    ASSERT_EQ(Client().StopModels({MODEL}), BKX_OK);
    ASSERT_EQ(Client().RestartModels({MODEL}), BKX_OK);
    {
        const DriverFault fault("halQueueDeQueue", DRV_NO_RESOURCE);
        ASSERT_TRUE(Send(src, {2}));
        ASSERT_TRUE(Eventually([&] { return fault.Hits() > QUICK_CALLS; }));
    }
    EXPECT_TRUE(Receives(dst, {2}));
    EXPECT_EQ(Log().Count("DeQueue from queueId"), 2U);
    EXPECT_TRUE(StaysEmpty(dst));
}

}  // namespace
}  // namespace bkx::test
