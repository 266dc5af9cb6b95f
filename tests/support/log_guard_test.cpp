/*
 * Checks the flood guard against made-up logs whose times are exact to the microsecond. Line
 * renders one record in the form that the guard parses, Lines strings many together at a fixed
 * pace, and FindFlood judges the result without touching the real log. The last test instead logs
 * through the library, so that the installed listener has to let it pass.
 */
#include "support/log_guard.h"

#include <gmock/gmock.h>

#include <functional>
#include <string>

#include "veltra/alog.h"

namespace bkx::test {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

using Text = std::function<std::string(size_t)>;

// The thread and the model number vary, yet the records share the place "[try_push_state.cpp:71]"
// and count as one line.
const Text LIBRARY_LINE = [](size_t i) {
    return "[try_push_state.cpp:71][SendRequest][tid:" + std::to_string(4712 + i % 3) + "] Root model " +
           std::to_string(i) + " is gone.";
};
const Text LOST_PEER = [](size_t i) {
    return "[dunx] rank " + std::to_string(i % 3) + " lost peer " + std::to_string(i);
};
// The word "0x12" is masked as a whole, so these lines become "[dunx] rank # found peer #" and
// stay apart from those of a lost peer.
const Text FOUND_PEER = [](size_t i) {
    return "[dunx] rank " + std::to_string(i) + " found peer 0x" + std::to_string(i);
};

// The time counts from 04:00:00, so 1100000 gives 04:00:01.100000.
std::string Line(int64_t micros, const char* level, const std::string& text) {
    const int64_t second = micros / 1000000;
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "2027-01-05T04:%02lld:%02lld.%06lldZ [%s] LOG(36,4711) ",
                  static_cast<long long>(second / 60), static_cast<long long>(second % 60),
                  static_cast<long long>(micros % 1000000), level);
    return prefix + text + "\n";
}

// `count` lines, `apart` from each other.
std::string Lines(size_t count, microseconds apart, const Text& text = LIBRARY_LINE, const char* level = "ERROR") {
    std::string log;
    // The times start at zero in every call, so logs joined from two calls overlap in time.
    for (size_t i = 0; i < count; ++i) log += Line(static_cast<int64_t>(i) * apart.count(), level, text(i));
    return log;
}

struct Case {
    const char* name;
    std::string log;
    size_t flood;  // the count of the worst line, or 0 for none
};

TEST(LogGuard, CountsEachPlaceWithinAnyWindowOfASecond) {
    // The window is half open. 201 lines at 4 ms span 800 ms and exceed the limit of 200, whereas
    // at 7 ms a window holds 143 lines (142 * 7 = 994) and at 6 ms 167. The two texts of 150 lines
    // each would be a flood only if they were counted together.
    const Case cases[] = {
        {"a spin", Lines(20000, microseconds(50)), 20000},
        {"just above the pace", Lines(201, milliseconds(4)), 201},
        {"at the pace", Lines(FLOOD_LINES, milliseconds(4)), 0},
        {"more lines, spread over two seconds", Lines(300, milliseconds(7)), 0},
        {"slower than the pace", Lines(600, milliseconds(6)), 0},
        {"warnings", Lines(250, milliseconds(1), LIBRARY_LINE, "WARNING"), 250},
        {"debug and info lines",
         Lines(250, milliseconds(1), LIBRARY_LINE, "DEBUG") + Lines(250, milliseconds(1), LIBRARY_LINE, "INFO"), 0},
        // Other records are keyed by their text, with every word that holds a digit masked.
        {"a text with numbers", Lines(250, microseconds(100), LOST_PEER), 250},
        {"texts that differ", Lines(150, microseconds(100), LOST_PEER) + Lines(150, microseconds(100), FOUND_PEER), 0},
        {"no records", "earlier\n\nnot a record [ERROR] at all\n", 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::optional<Flood> flood = FindFlood(test.log, FLOOD_LINES, FLOOD_WINDOW);
        if (test.flood == 0) {
            EXPECT_FALSE(flood) << flood->line << " " << flood->count;
            continue;
        }
        ASSERT_TRUE(flood);
        EXPECT_EQ(flood->count, test.flood);
    }
}

TEST(LogGuard, NamesThePlaceAndShowsALine) {
    const std::string log = Lines(100, milliseconds(1)) + Lines(300, milliseconds(1), LOST_PEER);
    const std::optional<Flood> flood = FindFlood(log, FLOOD_LINES, FLOOD_WINDOW);
    ASSERT_TRUE(flood);
    EXPECT_EQ(flood->line, "[dunx] rank # lost peer #");
    EXPECT_THAT(flood->example, testing::EndsWith("[dunx] rank 0 lost peer 0"));
    // The limit of 1 makes three lines a flood, and the key ends at the first bracket, without the
    // function or the thread.
    EXPECT_EQ(FindFlood(Lines(3, milliseconds(1)), 1, FLOOD_WINDOW)->line, "[try_push_state.cpp:71]");
}

// Threads take the time before they write, so a line may come after one that is a little younger.
TEST(LogGuard, SortsTheLinesOfAPlaceByTime) {
    std::string log;
    // Even steps count down from 999000 and odd ones up from 1, so the written order jumps back
    // and forth. These 201 lines span 998999 microseconds and fit one window. The line at 1100000
    // shares no window with the odd ones, so the count stays at 201 and not 202.
    for (int64_t i = 0; i < 201; ++i) log += Line(i % 2 == 0 ? 999000 - i : i, "ERROR", "[a.cpp:1] x");
    log += Line(1100000, "ERROR", "[a.cpp:1] x");
    EXPECT_EQ(FindFlood(log, FLOOD_LINES, FLOOD_WINDOW)->count, 201U);
}

TEST(LogGuard, LeavesATestThatMeansTheFlood) {
    // This has to be said inside the test, as the guard forgets it whenever a test starts.
    MeansFlood("it floods on purpose");
    for (int i = 0; i < 1000; ++i) DlogRecord(36, DLOG_ERROR, "[log_guard_test.cpp:1][Flood][tid:1] line %d", i);
}

}  // namespace
}  // namespace bkx::test
