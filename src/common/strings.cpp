/*
 * Small text helpers that report bad input through their results: the two integer parsers share
 * one template, and Format measures its output before writing it.
 */
#include "common/strings.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace bkx {
namespace {

template <typename Result, typename Wide>
std::optional<Result> ParseDecimal(const std::string& text, Wide (*convert)(const char*, char**, int)) {
    constexpr int DECIMAL = 10;
    char* end = nullptr;
    errno = 0;
    const Wide value = convert(text.c_str(), &end, DECIMAL);
    // ERANGE covers only overflow of the 64-bit conversion; casting back catches the rest. For
    // int32_t, "4294967296" converts cleanly, narrows to 0, and is refused because 0 differs.
    if (end == text.c_str() || errno == ERANGE || static_cast<Result>(value) != value) return std::nullopt;
    return static_cast<Result>(value);
}

}  // namespace

std::vector<std::string> Split(const std::string& text, char delimiter, TrailingPiece trailing) {
    std::vector<std::string> pieces;
    for (size_t begin = 0; begin < text.size();) {
        const size_t end = std::min(text.find(delimiter, begin), text.size());
        pieces.push_back(text.substr(begin, end - begin));
        // Skips the delimiter. For "a," this makes begin 2, equal to the size, so the loop ends
        // without an empty last piece.
        begin = end + 1;
    }
    if (trailing == TrailingPiece::KEEP_EMPTY && !text.empty() && text.back() == delimiter) pieces.emplace_back();
    return pieces;
}

std::optional<int32_t> ParseInt32(const std::string& text) {
    return ParseDecimal<int32_t>(text, std::strtoll);
}

std::optional<uint64_t> ParseUint64(const std::string& text) {
    return ParseDecimal<uint64_t>(text, std::strtoull);
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);

    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    // The measuring pass used up args, hence the restart.
    va_start(args, format);
    vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

}  // namespace bkx
