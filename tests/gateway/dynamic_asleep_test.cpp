// A source that waits for a root model that nothing but a new registration can bring back. Built twice: with the
// library as it runs on a host, and as it runs on a device, where the watchdog's passes come too.
#include <chrono>

#include "gateway/dynamic_fixture.h"

namespace bkx::test {
namespace {

using DynamicAsleep = DynamicTest;

// The request for source 1's buffer fails in the driver, and the model's registration ends meanwhile, while a request
// of source 0 is still unanswered. No driver call can help source 1 until the model registers again, so it sleeps:
// whether the fault is lifted or not, the library uses next to no CPU, and the refusal, told once when the source's
// refusals began, is told at debug level only at the passes that come anyway. Once the model is back, the buffer is
// asked about.
TEST_F(DynamicAsleep, SourceOfAModelThatEndedWhileItsRequestFailedSleepsUntilTheModelIsBack) {
    constexpr std::chrono::milliseconds WINDOW{1000};
    // On a device the watchdog brings a pass about every 30 ms, and each asks again; a source that spins asks
    // thousands of times. Each is told at debug level, and the capture holds errors only.
    constexpr size_t MOST_REFUSALS = 0;
    constexpr uint64_t PAST_THE_QUICK_RETRIES = 4;  // the back-off waits from then on
    constexpr const char* REFUSAL = "Root model info has not been added";
    for (const bool faultLasts : {false, true}) {
        SCOPED_TRACE(faultLasts ? "the fault lasts" : "the fault is lifted");
        Start();
        const Model& model = NewModel();
        model.Ask(1);
        Buffer buffer = Numbered(2);
        {
            const DriverFault fault("halMbufSetDataLen", DRV_NO_RESOURCE);
            ASSERT_TRUE(model.sources[1].Send(std::move(buffer)));
            ASSERT_TRUE(Eventually([&] { return fault.Hits() >= PAST_THE_QUICK_RETRIES; }));
            const bool spared = hostSpareThread(true);
            Unbind(model, 0);
            hostSpareThread(spared);
            if (faultLasts) {
                const size_t before = Log().Count(REFUSAL);
                EXPECT_LT(CpuShareOfOtherThreads(WINDOW), SPINNING_CPU_SHARE);
                EXPECT_LE(Log().Count(REFUSAL) - before, MOST_REFUSALS);
            }
        }
        if (!faultLasts) {
            const size_t before = Log().Count(REFUSAL);
            EXPECT_LT(CpuShareOfOtherThreads(WINDOW), SPINNING_CPU_SHARE);
            EXPECT_LE(Log().Count(REFUSAL) - before, MOST_REFUSALS);
        }

        Bind(model, 0);
        Register(model);
        const Entries request = model.NextRequest();
        EXPECT_EQ(TransIdsOf(request), Numbers{2});
        model.Respond(Choose(request, 1));
        EXPECT_TRUE(Receives(model.members[1], {2}));
        Stop();
    }
}

}  // namespace
}  // namespace bkx::test
