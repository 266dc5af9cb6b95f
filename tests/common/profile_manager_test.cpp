/*
 * Checks the log text that a profiling singleton writes for scheduling cycles and communication
 * events. A cycle runs from ResetMarker to EndMarker, with costs and counts added in between;
 * request and completion events have reset and finish calls of their own. Opening the profiling
 * mode adds detailed event lines and a summary at the end of the cycle. Because the tests share
 * one instance, the fixture initialises it first.
 */
#include "common/profile_manager.h"

#include "common/clock.h"
#include "support/library_test.h"

namespace bkx::test {
namespace {

using testing::HasSubstr;

class TimeCosts : public testing::Test {
protected:
    TimeCosts() {
        profiler_.InitProfileManager(0);
        log_.SetLevel(DLOG_INFO);
    }

    std::string EndCycle(uint64_t schedDelay = 0, uint64_t age = 0) {
        log_.Clear();
        profiler_.ResetMarker(1, schedDelay);
        // Moving the start stamp back by age makes the cycle look that old without waiting.
        profiler_.EndMarker(NowUs() - age);
        return log_.Text();
    }

    void RecvRequestEvent(uint64_t schedDelay) {
        profiler_.ResetRecvReqMarker(77, schedDelay);
        // The two probes give count 2, total 5.00, average 2.50 and max 4.00 in the expected event
        // line.
        profiler_.AddImprobeCost(1);
        profiler_.AddImprobeCost(4);
        profiler_.AddGetCountCost(6);
        profiler_.AddImrecvCost(7);
        profiler_.DoMarkerForRecvReqEvent(NowUs());
    }

    ProfileManager& profiler_ = ProfileManager::GetInstance(MAIN_RES_INDEX);
    LogCapture log_;
};

TEST_F(TimeCosts, CycleLineShowsThatCycleAlone) {
    profiler_.ResetMarker(11, 12);
    profiler_.AddDequeueNum();
    profiler_.AddEnqueueNum();
    profiler_.AddEnqueueNum();
    profiler_.AddCopyCost(10);
    profiler_.AddCopyCost(3);
    profiler_.SetSrcQueueNum(14);
    profiler_.SetRelationCost(15);
    profiler_.SetF2NFCost(16);
    // Resetting the other instance must leave this one's running cycle untouched.
    ProfileManager::GetInstance(EXTRA_RES_INDEX).ResetMarker(0, 0);
    // A start stamp of 17 makes the total depend on the clock, so the expected text stops at its
    // label.
    profiler_.EndMarker(17);
    EXPECT_THAT(log_.Text(),
                HasSubstr("Time cost info: {event:0, state:1, schedTimes:11, schedDelay:12, startStamp:17, "
                          "dequeueNum:1, enqueueNum:2, copyCost:13, fullQueueNum:0, srcQueueNum:14, "
                          "relationCost:15, f2NFCost:16, totalCost:"));
    EXPECT_THAT(EndCycle(), HasSubstr("dequeueNum:0, enqueueNum:0, copyCost:0, fullQueueNum:0, srcQueueNum:0,"));
}

TEST_F(TimeCosts, SlowOrLateCycleGoesToTheRunLog) {
    constexpr uint64_t THRESHOLD_US = 500000;
    // The first call exceeds the limit by delay alone, the second by duration; a delay of exactly
    // 500000 is still accepted.
    EXPECT_THAT(EndCycle(THRESHOLD_US + 1), HasSubstr("DoErrorLog:Time out info:"));
    EXPECT_THAT(EndCycle(0, THRESHOLD_US + 1), HasSubstr("DoErrorLog:Time out info:"));
    // On a busy machine a single try could be slow by itself.
    EXPECT_TRUE(Eventually([this] { return EndCycle(THRESHOLD_US).find("Time out") == std::string::npos; }));
}

TEST_F(TimeCosts, ProfilingModeLogsEachEventAndSumsThemUpAfterACycle) {
    // Costs recorded before the mode is opened must neither be logged nor enter later sums, hence
    // the isend total of 4.00 and the minimum delay of 20.00 below.
    RecvRequestEvent(1);
    profiler_.AddIsendCost(1000);
    EXPECT_EQ(log_.Text(), "");

    profiler_.UpdateProfilingMode(ProfileManager::PROFILING_MODE_OPEN);
    for (const uint64_t delay : {30, 20, 70}) RecvRequestEvent(delay);
    EXPECT_THAT(log_.Text(), HasSubstr("{recv request event, count[3], schedTimes[77], schedDelay[70], "));
    // Three identical matches prove that the figures restart with each event; carried over, the
    // probe count would read 2, 4, 6.
    EXPECT_EQ(log_.Count("dunxImprobe[count:2, total:5.00, average:2.50, max:4.00], "
                         "dunxGetCount[count:1, total:6.00, average:6.00, max:6.00], "
                         "dunxImrecv[count:1, total:7.00, average:7.00, max:7.00], "
                         "mbufAlloc[count:0, total:0.00, average:0.00, max:0.00]}."),
              3U);

    profiler_.ResetRecvCompMarker(1, 5);
    profiler_.ResetSendCompMarker(1, 6);
    // Both markers are open together here, and the flag picks the side: true books to receive
    // completion, false to send completion.
    profiler_.AddTestSomeCost(9, true);
    profiler_.AddEnqueueCost(2);
    profiler_.AddReqProcCompCost(10, true);
    EXPECT_EQ(profiler_.AddReqProcCompCost(20, true), 20.0);
    profiler_.AddTestSomeCost(8, false);
    profiler_.AddMbufFreeCost(3);
    profiler_.DoMarkerForRecvCompEvent(NowUs());
    profiler_.DoMarkerForSendCompEvent(NowUs());
    // testSomeReq spreads the cost of 9 over the two processed requests, giving 4.50; the send
    // line has no request, and its average prints as 0.00.
    EXPECT_THAT(log_.Text(), HasSubstr("dunxTestSome[count:1, total:9.00, average:9.00, max:9.00], "
                                       "enqueue[count:1, total:2.00, average:2.00, max:2.00], "
                                       "reqProcComp[count:2, total:30.00, average:15.00, max:20.00], "
                                       "testSomeReq[count:2, total:9.00, average:4.50]}."));
    EXPECT_THAT(log_.Text(), HasSubstr("dunxTestSome[count:1, total:8.00, average:8.00, max:8.00], "
                                       "mbufFree[count:1, total:3.00, average:3.00, max:3.00], "
                                       "reqProcComp[count:0, total:0.00, average:0.00, max:0.00], "
                                       "testSomeReq[count:0, total:8.00, average:0.00]}."));

    profiler_.AddIsendCost(4);
    // Three receives of 7 make 21.00, and the delays 30, 20 and 70 average 40.00.
    EXPECT_THAT(EndCycle(),
                HasSubstr("{schedTimes[1], dunxIsend[MivoSendInfNum:1, MivoSendInfCost:4.00, average:4.00, max:4.00]}, "
                          "DunxImrecv[MivoRecvInfNum:3, MivoRecvInfCost:21.00, average:7.00, max:7.00]}, "
                          "recvReqEschedDelay[max: 70.00, average: 40.00, min: 20.00], "
                          "recvCompEschedDelay[max: 5.00, average: 5.00, min: 5.00], "
                          "sendCompEschedDelay[max: 6.00, average: 6.00, min: 6.00]."));

    profiler_.InitProfileManager(0);
    EXPECT_THAT(EndCycle(), testing::Not(HasSubstr("Dunx time cost info")));
}

}  // namespace
}  // namespace bkx::test
