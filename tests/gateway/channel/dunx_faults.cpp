// Passes every call on to the collective library, except those that a test has asked to fail, and holds up one call
// that a test has asked to hold. A failure may come after the call has done its work, as a library may refuse a call
// that it has carried out in part, and a refused receive may write into its buffer later.
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "veltra/dunx.h"

namespace {

struct Fault {
    int32_t code = DUNX_OK;
    uint32_t skip = 0;
    uint32_t count = 0;
    bool afterTheWork = false;
    bool writesLater = false;  // a receive's bytes reach its buffer at the next call, of whatever function
};

std::mutex faultsMutex;
// Each function's faults strike one after another. The library may call until the process ends.
auto& faults = *new std::map<std::string, std::deque<Fault>, std::less<>>;
auto& calls = *new std::map<std::string, uint64_t, std::less<>>;

// The fault that strikes this call, if any.
Fault NextFault(const char* function) {
    const std::lock_guard lock(faultsMutex);
    ++calls[function];
    const auto found = faults.find(function);
    if (found == faults.end() || found->second.empty()) return {};
    Fault& fault = found->second.front();
    if (fault.skip != 0) {
        --fault.skip;
        return {};
    }
    const Fault strikes = fault;
    if (--fault.count == 0) found->second.pop_front();
    return strikes;
}

// One call held up after it has run, until the test opens the gate. Relaxed, so that an unarmed gate orders no threads
// and hides no race from the thread sanitizer.
std::atomic<bool> gateArmed{false};
std::mutex& gateMutex = *new std::mutex;
std::condition_variable& gateChanged = *new std::condition_variable;
std::string& gateFunction = *new std::string;
bool gateHolds = false;
uint64_t gateOpenings = 0;

void PassGate(const char* function) {
    if (!gateArmed.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(gateMutex);
    if (!gateArmed.load(std::memory_order_relaxed) || gateFunction != function) return;
    gateArmed.store(false, std::memory_order_relaxed);
    gateHolds = true;
    const uint64_t openings = gateOpenings;
    gateChanged.wait(lock, [openings] { return gateOpenings != openings; });
    gateHolds = false;
}

// The bytes of refused receives, on their way into the buffers that the caller gave. The first test of such a request
// shows it under way; the next one writes the bytes, and then shows that it has ended.
struct LateWrite {
    DunxRequest request;
    void* into;
    std::vector<uint8_t> bytes;
    bool tested = false;
};
std::mutex& lateMutex = *new std::mutex;
auto& lateWrites = *new std::deque<LateWrite>;

// Whether the request is to look as if it were still under way.
bool HidesRequest(DunxRequest request) {
    const std::lock_guard lock(lateMutex);
    for (auto write = lateWrites.begin(); write != lateWrites.end(); ++write) {
        if (request == 0 || write->request != request) continue;
        if (!std::exchange(write->tested, true)) return true;
        std::memcpy(write->into, write->bytes.data(), write->bytes.size());
        lateWrites.erase(write);
        return false;
    }
    return false;
}

template <typename Function>
Function* Real(const char* function) {
    static void* const library = dlopen(DUNX_LIBRARY, RTLD_NOW);
    return reinterpret_cast<Function*>(dlsym(library, function));
}

template <typename Work>
int32_t Answer(const char* function, const Fault& fault, Work work) {
    int32_t result = fault.code == DUNX_OK || fault.afterTheWork || fault.writesLater ? work() : fault.code;
    if (fault.code != DUNX_OK) result = fault.code;
    PassGate(function);
    return result;
}

template <typename Function, typename... Args>
int32_t Call(const char* function, Args... args) {
    static auto* const real = Real<Function>(function);
    return Answer(function, NextFault(function), [&] { return real(args...); });
}

}  // namespace

// Like hostFailCalls.
extern "C" __attribute__((visibility("default"))) void DunxFailCalls(const char* function, int32_t code, uint32_t skip,
                                                                     uint32_t count) {
    const std::lock_guard lock(faultsMutex);
    faults[function].clear();
    if (count != 0) faults[function].push_back({code, skip, count, false});
}

// The same, but each failed call does its work before it answers `code`.
extern "C" __attribute__((visibility("default"))) void DunxFailCallsAfterTheWork(const char* function, int32_t code,
                                                                                 uint32_t skip, uint32_t count) {
    const std::lock_guard lock(faultsMutex);
    faults[function].clear();
    if (count != 0) faults[function].push_back({code, skip, count, true});
}

// The same for DunxImrecv, but each failed receive writes what it takes into its buffer only at the next call.
extern "C" __attribute__((visibility("default"))) void DunxFailCallsWritingLater(const char* function, int32_t code,
                                                                                 uint32_t skip, uint32_t count) {
    const std::lock_guard lock(faultsMutex);
    faults[function].clear();
    if (count != 0) faults[function].push_back({code, skip, count, false, true});
}

// Once the faults set so far have run out, the next `count` calls answer `code`, without their work.
extern "C" __attribute__((visibility("default"))) void DunxThenFailCalls(const char* function, int32_t code,
                                                                         uint32_t count) {
    const std::lock_guard lock(faultsMutex);
    if (count != 0) faults[function].push_back({code, 0, count, false});
}

// Calls of the function so far, failed or not.
extern "C" __attribute__((visibility("default"))) uint64_t DunxCallCount(const char* function) {
    const std::lock_guard lock(faultsMutex);
    const auto found = calls.find(function);
    return found == calls.end() ? 0 : found->second;
}

// The next call of the function waits, once it has run, until DunxOpenGate.
extern "C" __attribute__((visibility("default"))) void DunxHoldNextCall(const char* function) {
    const std::lock_guard lock(gateMutex);
    gateFunction = function;
    gateArmed.store(true, std::memory_order_relaxed);
}

extern "C" __attribute__((visibility("default"))) bool DunxCallHeld() {
    const std::lock_guard lock(gateMutex);
    return gateHolds;
}

extern "C" __attribute__((visibility("default"))) void DunxOpenGate() {
    const std::lock_guard lock(gateMutex);
    gateArmed.store(false, std::memory_order_relaxed);
    ++gateOpenings;
    gateChanged.notify_all();
}

int32_t DunxInitComm(const char* rankTable, uint32_t rank, const DunxCommAttr* attr, DunxComm* comm) {
    return Call<DunxInitCommFn>(__func__, rankTable, rank, attr, comm);
}

int32_t DunxFinalizeComm(DunxComm comm) {
    return Call<DunxFinalizeCommFn>(__func__, comm);
}

int32_t DunxIsend(const void* data, uint32_t count, uint32_t dataType, uint32_t dstRank, uint32_t tag, DunxComm comm,
                  DunxRequest* request) {
    return Call<DunxIsendFn>(__func__, data, count, dataType, dstRank, tag, comm, request);
}

int32_t DunxImrecv(void* data, uint32_t count, uint32_t dataType, DunxMessage* message, DunxRequest* request) {
    static auto* const real = Real<DunxImrecvFn>(__func__);
    const Fault fault = NextFault(__func__);
    if (!fault.writesLater || data == nullptr || request == nullptr) {
        return Answer(__func__, fault, [&] { return real(data, count, dataType, message, request); });
    }
    LateWrite write{0, data, std::vector<uint8_t>(count)};
    const int32_t result =
        Answer(__func__, fault, [&] { return real(write.bytes.data(), count, dataType, message, request); });
    write.request = *request;
    const std::lock_guard lock(lateMutex);
    lateWrites.push_back(std::move(write));
    return result;
}

int32_t DunxImprobe(uint32_t srcRank, uint32_t tag, DunxComm comm, int32_t* flag, DunxMessage* message,
                    DunxStatus* status) {
    return Call<DunxImprobeFn>(__func__, srcRank, tag, comm, flag, message, status);
}

int32_t DunxGetCount(const DunxStatus* status, uint32_t dataType, int32_t* count) {
    return Call<DunxGetCountFn>(__func__, status, dataType, count);
}

int32_t DunxTestSome(uint32_t count, DunxRequest* requests, int32_t* completed, int32_t* indices,
                     DunxStatus* statuses) {
    static auto* const real = Real<DunxTestSomeFn>(__func__);
    if (requests == nullptr) return Call<DunxTestSomeFn>(__func__, count, requests, completed, indices, statuses);
    std::vector<DunxRequest> shown(requests, requests + count);
    std::vector<bool> hidden(count);
    for (uint32_t i = 0; i < count; ++i) {
        hidden[i] = HidesRequest(shown[i]);
        if (hidden[i]) shown[i] = 0;
    }
    const int32_t result =
        Answer(__func__, NextFault(__func__), [&] { return real(count, shown.data(), completed, indices, statuses); });
    for (uint32_t i = 0; i < count; ++i) {
        if (!hidden[i]) requests[i] = shown[i];  // the library forgets what has ended well
    }
    return result;
}

int32_t DunxRegisterMemory(DunxComm comm, uint64_t address, uint64_t length) {
    return Call<DunxRegisterMemoryFn>(__func__, comm, address, length);
}

int32_t DunxUnregisterMemory(DunxComm comm, uint64_t address) {
    return Call<DunxUnregisterMemoryFn>(__func__, comm, address);
}

int32_t DunxSetGrpIdCallback(DunxGrpIdCallback callback) {
    return Call<DunxSetGrpIdCallbackFn>(__func__, callback);
}
