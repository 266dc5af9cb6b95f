#include "stress/stress.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "support/waiting.h"

namespace bkx::test {
namespace {

using client::Clock;

constexpr uint64_t DEFAULT_SECONDS = 3;
constexpr auto POLL_INTERVAL = std::chrono::microseconds(50);
// Finding out whether the library sleeps takes long, so it is not asked sooner.
constexpr auto PATIENCE = std::chrono::milliseconds(50);

uint64_t FromEnvironment(const char* name, uint64_t otherwise) {
    const char* text = std::getenv(name);
    return text == nullptr ? otherwise : std::stoull(text);
}

}  // namespace

uint64_t ChooseSeed() {
    const uint64_t seed = FromEnvironment("TRAMLINE_STRESS_SEED", std::random_device()());
    std::cout << "TRAMLINE_STRESS_SEED=" << seed << std::endl;
    return seed;
}

Clock::time_point ChooseEnd() {
    return Clock::now() + std::chrono::seconds(FromEnvironment("TRAMLINE_STRESS_SECONDS", DEFAULT_SECONDS));
}

testing::AssertionResult MovesUntil(const std::function<bool()>& done, const std::function<bool()>& step) {
    Clock::time_point lastMove = Clock::now();
    uint32_t sleeps = 0;
    while (!done()) {
        if (step()) {
            lastMove = Clock::now();
            sleeps = 0;
        } else if (Clock::now() - lastMove < PATIENCE) {
            std::this_thread::sleep_for(POLL_INTERVAL);
        } else if (sleeps++ == SLEEPS_TO_BE_SURE) {
            return testing::AssertionFailure() << "the library sleeps with buffers left to move";
        } else if (testing::AssertionResult idle = BecomesIdle(); !idle) {
            return idle;
        }
    }
    return testing::AssertionSuccess();
}

bool RootModel::Step(const Decide& decide) {
    if (unsent_) return responses_.TrySend(unsent_);
    const client::Buffer request = requests_.TryReceive();
    if (!request) return false;
    std::vector<client::SchedEntry> entries = client::DecodeSchedRequest(request.Contents()).entries;
    for (client::SchedEntry& entry : entries) decide(entry);
    unsent_ = client::Buffer::Of(client::EncodeSchedResponse(entries));
    return true;
}

}  // namespace bkx::test
