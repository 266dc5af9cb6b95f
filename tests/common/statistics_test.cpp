/*
 * Tests counters, cost figures and process memory samples, largely by reading them back from
 * captured log text. Direct tests drive the StatisticManager singleton by hand; another sends real
 * buffers through the library and compares the counters with the profiler's cycle lines, parsed by
 * CycleLines and judged by FitEarlierCycles. A dump closes a period, so its place among the calls
 * decides what the next one shows. Memory sampling is tested on an object of its own, fed with
 * files written into a sandbox.
 */
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "common/statistic_manager.h"
#include "support/library_test.h"
#include "support/sandbox.h"

namespace bkx::test {
namespace {

using testing::HasSubstr;
using Stats = StatisticManager;

class Statistics : public testing::Test {
protected:
    Statistics() { log_.SetLevel(DLOG_INFO); }
    // The manager is a singleton whose thread would outlive the test, so it is stopped even after
    // a failed assertion.
    ~Statistics() override { stats_.StopStatisticManager(); }

    std::string Dump() {
        // Clearing first leaves the text of this dump alone, so a label cannot match in an earlier
        // one.
        log_.Clear();
        stats_.DumpStatistic();
        return log_.Text();
    }

    // Raises the first counter once, the second twice, and so on.
    template <typename... Accessors>
    void RaiseInTurn(Accessors... accessors) {
        const auto raise = [this](auto accessor) {
            ++turn_;
            // An accessor that takes an amount is called once with the turn; the others are called
            // that many times. Either way the third accessor adds 3.
            if constexpr (std::is_invocable_v<decltype(accessor), Stats&, uint64_t>) {
                (stats_.*accessor)(turn_);
            } else {
                for (int i = 0; i < turn_; ++i) (stats_.*accessor)();
            }
        };
        (raise(accessors), ...);
    }

