// Dynamic scheduling: what root models that have come and gone leave to every later pass.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "figures.h"
#include "library.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr uint32_t INPUT_GLOBAL_ID = 10;
constexpr uint32_t BRIEF_MODELS = 100;
constexpr int REGISTRATION_SAMPLES = 50;

// Registers root models one after the other on the same queues, each of which ends as its input is unbound.
class EndedModels {
public:
    explicit EndedModels(RunningLibrary& library) : library_(library) {}

    // Answers the time that the registration took.
    Seconds RegisterAndEnd(uint32_t rootModelId) {
        using bkx::client::Endpoint;
        const Endpoint input = Endpoint::QueueId(input_.Id()).InModel(rootModelId).WithGlobalId(INPUT_GLOBAL_ID);
        const Endpoint output = Endpoint::QueueId(output_.Id()).InModel(rootModelId);
        Require(library_.Client().AddRoute(input, output) == bkx::BKX_OK, "bind the input");
        const bkx::DynamicSchedRecord record{
            rootModelId, {requests_.Id(), DEVICE, 0, 0, 0}, {responses_.Id(), DEVICE, 0, INPUT_GLOBAL_ID, 0}, {}};
        const Clock::time_point start = Clock::now();
        Require(library_.Client().InitDynamicSched(record) == bkx::BKX_OK, "register a root model");
        const Seconds took = Clock::now() - start;
        Require(library_.Client().RemoveRoute(input, output) == bkx::BKX_OK, "unbind the input");
        return took;
    }

    void Add(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) RegisterAndEnd(++lastId_);
    }

    uint32_t NextId() { return ++lastId_; }

private:
    RunningLibrary& library_;
    DriverQueue requests_;
    DriverQueue responses_;
    DriverQueue input_;
    DriverQueue output_;
    uint32_t lastId_ = 0;
};

uint32_t ModelCount(uint32_t wanted) {
    return IsBriefRun() ? std::min(wanted, BRIEF_MODELS) : wanted;
}

// Each buffer of a plain route makes a pass, which looks at the root models that it has to serve.
void RouteBesideEndedModels(benchmark::State& state, uint32_t models) {
    RunningLibrary library;
    EndedModels ended(library);
    ended.Add(ModelCount(models));
    LibraryRoute route(library, SMALL_BUFFER, Waiting::SLEEP);
    MeasureThroughput(state, route.In(), route.Outs());
}

void RegistrationAfterEndedModels(benchmark::State& state, uint32_t models) {
    RunningLibrary library;
    EndedModels ended(library);
    ended.Add(ModelCount(models));
    while (state.KeepRunning()) state.SetIterationTime(ended.RegisterAndEnd(ended.NextId()).count());
}

BENCHMARK_CAPTURE(RouteBesideEndedModels, 1, 1)->UseRealTime();
BENCHMARK_CAPTURE(RouteBesideEndedModels, 10000, 10'000)->UseRealTime();
BENCHMARK_CAPTURE(RegistrationAfterEndedModels, 1, 1)->UseManualTime()->Iterations(REGISTRATION_SAMPLES);
BENCHMARK_CAPTURE(RegistrationAfterEndedModels, 10000, 10'000)->UseManualTime()->Iterations(REGISTRATION_SAMPLES);

}  // namespace
}  // namespace bench
