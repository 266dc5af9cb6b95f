#pragma once

#include <atomic>
#include <cstdint>

namespace bkx {

// Lets one thread at a time do a job, and loses no request for it: a thread that finds the flag taken leaves a mark
// and goes, and the holder does the job once more before it may let go.
class alignas(64) BusyFlag {
public:
    // False: another thread holds the flag, and now owes one more round.
    bool AcquireOrOwe() { return state_.exchange(OWED) == FREE; }

    // False: another thread holds the flag, and owes nothing for this attempt.
    bool TryAcquire() { return Move(FREE, HELD); }

    // The holder starts a round, which serves every request made so far.
    void BeginRound() { state_.exchange(HELD); }

    // False: a request came in during the round, and the caller still holds the flag.
    bool TryRelease() { return Move(HELD, FREE); }

    // Lets go whatever is owed; the caller sees to it that another round follows.
    void Release() { state_.exchange(FREE); }

private:
    enum State : uint32_t { FREE, HELD, OWED };

    bool Move(State from, State to) { return state_.compare_exchange_strong(from, to); }

    std::atomic<State> state_{FREE};
};

}  // namespace bkx
