#include "veltra/alog.h"

#include <gmock/gmock.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/driver_test.h"

namespace veltra::test {
namespace {

using testing::ElementsAre;
using testing::EndsWith;

constexpr int32_t MODULE = 36;
constexpr int32_t RUN_LOG = MODULE | DLOG_RUN_LOG_FLAG;

int32_t LowestLevel(int32_t module) {
    int32_t level = DLOG_DEBUG;
    while (level <= DLOG_ERROR && CheckLogLevel(module, level) != 1) ++level;
    return level;
}

struct Environment {
    const char* level;
    const char* runLog;
    DlogLevel lowest;
    DlogLevel lowestOfRunLog;
};

using LogEnvironment = testing::TestWithParam<Environment>;
INSTANTIATE_TEST_SUITE_P(Log, LogEnvironment,
                         testing::Values(Environment{"", "", DLOG_ERROR, DLOG_ERROR},
                                         Environment{"warning", "0", DLOG_WARN, DLOG_WARN},
                                         Environment{"error", "1", DLOG_ERROR, DLOG_INFO},
                                         Environment{"debug", "1", DLOG_DEBUG, DLOG_DEBUG}));

TEST_P(LogEnvironment, SetsTheLevels) {
    setenv("VELTRA_LOG_LEVEL", GetParam().level, 1);
    setenv("VELTRA_RUN_LOG", GetParam().runLog, 1);
    EXPECT_EQ(LowestLevel(MODULE), GetParam().lowest);
    EXPECT_EQ(LowestLevel(RUN_LOG), GetParam().lowestOfRunLog);
}

TEST(Log, LevelIsSetForAllModulesOrForOne) {
    EXPECT_EQ(dlog_setlevel(DLOG_ALL_MODULES, DLOG_WARN, 0), 0);
    EXPECT_EQ(dlog_setlevel(MODULE, DLOG_DEBUG, 0), 0);
    EXPECT_NE(dlog_setlevel(MODULE, DLOG_ERROR + 1, 0), 0);
    EXPECT_NE(dlog_setlevel(-2, DLOG_ERROR, 0), 0);
    EXPECT_EQ(LowestLevel(MODULE), DLOG_DEBUG);
    EXPECT_EQ(LowestLevel(MODULE + 1), DLOG_WARN);
}

class LogFile : public testing::Test {
protected:
    void SetUp() override {
        setenv("VELTRA_LOG_FILE", path_.c_str(), 1);
        dlog_setlevel(DLOG_ALL_MODULES, DLOG_ERROR, 0);
    }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::ifstream file(path_);
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    const std::string path_ = "/proc/self/fd/" + std::to_string(memfd_create("log", 0));
};

TEST_F(LogFile, GainsOneLinePerRecordWhateverItsText) {
    std::ofstream(path_) << "earlier\n";
    DlogInner(MODULE, DLOG_WARN, "hidden");
    DlogInner(MODULE, DLOG_ERROR, "two\nlines %d", 2);
    DlogRecord(MODULE, DLOG_ERROR, "%s", std::string(100000, 'x').c_str());
    DlogRecord(MODULE, DLOG_ERROR, "last");
    EXPECT_THAT(Lines(), ElementsAre("earlier", EndsWith("two lines 2"), EndsWith("xxx"), EndsWith(" last")));
}

TEST_F(LogFile, KeepsTheRecordsOfSeveralThreadsApart) {
    RunThreads(4, [](uint32_t) {
        for (int i = 0; i < 200; ++i) DlogRecord(MODULE, DLOG_ERROR, "<%s>", "record");
    });
    EXPECT_THAT(Lines(), testing::AllOf(testing::SizeIs(800), testing::Each(testing::MatchesRegex("[^<]*<record>"))));
}

}  // namespace
}  // namespace veltra::test
