// The check with which each stress scenario ends, against what a library that does not sleep would do.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "stress/stress.h"
#include "support/log_capture.h"
#include "veltra/alog.h"

namespace bkx::test {
namespace {

// Some other thread of the process, as a worker of the library would be.
class Busy {
public:
    template <typename Work>
    explicit Busy(Work work)
        : thread_([this, work] {
              while (!over_) work();
          }) {}
    ~Busy() {
        over_ = true;
        thread_.join();
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    std::atomic<bool> over_{false};
    std::thread thread_;
};

TEST(IdleCheck, PassesASleepingProcessAndFailsASpinOrARepeatedLine) {
    const LogCapture log;
    EXPECT_TRUE(SleepsWithNothingToDo(log));
    {
        const Busy spinning([] {});
        const testing::AssertionResult spins = SleepsWithNothingToDo(log);
        EXPECT_FALSE(spins);
        EXPECT_THAT(spins.message(), testing::HasSubstr("threads used"));
    }
    {
        // Twice in the window, at a pace that costs next to no CPU time.
        const Busy repeating([] {
            DlogRecord(36, DLOG_ERROR, "[idle_check_test.cpp:1][Retry][tid:1] retried");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        const testing::AssertionResult repeats = SleepsWithNothingToDo(log);
        EXPECT_FALSE(repeats);
        EXPECT_THAT(repeats.message(), testing::HasSubstr("times [idle_check_test.cpp:1]"));
    }
}

}  // namespace
}  // namespace bkx::test
