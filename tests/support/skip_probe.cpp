// Cases for the test of the registration itself: a case that skips counts as skipped, and one that skips and then
// fails at exit, as a sanitizer's report or a crash in a destructor would, counts as failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

TEST(SkipProbe, OnlySkips) {
    GTEST_SKIP() << "a case that lacks what it needs";
}

TEST(SkipProbe, SkipsAndThenFailsAtExit) {
    std::atexit([] { _exit(1); });
    GTEST_SKIP() << "a case that lacks what it needs, in a program that fails at exit";
}
