#pragma once

#include <chrono>
#include <cstdint>

namespace bkx {

// The pauses of a thread whose waits for events keep failing double from the first to the last, so that a failure that
// lasts costs a few calls a second, while a stop is still seen within the last pause.
inline constexpr std::chrono::milliseconds FIRST_WAIT_ERROR_PAUSE{10};
inline constexpr std::chrono::milliseconds LAST_WAIT_ERROR_PAUSE{500};

// The pause before the next wait, after `failures` waits in a row have failed; none after a wait that worked.
constexpr std::chrono::milliseconds PauseAfterWaitFailures(uint32_t failures) {
    std::chrono::milliseconds pause{0};
    for (uint32_t i = 0; i < failures && pause < LAST_WAIT_ERROR_PAUSE; ++i) {
        pause = pause == pause.zero() ? FIRST_WAIT_ERROR_PAUSE : 2 * pause;
    }
    return pause < LAST_WAIT_ERROR_PAUSE ? pause : LAST_WAIT_ERROR_PAUSE;
}

static_assert(PauseAfterWaitFailures(0).count() == 0);
static_assert(PauseAfterWaitFailures(1) == FIRST_WAIT_ERROR_PAUSE);
static_assert(PauseAfterWaitFailures(1000) == LAST_WAIT_ERROR_PAUSE);

}  // namespace bkx
