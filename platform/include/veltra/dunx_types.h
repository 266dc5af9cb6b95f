// Codes, records and function types of the collective-communication library, which is opened at run time.
#pragma once

#include <cstdint>

enum DunxResult : int32_t {
    DUNX_OK = 0,
    DUNX_INVALID_ARGUMENT = 1,
    DUNX_INVALID_HANDLE = 2,
    DUNX_INTERNAL_ERROR = 4,
    DUNX_TRUNCATED = 5,  // in a status: the message was longer than the receive buffer
    DUNX_PEER_REFUSED = 13,
    DUNX_PEER_LOST = 14,
    DUNX_TAG_FULL = 20,
    DUNX_UNREACHABLE = 0x411,  // from DunxTestSome: the results are valid, and at least one peer is gone
};

inline constexpr uint32_t DUNX_TYPE_BYTE = 0;

// Opaque numbers; 0 is none.
using DunxComm = uint64_t;
using DunxMessage = uint64_t;
using DunxRequest = uint64_t;

struct DunxCommAttr {
    uint32_t reserved;
    uint32_t deviceId;
};

struct DunxStatus {
    int32_t srcRank;
    int32_t tag;
    int32_t error;
    int32_t opaque[2];
};
static_assert(sizeof(DunxStatus) == 20);

extern "C" {

using DunxGrpIdCallback = int32_t (*)(int32_t tag, uint32_t* groupId, uint32_t* deviceId);

using DunxInitCommFn = int32_t(const char* rankTable, uint32_t rank, const DunxCommAttr* attr, DunxComm* comm);
using DunxFinalizeCommFn = int32_t(DunxComm comm);
using DunxIsendFn = int32_t(const void* data, uint32_t count, uint32_t dataType, uint32_t dstRank, uint32_t tag,
                            DunxComm comm, DunxRequest* request);
using DunxImrecvFn = int32_t(void* data, uint32_t count, uint32_t dataType, DunxMessage* message, DunxRequest* request);
using DunxImprobeFn = int32_t(uint32_t srcRank, uint32_t tag, DunxComm comm, int32_t* flag, DunxMessage* message,
                              DunxStatus* status);
using DunxGetCountFn = int32_t(const DunxStatus* status, uint32_t dataType, int32_t* count);
using DunxTestSomeFn = int32_t(uint32_t count, DunxRequest* requests, int32_t* completed, int32_t* indices,
                               DunxStatus* statuses);
using DunxRegisterMemoryFn = int32_t(DunxComm comm, uint64_t address, uint64_t length);
using DunxUnregisterMemoryFn = int32_t(DunxComm comm, uint64_t address);
using DunxSetGrpIdCallbackFn = int32_t(DunxGrpIdCallback callback);

}  // extern "C"
