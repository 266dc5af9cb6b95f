#pragma once

#include <cstdint>

#include "common/mbuf.h"

namespace tvr {

// A new buffer on `deviceId` with the data and the head of `source`, copied by DMA. Null, and logged, on failure.
bkx::MbufPtr SdmaCopy(Mbuf* source, uint32_t deviceId);

}  // namespace tvr
