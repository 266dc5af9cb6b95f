#pragma once

#include <gtest/gtest.h>

#include "client/queue.h"

namespace bkx::test {

enum class DriverCall { GET_STATUS, ENQUEUE, COPY_IN, COPY_OUT };

enum class Moment {
    BEFORE,
    AFTER_SUCCESS,
    AFTER_REFUSAL,  // the call has found the queue empty or full, and its caller does not know yet
};

// Holds up one thread inside one driver call on a queue, so that a test can act in a window that is otherwise a few
// instructions wide. One gate exists at a time. Link tramline_call_gate to use it.
class CallGate {
public:
    CallGate(DriverCall call, const client::Queue& queue, Moment moment);
    ~CallGate() { Open(); }
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Waits until a thread stands at the gate.
    [[nodiscard]] testing::AssertionResult Catches() const;
    void Open();
};

}  // namespace bkx::test
