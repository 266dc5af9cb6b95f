// A case for the test of the log guard itself: a test that floods the log, and does not say that it means to, fails,
// although its own checks pass.
#include <gtest/gtest.h>

#include "veltra/alog.h"

TEST(FloodProbe, FloodsWithoutSayingSo) {
    for (int i = 0; i < 1000; ++i) DlogRecord(36, DLOG_ERROR, "[flood_probe.cpp:9][Flood][tid:1] line %d", i);
}
