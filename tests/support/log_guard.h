// The guard against floods of the log, which every test program has. A lasting state is told once, and then at debug
// level only; a line that comes far faster than any designed pace is a state that the library is stuck in, such as a
// retry that comes due again the moment it is made. So each test fails in which one line, of warning or error level,
// is written more than FLOOD_LINES times within FLOOD_WINDOW, by any process that logs into the test's log.
//
// A line is its place in the code: the file and line that a record of the library names, or else its text with each
// word that holds a digit masked. Debug and info lines are not counted: they follow the traffic, a few for each
// buffer. The guard sees what the test's level lets through: errors only, unless the test asks for more.
//
// The guard reads the log once the test is over, so that logging costs no more while it runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bkx::test {

// Far above any designed pace: a lasting fault is told once when its failures begin, for each call that it strikes,
// and a refused request once. Judged over a whole second, as a fault that has just begun strikes many calls at once.
inline constexpr size_t FLOOD_LINES = 200;
inline constexpr std::chrono::seconds FLOOD_WINDOW{1};

// Said by a test that floods the log on purpose, and why; the guard leaves that test alone.
void MeansFlood(const char* why);

// The guard's judgement of a log text, which a test may also pass on a part of its log, to name what flooded it.
[[nodiscard]] testing::AssertionResult IsNotFlooded(std::string_view text);

struct Flood {
    std::string line;  // the place or the text that repeats
    size_t count = 0;  // written within the window
    std::string example;
};

// The line of the log text written most often within some `window`, if that is more than `most` times.
std::optional<Flood> FindFlood(std::string_view text, size_t most, std::chrono::microseconds window);

}  // namespace bkx::test
