// Channels to a second process, with each call that the library makes of the collective library made to fail in turn:
// once, or from that call on until the run is over.
//
// A run creates a communication handle, binds a channel each way to a peer that sends every buffer back, and sends
// buffers around while a plain queue route carries buffers of its own beside them. A request that is refused is
// repeated, and once more after the fault has been taken away, when it must succeed. After a single failed call every
// buffer comes back, once and in order, unless it was a send that the library refused with an answer after which the
// message may have gone out, which breaks the link. A lasting fault may instead turn the channel abnormal, within
// seconds of its first failure; one that keeps the channel from both is taken away in the end, and then the buffers
// must come back. The plain route never waits for the channels. After the routes are unbound and the handle destroyed
// no buffer is live.
//
// TRAMLINE_STRESS_FAULT repeats one fault, e.g. 'DunxIsend 3 once' or 'DunxTestSome 40 lasting'.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>

#include "gateway/channel/echo_peer.h"
#include "stress/stress.h"
#include "support/library_test.h"
#include "support/log_guard.h"
#include "support/loopback.h"
#include "veltra/dunx_controls.h"
#include "veltra/dunx_types.h"

namespace bkx::test {
namespace {

using client::Clock;

constexpr const char* MEMORY_GROUP = "collective_sweep";

// A channel that cannot go on must say so by then; and no plain buffer waits this long for the channels.
constexpr auto WITHIN = std::chrono::seconds(10);
constexpr const char* LINK_BROKEN = "turns abnormal";
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(1);
constexpr auto ROUTE_CHECK_INTERVAL = std::chrono::milliseconds(50);

constexpr uint32_t TAG_DEPTH = 2;
constexpr uint32_t QUEUE_DEPTH = 4;
constexpr size_t BUFFERS = 12;
constexpr uint32_t OUTWARD_TAG = 0;        // the peer sends what comes on it back on the next
constexpr uint32_t STOP_WAIT_CAP_MS = 25;  // so that a stop is quick

constexpr const char* FUNCTIONS[] = {
    "DunxInitComm", "DunxRegisterMemory",   "DunxIsend",        "DunxImprobe", "DunxGetCount", "DunxImrecv",
    "DunxTestSome", "DunxUnregisterMemory", "DunxFinalizeComm",
};
// They are called while the library polls, so how many calls a run makes varies; a sample of them is enough.
constexpr size_t MOST_SKIPS_PER_FUNCTION = 24;

struct Fault {
    std::string function;
    uint32_t skip = 0;
    bool lasting = false;

    std::string Replay() const {
        return "TRAMLINE_STRESS_FAULT='" + function + " " + std::to_string(skip) + (lasting ? " lasting'" : " once'");
    }
};

// Numbered buffers through one route, one after another, of which the test may lose some but sees the others in order.
struct Stream {
    const Queue& into;
    const Queue& outOf;
    uint64_t sent = 0;
    uint64_t arrived = 0;  // the number of the last to arrive
    size_t count = 0;      // how many have arrived
    Clock::time_point sentAt = Clock::now();

    // Answers whether a buffer has moved.
    bool Step(uint64_t limit, uint64_t ahead) {
        bool moved = false;
        if (sent < limit && sent - arrived < ahead) {
            Buffer buffer = Numbered(sent + 1);
            if (into.TrySend(buffer)) {
                ++sent;
                sentAt = Clock::now();
                moved = true;
            }
        }
        if (const Buffer buffer = outOf.TryReceive()) {
            const uint64_t number = buffer.TransId();
            EXPECT_TRUE(IsNumbered(buffer, number));
            EXPECT_GT(number, arrived) << "a buffer came twice or out of order";
            EXPECT_LE(number, sent) << "a buffer came that was never sent";
            arrived = number;
            ++count;
            moved = true;
        }
        return moved;
    }
};

class CollectiveSweep : public testing::Test {
protected:
    CollectiveSweep() {
        hostAddMemoryGroup(MEMORY_GROUP);
        log_.SetLevel(DLOG_WARN);
    }

    ~CollectiveSweep() override {
        for (const char* function : FUNCTIONS) dunxFailCalls(function, DUNX_OK, 0, 0);
        if (HasFailure()) std::cerr << "The log of the last run:\n" << log_.Text();
    }

