// The only road to the collective library. Each function forwards to the library's function of the same name, or
// answers BKX_DUNX_FUNCTION_MISSING when that was not loaded.
#pragma once

#include <cstdint>

#include "veltra/dunx_types.h"

namespace tvr {

int32_t DunxInitComm(const char* rankTable, uint32_t rank, const DunxCommAttr* attr, DunxComm* comm);
int32_t DunxFinalizeComm(DunxComm comm);
int32_t DunxIsend(const void* data, uint32_t count, uint32_t dataType, uint32_t dstRank, uint32_t tag, DunxComm comm,
                  DunxRequest* request);
int32_t DunxImrecv(void* data, uint32_t count, uint32_t dataType, DunxMessage* message, DunxRequest* request);
int32_t DunxImprobe(uint32_t srcRank, uint32_t tag, DunxComm comm, int32_t* flag, DunxMessage* message,
                    DunxStatus* status);
int32_t DunxGetCount(const DunxStatus* status, uint32_t dataType, int32_t* count);
int32_t DunxTestSome(uint32_t count, DunxRequest* requests, int32_t* completed, int32_t* indices, DunxStatus* statuses);
int32_t DunxRegisterMemory(DunxComm comm, uint64_t address, uint64_t length);
int32_t DunxUnregisterMemory(DunxComm comm, uint64_t address);
int32_t DunxSetGrpIdCallback(DunxGrpIdCallback callback);

}  // namespace tvr
