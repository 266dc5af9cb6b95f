// A call that fails writes nothing.
#include "veltra/bndsafe.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Whether a conversion of the format would store characters. Those that begin with '*' store nothing.
bool StoresText(const char* format) {
    for (const char* at = std::strchr(format, '%'); at != nullptr; at = std::strchr(at + 1, '%')) {
        at += 1 + std::strspn(at + 1, "0123456789$'IhjlLmqtz");  // position, flags, width and length
        if (*at == '\0') break;
        if (std::strchr("cCsS[", *at) != nullptr) return true;
    }
    return false;
}

}  // namespace

int32_t memcpy_s(void* dst, size_t dstSize, const void* src, size_t count) {
    if (dst == nullptr || src == nullptr) return EINVAL;
    if (count > dstSize) return ERANGE;
    std::memmove(dst, src, count);
    return 0;
}

int32_t memset_s(void* dst, size_t dstSize, int value, size_t count) {
    if (dst == nullptr) return EINVAL;
    if (count > dstSize) return ERANGE;
    std::memset(dst, value, count);
    return 0;
}

int32_t strncpy_s(char* dst, size_t dstSize, const char* src, size_t count) {
    if (dst == nullptr || src == nullptr) return EINVAL;
    const size_t length = strnlen(src, count < dstSize ? count : dstSize);
    if (length >= dstSize) return ERANGE;
    std::memmove(dst, src, length);
    dst[length] = '\0';
    return 0;
}

int32_t sscanf_s(const char* text, const char* format, ...) {
    if (text == nullptr || format == nullptr || StoresText(format)) return -1;
    va_list fields;
    va_start(fields, format);
    const int converted = std::vsscanf(text, format, fields);
    va_end(fields);
    return converted;
}
