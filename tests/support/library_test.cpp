/*
 * Runs the whole library inside a test and checks what it leaves behind. The fixture notes the
 * counts of live buffers and misused handles when it is made; a start then makes a fresh client
 * and initializes the library, TearDown stops it, and the destructor compares the counts again.
 * The cap on the driver's waits is in force around starts and stops, and lifted once Start has
 * connected the client. The free helpers build parameters and queues, submit events and make
 * driver calls fail, and the waiting checks poll until the library reaches the expected state.
 */
#include "support/library_test.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace bkx::test {
namespace {

// The library's threads notice a stop when their wait ends.
constexpr uint32_t WAIT_CAP_MS = 25;
constexpr size_t LOG_TAIL_BYTES = 8192;

// Throws because its callers include functions that return a value, where the fatal assertions of
// GoogleTest cannot be used. An exception ends the test body there, before it works with a
// half-made setup.
void Require(const char* step, int32_t result) {
    if (result != BKX_OK) throw std::runtime_error(std::string(step) + " answered " + std::to_string(result));
}

// The library makes the token when two of its workers first collide, posts it at once, and keeps it until the stop.
bool KeepsWakeUpToken(uint32_t deviceId) {
    constexpr std::string_view TOKEN_QUEUE = "KXF2NFEvent";
    // Counts down the queues still to be found, so the scan ends with the last existing one
    // instead of trying each id up to the limit.
    uint32_t unseen = hostQueueCount(deviceId);
    for (uint32_t id = 0; id < QUEUE_ID_LIMIT && unseen != 0; ++id) {
        QueueInfo info{};
        if (halQueueQueryInfo(deviceId, id, &info) != DRV_OK) continue;
        // Compares only the leading characters of the name, so whatever follows them does not
        // matter.
        if (std::string_view(info.name, TOKEN_QUEUE.size()) == TOKEN_QUEUE) return info.enqueCnt != 0;
        --unseen;
    }
    return false;
}

}  // namespace

InitKxParams OneDevice() {
    InitKxParams params;
    params.deviceId = MAIN_DEVICE;
    params.enqueGroupId = DEFAULT_ENQUE_GROUP_ID;
    params.f2nfGroupId = DEFAULT_F2NF_GROUP_ID;
    params.deployMode = DEPLOY_MODE_THREAD;
    return params;
}

InitKxParams TwoDevices() {
    InitKxParams params = OneDevice();
    params.numaFlag = true;
    params.extraDeviceId = SECOND_DEVICE;
    params.extraEnqueGroupId = DEFAULT_EXTRA_ENQUE_GROUP_ID;
    // Adds to the policy bits that the parameters already hold.
    params.schedPolicy |= SCHED_POLICY_LOAD_DUNX;
    return params;
}

InitKxParams ForInDeviceClients(InitKxParams params) {
    params.deployMode = DEPLOY_MODE_SINGLE_PROCESS;
    return params;
}

std::vector<Queue> MakeQueues(size_t count, uint32_t depth, uint32_t deviceId) {
    std::vector<Queue> queues;
    queues.reserve(count);
    while (queues.size() < count) queues.emplace_back(depth, deviceId);
    return queues;
}

std::vector<Endpoint> EndpointsOf(const std::vector<Queue>& queues) {
    return {queues.begin(), queues.end()};
}

void ProvokePass(EventId eventId) {
    EventSubmission submission{};
    submission.pid = getpid();
    submission.groupId = DEFAULT_ENQUE_GROUP_ID;
    submission.eventId = eventId;
    submission.dstEngine = EVENT_ENGINE_LOCAL;
    Require("halEschedSubmitEvent", halEschedSubmitEvent(MAIN_DEVICE, &submission));
}

DriverFault::DriverFault(std::string function, int32_t code, uint32_t count, uint32_t skip)
    : function_(std::move(function)) {
    // The driver takes `skip` before `count`, the reverse of the constructor. With a count of 1
    // and a skip of 3, three calls go through and the fourth fails. failedBefore_ is read before
    // this line, so Hits misses none of them.
    hostFailCalls(function_.c_str(), code, skip, count);
}

DriverFault::~DriverFault() {
    hostFailCalls(function_.c_str(), DRV_OK, 0, 0);
}

