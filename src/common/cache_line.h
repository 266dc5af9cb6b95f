#pragma once

#include <cstddef>

namespace bkx {

// What different threads write often is aligned to this, so that they do not take a line from each other.
inline constexpr size_t CACHE_LINE_SIZE = 64;

}  // namespace bkx
