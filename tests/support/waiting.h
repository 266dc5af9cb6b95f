// Waiting for conditions. The deadline is far away: it ends a test that has failed, and measures nothing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "client/event_group.h"

namespace bkx::test {

[[nodiscard]] testing::AssertionResult Eventually(const std::function<bool()>& condition,
                                                  client::Timeout timeout = client::DEFAULT_TIMEOUT);

// Waits until all other threads of the process have gone to sleep and stay asleep. A thread that spins never does,
// however busy the machine is. Afterwards a test may conclude that what has not happened will not happen.
[[nodiscard]] testing::AssertionResult BecomesIdle();

// The share of one core that all other threads of the process used over a window of this length, which it waits out.
// It bounds spinning and busy retries; it is no measure of speed.
double CpuShareOfOtherThreads(std::chrono::milliseconds window);

// A share of one core above which a library that waits to try a failed call again must be spinning. A thread that spins
// takes a whole core; the paced retries, about ten calls a second and perhaps a copy thread, take about a hundredth of
// one under the thread sanitizer and a few thousandths otherwise. The bound keeps a factor of ten from both, for a
// machine loaded to twice its cores.
inline constexpr double SPINNING_CPU_SHARE = 0.1;

// How many times its designed count a test lets a paced call be made in a window. A window's edges and a late thread
// on a loaded machine add a call or two to each caller; a call that is not paced is made hundreds of times more often.
inline constexpr uint64_t PACED_CALLS_ROOM = 3;

}  // namespace bkx::test