// Counts submissions with a fault that is not meant to strike: the driver counts down the good
// calls left before it, and the difference is the number made. If 999997 of 1000000 are left,
// three events were submitted. UNCOUNTED must stay far above what a window can hold, or a
// submission would really fail.
testing::AssertionResult WakesNobodyForAWhile() {
    // Longer than the longest wait between two retries of a failed call.
    constexpr auto WINDOW = std::chrono::milliseconds(2500);
    constexpr uint32_t UNCOUNTED = 1000000;
    // What was under way, such as a copy thread announcing its last copy, is no retry.
    if (!BecomesIdle()) return testing::AssertionFailure() << "the library never became idle";
    const DriverFault counted("halEschedSubmitEvent", DRV_NO_RESOURCE, 1, UNCOUNTED);
    std::this_thread::sleep_for(WINDOW);
    const uint32_t submitted = UNCOUNTED - hostCallsBeforeFault("halEschedSubmitEvent");
    if (submitted == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << submitted << " events were submitted to an idle library";
}

testing::AssertionResult DriverFault::Strikes() const {
    if (Eventually([this] { return Hits() != 0; })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << function_ << " was never called";
}

// Takes the difference of two readings, so failures before or during `settle` do not count.
uint64_t DriverFault::HitsOnceSettled(std::chrono::milliseconds settle, std::chrono::milliseconds window) const {
    std::this_thread::sleep_for(settle);
    const uint64_t before = Hits();
    std::this_thread::sleep_for(window);
    return Hits() - before;
}

LibraryTest::LibraryTest() {
    hostCapWaits(WAIT_CAP_MS);
}

// Checked here, not in TearDown, because the queues of a derived fixture are gone only now.
LibraryTest::~LibraryTest() {
    // The plain counter will do here, without LiveBuffers' allowance for wake-up tokens, since the
    // library has been stopped by now and keeps none.
    EXPECT_EQ(hostLiveBuffers(), liveBefore_) << "buffers were leaked";
    EXPECT_EQ(hostMisuseCount(), misuseBefore_) << "a freed buffer was used";
    if (!HasFailure()) return;
    const std::string text = log_.Text();
    // The smaller of the two sizes keeps the subtraction from wrapping on a short log: 10000 bytes
    // are printed from offset 1808, 3000 bytes from offset 0.
    std::cerr << "The log ends with:\n" << text.substr(text.size() - std::min(text.size(), LOG_TAIL_BYTES));
}

void LibraryTest::Start(const InitKxParams& params, ClientOptions options) {
    // Outside thread mode the bind-init attaches the memory groups of the process, and wants at least one.
    if (params.deployMode != DEPLOY_MODE_THREAD) hostAddMemoryGroup("tests");
    Require("the start", StartUnconnected(params, options));
    Require("the bind-init", Client().Connect());
    // Twenty threads that keep waking up would hardly ever be found idle on a busy machine.
    hostCapWaits(0);
}

int32_t LibraryTest::StartUnconnected(const InitKxParams& params, ClientOptions options) {
    // Replaces any device set in `options`, so the client always talks to the main device of the
    // start.
    options.deviceId = params.deviceId;
    client_.emplace(options);
    hostCapWaits(WAIT_CAP_MS);  // a start stops the library that still runs
    return TramlineInterface::GetInstance().InitTramliner(params);
}

// Shortens the waits first, since Start has lifted the cap and the threads notice the stop only
// when a wait ends. TearDown comes here even after a test that started nothing or has stopped
// already, so Destroy must answer BKX_OK then too.
void LibraryTest::Stop() {
    hostCapWaits(WAIT_CAP_MS);
    TramlineInterface::GetInstance().WaitForStop();
    EXPECT_EQ(TramlineInterface::GetInstance().Destroy(), BKX_OK);
}

uint32_t LibraryTest::NewGroup(const std::vector<Endpoint>& members) {
    const auto [result, groupId] = Client().AddGroup(members);
    Require("adding a group", result);
    return groupId;
}

std::vector<LibraryTest::IdPair> LibraryTest::AbnormalRoutes() {
    const auto [result, found] = Client().ListRoutes(RouteQuery::Abnormal());
    Require("the query for abnormal routes", result);
    std::vector<IdPair> routes;
    for (const QueueRoute& route : found) {
        EXPECT_EQ(route.state, ROUTE_STATE_ABNORMAL);
        routes.emplace_back(route.srcId, route.dstId);
    }
    std::sort(routes.begin(), routes.end());
    return routes;
}

// Sorts its own copy, as AbnormalRoutes sorts its answer, so callers may list the routes in any
// order. The match is exact: an extra route fails it as much as a missing one. The message asks
// again, and may show a later state than the last poll.
testing::AssertionResult LibraryTest::TurnAbnormal(std::vector<IdPair> routes) {
    std::sort(routes.begin(), routes.end());
    if (Eventually([&] { return AbnormalRoutes() == routes; })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "abnormal are " << testing::PrintToString(AbnormalRoutes()) << ", not "
                                       << testing::PrintToString(routes);
}

// With 12 buffers live, 4 from before the test and tokens on two devices, the answer is 6. The
// counter and the queues are read one after another, so while buffers are on the move a single
// answer may fit no one moment; LiveBuffersComeTo polls instead.
uint64_t LibraryTest::LiveBuffers() const {
    uint64_t live = hostLiveBuffers() - liveBefore_;
    for (uint32_t deviceId = 0; deviceId < DRV_MAX_DEVICES; ++deviceId) live -= KeepsWakeUpToken(deviceId) ? 1 : 0;
    return live;
}

testing::AssertionResult LibraryTest::LiveBuffersComeTo(uint64_t count) const {
    if (Eventually([&] { return LiveBuffers() == count; })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << LiveBuffers() << " buffers are live, not " << count;
}

}  // namespace bkx::test
