// The fixture of tests that run the whole library, and everything that such a test needs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/control_client.h"
#include "support/log_capture.h"
#include "support/streams.h"
#include "support/waiting.h"
#include "tramline/tramline.h"
#include "veltra/host_controls.h"

namespace bkx::test {

using client::Buffer;
using client::Bytes;
using client::ClientKind;
using client::ClientOptions;
using client::ConfigQuery;
using client::ControlClient;
using client::Endpoint;
using client::Queue;
using client::QueueRoute;
using client::Route;
using client::RouteQuery;

inline constexpr uint32_t MAIN_DEVICE = 0;
inline constexpr uint32_t SECOND_DEVICE = 1;

// Thread mode on MAIN_DEVICE with the default event groups, as the plain entry point starts.
InitKxParams OneDevice();
// SECOND_DEVICE is served too.
InitKxParams TwoDevices();
// The same parameters in a deploy mode that serves in-device clients.
InitKxParams ForInDeviceClients(InitKxParams params = OneDevice());

std::vector<Queue> MakeQueues(size_t count, uint32_t depth = Queue::DEFAULT_DEPTH, uint32_t deviceId = MAIN_DEVICE);
std::vector<Endpoint> EndpointsOf(const std::vector<Queue>& queues);

// Makes a worker of the main device run a scheduling pass, as traffic on some other route would.
void ProvokePass(EventId eventId = EVENT_DATA_ARRIVED);

// No event is submitted to any worker over a window of a few seconds, which it waits out: nothing is retried any more.
[[nodiscard]] testing::AssertionResult WakesNobodyForAWhile();

// While it lives, calls of one driver function fail, whoever makes them: `count` of them, after `skip` good ones.
class DriverFault {
public:
    static constexpr uint32_t EVERY_CALL = std::numeric_limits<uint32_t>::max();

    DriverFault(std::string function, int32_t code, uint32_t count = EVERY_CALL, uint32_t skip = 0);
    ~DriverFault();
    DriverFault(const DriverFault&) = delete;
    DriverFault& operator=(const DriverFault&) = delete;

    // The calls, of any function, that were made to fail since this object was made.
    uint64_t Hits() const { return hostFailedCalls() - failedBefore_; }
    [[nodiscard]] testing::AssertionResult Strikes() const;
    // Waits out `settle`, by which the retries have slowed to their pace, and answers the calls that failed over the
    // `window` after it, which it waits out too.
    uint64_t HitsOnceSettled(std::chrono::milliseconds settle, std::chrono::milliseconds window) const;

private:
    const std::string function_;
    const uint64_t failedBefore_ = hostFailedCalls();
};

// A test calls Start itself, with the parameters it needs. When it is over, the library is stopped, and no buffer may
// be live and no handle misused. A test that fails prints the end of the log.
class LibraryTest : public testing::Test {
protected:
    using IdPair = std::pair<uint32_t, uint32_t>;

    LibraryTest();
    ~LibraryTest() override;
    void TearDown() override { Stop(); }

    // Starts the library and connects Client() to it. Throws if either fails.
    void Start(const InitKxParams& params = OneDevice(), ClientOptions options = {});
    // Answers the result of the start. Client() is there but not connected.
    int32_t StartUnconnected(const InitKxParams& params = OneDevice(), ClientOptions options = {});
    static void Stop();

    ControlClient& Client() { return client_.value(); }
    LogCapture& Log() { return log_; }

    // Throws if the group is refused.
    uint32_t NewGroup(const std::vector<Endpoint>& members);
    // The source and destination ids of every abnormal route, sorted.
    std::vector<IdPair> AbnormalRoutes();
    // Waits until exactly these routes are abnormal.
    [[nodiscard]] testing::AssertionResult TurnAbnormal(std::vector<IdPair> routes);

    // Buffers allocated during this test and not freed yet, wherever they are. The wake-up token that a running library
    // keeps for each device does not count.
    uint64_t LiveBuffers() const;
    [[nodiscard]] testing::AssertionResult LiveBuffersComeTo(uint64_t count) const;

private:
    const uint64_t liveBefore_ = hostLiveBuffers();
    const uint64_t misuseBefore_ = hostMisuseCount();
    LogCapture log_;
    std::optional<ControlClient> client_;
};

}  // namespace bkx::test
