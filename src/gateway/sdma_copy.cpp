/*
 * Duplicates a driver buffer onto another device: SdmaCopy reads the source's length, data address
 * and head, allocates a buffer of that length, then copies data and head in two separate DMA
 * transfers. A failure at any step is logged against the caller's streak and gives null. Success
 * does not end the streak here; that is left to the caller.
 */
#include "gateway/sdma_copy.h"

#include "common/failure_streak.h"
#include "common/log.h"

namespace tvr {
namespace {

constexpr uint32_t DMA_ALIGNMENT = 64;
constexpr int32_t DEFAULT_MEMORY_GROUP = 0;

struct Head {
    void* address = nullptr;
    uint32_t size = 0;
};

// True means only that the driver answered. The address may still be null, which SdmaCopyHead
// checks for both buffers.
bool GetHead(Mbuf* mbuf, Head& head, bkx::FailureStreak& streak) {
    const int32_t ret = halMbufGetPrivInfo(mbuf, &head.address, &head.size);
    if (ret != DRV_OK) BKX_LOG_STREAK(streak, "halMbufGetPrivInfo fail, ret=[%d]", ret);
    return ret == DRV_OK;
}

bkx::MbufPtr AllocateMbuf(uint64_t length, uint32_t deviceId, bkx::FailureStreak& streak) {
    // The id is widened before the shift, so that its bits are not lost at 32.
    const uint64_t flag = uint64_t{deviceId} << MBUF_FLAG_DEVICE_SHIFT;
    Mbuf* allocated = nullptr;
    int32_t ret = halMbufAllocEx(length, DMA_ALIGNMENT, flag, DEFAULT_MEMORY_GROUP, &allocated);
    if (ret != DRV_OK || allocated == nullptr) {
        BKX_LOG_STREAK(streak, "halMbufAllocEx failed, drvRet=%d, dataSize=%lu, flag=%lu, groupId=%d.", ret, length,
                       flag, DEFAULT_MEMORY_GROUP);
        return nullptr;
    }
    // From here the pointer owns the buffer, so a failure to set the length releases it.
    bkx::MbufPtr mbuf(allocated);
    ret = halMbufSetDataLen(mbuf.get(), length);
    if (ret != DRV_OK) {
        BKX_LOG_STREAK(streak, "halMbufSetDataLen failed, ret=%d.", ret);
        return nullptr;
    }
    return mbuf;
}

bool SdmaCopyData(Mbuf* copy, const void* data, uint64_t length, bkx::FailureStreak& streak) {
    void* target = nullptr;
    int32_t ret = halMbufGetBuffAddr(copy, &target);
    if (ret != DRV_OK || target == nullptr) {
        BKX_LOG_STREAK(streak, "Fail to get buff addr for mbuf, ret=[%d].", ret);
        return false;
    }
    ret = halSdmaCopy(target, length, data, length);
    if (ret != DRV_OK) BKX_LOG_STREAK(streak, "halSdmaCopy error ret:%d.", ret);
    return ret == DRV_OK;
}

bool SdmaCopyHead(Mbuf* copy, const Head& head, bkx::FailureStreak& streak) {
    Head target;
    if (!GetHead(copy, target, streak)) return false;
    // The new buffer's head may be larger than the source's, but not smaller: 128 bytes fit into
    // 256, while 256 into 128 is refused before any transfer starts.
    if (target.address == nullptr || head.address == nullptr || target.size < head.size) {
        BKX_LOG_STREAK(streak, "dstHeadBufSize[%u] vs srcHeadBufSize[%u]", target.size, head.size);
        return false;
    }
    const int32_t ret = halSdmaCopy(target.address, target.size, head.address, head.size);
    if (ret != DRV_OK) BKX_LOG_STREAK(streak, "halSdmaCopy error ret:%d", ret);
    return ret == DRV_OK;
}

}  // namespace

bkx::MbufPtr SdmaCopy(Mbuf* source, uint32_t deviceId, bkx::FailureStreak& streak) {
    uint64_t length = 0;
    int32_t ret = halMbufGetDataLen(source, &length);
    if (ret != DRV_OK) {
        BKX_LOG_STREAK(streak, "halMbufGetDataLen error ret=[%d]", ret);
        return nullptr;
    }
    void* data = nullptr;
    ret = halMbufGetBuffAddr(source, &data);
    if (ret != DRV_OK || data == nullptr) {
        BKX_LOG_STREAK(streak, "Fail to get buff addr for mbuf, ret=[%d]", ret);
        return nullptr;
    }
    Head head;
    // Everything that can fail on the source is asked before the allocation, so an unreadable
    // source costs no new buffer.
    if (!GetHead(source, head, streak)) return nullptr;

    bkx::MbufPtr copy = AllocateMbuf(length, deviceId, streak);
    if (copy == nullptr) {
        BKX_LOG_STREAK(streak, "Allocate Mbuf fail.");
        return nullptr;
    }
    // A copy with data but no head is never handed out: leaving on either failure releases the new
    // buffer, and the source remains the caller's.
    if (!SdmaCopyData(copy.get(), data, length, streak)) {
        BKX_LOG_STREAK(streak, "Sdma copy data fail.");
        return nullptr;
    }
    if (!SdmaCopyHead(copy.get(), head, streak)) {
        BKX_LOG_STREAK(streak, "Sdma copy head fail.");
        return nullptr;
    }
    BKX_LOG_INFO("Success to sdma copy.");
    return copy;
}

}  // namespace tvr
