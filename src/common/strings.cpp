#include "common/strings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace bkx {

std::vector<std::string> Split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = std::min(text.find(delimiter, begin), text.size());
        pieces.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return pieces;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);

    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    va_start(args, format);
    vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

}  // namespace bkx
