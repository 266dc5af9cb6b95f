// Waiting for conditions. The deadline is far away: it ends a test that has failed, and measures nothing.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "client/event_group.h"

namespace bkx::test {

[[nodiscard]] testing::AssertionResult Eventually(const std::function<bool()>& condition,
                                                  client::Timeout timeout = client::DEFAULT_TIMEOUT);

// Waits until all other threads of the process have gone to sleep and stay asleep. A thread that spins never does,
// however busy the machine is. Afterwards a test may conclude that what has not happened will not happen.
[[nodiscard]] testing::AssertionResult BecomesIdle();

}  // namespace bkx::test
