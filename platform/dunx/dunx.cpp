// The exported functions: they check arguments and handles, and leave the work to a Communicator.
#include "veltra/dunx.h"

#include <exception>

#include "faults.h"
#include "log.h"
#include "rank_table.h"
#include "registry.h"

namespace {

using dunx::Registry;

constexpr size_t COUNT_SLOT = 0;            // of DunxStatus::opaque
constexpr uint32_t FORGOTTEN = UINT32_MAX;  // rank and tag of a request whose communicator is finalised

DunxStatus MakeStatus(uint32_t rank, uint32_t tag, DunxResult error) {
    return {static_cast<int32_t>(rank), static_cast<int32_t>(tag), error, {}};
}

bool IsBuffer(const void* data, uint32_t count, uint32_t dataType) {
    return dataType == DUNX_TYPE_BYTE && (data != nullptr || count == 0);
}

std::optional<dunx::Communicator::Request> FindRequest(DunxRequest handle) {
    if (const auto owner = Registry::Instance().OwnerOf(handle)) return owner->FindRequest(handle);
    if (Registry::Instance().WasIssued(handle)) return {{FORGOTTEN, FORGOTTEN, DUNX_PEER_LOST}};
    return std::nullopt;
}

void ForgetRequest(DunxRequest& handle) {
    if (const auto owner = Registry::Instance().OwnerOf(handle)) owner->ForgetRequest(handle);
    handle = 0;
}

// TCP reaches all memory, so there is nothing to register.
DunxResult CheckComm(DunxComm comm) {
    return Registry::Instance().Find(comm) ? DUNX_OK : DUNX_INVALID_HANDLE;
}

}  // namespace

int32_t DunxInitComm(const char* rankTable, uint32_t rank, const DunxCommAttr* attr, DunxComm* comm) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    if (rankTable == nullptr || attr == nullptr || comm == nullptr || attr->deviceId >= DRV_MAX_DEVICES) {
        return DUNX_INVALID_ARGUMENT;
    }
    const auto endpoints = dunx::ParseRankTable(rankTable);
    if (rank >= endpoints.size()) return DUNX_INVALID_ARGUMENT;
    try {
        *comm = Registry::Instance().Create(endpoints, rank, attr->deviceId);
        return DUNX_OK;
    } catch (const std::exception& error) {
        DUNX_LOG(DLOG_ERROR, "Cannot start rank %u on %s: %s.", rank, endpoints[rank].c_str(), error.what());
        return DUNX_INTERNAL_ERROR;
    }
}

int32_t DunxFinalizeComm(DunxComm comm) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    return Registry::Instance().Finalize(comm) ? DUNX_OK : DUNX_INVALID_HANDLE;
}

int32_t DunxIsend(const void* data, uint32_t count, uint32_t dataType, uint32_t dstRank, uint32_t tag, DunxComm comm,
                  DunxRequest* request) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    if (!IsBuffer(data, count, dataType) || count > dunx::MAX_MESSAGE_SIZE || request == nullptr) {
        return DUNX_INVALID_ARGUMENT;
    }
    const auto communicator = Registry::Instance().Find(comm);
    if (!communicator) return DUNX_INVALID_HANDLE;
    if (!communicator->HasRank(dstRank)) return DUNX_INVALID_ARGUMENT;
    return communicator->Send(dstRank, tag, data, count, *request);
}

int32_t DunxImprobe(uint32_t srcRank, uint32_t tag, DunxComm comm, int32_t* flag, DunxMessage* message,
                    DunxStatus* status) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    if (flag == nullptr || message == nullptr || status == nullptr) return DUNX_INVALID_ARGUMENT;
    const auto communicator = Registry::Instance().Find(comm);
    if (!communicator) return DUNX_INVALID_HANDLE;
    if (!communicator->HasRank(srcRank)) return DUNX_INVALID_ARGUMENT;
    const auto match = communicator->Probe(srcRank, tag);
    *flag = match ? 1 : 0;
    if (match) {
        *message = match->message;
        *status = MakeStatus(srcRank, tag, DUNX_OK);
        status->opaque[COUNT_SLOT] = static_cast<int32_t>(match->size);
    }
    return DUNX_OK;
}

int32_t DunxGetCount(const DunxStatus* status, uint32_t dataType, int32_t* count) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    if (status == nullptr || dataType != DUNX_TYPE_BYTE || count == nullptr) return DUNX_INVALID_ARGUMENT;
    *count = status->opaque[COUNT_SLOT];
    return DUNX_OK;
}

int32_t DunxImrecv(void* data, uint32_t count, uint32_t dataType, DunxMessage* message, DunxRequest* request) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    if (!IsBuffer(data, count, dataType) || message == nullptr || request == nullptr) return DUNX_INVALID_ARGUMENT;
    const auto owner = Registry::Instance().OwnerOf(*message);
    if (!owner) return DUNX_INVALID_HANDLE;
    const DunxResult result = owner->Receive(*message, data, count, *request);
    if (result == DUNX_OK) *message = 0;
    return result;
}

int32_t DunxTestSome(uint32_t count, DunxRequest* requests, int32_t* completed, int32_t* indices,
                     DunxStatus* statuses) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    if (completed == nullptr || (count != 0 && (requests == nullptr || indices == nullptr || statuses == nullptr))) {
        return DUNX_INVALID_ARGUMENT;
    }
    *completed = 0;
    int32_t found = 0;
    for (uint32_t index = 0; index < count; ++index) {
        if (requests[index] == 0) continue;
        const auto request = FindRequest(requests[index]);
        if (!request) return DUNX_INVALID_HANDLE;
        if (!request->result) continue;
        indices[found] = static_cast<int32_t>(index);
        statuses[found++] = MakeStatus(request->rank, request->tag, *request->result);
    }

    // Only now is it certain that the caller gets to see the successes.
    DunxResult result = DUNX_OK;
    for (int32_t k = 0; k < found; ++k) {
        if (statuses[k].error == DUNX_OK) ForgetRequest(requests[indices[k]]);
        if (statuses[k].error == DUNX_PEER_LOST) result = DUNX_UNREACHABLE;
    }
    *completed = found;
    return result;
}

int32_t DunxRegisterMemory(DunxComm comm, uint64_t /*address*/, uint64_t /*length*/) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    return CheckComm(comm);
}

int32_t DunxUnregisterMemory(DunxComm comm, uint64_t /*address*/) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    return CheckComm(comm);
}

int32_t DunxSetGrpIdCallback(DunxGrpIdCallback callback) {
    if (const int32_t* fault = dunx::InjectedFault(__func__)) return *fault;
    dunx::SetGroupCallback(callback);
    return DUNX_OK;
}
