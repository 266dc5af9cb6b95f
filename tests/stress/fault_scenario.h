#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "stress/stress.h"
#include "support/library_test.h"

namespace bkx::test {

// A run of calls of one driver function that fail one after another, after `skip` calls that do not; then the driver
// recovers. A long run ends early, once it has lasted its longest time since the test's thread first saw it strike, so
// that a library that rightly backs off does not take a minute for it. Only the test's thread asks.
class FaultRun {
public:
    static constexpr std::chrono::seconds LONGEST{2};
    // Runs of this length or more last longer, well past the point where the library's retries have reached their
    // longest wait, so that the sweep sees a failure outlast the back-off.
    static constexpr uint32_t OUTLASTS_BACK_OFF = 500;
    static constexpr std::chrono::seconds LONGEST_PAST_BACK_OFF{4};

    FaultRun(const std::string& function, int32_t code, uint32_t length, uint32_t skip)
        : fault_(function, code, length, skip), function_(function), length_(length) {}

    uint32_t Length() const { return length_; }
    std::chrono::seconds Longest() const { return length_ >= OUTLASTS_BACK_OFF ? LONGEST_PAST_BACK_OFF : LONGEST; }
    uint64_t Hits() const { return fault_.Hits(); }
    // The driver works again: every call of the run has failed, or the run has been cut short.
    bool IsOver();
    // Cuts the run short.
    void Lift();

private:
    const DriverFault fault_;
    const std::string function_;
    const uint32_t length_;
    std::optional<std::chrono::steady_clock::time_point> struck_;
    bool cut_ = false;
};

// One life of the library, through all that it can do, written to survive a run of failed driver calls anywhere.
//
// A request may be refused while the driver fails, and must succeed when it is repeated after the driver has
// recovered. Every buffer must arrive, once and in order and without another event's help, unless the log says that
// it was given up; while the driver fails, the library may have to wait before it tries again.
class FaultScenario {
public:
    // What the library does in the run context of the program, and with the parameters of the start.
    struct Reach {
        uint32_t otherDevice = SECOND_DEVICE;  // some stages put their queues there; MAIN_DEVICE if it reaches no other
        bool watchdog = false;                 // it runs a pass itself when its workers have had no event for a while
    };

    // The calling thread must be spared by the driver's faults. It is exposed while it runs the library's own code.
    // Without a fault, the driver is not to fail at all.
    FaultScenario(const InitKxParams& params, Reach reach, const LogCapture& log, FaultRun* fault)
        : params_(params), reach_(reach), log_(log), fault_(fault) {}

    void Run();

    // The start or a request has answered with a failure.
    bool SawFailureCode() const { return failureCodes_ != 0; }
    // Those that arrived where they were meant to, in all stages.
    uint64_t Delivered() const { return delivered_; }

private:
    // The numbers that are to go into a queue, or to come out of it.
    struct Load {
        const Queue& queue;
        Numbers numbers;
        size_t done = 0;

        bool IsComplete() const { return done == numbers.size(); }
    };

    void Start();
    static void Stop();
    void FanOutAgainstBackPressure();
    void SpreadAndMerge();
    void CopyThroughClientQueues();
    void CrossDevices();
    void AskRootModel();
    void EndModelWhileAsked();
    void CrossChannel();
    void StopAndRestart();
    void BreakDestination();
    void RescueLostEvent();

    const Queue& NewQueue(uint32_t depth = Queue::DEFAULT_DEPTH, uint32_t deviceId = MAIN_DEVICE);
    bool Recovered() { return fault_ == nullptr || fault_->IsOver(); }
    // Whether a failure that has just been seen, in what began when the driver had `recovered`, is to be forgiven.
    bool FailsWithDriver(bool recovered) const { return !recovered && fault_->Hits() != 0; }
    void Request(const char* what, const std::function<int32_t()>& request);
    void Register(uint32_t modelId, const RootModel& model);
    int32_t Await(const std::function<int32_t()>& request);
    void Bind(const std::vector<Route>& routes);
    void Unbind(const std::vector<Route>& routes);
    uint32_t NewGroup(const std::vector<Endpoint>& members);

    void Deliver(const std::vector<Load>& inputs, std::vector<Load> outputs,
                 const std::function<bool()>& peer = nullptr);
    bool Drain(Load& output);
    void Excuse(const testing::AssertionResult& mishap);
    bool LossIsLogged() const;
    // Whether the current stage has logged any of the lines.
    template <size_t N>
    bool Logged(const char* const (&lines)[N]) const;

    const InitKxParams params_;
    const Reach reach_;
    const LogCapture& log_;
    FaultRun* const fault_;
    std::optional<ControlClient> client_;
    std::list<Queue> queues_;  // they outlive the library's stop
    std::optional<RootModel> rootModel_;
    std::optional<RootModel> endingModel_;
    uint32_t failureCodes_ = 0;
    size_t repliesLost_ = 0;
    Numbers arrived_;          // by the current delivery, in any queue
    bool lostBuffer_ = false;  // in the current stage
    bool excuseSpent_ = false;
    bool recoveredBeforeStage_ = true;  // a stage in which the driver still failed may lose a buffer of its own
    uint64_t delivered_ = 0;
    size_t stageLogStart_ = 0;  // only what the current stage has logged excuses it
};

}  // namespace bkx::test
