#include "stress/fault_scenario.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "client/driver_error.h"
#include "support/loopback.h"

namespace bkx::test {
namespace {

constexpr uint32_t MODEL = 7;
constexpr uint32_t DYNAMIC_MODEL = 8;
constexpr uint32_t ENDING_MODEL = 9;
// The source whose unbind ends a model's registration.
constexpr uint32_t MODEL_INPUT = 0;
constexpr uint32_t STOP_DELAY_MS = 5;
// Between a refused start or request and the next try. The library tells each refusal in the log, a bind with a line
// for each end that it looks up, which a caller that tried again at once would flood.
constexpr auto REFUSAL_PAUSE = std::chrono::milliseconds(100);

// After these lines a buffer is gone, or waits for a decision that is gone.
constexpr const char* LOSS_LINES[] = {
    "Drop mbuf! Failed to enqueue completed req",  // a channel could not queue what it had received
    "] halMbufGetBuffAddr failed",                 // a root model's response could not be read
    "] halMbufGetBuffSize failed",
};
// A decision that could not be read is not asked for again: the buffer that waited for it takes the next decision of
// its source, and so it may reach another member than the one that the model chose for it.
constexpr const char* MISROUTE_LINES[] = {"] halMbufGetBuffAddr failed", "] halMbufGetBuffSize failed"};
constexpr const char* LOST_REPLY_LINE = "failed to submit event";

template <typename Call>
int32_t Exposed(Call call) {
    hostSpareThread(false);
    const int32_t result = call();
    hostSpareThread(true);
    return result;
}

// Ends the client's wait at once, as its time-out would much later.
void GiveUpOnReply(const ControlClient& client) {
    RspEventMsg reply{};
    reply.result = client::NO_ANSWER;
    EventSubmission submission{};
    submission.pid = getpid();
    submission.groupId = client.ReplyGroupId();
    submission.eventId = CONTROL_EVENT_ID;
    submission.msgLen = sizeof(reply);
    submission.msg = &reply;
    submission.dstEngine = EVENT_ENGINE_LOCAL;
    client::CheckDriver("halEschedSubmitEvent", halEschedSubmitEvent(MAIN_DEVICE, &submission));
}

// A channel gives a buffer of this kind back in a way of its own.
Buffer WrappedNumbered(uint64_t number) {
    const Buffer plain = Numbered(number);
    void* block = nullptr;
    Mbuf* handle = nullptr;
    client::CheckDriver("halBuffAlloc", halBuffAlloc(plain.Length(), &block));
    client::CheckDriver("halMbufBuild", halMbufBuild(block, plain.Length(), &handle));
    Buffer wrapped(handle);
    wrapped.SetLength(plain.Length());
    std::copy_n(plain.Data(), plain.Length(), wrapped.Data());
    std::copy_n(plain.Head(), MBUF_HEAD_SIZE, wrapped.Head());
    return wrapped;
}

}  // namespace

bool FaultRun::IsOver() {
    if (cut_ || Hits() == length_) return true;
    if (Hits() == 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!struck_) struck_ = now;
    if (now - *struck_ < Longest()) return false;
    Lift();
    return true;
}

void FaultRun::Lift() {
    hostFailCalls(function_.c_str(), DRV_OK, 0, 0);
    cut_ = true;
}

void FaultScenario::Run() {
    for (const auto stage :
         {&FaultScenario::Start, &FaultScenario::FanOutAgainstBackPressure, &FaultScenario::SpreadAndMerge,
          &FaultScenario::CopyThroughClientQueues, &FaultScenario::CrossDevices, &FaultScenario::AskRootModel,
          &FaultScenario::EndModelWhileAsked, &FaultScenario::StopAndRestart, &FaultScenario::BreakDestination,
          &FaultScenario::RescueLostEvent, &FaultScenario::CrossChannel}) {
        if (testing::Test::HasFailure()) break;
        stageLogStart_ = log_.Text().size();
        recoveredBeforeStage_ = Recovered();
        (this->*stage)();
        excuseSpent_ |= std::exchange(lostBuffer_, false);
    }
    if (!testing::Test::HasFailure()) {
        if (fault_ != nullptr) fault_->Lift();
        EXPECT_TRUE(SleepsWithNothingToDo(log_));
    }
    Stop();
}

// ---- The stages ----

void FaultScenario::Start() {
    const auto start = [this] { return TramlineInterface::GetInstance().InitTramliner(params_); };
    for (;;) {
        const bool recovered = Recovered();
        const int32_t result = Exposed(start);
        if (result == BKX_OK) break;
        ++failureCodes_;
        Stop();
        ASSERT_TRUE(FailsWithDriver(recovered)) << "the start answered " << result << " with a working driver";
        std::this_thread::sleep_for(REFUSAL_PAUSE);
    }
    client_.emplace();
    Request("bind-init", [&] { return client_->Connect(); });
}

void FaultScenario::Stop() {
    TramlineInterface& library = TramlineInterface::GetInstance();
    const auto stop = [&] {
        library.WaitForStop();
        return library.Destroy();
    };
    hostCapWaits(STOP_DELAY_MS);
    EXPECT_EQ(Exposed(stop), BKX_OK);
    hostCapWaits(0);
}

void FaultScenario::FanOutAgainstBackPressure() {
    SCOPED_TRACE(__func__);
    const Queue& src = NewQueue();
    const Queue& wide = NewQueue();
    const Queue& narrow = NewQueue(1);
    const std::vector<QueueRoute> routes{{src.Id(), wide.Id()}, {src.Id(), narrow.Id()}};
    Request("bind", [&] { return client_->BindAll(routes).result; });
    Request("route query", [&] { return client_->ListRoutes(RouteQuery::From(src.Id()), routes.size()).result; });
    Deliver({{src, {1, 2, 3}}}, {{wide, {1, 2, 3}}, {narrow, {1, 2, 3}}});
    // Alone, this one arrives only if the source has its subscription back.
    Deliver({{src, {4}}}, {{wide, {4}}, {narrow, {4}}});

    // Bound anew, the routes must not suffer from what the unbind has left undone.
    Request("unbind", [&] { return client_->UnbindAll(routes).result; });
    Request("bind anew", [&] { return client_->BindAll(routes).result; });
    Request("bind twice", [&] { return client_->BindAll(routes).result; });
    Deliver({{src, {5, 6}}}, {{wide, {5, 6}}, {narrow, {5, 6}}});
    Deliver({{src, {7}}}, {{wide, {7}}, {narrow, {7}}});
    Request("unbind", [&] { return client_->UnbindAll(routes).result; });
}

void FaultScenario::SpreadAndMerge() {
    SCOPED_TRACE(__func__);
    const Queue& even = NewQueue();
    const Queue& odd = NewQueue();
    const Queue& evenOut = NewQueue(1);
    const Queue& oddOut = NewQueue(1);
    const Queue& copy = NewQueue();
    const std::vector<uint32_t> groups{NewGroup({even, odd}), NewGroup({evenOut, oddOut}), NewGroup({copy})};
    const Endpoint merge = Endpoint::Group(groups[0]);
    const std::vector<Route> routes{{merge, Endpoint::Group(groups[1])},
                                    {merge, Endpoint::Group(groups[2], GroupPolicy::BROADCAST)}};
    Bind(routes);
    Request("member query", [&] { return client_->ListMembers(groups[0]).result; });
    Request("configuration query", [&] { return client_->ListConfiguredRoutes(ConfigQuery::From(merge)).result; });
    Deliver({{even, {2}}, {odd, {1, 3}}}, {{evenOut, {2}}, {oddOut, {1, 3}}, {copy, {1, 2, 3}}});
    Unbind(routes);
    Request("delete group", [&] { return client_->DeleteGroup(groups[0]); });
}

// With two served devices, the second one's workers do this.
void FaultScenario::CopyThroughClientQueues() {
    SCOPED_TRACE(__func__);
    const Queue& src = NewQueue(Queue::DEFAULT_DEPTH, reach_.otherDevice);
    const Queue& dst = NewQueue(1, reach_.otherDevice);
    const std::vector<Route> routes{{Endpoint::ClientQueue(src), Endpoint::ClientQueue(dst)}};
    Bind(routes);
    Deliver({{src, {1, 2}}}, {{dst, {1, 2}}});
    Unbind(routes);
}

void FaultScenario::CrossDevices() {
    SCOPED_TRACE(__func__);
    const Queue& src = NewQueue();
    const Queue& dst = NewQueue(1, reach_.otherDevice);
    const std::vector<Route> routes{{src, dst}};
    Bind(routes);
    Deliver({{src, {1, 2}}}, {{dst, {1, 2}}});
    Unbind(routes);
}

void FaultScenario::AskRootModel() {
    SCOPED_TRACE(__func__);
    RootModel& model = rootModel_.emplace(1, MAIN_DEVICE);
    Register(DYNAMIC_MODEL, model);
    const Queue& src = NewQueue();
    const Queue& even = NewQueue();
    const Queue& odd = NewQueue();
    const Endpoint group = Endpoint::Group(NewGroup({even, odd}), GroupPolicy::DYNAMIC);
    const std::vector<Route> routes{
        {Endpoint(src).InModel(DYNAMIC_MODEL).WithGlobalId(1), group.InModel(DYNAMIC_MODEL).WithGlobalId(2)}};
    Bind(routes);
    Deliver({{src, {1, 2, 3}}}, {{even, {2}}, {odd, {1, 3}}},
            [&] { return model.Step([](client::SchedEntry& entry) { entry.chosenIndex = entry.transId % 2; }); });
    Unbind(routes);
}

// The model's input is unbound, which ends the model, while its request is unanswered and another source of its group
// stays bound with a buffer to ask about, perhaps after the request for it could not be sent. That source has nobody
// to ask until the library's stop, and waits for it asleep.
void FaultScenario::EndModelWhileAsked() {
    SCOPED_TRACE(__func__);
    constexpr auto WHILE_ASKING = FaultRun::LONGEST_PAST_BACK_OFF + std::chrono::seconds(1);
    RootModel& model = endingModel_.emplace(Queue::DEFAULT_DEPTH, MAIN_DEVICE);
    Register(ENDING_MODEL, model);
    const Queue& input = NewQueue();
    const Queue& staying = NewQueue();
    const Endpoint group =
        Endpoint::Group(NewGroup({NewQueue()}), GroupPolicy::DYNAMIC).InModel(ENDING_MODEL).WithGlobalId(2);
    const std::vector<Route> inputRoute{{Endpoint(input).InModel(ENDING_MODEL).WithGlobalId(MODEL_INPUT), group}};
    Bind(inputRoute);
    Bind({{Endpoint(staying).InModel(ENDING_MODEL).WithGlobalId(3), group}});
    // A request that the driver fails is not there to see, and is tried again at the back-off's pace. Once the driver
    // has recovered the stage goes on at once, so that the model most likely ends before that try.
    const auto asked = [&](uint32_t requests, uint64_t hitsBefore) {
        return Eventually(
            [&] {
                return model.Requests().Size() >= requests ||
                       (fault_ != nullptr && fault_->Hits() > hitsBefore && Recovered());
            },
            WHILE_ASKING);
    };
    uint64_t hits = fault_ == nullptr ? 0 : fault_->Hits();
    ASSERT_TRUE(Send(input, {1}));
    static_cast<void>(asked(1, hits));
    hits = fault_ == nullptr ? 0 : fault_->Hits();
    ASSERT_TRUE(Send(staying, {2}));
    static_cast<void>(asked(2, hits));
    Unbind(inputRoute);
}

void FaultScenario::StopAndRestart() {
    SCOPED_TRACE(__func__);
    const Queue& src = NewQueue(Queue::DEFAULT_DEPTH, reach_.otherDevice);
    const Queue& dst = NewQueue(1, reach_.otherDevice);
    Bind({{Endpoint(src).InModel(MODEL), Endpoint(dst).InModel(MODEL)}});
    Request("stop", [&] { return client_->StopModels({MODEL}); });
    ASSERT_TRUE(Send(src, {1, 2}));
    Request("restart", [&] { return client_->RestartModels({MODEL}); });
    Deliver({{src, {3, 4}}}, {{dst, {3, 4}}});
    // The route stays, with a buffer in flight, for the library's stop to clear away.
    ASSERT_TRUE(Send(src, {5, 6, 7}));
}

void FaultScenario::BreakDestination() {
    SCOPED_TRACE(__func__);
    const Queue& src = NewQueue();
    const Queue& sound = NewQueue();
    Queue doomed;
    const std::vector<Route> routes{{src, doomed}, {src, sound}};
    Bind(routes);
    doomed.Destroy();
    Deliver({{src, {1, 2}}}, {{sound, {1, 2}}});
    uint32_t abnormal = 0;
    const auto countAbnormal = [&] {
        const auto [result, count] = client_->CountRoutes(RouteQuery::Abnormal());
        abnormal = count;
        return result;
    };
    Request("query for abnormal routes", countAbnormal);
    // A push that the driver has failed tells nothing of the queue; the library learns that it is gone when it tries
    // again by itself, which it may do a while after the driver has recovered.
    if (abnormal != 1 && fault_ != nullptr && fault_->Length() > 1) {
        ASSERT_TRUE(Eventually([&] { return Recovered(); }));
        std::this_thread::sleep_for(RETRY_ALLOWANCE);
        Request("query for abnormal routes again", countAbnormal);
    }
    EXPECT_EQ(abnormal, 1U);
    Unbind(routes);
}

// The driver loses the event of a buffer, and only the watchdog's pass can find it, after a period without events.
void FaultScenario::RescueLostEvent() {
    if (!reach_.watchdog) return;
    SCOPED_TRACE(__func__);
    const Queue& src = NewQueue();
    const Queue& dst = NewQueue();
    const std::vector<Route> routes{{src, dst}};
    Bind(routes);
    // Behind the library's back, which only warns when it finds out at the unbind.
    halQueueUnsubscribe(MAIN_DEVICE, src.Id());
    arrived_.clear();
    ASSERT_TRUE(Send(src, {1}));
    Load output{dst, {1}};
    const testing::AssertionResult rescued = Eventually([&] {
        // As in every other wait, a run of failures ends once it has lasted its longest: the paced retries alone
        // could take longer than the wait to use up all its calls.
        Recovered();
        Drain(output);
        return lostBuffer_ || output.IsComplete();
    });
    if (!rescued) Excuse(rescued);
    Unbind(routes);
}

// Both ranks are in this process.
void FaultScenario::CrossChannel() {
    SCOPED_TRACE(__func__);
    constexpr uint32_t TAG = 1;
    constexpr uint32_t TAG_DEPTH = 1;
    std::array<uint64_t, 2> handles{};
    Request("create handles", [&] {
        const std::string table = LoopbackRankTable();
        for (uint32_t rank = 0; rank < handles.size(); ++rank) {
            const auto [result, handle] = client_->CreateHandle(rank, table);
            if (result != BKX_OK) return result;
            handles[rank] = handle;
        }
        return int32_t{BKX_OK};
    });
    const Queue& src = NewQueue();
    const Queue& dst = NewQueue();
    const std::vector<Route> routes{{src, Endpoint::Channel(handles[0], TAG, 0, 1, TAG_DEPTH)},
                                    {Endpoint::Channel(handles[1], TAG, 1, 0, TAG_DEPTH), dst}};
    Bind(routes);
    ASSERT_TRUE(src.Send(Numbered(1)) && src.Send(WrappedNumbered(2)) && src.Send(Numbered(3)));
    Deliver({}, {{dst, {1, 2, 3}}});
    Request("link check", [&] {
        const int32_t result = client_->CheckLinks();
        return result == BKX_LINK_NOT_READY ? BKX_OK : result;
    });
    Unbind(routes);
    // The other handle is left to the library's stop.
    Request("destroy a handle", [&] {
        const int32_t result = client_->DestroyHandle(handles[0]);
        return result == BKX_DUNX_ERROR && SawFailureCode() ? BKX_OK : result;
    });
}

// ---- Requests ----

void FaultScenario::Register(uint32_t modelId, const RootModel& model) {
    Request("register the root model", [&] {
        const int32_t result = client_->InitDynamicSched(modelId, model.Requests(), model.Responses());
        // The first attempt may have failed only in being answered.
        return result == BKX_DYNAMIC_SCHED_REFUSED && SawFailureCode() ? BKX_OK : result;
    });
}

const Queue& FaultScenario::NewQueue(uint32_t depth, uint32_t deviceId) {
    return queues_.emplace_back(depth, deviceId);
}

// Repeated for as long as the driver fails, and once more.
void FaultScenario::Request(const char* what, const std::function<int32_t()>& request) {
    for (uint32_t refusals = 0;; ++refusals) {
        const bool recovered = Recovered();
        const int32_t result = Await(request);
        if (result == BKX_OK) return;
        ++failureCodes_;
        if (FailsWithDriver(recovered)) {
            std::this_thread::sleep_for(REFUSAL_PAUSE);
            continue;
        }
        ADD_FAILURE() << what << " answered " << result << " with a working driver, after " << refusals << " refusals";
        return;
    }
}

int32_t FaultScenario::Await(const std::function<int32_t()>& request) {
    constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);
    std::future<int32_t> result = std::async(std::launch::async, [&] {
        hostSpareThread(true);
        return request();
    });
    while (result.wait_for(POLL_INTERVAL) != std::future_status::ready) {
        Recovered();
        if (log_.Count(LOST_REPLY_LINE) == repliesLost_) continue;
        ++repliesLost_;
        GiveUpOnReply(*client_);
    }
    return result.get();
}

