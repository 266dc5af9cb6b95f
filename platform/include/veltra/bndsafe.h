// Bounds-checking memory and string functions. All but sscanf_s answer 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(default)
extern "C" {

int32_t memcpy_s(void* dst, size_t dstSize, const void* src, size_t count);
int32_t memset_s(void* dst, size_t dstSize, int value, size_t count);
// Copies at most `count` characters and a terminator; fails when they do not fit.
int32_t strncpy_s(char* dst, size_t dstSize, const char* src, size_t count);
// Reads numbers only: a format that stores text is refused, since nothing says how much room there is for it.
// Answers the number of fields converted, or -1.
__attribute__((format(scanf, 2, 3))) int32_t sscanf_s(const char* text, const char* format, ...);

}  // extern "C"
#pragma GCC visibility pop
