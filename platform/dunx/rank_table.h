#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dunx {

inline constexpr size_t MAX_RANKS = 256;

// Turns one `host:port` a line into a ZeroMQ endpoint for each rank; none if the table is malformed. Names are
// resolved here, once, because ZeroMQ cannot listen on one and would look a peer's up on the thread that moves data.
std::vector<std::string> ParseRankTable(std::string_view table);

}  // namespace dunx