void FaultScenario::Bind(const std::vector<Route>& routes) {
    Request("add routes", [&] { return client_->AddRoutes(routes).result; });
}

void FaultScenario::Unbind(const std::vector<Route>& routes) {
    Request("remove routes", [&] { return client_->RemoveRoutes(routes).result; });
}

uint32_t FaultScenario::NewGroup(const std::vector<Endpoint>& members) {
    client::Answer<uint32_t> group;
    Request("add group", [&] { return (group = client_->AddGroup(members)).result; });
    return group.value;
}

// ---- Buffers ----

void FaultScenario::Deliver(const std::vector<Load>& inputs, std::vector<Load> outputs,
                            const std::function<bool()>& peer) {
    arrived_.clear();
    for (const Load& input : inputs) ASSERT_TRUE(Send(input.queue, input.numbers));
    const auto done = [&] {
        return lostBuffer_ || std::all_of(outputs.begin(), outputs.end(), std::mem_fn(&Load::IsComplete));
    };
    const auto step = [&] {
        bool moved = peer && peer();
        for (Load& output : outputs) moved |= Drain(output);
        return moved;
    };
    // A single failed call is made up for at once, a run of them after a back-off.
    std::function<bool()> recovered;
    if (fault_ != nullptr && fault_->Length() > 1) recovered = [this] { return Recovered(); };
    testing::AssertionResult result = MovesUntil(done, step, recovered);
    if (result) return;
    for (const Load& output : outputs) {
        if (!output.IsComplete())
            result << "; queue " << output.queue.Id() << " waits for " << output.numbers[output.done];
    }
    Excuse(result);
}

