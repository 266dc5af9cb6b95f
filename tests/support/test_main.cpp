// The main of every test program. A program whose cases all skipped themselves, and none failed, ends with
// TRAMLINE_SKIPPED_EXIT_CODE, which the test registration counts as skipped. Whatever goes wrong after that, such as a
// sanitizer's report or a crash in a destructor at exit, ends the process with another code, which counts as a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    const int result = RUN_ALL_TESTS();
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    const bool onlySkipped = unit.skipped_test_count() != 0 && unit.successful_test_count() == 0;
    return result == 0 && onlySkipped ? TRAMLINE_SKIPPED_EXIT_CODE : result;
}
