/*
 * Gives each library function a local one of the same name and signature, which looks the address
 * up in the loaded table at each call and passes its arguments on unchanged.
 */
#include "gateway/channel/dunx_stub.h"

#include <string_view>

#include "common/log.h"
#include "common/status.h"
#include "gateway/channel/dunx_so_manager.h"

namespace tvr {
namespace {

// `name` is a string literal.
template <typename Function, typename... Args>
int32_t Forward(std::string_view name, Args... args) {
    // The table holds plain addresses, so Function must be the library's exact type: the cast
    // checks nothing. Args are copies, but copied pointers still lead to the caller's own output
    // variables.
    auto* function = reinterpret_cast<Function*>(DunxSoManager::GetInstance().GetFunc(name));
    if (function == nullptr) {
        // The log prints name.data() as a C string, which is why the name must end in a null, as a
        // literal does.
        BKX_LOG_ERROR("libdunx.so can't get function [%s]", name.data());
        return bkx::BKX_DUNX_FUNCTION_MISSING;
    }
    return function(args...);
}

}  // namespace

// The text must match a name in the loader's list, here as in the functions below; a misspelt one
// compiles and then answers BKX_DUNX_FUNCTION_MISSING.
int32_t DunxInitComm(const char* rankTable, uint32_t rank, const DunxCommAttr* attr, DunxComm* comm) {
    return Forward<DunxInitCommFn>("DunxInitComm", rankTable, rank, attr, comm);
}

int32_t DunxFinalizeComm(DunxComm comm) {
    return Forward<DunxFinalizeCommFn>("DunxFinalizeComm", comm);
}

int32_t DunxIsend(const void* data, uint32_t count, uint32_t dataType, uint32_t dstRank, uint32_t tag, DunxComm comm,
                  DunxRequest* request) {
    return Forward<DunxIsendFn>("DunxIsend", data, count, dataType, dstRank, tag, comm, request);
}

int32_t DunxImrecv(void* data, uint32_t count, uint32_t dataType, DunxMessage* message, DunxRequest* request) {
    return Forward<DunxImrecvFn>("DunxImrecv", data, count, dataType, message, request);
}

int32_t DunxImprobe(uint32_t srcRank, uint32_t tag, DunxComm comm, int32_t* flag, DunxMessage* message,
                    DunxStatus* status) {
    return Forward<DunxImprobeFn>("DunxImprobe", srcRank, tag, comm, flag, message, status);
}

int32_t DunxGetCount(const DunxStatus* status, uint32_t dataType, int32_t* count) {
    return Forward<DunxGetCountFn>("DunxGetCount", status, dataType, count);
}

// When the function is missing, nothing is written to completed, so a caller that reads it anyway
// must have set it to 0 first.
int32_t DunxTestSome(uint32_t count, DunxRequest* requests, int32_t* completed, int32_t* indices,
                     DunxStatus* statuses) {
    return Forward<DunxTestSomeFn>("DunxTestSome", count, requests, completed, indices, statuses);
}

int32_t DunxRegisterMemory(DunxComm comm, uint64_t address, uint64_t length) {
    return Forward<DunxRegisterMemoryFn>("DunxRegisterMemory", comm, address, length);
}

int32_t DunxUnregisterMemory(DunxComm comm, uint64_t address) {
    return Forward<DunxUnregisterMemoryFn>("DunxUnregisterMemory", comm, address);
}

int32_t DunxSetGrpIdCallback(DunxGrpIdCallback callback) {
    return Forward<DunxSetGrpIdCallbackFn>("DunxSetGrpIdCallback", callback);
}

}  // namespace tvr
