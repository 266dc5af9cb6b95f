#pragma once

#include <string>
#include <vector>

namespace bkx {

// The pieces between delimiters, empty ones included. An empty text has none, and a trailing delimiter adds none.
std::vector<std::string> Split(const std::string& text, char delimiter);

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...);

}  // namespace bkx