// A loss leaves a gap; nothing excuses a buffer that comes twice or too early, and only a decision that could not be
// read excuses one that comes to the wrong queue.
bool FaultScenario::Drain(Load& output) {
    const Buffer buffer = output.queue.TryReceive();
    if (!buffer) return false;
    const uint64_t number = buffer.TransId();
    EXPECT_TRUE(IsNumbered(buffer, number));
    const bool repeated = std::find(arrived_.begin(), arrived_.end(), number) != arrived_.end();
    arrived_.push_back(number);
    const auto next = output.numbers.begin() + output.done;
    const auto found = std::find(next, output.numbers.end(), number);
    if (found == output.numbers.end() && !repeated && Logged(MISROUTE_LINES)) {
        Excuse(testing::AssertionFailure() << "queue " << output.queue.Id() << " got buffer " << number
                                           << ", which the root model chose for another member");
        return true;
    }
    if (found == output.numbers.end()) {
        ADD_FAILURE() << "queue " << output.queue.Id() << " got buffer " << number << " after "
                      << testing::PrintToString(Numbers(output.numbers.begin(), next))
                      << ": repeated, reordered or not meant for it";
        return true;
    }
    if (found != next) {
        Excuse(testing::AssertionFailure()
               << "queue " << output.queue.Id() << " got buffer " << number << " in place of " << *next);
    }
    output.done = found - output.numbers.begin() + 1;
    ++delivered_;
    return true;
}

// One failed call can spoil one stage, a run of them every stage in which the driver still failed; and only with a line
// in the log.
void FaultScenario::Excuse(const testing::AssertionResult& mishap) {
    EXPECT_TRUE((!excuseSpent_ || !recoveredBeforeStage_) && LossIsLogged()) << mishap.message();
    lostBuffer_ = true;
}

bool FaultScenario::LossIsLogged() const {
    return Logged(LOSS_LINES);
}

template <size_t N>
bool FaultScenario::Logged(const char* const (&lines)[N]) const {
    const std::string text = log_.Text();
    return std::any_of(std::begin(lines), std::end(lines),
                       [&](const char* line) { return text.find(line, stageLogStart_) != std::string::npos; });
}

}  // namespace bkx::test
