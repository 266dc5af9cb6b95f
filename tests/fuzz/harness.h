// What the fuzzers share. Each input meets a freshly started library, so a finding replays from its file alone, as far
// as the threads' timing allows:
//
//     VELTRA_LOG_FILE=/dev/stderr build/fuzz/bin/control_fuzzer <file>
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/control_client.h"
#include "fuzz/choices.h"
#include "tramline/tramline.h"

namespace bkx::fuzz {

using client::Buffer;
using client::ClientKind;
using client::ControlClient;
using client::Endpoint;
using client::Queue;

// ---- Defined by each fuzzer ----

// The inputs to begin with. `--seeds=<folder>` writes them there.
std::vector<Bytes> MakeSeeds();

// Leaves the library stopped. The harness then checks that no buffer is live and that none was misused.
void Play(const Bytes& input);

// ---- For their use ----

inline constexpr uint32_t MAIN_DEVICE = 0;
inline constexpr uint32_t SECOND_DEVICE = 1;
inline constexpr const char* MEMORY_GROUP = "fuzz";

// Ends the run with a finding unless the promise is kept.
void Require(bool kept, std::string_view promise);

// The same on every run. Good seeds for a fuzzer that reads its input through Choices.
std::vector<Bytes> Noise(size_t count, size_t length);

// One or two devices, and either scheduling policy. Also chooses the log level.
InitKxParams ChooseParams(Choices& choices);

// The library runs for as long as this object lives, and must then take all its queues away.
class RunningLibrary {
public:
    explicit RunningLibrary(const InitKxParams& params);
    ~RunningLibrary();
    RunningLibrary(const RunningLibrary&) = delete;
    RunningLibrary& operator=(const RunningLibrary&) = delete;

private:
    const uint32_t queuesBefore_;
};

// The queues of all devices.
uint32_t CountQueues();

// Returns once every served device has had a whole scheduling pass.
void AwaitPass(ControlClient& client);

void RequireForwarding(const Queue& src, const Queue& dst);

}  // namespace bkx::fuzz