    Stats& stats_ = Stats::GetInstance();
    LogCapture log_;
    // Keeps counting over repeated calls within one test, so later accessors still get numbers of
    // their own.
    int turn_ = 0;
};

TEST_F(Statistics, DumpShowsEachCounterUnderItsOwnLabel) {
    // The order of this list fixes the expected numbers: AddPauseNum is raised by 1 and
    // AddSupplyRecvRequestEventTimes, the 34th, by 34. Distinct numbers expose swapped labels, but
    // an accessor inserted in the middle shifts those that follow.
    RaiseInTurn(&Stats::AddPauseNum, &Stats::AddAwakenCount, &Stats::AddIncorrectWakenCount,
                &Stats::AddControlScheduleCount, &Stats::AddTotalDequeueCount, &Stats::AddSchedEmptyCount,
                &Stats::AddRelationEnqueueCount, &Stats::AddRelationDequeueCount, &Stats::AddAsynMemEnqueueCount,
                &Stats::AddAsynMemDequeueCount, &Stats::AddDstQueueNotSuccess, &Stats::AddDstQueueSuccess,
                &Stats::AddDstQueueFull, &Stats::AddRecvRequestEventSuccess, &Stats::AddRecvRequestEventEmptySched,
                &Stats::AddRecvRequestEventIncorrectAwaken, &Stats::AddRecvRequestEventCallback,
                &Stats::AddSendCompletionEventSuccess, &Stats::AddSendCompletionEventEmptySched,
                &Stats::AddSendCompletionEventIncorrectAwaken, &Stats::AddSendCompletionEventCallback,
                &Stats::AddRecvCompletionEventSuccess, &Stats::AddRecvCompletionEventEmptySched,
                &Stats::AddRecvCompletionEventIncorrectAwaken, &Stats::AddRecvCompletionEventCallback,
                &Stats::AddF2nfSuccessCount, &Stats::AddF2nfEnqueueCount, &Stats::AddF2nfDequeueCount,
                &Stats::AddImrecvSuccess, &Stats::AddImrecvNotSuccess, &Stats::AddIsendSuccess, &Stats::AddIsendFull,
                &Stats::AddIsendNotSuccess, &Stats::AddSupplyRecvRequestEventTimes);
    // Values above 100 cannot be mistaken for one of the turns 1 to 34.
    stats_.SetBindNum(101);
    stats_.SetAbnormalBindNum(102);
    stats_.SetSubscribeNum(103);
    stats_.AddNotSuccessCount(104);
    EXPECT_EQ(stats_.AddWorkcoreScheduleCount(200), 200U);
    // The delays are 7, 4, 6, 5 for the costs 3, 6, 4, 5. Cost 6 replaces 3 as the maximum, the
    // largest delay is 7, and 18 over four records averages 4.50.
    for (const double cost : {3, 6, 4, 5}) stats_.RecordCost(10 - cost, cost);

    // Both rates imply 80 seconds: 200 / 80 is 2.50 and 12 / 80 is 0.15. Total enqueue repeats the
    // 12 successes of the destination queues and has no accessor in the list above.
    EXPECT_THAT(
        Dump(),
        HasSubstr("Statistic info: queue={bind:101, abnormal_bind: 102, subscribe:103, pause:1},"
                  "event={awaken:2, workcore schedule:200, incorrect waken:3, control schedule:4, period:200, 2.50/s}, "
                  "data={total enqueue:12, total dequeue:5, total sched empty:6, total n-success:104, period:12, "
                  "0.15/s}, relation queue={enqueue:7, dequeue:8}, AsynMem queue={enqueue:9, dequeue:10}, "
                  "dst queue={success:12, n-success:11, full:13}, "
                  "dunx mpi{recv request event=[success:14, empty sched:15, incorrect awaken:16, callback:17], "
                  "send completion event=[success:18, empty sched:19, incorrect awaken:20, callback:21], "
                  "recv completion event=[success:22, empty sched:23, incorrect awaken:24, callback:25], "
                  "queue f2nf=[success:26, incorrect awaken:0, enqueue:27, dequeue:28], "
                  "dunxImrecv=[success:29, n-success:30], dunxIsend=[success:31, full:32, n-success:33], "
                  "supply recv request event times=34}, "
                  "maxProcessCostUs[6.00/3.00], maxSchedDelayUs[7.00], avgCostUs[4.50]."));
}

TEST_F(Statistics, DumpBeginsANewPeriodAndClearingSparesTheGauges) {
    stats_.SetBindNum(9);
    stats_.AddWorkcoreScheduleCount(5);
    stats_.AddDstQueueSuccess(1);
    stats_.RecordCost(1, 1);
    // Only the side effect is wanted: the dump ends the first period, so totals live on while
    // period counts and costs start again from 0.
    Dump();
    // The total becomes 5 + 2 = 7, but the new period holds just the 2.
    stats_.AddWorkcoreScheduleCount(2);
    std::string dump = Dump();
    EXPECT_THAT(dump, HasSubstr("workcore schedule:7, incorrect waken:0, control schedule:0, period:2,"));
    EXPECT_THAT(dump, HasSubstr("total enqueue:1, total dequeue:0, total sched empty:0, total n-success:0, period:0,"));
    EXPECT_THAT(dump, HasSubstr("maxProcessCostUs[0.00/0.00], maxSchedDelayUs[0.00], avgCostUs[0.00]"));

    // Clearing also drops the totals, hence 1 and not 8 below, whereas the bind number describes a
    // current state and stays 9.
    stats_.DumpAndClearStatistic();
    stats_.AddWorkcoreScheduleCount(1);
    dump = Dump();
    EXPECT_THAT(dump, HasSubstr("bind:9,"));
    EXPECT_THAT(dump, HasSubstr("workcore schedule:1, incorrect waken:0, control schedule:0, period:1,"));
    EXPECT_THAT(dump, HasSubstr("total enqueue:0, total dequeue:0, total sched empty:0, total n-success:0, period:0,"));
}

TEST_F(Statistics, FirstTickDumpsAndSamplesAndEveryConcurrentStopOutwaitsTheThread) {
    stats_.StartStatisticManager(10, 4711, true);
    // The tick's output comes from another thread, so this waits; the two checks after it do not,
    // and rely on their lines being written before this one.
    ASSERT_TRUE(log_.Shows("vmRss:"));
    EXPECT_TRUE(log_.Contains("Statistic info:"));
    EXPECT_TRUE(log_.Contains("EntityManager[1]'s dstChannelsExtra size is 0"));

    std::vector<std::future<bool>> stops(4);
    for (auto& stop : stops) {
        // The async policy forces separate threads; a deferred task would run only at get, and the
        // stops would follow one another.
        stop = std::async(std::launch::async, [this] {
            stats_.PrintProcMemInfo();
            stats_.StopStatisticManager();
            // Read right after the caller's own stop returned: a stop that came back while another
            // caller was still waiting for the thread could miss this line.
            return log_.Contains("statistic thread end.");
        });
    }
    for (auto& stop : stops) EXPECT_TRUE(stop.get());
    EXPECT_TRUE(log_.Contains("proc_metrics:pid=4711,"));
}

TEST_F(Statistics, ChannelsArePolledOnEveryTickUntilLinkedAndOnceASecondAfterwards) {
    // Each poll submits one event, which fails for want of a device; the hits count the polls.
    const DriverFault polls("halEschedSubmitEvent", DRV_NO_SUCH_GROUP);
    stats_.IncSupplyPeriodic();
    stats_.IncSupplyPending();
    stats_.StartStatisticManager(100, 0, false);
    ASSERT_TRUE(log_.Shows("vmRss:"));
    EXPECT_EQ(polls.Hits(), 0U) << "the supply mode is off";

    // Taken before the first poll, so the time measured can only be longer than the gap to be
    // proved.
    const auto start = client::Clock::now();
    stats_.SetSupplyMode(true);
    ASSERT_TRUE(Eventually([&] { return polls.Hits() >= 3; }));
    stats_.DecSupplyPending();
    const uint64_t whilePending = polls.Hits() + 1;  // one may be under way
    // With 3 hits read above, the limit is 4 and the wait ends at the 5th, which can no longer be
    // a poll begun while the channel was pending.
    ASSERT_TRUE(Eventually([&] { return polls.Hits() > whilePending; }));
    EXPECT_GE(client::Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(Statistics, CostGettersShowTheMaximaUntilTheReset) {
    // The previous maximum is the one that was replaced, not the second largest: 3, 5, 4 gives 3
    // rather than 4, and 5, 3, 4 gives 0 because nothing preceded the 5.
    const struct {
        std::vector<double> costs;
        double max;
        double prevMax;
    } rows[] = {
        {{3, 5, 4}, 5, 3},
        {{5, 3, 4}, 5, 0},
        {{2, 7, 7, 9}, 9, 7},
    };
    for (const auto& [costs, max, prevMax] : rows) {
        // The first argument is the delay, kept 10 above the cost so that mixing the two up would
        // show.
        for (const double cost : costs) stats_.RecordCost(cost + 10, cost);
        EXPECT_EQ(stats_.GetMaxProcessCost(), max);
        EXPECT_EQ(stats_.GetPrevMaxProcessCost(), prevMax);
        EXPECT_EQ(stats_.GetMaxSchedDelay(), max + 10);

        // The same call hands back the ended figures and zeroes them, which also keeps the rows
        // independent of each other.
        const Stats::CostStatistic ended = stats_.ResetCostStatistic();
        EXPECT_EQ(ended.cycles, costs.size());
        EXPECT_EQ(ended.maxProcessCostUs, max);
        EXPECT_EQ(stats_.GetMaxProcessCost(), 0);
        EXPECT_EQ(stats_.GetPrevMaxProcessCost(), 0);
        EXPECT_EQ(stats_.GetMaxSchedDelay(), 0);
    }
}

// What the cycle line of the time-cost profiler shows of one scheduling cycle.
struct CycleLine {
    // CycleLines fills these fields by position, and as they share one type, a changed order would
    // still compile and silently swap values.
    uint64_t dequeueNum;
    uint64_t enqueueNum;
    uint64_t copyCost;
    uint64_t relationCost;
    uint64_t f2nfCost;
    uint64_t totalCost;
    uint64_t schedDelay;
};

std::vector<CycleLine> CycleLines(const std::string& log) {
    constexpr std::string_view START = "Time cost info: {";
    std::vector<CycleLine> lines;
    for (size_t at = log.find(START); at != std::string::npos; at = log.find(START, at + 1)) {
        // For a last line without a newline, find gives npos, and substr cuts the huge length to
        // the end of the text.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const auto number = [&line](const std::string& label) {
            // The leading comma and blank make the label match from its start; the 3 below skips
            // them and the colon. For ", copyCost:13" parsing starts at offset 8 + 3 = 11, the
            // first digit.
            const size_t found = line.find(", " + label + ":");
            EXPECT_NE(found, std::string::npos) << label << " in " << line;
            // A missing label has already been recorded as a failure; returning 0 avoids parsing
            // unrelated text, where stoull could throw.
            return found == std::string::npos ? 0 : std::stoull(line.substr(found + label.size() + 3));
        };
        lines.push_back({number("dequeueNum"), number("enqueueNum"), number("copyCost"), number("relationCost"),
                         number("f2NFCost"), number("totalCost"), number("schedDelay")});
    }
    return lines;
}

// Some cycle is long enough for the pass that set the maximum, and an earlier one for the pass that set the maximum it
// replaced. A pass takes at most the time of its cycle outside the relation and full-to-not-full steps. The replaced
// maximum is 0 when no earlier pass took a whole microsecond; then all passes together took no longer than the
// maximum and what the later cycles allow.
testing::AssertionResult FitEarlierCycles(const std::vector<CycleLine>& lines, const Stats::CostStatistic& cost) {
    const double max = cost.maxProcessCostUs;
    const double earlierMax = cost.prevMaxProcessCostUs;
    std::vector<double> longestPass;
    for (const CycleLine& line : lines) {
        const uint64_t steps = line.relationCost + line.f2nfCost;
        // The min keeps the unsigned subtraction from wrapping when the steps add up to more than
        // the total, leaving 0.
        longestPass.push_back(static_cast<double>(line.totalCost - std::min(steps, line.totalCost)));
    }
    double longestBefore = 0;
    double laterAllowance = 0;
    for (const double pass : longestPass) laterAllowance += std::min(pass, max);
    for (const double pass : longestPass) {
        // The cycle's own share is taken off first, so the allowance covers only the cycles after
        // it.
        laterAllowance -= std::min(pass, max);
        const bool earlierFits =
            earlierMax == 0 ? cost.totalProcessCostUs <= max + laterAllowance : earlierMax <= longestBefore;
        if (pass >= max && earlierFits) return testing::AssertionSuccess();
        // Updated after the check, because a cycle must not serve as its own predecessor.
        longestBefore = std::max(longestBefore, pass);
    }
    return testing::AssertionFailure() << "no cycle before one of " << max << " us took " << earlierMax << " us, with "
                                       << cost.totalProcessCostUs << " us over all passes";
}

using StatisticsOfTraffic = LibraryTest;

TEST_F(StatisticsOfTraffic, FanOutShowsInTheCountersTheCostAndTheCycleLines) {
    constexpr uint32_t BUFFERS = 250;
    constexpr uint32_t DESTINATIONS = 3;
    Stats& stats = Stats::GetInstance();
    Start();
    const Queue src(BUFFERS);
    const std::vector<Queue> destinations = MakeQueues(DESTINATIONS, BUFFERS);
    for (const Queue& dst : destinations) ASSERT_EQ(Client().Bind(src, dst), BKX_OK);
    // Work left over from binding must end before the log and costs are cleared, or its cycles
    // would count into the traffic.
    ASSERT_TRUE(BecomesIdle());
    Log().SetLevel(DLOG_INFO);
    Log().Clear();
    stats.ResetCostStatistic();
    // These two counters are not reset here, so the test compares differences from this point.
    const uint64_t cyclesBefore = stats.GetWorkcoreScheduleCount();
    const uint64_t awakenBefore = stats.GetAwakenCount();

    ASSERT_TRUE(Send(src, Sequence(1, BUFFERS)));
    for (const Queue& dst : destinations) ASSERT_TRUE(ComesToHold(dst, BUFFERS));
    // The buffers can arrive before the last cycle has written its line and cost, so their arrival
    // alone is not enough.
    ASSERT_TRUE(BecomesIdle());

    const std::vector<CycleLine> lines = CycleLines(Log().Text());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(stats.GetWorkcoreScheduleCount() - cyclesBefore, lines.size()) << "each cycle writes one line";
    EXPECT_GT(stats.GetAwakenCount(), awakenBefore);
    uint64_t dequeues = 0;
    uint64_t enqueues = 0;
    uint64_t copyCost = 0;
    uint64_t longestCycle = 0;
    uint64_t longestDelay = 0;
    for (const CycleLine& line : lines) {
        dequeues += line.dequeueNum;
        enqueues += line.enqueueNum;
        copyCost += line.copyCost;
        longestCycle = std::max(longestCycle, line.totalCost);
        longestDelay = std::max(longestDelay, line.schedDelay);
        EXPECT_LE(line.copyCost, line.totalCost);
    }
    // A cycle tries once more after the last buffer it takes, and finds the source empty.
    EXPECT_GE(dequeues, BUFFERS);
    EXPECT_LE(dequeues, BUFFERS + lines.size());
    EXPECT_EQ(enqueues, DESTINATIONS * BUFFERS);
    EXPECT_GT(copyCost, 0U) << "two reference copies of every buffer";

    // A pass is part of its cycle, and the maximum that the last one replaced is that of an earlier cycle's pass.
    const double maxCost = stats.GetMaxProcessCost();
    // The getters are read before the reset below, which returns the same figures and clears them.
    const double earlierMaxCost = stats.GetPrevMaxProcessCost();
    EXPECT_GT(maxCost, 0);
    EXPECT_LE(maxCost, static_cast<double>(longestCycle));
    const double maxDelay = stats.GetMaxSchedDelay();
    EXPECT_EQ(maxDelay, static_cast<double>(longestDelay)) << "the cycle lines show the same delays";
    const Stats::CostStatistic cost = stats.ResetCostStatistic();
    EXPECT_EQ(cost.cycles, lines.size());
    EXPECT_EQ(cost.maxProcessCostUs, maxCost);
    EXPECT_EQ(cost.prevMaxProcessCostUs, earlierMaxCost);
    EXPECT_EQ(cost.maxSchedDelayUs, maxDelay);
    EXPECT_TRUE(FitEarlierCycles(lines, cost));

    Log().Clear();
    // The reset above leaves the cost part at zero while the totals remain: 3 x 250 = 750
    // enqueued, and 250 dequeued without the tries that found the source empty.
    stats.DumpStatistic();
    const std::string dump = Log().Text();
    EXPECT_THAT(dump, HasSubstr("total enqueue:750, total dequeue:250, total sched empty:"));
    EXPECT_THAT(dump, HasSubstr("dst queue={success:750, n-success:0, full:0}"));
    EXPECT_THAT(dump, HasSubstr("maxProcessCostUs[0.00/0.00], maxSchedDelayUs[0.00], avgCostUs[0.00]"));
}

class ProcessMemory : public testing::Test {
protected:
    ProcessMemory() {
        log_.SetLevel(DLOG_INFO);
        memory_.InitProcMemStatistic();
    }

    void Sample(const std::string& status, const std::string& sharedSummary) {
        // The sampler looks up the files of the running process, hence the real pid in both paths;
        // the 7 passed in Metrics is only printed.
        const std::string pid = std::to_string(getpid());
        sandbox_.Write("/proc/" + pid + "/status", status);
        sandbox_.Write("/proc/plmem/task/" + pid + "/summary", sharedSummary);
        memory_.StatisticProcMemInfo();
    }

    std::string Metrics() {
        log_.Clear();
        memory_.PrintOutProcMemInfo(7);
        return log_.Text();
    }

    Sandbox sandbox_;
    LogCapture log_;
    KxProcMemStatistic memory_;
};

TEST_F(ProcessMemory, AveragesTheSamplesAndKeepsThePeaksUntilTheNextStart) {
    // A later line of a key replaces an earlier one in the status file; the summary counts its first.
    Sample("VmRSS:\t 7 kB\nName:\tx\nVmHWM:\t   900 kB\nVmRSS:\t   100 kB\n",
           "pool: 1 2\nsummary: 8192 4096\nsummary: 1 1\n");
    // Sizes of 100 and 103 kB average 101 in whole kB, and 101 x 1024 is 103424. The rsshwm figure
    // follows the latest reading, 800 x 1024 = 819200. In the summary the second number counts,
    // unscaled: 4096 and 1000 average 2548 and peak at 4096.
    Sample("VmRSS: 103 kB\nVmHWM: 800 kB", "summary: 8192 1000");
    EXPECT_FALSE(log_.Contains("/proc/svm/"));
    EXPECT_THAT(Metrics(), HasSubstr("proc_metrics:pid=7, rssavg=103424 B, rsshwm=819200 B, plmemavg=2548 B, "
                                     "plmemhwm=4096 B\n"));
    memory_.InitProcMemStatistic();
    EXPECT_THAT(Metrics(), HasSubstr("rssavg=0 B, rsshwm=0 B, plmemavg=0 B, plmemhwm=0 B"));
}

TEST_F(ProcessMemory, UnusableFilesGiveNoSample) {
    Sample("", "");
    // A resident size without its high-water mark gives no sample, nor does a summary with a
    // single number.
    Sample("VmRSS: 100 kB\n", "summary: 8192\n");
    // Here the size is not a number, and a summary value of 0 is not counted either.
    Sample("VmRSS: many\nVmHWM: 1 kB\n", "summary: 8192 0\n");
    // The mark does not fit into 64 bits, and the blank before summary keeps that line from being
    // recognised.
    Sample("VmRSS: 1 kB\nVmHWM: 99999999999999999999 kB\n", " summary: 1 1\n");
    EXPECT_THAT(Metrics(), testing::AllOf(HasSubstr("rsscnt:0"), HasSubstr("plmcnt:0")));
}

}  // namespace
}  // namespace bkx::test
