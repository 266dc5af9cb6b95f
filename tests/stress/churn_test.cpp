// Routes are bound, unbound, stopped, restarted and broken at random under traffic.
//
// Any pass moves whatever can move, so a busy route hides the lost wake-ups of all others. Storms, in which everything
// happens at once, therefore alternate with calms, in which one lane has the library to itself.
#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress/lane.h"
#include "support/log_guard.h"

namespace bkx::test {
namespace {

using client::Clock;

constexpr size_t STEADY_LANES = 2;  // never disturbed
constexpr size_t CHURNED_LANES = 4;
constexpr uint32_t PHASES_PER_ROUND = 48;
constexpr uint32_t PHASES_PER_STORM = 12;  // the others are calms
constexpr uint32_t LEAST_PHASES = 4;
constexpr uint32_t DEEDS_PER_STORM = 40;
constexpr uint32_t REST_CHECK_ODDS = 16;
constexpr uint64_t BUFFERS_PER_STORM = 400;
// The longest is more than a source may take in one turn.
constexpr uint64_t BURSTS[] = {1, 1, 2, 3, 3, 5, 8, 20, 130};
constexpr uint32_t LONGEST_PAUSE_US = 500;
// Many times what a round takes under a sanitizer, and short of the test's time-out, which would name no seed.
constexpr LastWords::Deadline LONGEST_ROUND = std::chrono::seconds(90);

class Churn : public LibraryTest {
protected:
    void RunRound(uint64_t seed, Clock::time_point end) {
        Dice dice(seed);
        const InitKxParams params = ChooseParams(seed);
        const std::string replay = "TRAMLINE_STRESS_SEED=" + std::to_string(seed);
        SCOPED_TRACE(testing::Message() << replay << ", two devices: " << params.numaFlag << ", schedule policy "
                                        << params.schedPolicy);
        lastWords_.Set(replay + ", a round of the churn", LONGEST_ROUND);
        const uint64_t blocksBefore = hostLiveBlocks();
        Log().Clear();
        Start(params);
        while (lanes_.size() < STEADY_LANES + CHURNED_LANES) {
            lanes_.push_back(std::make_unique<Lane>(Client(), lanes_.size() + 1, dice));
        }
        for (uint32_t phase = 0; phase < PHASES_PER_ROUND && !HasFailure(); ++phase) {
            if (phase >= LEAST_PHASES && Clock::now() >= end) break;
            if (phase % PHASES_PER_STORM == 0) {
                Storm(dice);
                Settle(dice, AllLanes());
            } else {
                Calm(dice);
            }
        }
        if (!HasFailure()) {
            EXPECT_TRUE(SleepsWithNothingToDo(Log()));
            EXPECT_TRUE(IsNotFlooded(Log().Text()));
        }
        // The stop is to meet buffers in flight.
        if (!HasFailure()) Storm(dice);
        Stop();
        for (const auto& lane : lanes_) delivered_ += lane->Delivered();
        lanes_.clear();
        EXPECT_EQ(LiveBuffers(), 0U);
        EXPECT_EQ(hostLiveBlocks(), blocksBefore);
        lastWords_.Clear();
    }

    uint64_t deeds_ = 0;
    uint64_t delivered_ = 0;

private:
    using Lanes = std::vector<Lane*>;

    // Four seeds in a row give the four ways to start.
    static InitKxParams ChooseParams(uint64_t seed) {
        InitKxParams params = seed % 2 == 0 ? OneDevice() : TwoDevices();
        if (!params.numaFlag) params.devIds = {SECOND_DEVICE};
        if (seed / 2 % 2 != 0) params.schedPolicy |= SCHED_POLICY_KEEP_SUBSCRIBED;
        return params;
    }

    Lanes AllLanes() const {
        Lanes all;
        for (const auto& lane : lanes_) all.push_back(lane.get());
        return all;
    }

    Lane& AnyChurnedLane(Dice& dice) { return *lanes_[STEADY_LANES + dice.Below(CHURNED_LANES)]; }

    static bool Play(bool (Lane::*role)(), const Lanes& lanes) {
        bool moved = false;
        for (Lane* lane : lanes) moved |= (lane->*role)();
        return moved;
    }

    static void Pause(Dice& dice) {
        std::this_thread::sleep_for(std::chrono::microseconds(dice.Below(LONGEST_PAUSE_US)));
    }

