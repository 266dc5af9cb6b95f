#include "veltra/bndsafe.h"

#include <gtest/gtest.h>

namespace {

TEST(BoundsChecking, WhatDoesNotFitIsRefusedAndWritesNothing) {
    char text[] = "abc";
    EXPECT_NE(memcpy_s(text, 3, "wxyz", 4), 0);
    EXPECT_NE(memcpy_s(text, 3, nullptr, 1), 0);
    EXPECT_NE(memset_s(text, 3, 'x', 4), 0);
    EXPECT_NE(memset_s(nullptr, 3, 'x', 1), 0);
    EXPECT_NE(strncpy_s(text, sizeof(text), "wxyz", 4), 0);
    EXPECT_NE(strncpy_s(text, 0, "", 0), 0);
    EXPECT_EQ(sscanf_s(nullptr, "%c", text), -1);
    EXPECT_EQ(sscanf_s("far too long", "%s", text), -1);
    EXPECT_EQ(sscanf_s("1% lengthy", "%*d%% %7[a-z]", text), -1);
    EXPECT_STREQ(text, "abc");
}

TEST(BoundsChecking, WhatJustFitsIsWritten) {
    char text[] = "abc";
    EXPECT_EQ(memset_s(text, 3, '1', 3), 0);
    EXPECT_EQ(memcpy_s(text, 2, "23", 2), 0);
    int number = 0;
    EXPECT_EQ(sscanf_s(text, "%d", &number), 1);
    EXPECT_EQ(number, 231);
    EXPECT_EQ(sscanf_s("load 7%s", "%*s %d%%s", &number), 1);
    EXPECT_EQ(strncpy_s(text, sizeof(text), "wxyz", 3), 0);
    EXPECT_STREQ(text, "wxy");
    EXPECT_EQ(strncpy_s(text, sizeof(text), "q", 100), 0);
    EXPECT_STREQ(text, "q");
}

}  // namespace
