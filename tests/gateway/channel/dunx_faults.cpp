// Passes every call on to the collective library, except those that a test has asked to fail.
#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "veltra/dunx.h"

namespace {

struct Fault {
    int32_t code;
    uint32_t skip;
    uint32_t count;
};

std::mutex faultsMutex;
auto& faults = *new std::map<std::string, Fault, std::less<>>;  // the library may call until the process ends

int32_t NextResult(const char* function) {
    const std::lock_guard lock(faultsMutex);
    const auto found = faults.find(function);
    if (found == faults.end() || found->second.count == 0) return DUNX_OK;
    Fault& fault = found->second;
    if (fault.skip != 0) {
        --fault.skip;
        return DUNX_OK;
    }
    --fault.count;
    return fault.code;
}

template <typename Function, typename... Args>
int32_t Call(const char* function, Args... args) {
    static void* const library = dlopen(DUNX_LIBRARY, RTLD_NOW);
    static auto* const real = reinterpret_cast<Function*>(dlsym(library, function));
    const int32_t result = NextResult(function);
    return result != DUNX_OK ? result : real(args...);
}

}  // namespace

// Like hostFailCalls.
extern "C" __attribute__((visibility("default"))) void DunxFailCalls(const char* function, int32_t code, uint32_t skip,
                                                                     uint32_t count) {
    const std::lock_guard lock(faultsMutex);
    faults[function] = {code, skip, count};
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
    return Call<DunxImrecvFn>(__func__, data, count, dataType, message, request);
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
    return Call<DunxTestSomeFn>(__func__, count, requests, completed, indices, statuses);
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
