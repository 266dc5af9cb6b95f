#include "fuzz/harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "veltra/alog.h"
#include "veltra/host_controls.h"

namespace bkx::fuzz {
namespace {

// Every input pays for a stop, and the library's threads notice one when their wait ends.
constexpr uint32_t WAIT_CAP_MS = 20;
constexpr uint32_t VERBOSE_ODDS = 8;
constexpr std::string_view SEEDS_OPTION = "--seeds=";
constexpr off_t LOG_TAIL_BYTES = 8192;

// Holds the log of the input in hand, unless the environment names a file.
const int LOG_FILE = memfd_create("log", 0);

std::string LogTail() {
    const off_t size = lseek(LOG_FILE, 0, SEEK_END);
    std::string tail(std::min(size, LOG_TAIL_BYTES), '\0');
    return pread(LOG_FILE, tail.data(), tail.size(), size - tail.size()) < 0 ? "" : tail;
}

// A start fails if a signal interrupts its wait for the workers, and libFuzzer keeps time with one.
void ResumeWaitsAfterAlarm() {
    struct sigaction action {};
    sigaction(SIGALRM, nullptr, &action);
    action.sa_flags |= SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
}

void WriteSeeds(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    uint32_t number = 0;
    for (const Bytes& seed : MakeSeeds()) {
        std::ofstream(folder / ("seed-" + std::to_string(number++))) << std::string(seed.begin(), seed.end());
    }
}

}  // namespace

void Require(bool kept, std::string_view promise) {
    if (kept) return;
    std::cerr << "The log ends with:\n" << LogTail() << "Broken promise: " << promise << std::endl;
    std::abort();
}

std::vector<Bytes> Noise(size_t count, size_t length) {
    std::mt19937 random;
    std::vector<Bytes> inputs(count, Bytes(length));
    for (Bytes& input : inputs) std::generate(input.begin(), input.end(), std::ref(random));
    return inputs;
}

InitKxParams ChooseParams(Choices& choices) {
    dlog_setlevel(DLOG_ALL_MODULES, choices.OneIn(VERBOSE_ODDS) ? DLOG_DEBUG : DLOG_ERROR, 0);
    InitKxParams params;
    params.deviceId = MAIN_DEVICE;
    params.enqueGroupId = DEFAULT_ENQUE_GROUP_ID;
    params.f2nfGroupId = DEFAULT_F2NF_GROUP_ID;
    params.deployMode = DEPLOY_MODE_THREAD;
    params.schedPolicy = SCHED_POLICY_LOAD_DUNX;
    if (choices.OneIn(2)) params.schedPolicy |= SCHED_POLICY_KEEP_SUBSCRIBED;
    params.numaFlag = choices.OneIn(2);
    params.extraDeviceId = SECOND_DEVICE;
    params.extraEnqueGroupId = DEFAULT_EXTRA_ENQUE_GROUP_ID;
    return params;
}

RunningLibrary::RunningLibrary(const InitKxParams& params) : queuesBefore_(CountQueues()) {
    Require(TramlineInterface::GetInstance().InitTramliner(params) == BKX_OK, "the library starts");
}

RunningLibrary::~RunningLibrary() {
    TramlineInterface::GetInstance().WaitForStop();
    TramlineInterface::GetInstance().Destroy();
    Require(CountQueues() <= queuesBefore_, "a stop leaves no queue behind");
}

uint32_t CountQueues() {
    uint32_t count = 0;
    for (uint32_t deviceId = 0; deviceId < DRV_MAX_DEVICES; ++deviceId) count += hostQueueCount(deviceId);
    return count;
}

// A cycle begins with the change that it was handed, so the second change waits for the pass behind the first.
void AwaitPass(ControlClient& client) {
    for (int change = 0; change < 2; ++change) {
        Require(client.RestartModels({}) == BKX_OK, "the workers take a change");
    }
}

void RequireForwarding(const Queue& src, const Queue& dst) {
    constexpr std::string_view TEXT = "still there";
    Require(src.Send(Buffer::Of(TEXT)), "a bound source has room");
    const Buffer received = dst.Receive();
    Require(received && received.Text() == TEXT, "a bound route delivers");
}

}  // namespace bkx::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    using namespace bkx::fuzz;
    setenv("VELTRA_LOG_FILE", ("/proc/self/fd/" + std::to_string(LOG_FILE)).c_str(), 0);
    hostCapWaits(WAIT_CAP_MS);
    hostAddMemoryGroup(MEMORY_GROUP);
    for (const std::string_view argument : std::vector(*argv, *argv + *argc)) {
        if (argument.rfind(SEEDS_OPTION, 0) == 0) WriteSeeds(argument.substr(SEEDS_OPTION.size()));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace bkx::fuzz;
    Require(ftruncate(LOG_FILE, 0) == 0, "the log can be emptied");
    ResumeWaitsAfterAlarm();
    Play({data, data + size});
    Require(hostLiveBuffers() == 0, "every buffer is freed");
    Require(hostMisuseCount() == 0, "no buffer is used after it was freed");
    return 0;
}