    void Storm(Dice& dice) {
        const Lanes all = AllLanes();
        for (Lane* lane : all) lane->Allow(BUFFERS_PER_STORM);
        std::atomic<bool> over{false};
        std::vector<std::thread> traffic;
        for (const auto role : {&Lane::Produce, &Lane::Consume, &Lane::Decide}) {
            traffic.emplace_back([&, role, pace = Dice(dice.Seed())]() mutable {
                while (!over) {
                    if (!Play(role, all)) Pause(pace);
                }
            });
        }
        for (uint32_t deed = 0; deed < DEEDS_PER_STORM; ++deed, ++deeds_) {
            AnyChurnedLane(dice).Disturb(dice);
            if (dice.OneIn(2)) Pause(dice);
        }
        over = true;
        for (std::thread& thread : traffic) thread.join();
        for (Lane* lane : all) lane->Allow(0);
    }

    // A disturbance meets buffers that nobody takes. Then those must arrive, and after them new ones.
    void Calm(Dice& dice) {
        Lane& lane = AnyChurnedLane(dice);
        lane.Allow(dice.Among(BURSTS));
        const bool decides = dice.OneIn(2);
        for (bool moved = true; moved; moved = lane.Produce() || (decides && lane.Decide())) {
        }
        lane.Allow(0);
        lane.Disturb(dice);
        ++deeds_;
        Settle(dice, {&lane});
        lane.Allow(dice.Among(BURSTS));
        Settle(dice, {&lane});
    }

    void Settle(Dice& dice, const Lanes& lanes) {
        if (dice.OneIn(REST_CHECK_ODDS)) ExpectNothingLeftToMove();
        for (Lane* lane : lanes) lane->ReleaseConsumers();
        const Lanes all = AllLanes();
        const auto unsettled = [&] {
            return std::find_if(lanes.begin(), lanes.end(), [](const Lane* lane) { return !lane->IsSettled(); });
        };
        // The root models share the slots for requests, so all of them go on answering.
        const auto step = [&] {
            const bool produced = Play(&Lane::Produce, lanes);
            const bool consumed = Play(&Lane::Consume, lanes);
            return Play(&Lane::Decide, all) || produced || consumed;
        };
        // The lanes are looked at again for the report, and one may have settled meanwhile.
        const auto describeUnsettled = [&] {
            const auto lane = unsettled();
            return lane == lanes.end() ? std::string("Every lane has settled since.\n") : (*lane)->Describe();
        };
        EXPECT_TRUE(MovesUntil([&] { return HasFailure() || unsettled() == lanes.end(); }, step))
            << describeUnsettled();
        for (Lane* lane : lanes) lane->Allow(0);
    }

    // If a pass that nothing called for finds work, the library had gone to sleep on it.
    void ExpectNothingLeftToMove() {
        // Copy threads that come and go can slip through one look at the threads, but not without moving something.
        std::vector<std::vector<uint32_t>> before;
        for (uint32_t unchanged = 0; unchanged < SLEEPS_TO_BE_SURE;) {
            ASSERT_TRUE(BecomesIdle());
            std::vector<std::vector<uint32_t>> sizes;
            for (const auto& lane : lanes_) sizes.push_back(lane->QueueSizes());
            unchanged = sizes == before ? unchanged + 1 : 0;
            before = sizes;
        }
        ProvokePasses(Client());
        EXPECT_TRUE(BecomesIdle());
        for (size_t i = 0; i < lanes_.size(); ++i) {
            const std::vector<uint32_t> after = lanes_[i]->QueueSizes();
            EXPECT_EQ(after, before[i]) << Moves(lanes_[i]->QueueNames(), before[i], after) << lanes_[i]->Describe();
        }
    }

    static std::string Moves(const std::vector<std::string>& names, const std::vector<uint32_t>& before,
                             const std::vector<uint32_t>& after) {
        std::string moves;
        for (size_t i = 0; i < names.size() && i < before.size() && i < after.size(); ++i) {
            if (before[i] != after[i]) {
                moves += " " + names[i] + " " + std::to_string(before[i]) + " -> " + std::to_string(after[i]) + ";";
            }
        }
        return "The library had been found asleep twice in a row, with every queue as it was, and nobody served "
               "a queue after that. Then a request that changes nothing had each device run one pass, which moved "
               "buffers that the library could have moved before and had gone to sleep on instead. Sizes before "
               "and after that pass:" +
               moves + "\n";
    }

    std::vector<std::unique_ptr<Lane>> lanes_;
    LastWords lastWords_;
};

TEST_F(Churn, UntouchedRoutesLoseNothingAndNoRouteRepeatsReordersOrStalls) {
    constexpr uint64_t LEAST_ROUNDS = 4;
    const uint64_t seed = ChooseSeed();
    const Clock::time_point end = ChooseEnd();
    uint64_t rounds = 0;
    while (!HasFailure() && (rounds < LEAST_ROUNDS || Clock::now() < end)) RunRound(seed + rounds++, end);
    std::cout << rounds << " rounds, " << deeds_ << " disturbances, " << delivered_ << " buffers delivered\n";
}

}  // namespace
}  // namespace bkx::test
