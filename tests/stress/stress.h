// What the stress tests share. Two variables steer them:
//
//     TRAMLINE_STRESS_SECONDS   how long each test goes on; a few seconds by default
//     TRAMLINE_STRESS_SEED      repeats the choices of an earlier run, though not the timing of its threads
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>

#include "client/buffer.h"
#include "client/event_group.h"
#include "client/queue.h"
#include "client/root_model_wire.h"

namespace bkx::test {

// A library that is just handing work from one thread to another may look asleep once.
inline constexpr uint32_t SLEEPS_TO_BE_SURE = 2;

// Prints the seed too.
uint64_t ChooseSeed();
client::Clock::time_point ChooseEnd();

class Dice {
public:
    explicit Dice(uint64_t seed) : engine_(seed) {}

    uint64_t Seed() { return engine_(); }
    uint32_t Below(size_t limit) { return engine_() % limit; }
    bool OneIn(uint32_t cases) { return Below(cases) == 0; }
    template <typename Items>
    auto& Among(Items& items) {
        return items[Below(std::size(items))];
    }

private:
    std::mt19937_64 engine_;
};

// Repeats `step`, which answers whether it has moved a buffer, until `done`. Fails as soon as the library sleeps and no
// step is possible, so that a lost wake-up cannot hide behind the next timer.
[[nodiscard]] testing::AssertionResult MovesUntil(const std::function<bool()>& done, const std::function<bool()>& step);

// The peer of dynamic groups. It never blocks, so one thread can play it along with other roles.
class RootModel {
public:
    using Decide = std::function<void(client::SchedEntry&)>;

    RootModel(uint32_t depth, uint32_t deviceId) : requests_(depth, deviceId), responses_(depth, deviceId) {}

    const client::Queue& Requests() const { return requests_; }
    const client::Queue& Responses() const { return responses_; }

    // Answers whether it has taken a request or sent a response.
    bool Step(const Decide& decide);

private:
    const client::Queue requests_;
    const client::Queue responses_;
    client::Buffer unsent_;
};

}  // namespace bkx::test
