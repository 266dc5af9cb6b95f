#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "veltra/tracto.h"

namespace bkx::test {
namespace {

constexpr uint16_t LEVEL = 15000;
constexpr TractoApiRecord RECORD{TRACTO_RECORD_MAGIC, LEVEL, 2, 3, 0, 4, 5, UINT64_MAX};

int32_t Init(const std::string& file) {
    TractoCommandHandleParams params{};
    params.profDataLen = file.copy(params.profData, sizeof(params.profData));
    return TractoInit(0, &params, sizeof(params));
}

TEST(TallyhubTest, AppendsALineOfJsonForEachRecord) {
    const std::string path = testing::TempDir() + "tallyhub_" + std::to_string(getpid());
    std::ofstream(path) << "earlier\n";
    ASSERT_EQ(Init(path), 0);
    EXPECT_EQ(TractoRegTypeInfo(LEVEL, RECORD.type, "a\"b\n"), 0);
    EXPECT_EQ(TractoReportApi(1, &RECORD), 0);

    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    EXPECT_THAT(lines,
                testing::ElementsAre("earlier", R"({"name":"a\u0022b\u000a","type":2,"level":15000,"threadId":3,)"
                                                R"("itemId":18446744073709551615,"beginTime":4,"endTime":5})"));
    EXPECT_EQ(TractoFinalize(), 0);
    EXPECT_NE(TractoReportApi(1, &RECORD), 0);
    std::remove(path.c_str());
}

TEST(TallyhubTest, SwitchesReportingOnFromItsOwnThreadOnceInitialised) {
    static std::vector<std::thread::id> starts;
    const TractoCallback callback = [](uint32_t type, void* data, uint32_t length) {
        EXPECT_EQ(type, TRACTO_CTRL_SWITCH);
        EXPECT_EQ(length, sizeof(TractoCtrlData));
        EXPECT_EQ(static_cast<TractoCtrlData*>(data)->switchWord, TRACTO_SWITCH_START);
        EXPECT_EQ(TractoReportApi(1, &RECORD), 0);
        starts.push_back(std::this_thread::get_id());
        return 0;
    };
    starts.clear();
    ASSERT_EQ(TractoRegisterCallback(1, callback), 0);
    EXPECT_NE(Init("/dev/null/no folder"), 0);
    EXPECT_NE(TractoInit(0, &RECORD, sizeof(RECORD)), 0);
    EXPECT_EQ(Init(""), 0);
    EXPECT_EQ(TractoFinalize(), 0);
    EXPECT_THAT(starts, testing::ElementsAre(testing::Ne(std::this_thread::get_id())));
}

}  // namespace
}  // namespace bkx::test
