// Dynamic scheduling: what root models that have come and gone leave to every later pass.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>

#include "client/root_model_wire.h"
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

// One root model whose peer is restarted with a request unanswered again and again, and then answers each request at
// once, naming no ids: the time from a buffer to its decision, which includes the match of the response against the
// stale requests that the line of its queue keeps.
class RestartedPeer {
public:
    explicit RestartedPeer(RunningLibrary& library) : library_(library) {
        using bkx::client::Endpoint;
        const auto added =
            library_.Client().AddGroup({EndpointOf(member_).InModel(ROOT_MODEL).WithGlobalId(MEMBER_GLOBAL_ID)});
        Require(added.result == bkx::BKX_OK, "add a dynamic group");
        const Endpoint group =
            Endpoint::Group(added.value, bkx::GroupPolicy::DYNAMIC).InModel(ROOT_MODEL).WithGlobalId(GROUP_GLOBAL_ID);
        Require(library_.Client().AddRoute(EndpointOf(input_).InModel(ROOT_MODEL).WithGlobalId(INPUT_GLOBAL_ID),
                                           group) == bkx::BKX_OK,
                "bind the input");
        const bkx::DynamicSchedRecord record{
            ROOT_MODEL, {requests_.Id(), DEVICE, 0, 0, 0}, {responses_.Id(), DEVICE, 0, INPUT_GLOBAL_ID, 0}, {}};
        Require(library_.Client().InitDynamicSched(record) == bkx::BKX_OK, "register a root model");
    }

    void Restart(uint32_t times) {
        for (uint32_t time = 0; time < times; ++time) {
            sender_.Send(++number_);
            Free(requestEnd_.Take());
            Require(library_.Client().StopModels({ROOT_MODEL}) == bkx::BKX_OK, "stop the model");
            Require(library_.Client().RestartModels({ROOT_MODEL}) == bkx::BKX_OK, "restart the model");
        }
    }

    Seconds Decide() {
        const Clock::time_point start = Clock::now();
        sender_.Send(++number_);
        Mbuf* request = requestEnd_.Take();
        std::vector<bkx::client::SchedEntry> entries = bkx::client::DecodeSchedRequest(Contents(request)).entries;
        Free(request);
        // Without ids, the stale requests of the restarts fit each answer too, and stay in the line for good.
        for (bkx::client::SchedEntry& entry : entries) {
            entry.chosenIndex = 0;
            entry.transId = 0;
        }
        responseEnd_.Put(MakeBuffer(bkx::client::EncodeSchedResponse(entries)));
        memberReader_.Receive();
        return Clock::now() - start;
    }

private:
    static constexpr uint32_t ROOT_MODEL = 1;

    static bkx::client::Bytes Contents(Mbuf* mbuf) {
        void* data = nullptr;
        uint64_t length = 0;
        Require(halMbufGetBuffAddr(mbuf, &data) == DRV_OK && halMbufGetDataLen(mbuf, &length) == DRV_OK, "read");
        const auto* bytes = static_cast<const uint8_t*>(data);
        return bkx::client::Bytes(bytes, bytes + length);
    }
    static Mbuf* MakeBuffer(const bkx::client::Bytes& bytes) {
        Mbuf* mbuf = nullptr;
        void* data = nullptr;
        Require(halMbufAlloc(bytes.size(), &mbuf) == DRV_OK && halMbufGetBuffAddr(mbuf, &data) == DRV_OK &&
                    halMbufSetDataLen(mbuf, bytes.size()) == DRV_OK,
                "make a response");
        std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(data));
        return mbuf;
    }
    static void Free(Mbuf* mbuf) { Require(halMbufFree(mbuf) == DRV_OK, "free"); }

    RunningLibrary& library_;
    DriverQueue requests_;
    DriverQueue responses_;
    DriverQueue input_;
    DriverQueue member_;
    QueueSender sender_{input_, SMALL_BUFFER, Waiting::YIELD};
    QueueEnd requestEnd_{requests_, QUEUE_EVENT_ENQUEUE, Waiting::YIELD};
    QueueEnd responseEnd_{responses_, QUEUE_EVENT_F2NF, Waiting::YIELD};
    QueueReceiver memberReader_{member_, Waiting::YIELD};
    uint64_t number_ = 0;
};

void DecisionAfterRestarts(benchmark::State& state, uint32_t restarts) {
    RunningLibrary library;
    RestartedPeer peer(library);
    peer.Restart(ModelCount(restarts));
    while (state.KeepRunning()) state.SetIterationTime(peer.Decide().count());
}

BENCHMARK_CAPTURE(DecisionAfterRestarts, 0, 0)->UseManualTime();
BENCHMARK_CAPTURE(DecisionAfterRestarts, 1000, 1'000)->UseManualTime();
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
