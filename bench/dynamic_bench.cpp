// Dynamic scheduling: what root models that have come and gone leave to every later pass.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>

#include "figures.h"
#include "library.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr uint32_t INPUT_GLOBAL_ID = 10;
constexpr uint32_t GROUP_GLOBAL_ID = 11;
constexpr uint32_t MEMBER_GLOBAL_ID = 12;
constexpr uint32_t BRIEF_MODELS = 100;
constexpr int REGISTRATION_SAMPLES = 50;
constexpr uint32_t RESPONSE_QUEUE_RING = 1000;

// Registers root models one after the other, each of which ends as its input is unbound. They share their queues, but
// one that is `unanswered` routes its input to a dynamic group, asks about a buffer whose request nobody answers, and
// takes a response queue of a ring, so that the next model on that queue comes many models later.
class EndedModels {
public:
    explicit EndedModels(RunningLibrary& library, bool unanswered = false)
        : library_(library), unanswered_(unanswered) {}

    // Answers the time that the registration took.
    Seconds RegisterAndEnd(uint32_t rootModelId) {
        using bkx::client::Endpoint;
        const Endpoint input = Endpoint::QueueId(input_.Id()).InModel(rootModelId).WithGlobalId(INPUT_GLOBAL_ID);
        Endpoint output = Endpoint::QueueId(output_.Id()).InModel(rootModelId);
        uint32_t group = 0;
        if (unanswered_) {
            const auto added = library_.Client().AddGroup({output.WithGlobalId(MEMBER_GLOBAL_ID)});
            Require(added.result == bkx::BKX_OK, "add a dynamic group");
            group = added.value;
            output =
                Endpoint::Group(group, bkx::GroupPolicy::DYNAMIC).InModel(rootModelId).WithGlobalId(GROUP_GLOBAL_ID);
        }
        Require(library_.Client().AddRoute(input, output) == bkx::BKX_OK, "bind the input");
        const bkx::DynamicSchedRecord record{rootModelId,
                                             {requests_.Id(), DEVICE, 0, 0, 0},
                                             {ResponseQueue(rootModelId), DEVICE, 0, INPUT_GLOBAL_ID, 0},
                                             {}};
        const Clock::time_point start = Clock::now();
        Require(library_.Client().InitDynamicSched(record) == bkx::BKX_OK, "register a root model");
        const Seconds took = Clock::now() - start;
        if (unanswered_) {
            sender_.Send(rootModelId);
            requestReader_.Receive();
        }
        Require(library_.Client().RemoveRoute(input, output) == bkx::BKX_OK, "unbind the input");
        if (unanswered_) Require(library_.Client().DeleteGroup(group) == bkx::BKX_OK, "delete the group");
        return took;
    }

    void Add(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) RegisterAndEnd(++lastId_);
    }

    uint32_t NextId() { return ++lastId_; }

private:
    uint32_t ResponseQueue(uint32_t rootModelId) {
        if (!unanswered_) return responses_.Id();
        while (ring_.size() < RESPONSE_QUEUE_RING) ring_.emplace_back();
        return ring_[rootModelId % RESPONSE_QUEUE_RING].Id();
    }

    RunningLibrary& library_;
    DriverQueue requests_;
    DriverQueue responses_;
    std::deque<DriverQueue> ring_;
    DriverQueue input_;
    DriverQueue output_;
    const bool unanswered_;
    QueueSender sender_{input_, SMALL_BUFFER, Waiting::YIELD};
    QueueReceiver requestReader_{requests_, Waiting::YIELD};
    uint32_t lastId_ = 0;
};

uint32_t ModelCount(uint32_t wanted) {
    return IsBriefRun() ? std::min(wanted, BRIEF_MODELS) : wanted;
}

// Each buffer of a plain route makes a pass, which looks at the root models that it has to serve.
void RouteBesideEndedModels(benchmark::State& state, uint32_t models, bool unanswered) {
    RunningLibrary library;
    EndedModels ended(library, unanswered);
    ended.Add(ModelCount(models));
    LibraryRoute route(library, SMALL_BUFFER, Waiting::SLEEP);
    MeasureThroughput(state, route.In(), route.Outs());
}

void RegistrationAfterEndedModels(benchmark::State& state, uint32_t models, bool unanswered) {
    RunningLibrary library;
    EndedModels ended(library, unanswered);
    ended.Add(ModelCount(models));
    while (state.KeepRunning()) state.SetIterationTime(ended.RegisterAndEnd(ended.NextId()).count());
}

BENCHMARK_CAPTURE(RouteBesideEndedModels, 1, 1, false)->UseRealTime();
BENCHMARK_CAPTURE(RouteBesideEndedModels, 10000, 10'000, false)->UseRealTime();
BENCHMARK_CAPTURE(RouteBesideEndedModels, 1_unanswered, 1, true)->UseRealTime();
BENCHMARK_CAPTURE(RouteBesideEndedModels, 10000_unanswered, 10'000, true)->UseRealTime();
BENCHMARK_CAPTURE(RegistrationAfterEndedModels, 1, 1, false)->UseManualTime()->Iterations(REGISTRATION_SAMPLES);
BENCHMARK_CAPTURE(RegistrationAfterEndedModels, 10000, 10'000, false)
    ->UseManualTime()
    ->Iterations(REGISTRATION_SAMPLES);
BENCHMARK_CAPTURE(RegistrationAfterEndedModels, 1_unanswered, 1, true)
    ->UseManualTime()
    ->Iterations(REGISTRATION_SAMPLES);
BENCHMARK_CAPTURE(RegistrationAfterEndedModels, 10000_unanswered, 10'000, true)
    ->UseManualTime()
    ->Iterations(REGISTRATION_SAMPLES);

}  // namespace
}  // namespace bench
