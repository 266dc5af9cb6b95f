#pragma once

#include "veltra/alog.h"

namespace dunx {

inline constexpr int32_t LOG_MODULE = 3;

}  // namespace dunx

#define DUNX_LOG(level, format, ...) DlogInner(dunx::LOG_MODULE, level, "[dunx] " format, ##__VA_ARGS__)
