#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "support/library_test.h"
#include "support/loopback.h"
#include "veltra/dunx_types.h"

namespace bkx::test {

inline constexpr uint32_t TAG = 5;

InitKxParams WithChannels(InitKxParams params = OneDevice());

// Like hostFailCalls, for the calls that the library makes of the collective library.
void FailDunxCalls(const char* function, int32_t code, uint32_t count = DriverFault::EVERY_CALL, uint32_t skip = 0);
// The same, but each failed call is carried out before it answers `code`: a send goes out all the same.
void FailDunxCallsAfterTheWork(const char* function, int32_t code, uint32_t count = 1, uint32_t skip = 0);
// The same for DunxImrecv, but each failed receive writes into its buffer only at the next call of the library.
void FailDunxCallsWritingLater(const char* function, int32_t code, uint32_t count = 1, uint32_t skip = 0);
// Once the faults set so far have struck, `count` more calls answer `code` without their work.
void ThenFailDunxCalls(const char* function, int32_t code, uint32_t count = 1);

// Calls of the function that the library has made so far, failed or not.
uint64_t DunxCallCount(const char* function);
// Requests that the collective library still holds: it forgets one once a test of it has shown it to end well.
uint64_t DunxLiveRequests();
[[nodiscard]] testing::AssertionResult DunxRequestsComeTo(uint64_t count);

// Holds up the library's next call of one function of the collective library, once the call has run, so that a test
// can act while the caller is in the middle of its work. One gate exists at a time.
class DunxCallGate {
public:
    explicit DunxCallGate(const char* function);
    ~DunxCallGate() { Open(); }
    DunxCallGate(const DunxCallGate&) = delete;
    DunxCallGate& operator=(const DunxCallGate&) = delete;

    // Waits until a thread stands at the gate.
    [[nodiscard]] testing::AssertionResult Catches() const;
    void Open();
};

// Rank 1 without a library of its own: the test chooses each message on TAG, and when it is received.
class RawPeer {
public:
    explicit RawPeer(const std::string& rankTable);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void Send(Bytes message, uint32_t tag = TAG);
    void SendLink() { Send({}); }
    void SendData(uint64_t number) { Send(DataOf(number)); }
    void SendHead(uint64_t number) { Send(HeadOf(number)); }
    void SendBuffers(const Numbers& numbers);
    // Waits until the library has received all but the last `count` messages.
    [[nodiscard]] testing::AssertionResult SendsLeftComeTo(size_t count);

    [[nodiscard]] testing::AssertionResult Receives(const Bytes& message, uint32_t tag = TAG);
    [[nodiscard]] testing::AssertionResult ReceivesLink() { return Receives({}); }
    [[nodiscard]] testing::AssertionResult ReceivesBuffers(const Numbers& numbers);
    [[nodiscard]] testing::AssertionResult ReceivesNoMore(uint32_t tag = TAG);

    static Bytes DataOf(uint64_t number) { return Numbered(number).Contents(); }
    static Bytes HeadOf(uint64_t number);

private:
    struct Outstanding {
        Bytes message;
        DunxRequest request = 0;
    };

    std::optional<Bytes> TryReceive(uint32_t tag = TAG) const;

    DunxComm comm_ = 0;
    std::deque<Outstanding> sends_;
};

// The library is rank 0. Its keep-alive is off, so a wake-up that gets lost stalls the test instead of delaying it.
class ChannelTest : public LibraryTest {
protected:
    enum class KeepAlive { OFF, ON };

    ChannelTest();

    void StartRank(const InitKxParams& params = WithChannels(), KeepAlive keepAlive = KeepAlive::OFF);
    // Throws if the request fails.
    uint64_t NewHandle(uint32_t rank);
    Endpoint ToRankOne(uint32_t depth, uint32_t tag = TAG) const {
        return Endpoint::Channel(handle_, tag, 0, 1, depth);
    }
    Endpoint FromRankOne(uint32_t depth, uint32_t tag = TAG) const { return ToRankOne(depth, tag); }

    [[nodiscard]] testing::AssertionResult LinksComeUp();

    const std::string rankTable_ = LoopbackRankTable();
    uint64_t handle_ = 0;
};

}  // namespace bkx::test
