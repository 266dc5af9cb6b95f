#include "buffer_pool.h"
#include "faults.h"
#include "raw_blocks.h"
#include "veltra/hal.h"
#include "veltra/host_controls.h"

using namespace veltra;

namespace {

int32_t HandOut(Handle handle, Mbuf** out) {
    if (handle == NO_HANDLE) return DRV_NO_MEMORY;
    *out = ToMbuf(handle);
    return DRV_OK;
}

// Stores what `read` makes of the buffer in `out`.
template <typename T, typename Read>
int32_t ReadBuffer(const Mbuf* mbuf, T* out, Read read) {
    Record* buffer = UseBuffer(ToHandle(mbuf));
    if (buffer == nullptr) return DRV_INVALID_HANDLE;
    if (out == nullptr) return DRV_INVALID_ARGUMENT;
    *out = read(*buffer);
    return DRV_OK;
}

}  // namespace

int32_t halBuffInit(const BuffPoolConfig* config) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (config == nullptr) return DRV_INVALID_ARGUMENT;
    static std::atomic<bool> initialised{false};
    return initialised.exchange(true) ? DRV_ALREADY_INITIALISED : DRV_OK;
}

int32_t halMbufAlloc(uint64_t size, Mbuf** out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (out == nullptr) return DRV_INVALID_ARGUMENT;
    return HandOut(AllocateBuffer(size, CACHE_LINE), out);
}

int32_t halMbufAllocEx(uint64_t size, uint32_t alignment, uint64_t flag, int32_t /*groupId*/, Mbuf** out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (flag >> MBUF_FLAG_DEVICE_SHIFT >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    if (out == nullptr || alignment > MAX_ALIGNMENT || (alignment & (alignment - 1)) != 0) return DRV_INVALID_ARGUMENT;
    return HandOut(AllocateBuffer(size, alignment), out);
}

int32_t halMbufFree(Mbuf* mbuf) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return FreeHandle(ToHandle(mbuf)) ? DRV_OK : DRV_INVALID_HANDLE;
}

int32_t halMbufCopyRef(Mbuf* mbuf, Mbuf** out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    Record* buffer = UseBuffer(ToHandle(mbuf));
    if (buffer == nullptr) return DRV_INVALID_HANDLE;
    if (out == nullptr) return DRV_INVALID_ARGUMENT;
    return HandOut(CopyReference(*buffer), out);
}

int32_t halMbufGetBuffAddr(Mbuf* mbuf, void** out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return ReadBuffer(mbuf, out, [](const Record& buffer) { return buffer.data.load(); });
}

int32_t halMbufGetBuffSize(Mbuf* mbuf, uint64_t* out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return ReadBuffer(mbuf, out, [](const Record& buffer) { return buffer.size; });
}

int32_t halMbufGetDataLen(Mbuf* mbuf, uint64_t* out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return ReadBuffer(mbuf, out,
                      [](const Record& buffer) { return buffer.dataLength.load(std::memory_order_relaxed); });
}

int32_t halMbufSetDataLen(Mbuf* mbuf, uint64_t length) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    Record* buffer = UseBuffer(ToHandle(mbuf));
    if (buffer == nullptr) return DRV_INVALID_HANDLE;
    if (length > buffer->size) return DRV_INVALID_ARGUMENT;
    buffer->dataLength.store(length, std::memory_order_release);
    return DRV_OK;
}

int32_t halMbufGetPrivInfo(Mbuf* mbuf, void** head, uint32_t* size) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (size == nullptr) return DRV_INVALID_ARGUMENT;
    return ReadBuffer(mbuf, head, [size](Record& buffer) {
        *size = MBUF_HEAD_SIZE;
        return buffer.head.data();
    });
}

int32_t halBuffGetInfo(uint32_t query, const void* in, uint32_t inLength, void* out, uint32_t* outLength) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (query != BUFF_QUERY_MBUF_TYPE) return DRV_NOT_SUPPORTED;
    if (in == nullptr || inLength != sizeof(Handle)) return DRV_INVALID_ARGUMENT;
    if (outLength == nullptr || *outLength < sizeof(MbufType)) return DRV_INVALID_ARGUMENT;
    return ReadBuffer(*static_cast<Mbuf* const*>(in), static_cast<uint32_t*>(out), [outLength](const Record& buffer) {
        *outLength = sizeof(MbufType);
        return buffer.type;
    });
}

int32_t halBuffAlloc(uint64_t size, void** block) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (block == nullptr) return DRV_INVALID_ARGUMENT;
    void* memory = size <= MAX_BUFFER_SIZE ? Immortal<RawBlocks>().Allocate(size) : nullptr;
    if (memory == nullptr) return DRV_NO_MEMORY;
    *block = memory;
    return DRV_OK;
}

int32_t halMbufBuild(void* block, uint64_t length, Mbuf** out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    auto& blocks = Immortal<RawBlocks>();
    if (out == nullptr || !blocks.Share(block, length, RawBlocks::BUFFER)) return DRV_INVALID_ARGUMENT;
    const Handle handle = WrapBlock(block, length);
    if (handle == NO_HANDLE) {
        blocks.Release(block, RawBlocks::BUFFER);
        return DRV_NO_MEMORY;
    }
    if (!blocks.Release(block, RawBlocks::CALLER)) {
        FreeHandle(handle);
        return DRV_INVALID_ARGUMENT;
    }
    return HandOut(handle, out);
}

int32_t halMbufUnBuild(Mbuf* mbuf, void** block, uint64_t* length) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    const Record* buffer = UseBuffer(ToHandle(mbuf));
    if (buffer == nullptr) return DRV_INVALID_HANDLE;
    if (block == nullptr || length == nullptr || buffer->type != MBUF_TYPE_WRAPPED) return DRV_INVALID_ARGUMENT;
    *block = buffer->data;
    *length = buffer->size;
    Immortal<RawBlocks>().Share(buffer->data, buffer->size, RawBlocks::CALLER);
    FreeHandle(ToHandle(mbuf));
    return DRV_OK;
}

int32_t halBuffPut(Mbuf* owner, void* block) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return owner == nullptr && Immortal<RawBlocks>().Release(block, RawBlocks::CALLER) ? DRV_OK : DRV_INVALID_ARGUMENT;
}

uint64_t hostLiveBuffers() {
    return LiveHandles();
}

uint64_t hostMisuseCount() {
    return MisusedHandles();
}
