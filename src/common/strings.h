#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bkx {

enum class TrailingPiece { DROP_EMPTY, KEEP_EMPTY };

// The pieces between delimiters, empty ones included. An empty text has none; whether a trailing delimiter adds an
// empty last piece is the caller's choice, since the formats that we read disagree on it.
std::vector<std::string> Split(const std::string& text, char delimiter,
                               TrailingPiece trailing = TrailingPiece::DROP_EMPTY);

// The decimal number that the text begins with, after any white space and one sign; whatever follows is ignored.
// Empty when there is no digit or the number does not fit.
std::optional<int32_t> ParseInt32(const std::string& text);
std::optional<uint64_t> ParseUint64(const std::string& text);

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...);

}  // namespace bkx
