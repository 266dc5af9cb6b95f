#pragma once

#include <cstdint>
#include <memory>

#include "common/log.h"
#include "veltra/hal.h"

namespace bkx {

struct MbufDeleter {
    void operator()(Mbuf* mbuf) const {
        const int32_t ret = halMbufFree(mbuf);
        if (ret != DRV_OK) BKX_LOG_ERROR("Free mbuf failed, ret is %d", ret);
    }
};

// The one owner of a driver buffer. Let go of it at the moment a queue has accepted the buffer.
using MbufPtr = std::unique_ptr<Mbuf, MbufDeleter>;

// These wrap the driver calls that make or take a buffer, and answer the driver's result.

inline int32_t AllocMbuf(uint64_t size, MbufPtr& out) {
    Mbuf* mbuf = nullptr;
    const int32_t ret = halMbufAlloc(size, &mbuf);
    out.reset(ret == DRV_OK ? mbuf : nullptr);
    return ret;
}

inline int32_t CopyMbufRef(Mbuf* original, MbufPtr& out) {
    Mbuf* mbuf = nullptr;
    const int32_t ret = halMbufCopyRef(original, &mbuf);
    out.reset(ret == DRV_OK ? mbuf : nullptr);
    return ret;
}

inline int32_t DequeueMbuf(uint32_t deviceId, uint32_t queueId, MbufPtr& out) {
    Mbuf* mbuf = nullptr;
    const int32_t ret = halQueueDeQueue(deviceId, queueId, &mbuf);
    out.reset(ret == DRV_OK ? mbuf : nullptr);
    return ret;
}

// Empties `mbuf` when the queue accepts it, and leaves it with the caller otherwise.
inline int32_t EnqueueMbuf(uint32_t deviceId, uint32_t queueId, MbufPtr& mbuf) {
    const int32_t ret = halQueueEnQueue(deviceId, queueId, mbuf.get());
    if (ret == DRV_OK) static_cast<void>(mbuf.release());
    return ret;
}

}  // namespace bkx