    void Sweep() {
        Dice dice(ChooseSeed());
        const Clock::time_point end = ChooseEnd();
        if (const char* text = std::getenv("TRAMLINE_STRESS_FAULT")) {
            Fault fault;
            std::string mode;
            ASSERT_TRUE(std::istringstream(text) >> fault.function >> fault.skip >> mode);
            fault.lasting = mode == "lasting";
            do {
                Survive(fault);
            } while (!HasFailure() && Clock::now() < end);
            return;
        }
        do {
            const std::vector<Fault> plan = Plan(dice);
            size_t tried = 0;
            size_t reached = 0;
            while (!HasFailure() && tried < plan.size() && (tried == 0 || Clock::now() < end))
                reached += Survive(plan[tried++]);
            std::cout << tried << " of " << plan.size() << " faults tried, " << reached << " reached" << std::endl;
            for (const auto& [what, count] : outcomes_) std::cout << "  " << count << " x " << what << std::endl;
            outcomes_.clear();
        } while (!HasFailure() && Clock::now() < end);
    }

private:
    // Each function has its turn before one has another, and each skip is tried both ways.
    std::vector<Fault> Plan(Dice& dice) {
        for (const char* function : FUNCTIONS) dunxFailCalls(function, FAULT_CODE, NEVER, 1);
        lastWords_.Set("the collective sweep's run without a fault", LONGEST_RUN);
        EXPECT_FALSE(Run(std::nullopt)) << "a failure shows although there was none";
        lastWords_.Clear();

        std::mt19937_64 shuffler(dice.Seed());
        std::vector<std::vector<Fault>> byFunction;
        for (const char* function : FUNCTIONS) {
            const uint32_t calls = NEVER - dunxCallsBeforeFault(function);
            dunxFailCalls(function, DUNX_OK, 0, 0);
            EXPECT_NE(calls, 0U) << "the run never reaches " << function;
            std::vector<uint32_t> skips(calls);
            std::iota(skips.begin(), skips.end(), 0);
            std::shuffle(skips.begin(), skips.end(), shuffler);
            skips.resize(std::min(skips.size(), MOST_SKIPS_PER_FUNCTION));
            std::vector<Fault>& faults = byFunction.emplace_back();
            for (const uint32_t skip : skips) {
                const bool lastingFirst = dice.OneIn(2);
                faults.push_back({function, skip, lastingFirst});
                faults.push_back({function, skip, !lastingFirst});
            }
        }
        std::shuffle(byFunction.begin(), byFunction.end(), shuffler);
        std::vector<Fault> plan;
        for (size_t turn = 0; !byFunction.empty(); ++turn) {
            bool any = false;
            for (const std::vector<Fault>& faults : byFunction) {
                if (turn < faults.size()) plan.push_back(faults[turn]);
                any = any || turn < faults.size();
            }
            if (!any) break;
        }
        return plan;
    }

    // Answers whether the fault was reached.
    bool Survive(const Fault& fault) {
        SCOPED_TRACE(fault.Replay());
        lastWords_.Set(fault.Replay(), LONGEST_RUN);
        const bool shown = Run(fault);
        EXPECT_TRUE(IsNotFlooded(log_.Text()));
        const bool reached = dunxFailedCalls() != failedAtStart_;
        lastWords_.Clear();
        EXPECT_EQ(shown, reached) << "a failure shows as a code or a log line, and only a failure";
        return reached;
    }

    // Answers whether a failure has shown.
    bool Run(const std::optional<Fault>& fault) {
        log_.Clear();
        codes_ = 0;
        fault_ = fault;
        failedAtStart_ = dunxFailedCalls();
        if (fault) dunxFailCalls(fault->function.c_str(), FAULT_CODE, fault->skip, fault->lasting ? NEVER : 1);
        const uint64_t buffersBefore = hostLiveBuffers();
        const uint64_t blocksBefore = hostLiveBlocks();
        const uint64_t misuseBefore = hostMisuseCount();
        Live();
        if (fault) dunxFailCalls(fault->function.c_str(), DUNX_OK, 0, 0);
        EXPECT_EQ(hostLiveBuffers(), buffersBefore) << "buffers are live after the unbind and the destroy";
        EXPECT_EQ(hostLiveBlocks(), blocksBefore);
        EXPECT_EQ(hostMisuseCount(), misuseBefore);
        return codes_ != 0 || log_.Contains(std::to_string(FAULT_CODE)) || (fault && NamedInAnError(fault->function));
    }

