#pragma once

#include <functional>
#include <list>
#include <optional>
#include <vector>

#include "stress/stress.h"
#include "support/library_test.h"

namespace bkx::test {

// One life of the library, through all that it can do, written to survive one failed driver call anywhere.
//
// A request may be refused once, and must succeed when it is repeated. Every buffer must arrive, once and in order and
// without another event's help, unless the log says that it was given up.
class FaultScenario {
public:
    // What the library does in the run context of the program, and with the parameters of the start.
    struct Reach {
        uint32_t otherDevice = SECOND_DEVICE;  // some stages put their queues there; MAIN_DEVICE if it reaches no other
        bool watchdog = false;                 // it runs a pass itself when its workers have had no event for a while
    };

    // The calling thread must be spared by the driver's faults. It is exposed while it runs the library's own code.
    FaultScenario(const InitKxParams& params, Reach reach, const LogCapture& log)
        : params_(params), reach_(reach), log_(log) {}

    void Run();

    // The start or a request has answered with a failure.
    bool SawFailureCode() const { return failureCodes_ != 0; }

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
    void CrossChannel();
    void StopAndRestart();
    void BreakDestination();
    void RescueLostEvent();

    const Queue& NewQueue(uint32_t depth = Queue::DEFAULT_DEPTH, uint32_t deviceId = MAIN_DEVICE);
    void Request(const char* what, const std::function<int32_t()>& request);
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
    std::optional<ControlClient> client_;
    std::list<Queue> queues_;  // they outlive the library's stop
    std::optional<RootModel> rootModel_;
    uint32_t failureCodes_ = 0;
    size_t repliesLost_ = 0;
    Numbers arrived_;          // by the current delivery, in any queue
    bool lostBuffer_ = false;  // in the current stage
    bool excuseSpent_ = false;
    size_t stageLogStart_ = 0;  // only what the current stage has logged excuses it
};

}  // namespace bkx::test
