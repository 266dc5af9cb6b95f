#pragma once

#include <cstdint>

#include "common/failure_streak.h"
#include "common/mbuf.h"

namespace tvr {

// A new buffer on `deviceId` with the data and the head of `source`, copied by DMA. Null, and logged, on failure: at
// error level when the failure begins a streak of the caller's.
bkx::MbufPtr SdmaCopy(Mbuf* source, uint32_t deviceId, bkx::FailureStreak& streak);

}  // namespace tvr