    void Live() {
        InitKxParams params = OneDevice();
        params.schedPolicy |= SCHED_POLICY_LOAD_DUNX;
        TramlineInterface& library = TramlineInterface::GetInstance();
        ASSERT_EQ(library.InitTramliner(params), BKX_OK);
        client_.emplace();
        if (client_->Connect() == BKX_OK) {
            Exchange();
            if (fault_) dunxFailCalls(fault_->function.c_str(), DUNX_OK, 0, 0);
            if (!HasFailure()) {
                EXPECT_TRUE(SleepsWithNothingToDo(log_));
            }
        } else {
            ADD_FAILURE() << "cannot connect";
        }
        client_.reset();
        hostCapWaits(STOP_WAIT_CAP_MS);
        library.WaitForStop();
        EXPECT_EQ(library.Destroy(), BKX_OK);
        hostCapWaits(0);
    }

    // The channels of one handle and the plain route beside them, from the bind to the destroy.
    void Exchange() {
        const Queue plainIn(QUEUE_DEPTH);
        const Queue plainOut(QUEUE_DEPTH);
        ASSERT_EQ(client_->Bind(plainIn, plainOut), BKX_OK);
        Stream plain{plainIn, plainOut};
        plainSrcId_ = plainIn.Id();

        const std::string rankTable = LoopbackRankTable();
        std::optional<EchoPeer> peer;
        uint64_t handle = 0;
        Request("create handle", [&] {
            // A refused create may have withdrawn a communicator that the peer had already met, and a peer that is
            // lost stays lost to the peer's own: another create needs a new peer too.
            peer.reset();
            peer.emplace(rankTable, 1, TAG_DEPTH);
            const auto answer = client_->CreateHandle(0, rankTable);
            handle = answer.value;
            return answer.result;
        });
        if (handle == 0) return;
        // What the peer of a refused create said of its lost link has nothing to do with this handle.
        const size_t brokenBefore = log_.Count(LINK_BROKEN);

        const Queue out(QUEUE_DEPTH);
        const Queue in(QUEUE_DEPTH);
        const std::vector<Route> routes = {
            {out, Endpoint::Channel(handle, OUTWARD_TAG, 0, 1, TAG_DEPTH)},
            {Endpoint::Channel(handle, OUTWARD_TAG + 1, 0, 1, TAG_DEPTH), in},
        };
        Request("bind the channels", [&] {
            const auto answer = client_->AddRoutes(routes);
            const auto refused =
                std::find_if(answer.value.begin(), answer.value.end(), [](int32_t r) { return r != 0; });
            return answer.result != BKX_OK || refused == answer.value.end() ? answer.result : *refused;
        });
        Stream channel{out, in};
        Deliver(channel, plain, brokenBefore);

        Request("unbind the channels", [&] { return client_->RemoveRoutes(routes).result; });
        Request("destroy the handle", [&] { return client_->DestroyHandle(handle); });
        EXPECT_EQ(client_->Unbind(plainIn, plainOut), BKX_OK);
        // What a broken channel left in its queues is no concern of the library's.
        for (const Queue* queue : {&out, &in}) {
            while (queue->TryReceive()) {
            }
        }
    }

