// Cases for the test of the registration itself: a case that skips counts as skipped, and one that skips and then
// fails, at exit as a sanitizer's report or a crash in a destructor would, or outside its case, counts as failed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace {

class Registration : public testing::Test {
protected:
    static void TearDownTestSuite() {
        if (failAfterTheCase) ADD_FAILURE() << "a failure of the suite, after its only case has skipped";
    }

    static bool failAfterTheCase;
};

bool Registration::failAfterTheCase = false;

TEST_F(Registration, OnlySkips) {
    GTEST_SKIP() << "a case that lacks what it needs";
}

TEST_F(Registration, SkipsAndThenFailsAtExit) {
    std::atexit([] { _exit(1); });
    GTEST_SKIP() << "a case that lacks what it needs, in a program that fails at exit";
}

TEST_F(Registration, SkipsAndThenFailsAfterTheCase) {
    failAfterTheCase = true;
    GTEST_SKIP() << "a case that lacks what it needs, in a suite that fails afterwards";
}

}  // namespace