    // Until every buffer is back or the channel is abnormal. A lasting fault that stops the channel short of both is
    // taken away after a while, and then the channel must come to one or the other.
    void Deliver(Stream& channel, Stream& plain, size_t brokenBefore) {
        const Clock::time_point begin = Clock::now();
        std::optional<Clock::time_point> struck;
        std::optional<Clock::time_point> lifted;
        Clock::time_point lastRouteCheck = begin;
        Clock::time_point progress = begin;  // when a buffer last came back
        bool abnormal = false;
        while (channel.count < BUFFERS && !abnormal) {
            if (!struck && dunxFailedCalls() != failedAtStart_) struck = Clock::now();
            const size_t back = channel.count;
            bool moved = channel.Step(BUFFERS, TAG_DEPTH + QUEUE_DEPTH);
            if (channel.count != back) progress = Clock::now();
            moved = plain.Step(NEVER, 1) || moved;
            const Clock::time_point now = Clock::now();
            if (plain.sent != plain.arrived) {
                ASSERT_LT(now - plain.sentAt, WITHIN) << "the plain route waits for the channels";
            }
            if (now - lastRouteCheck >= ROUTE_CHECK_INTERVAL) {
                lastRouteCheck = now;
                // A receiving channel has no route of its own that could be listed; it says so in the log.
                abnormal = IsAbnormal() || log_.Count(LINK_BROKEN) > brokenBefore;
                // The failure that broke the link came before the break, perhaps since this round's first look.
                if (abnormal && !struck && dunxFailedCalls() != failedAtStart_) struck = now;
            }
            const Clock::time_point since = std::max({progress, lifted.value_or(begin), struck.value_or(begin)});
            if (!abnormal && now - since >= WITHIN) {
                ASSERT_TRUE(fault_ && fault_->lasting && !lifted)
                    << "the channel neither delivers nor turns abnormal; " << channel.count << " of " << BUFFERS
                    << " buffers are back";
                // It has been failing all along; now it must be able to go on.
                dunxFailCalls(fault_->function.c_str(), DUNX_OK, 0, 0);
                lifted = now;
            }
            if (!moved) std::this_thread::sleep_for(POLL_INTERVAL);
        }
        if (fault_) {
            outcomes_[fault_->function + (fault_->lasting ? " lasting: " : " once: ") +
                      (abnormal ? "abnormal" : "delivered") + (lifted ? " once lifted" : "")]++;
        }
        if (abnormal) {
            EXPECT_TRUE(struck) << "the channel turns abnormal without a failure";
            EXPECT_TRUE(fault_ && (fault_->lasting || MayHaveGoneOut(*fault_)))
                << "a single failed call breaks the channel for good";
            EXPECT_TRUE(!struck || Clock::now() - *struck < WITHIN + ROUTE_CHECK_INTERVAL)
                << "the channel turns abnormal only long after the failure";
        }
        // The plain route is still there for the buffer in flight.
        EXPECT_TRUE(Eventually([&] {
            plain.Step(plain.sent, 1);
            return plain.arrived == plain.sent;
        }));
    }

    // A request that is refused is repeated; if the fault is still there, it is taken away before the last try.
    void Request(const char* what, const std::function<int32_t()>& request) {
        SCOPED_TRACE(what);
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int32_t result = request();
            if (result == BKX_OK) return;
            ++codes_;
            if (attempt == 1 && fault_) dunxFailCalls(fault_->function.c_str(), DUNX_OK, 0, 0);
        }
        ADD_FAILURE() << "refused even without a fault";
    }

    // Of the channel routes; the plain one must never be.
    bool IsAbnormal() {
        const auto [result, routes] = client_->ListRoutes(RouteQuery::Abnormal());
        EXPECT_EQ(result, BKX_OK);
        for (const QueueRoute& route : routes) EXPECT_NE(route.srcId, plainSrcId_) << "the plain route is abnormal";
        return !routes.empty();
    }

    // FAULT_CODE is none of the answers after which DunxIsend has posted nothing, or after which DunxImrecv and
    // DunxGetCount have taken nothing.
    static bool MayHaveGoneOut(const Fault& fault) {
        return fault.function == "DunxIsend" || fault.function == "DunxImrecv" || fault.function == "DunxGetCount";
    }

    bool NamedInAnError(const std::string& function) const {
        std::istringstream lines(log_.Text());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("[ERROR]") != std::string::npos && line.find(function) != std::string::npos) return true;
        }
        return false;
    }

    LogCapture log_;
    LastWords lastWords_;
    std::optional<ControlClient> client_;
    std::optional<Fault> fault_;
    uint64_t failedAtStart_ = 0;  // of the current run
    uint32_t codes_ = 0;          // of requests that were refused
    uint32_t plainSrcId_ = 0;
    std::map<std::string, size_t> outcomes_;  // of the runs of a plan, by function and mode
};

TEST_F(CollectiveSweep, AnyOneFailedCollectiveCallShowsAndIsSurvived) {
    Sweep();
}

}  // namespace
}  // namespace bkx::test
