/*
 * Feeds lines of start options to the parser and checks the options it yields, what it logs and
 * whether it accepts them at all. Most tests go through one helper, which puts their lines behind
 * a valid base set, so that a later line overrides an earlier one and a test names only what it is
 * about. A bad value either refuses the whole set or leaves the earlier value in place, depending
 * on the option. Log levels are the exception to all or nothing, as they take effect during
 * parsing.
 */
#include <random>

#include "common/strings.h"
#include "interface/kx_args_parser.h"
#include "support/library_test.h"
#include "support/log_guard.h"

namespace bkx::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using Lines = std::vector<std::string>;

class StartParameters : public testing::Test {
protected:
    StartParameters() { log_.SetLevel(DLOG_INFO); }

    // The lines come after the required and the recommended ones.
    std::optional<StartOptions> Parse(const Lines& lines) {
        // Each call uses a new parser and a cleared log, so values and message counts do not carry
        // over from an earlier call. A refused set gives nullopt, never half-filled options.
        Lines all = {"--deviceId=1", "--pid=2", "--kxInitGroupName=", "--vfId=3", "--pidSign="};
        all.insert(all.end(), lines.begin(), lines.end());
        log_.Clear();
        ArgsParser parser;
        return parser.ParseArgs(all) ? std::optional(parser.GetOptions()) : std::nullopt;
    }

    LogCapture log_;
};

// Numbers may have a leading blank, a plus sign and trailing characters, so " +63abc" is 63. Text
// is kept exactly as it stands after the first equals sign, with its blank, its second equals sign
// and its carriage return.
TEST_F(StartParameters, ValuesAreReadLenientlyAndTheLastOneStays) {
    const auto options = Parse({"--deviceId= +63abc", "--pid=2147483647", "--vfId=16\r", "--deployMode=2",
                                "--pidSign= a=b\r", "--kxInitGroupName=one,two", "--reschedInterval=-1",
                                "--schedPolicy=18446744073709551615", "--starter=-7", "--profCfgData={x=1}",
                                "--profFlag=2", "--abnormalInterval=1000", "", "--deviceId", "deviceId=5"});
    ASSERT_TRUE(options);
    // Neither of the last two lines is a valid way to give the option, so 63 stays instead of 5.
    EXPECT_EQ(options->deviceId, 63U);
    EXPECT_EQ(options->hostPid, INT32_MAX);
    EXPECT_EQ(options->vfId, 16U);
    EXPECT_EQ(options->deployMode, 2U);
    EXPECT_EQ(options->pidSign, " a=b\r");
    EXPECT_EQ(options->kxInitGroupName, "one,two");
    EXPECT_EQ(options->reschedInterval, -1);
    EXPECT_EQ(options->schedPolicy, UINT64_MAX);
    EXPECT_EQ(options->starter, -7);
    EXPECT_EQ(options->profCfgData, "{x=1}");
    EXPECT_TRUE(options->profFlag);
    EXPECT_EQ(options->abnormalInterval, 1000U);
    EXPECT_EQ(log_.Count("unknown input parameter"), 1U);
}

TEST_F(StartParameters, BadValueOfAVitalOptionIsRefused) {
    // Most numbers lie one step past a limit: 64 devices end at 63, 2147483648 is INT32_MAX + 1,
    // and 18446744073709551616 is UINT64_MAX + 1. The value %s%n has to show up in the log
    // unchanged, so input must not be used as a format string.
    const std::pair<const char*, const char*> cases[] = {
        {"--deviceId=", "Parse deviceId failed, param is "},
        {"--deviceId=4294967296", "Parse deviceId failed, param is 4294967296"},
        {"--deviceId=64", "DeviceId param[64] invalided, value is not in [0, 64)"},
        {"--deviceId=-1", "DeviceId param[-1] invalided"},
        {"--pid=2147483648", "Parse pid failed"},
        {"--pid=0", "Pid param[0] value invalided"},
        {"--vfId=%s%n", "Parse vfId failed, param is %s%n"},
        {"--vfId=17", "VfId param[17] invalided, value is not in [0, 16]"},
        {"--deployMode=+-1", "Parse deploy mode failed"},
        {"--deployMode=3", "deploy mode param[3] invalided, value is not in [0, 2]"},
        {"--schedPolicy=18446744073709551616", "Parse SchedPolicy failed"},
        {"--logLevelInPid=-5", ""},
        {"--logLevelInPid=x", ""},
    };
    for (const auto& [line, complaint] : cases) {
        EXPECT_FALSE(Parse({line})) << line;
        EXPECT_THAT(log_.Text(), HasSubstr(complaint));
    }
}

TEST_F(StartParameters, BadValueOfAnyOtherOptionKeepsTheEarlierOne) {
    const auto options = Parse({"--reschedInterval=1001", "--reschedInterval=-2", "--reschedInterval=x",
                                "--abnormalInterval=7", "--abnormalInterval=0", "--abnormalInterval=1001",
                                "--abnormalInterval=x", "--starter=x", "--profFlag=x", "--workcoreLogLevel=x"});
    ASSERT_TRUE(options);
    // None of the three values was accepted, so this is the default, whereas the interval below
    // keeps the 7 from its first line.
    EXPECT_EQ(options->reschedInterval, 30);
    EXPECT_EQ(options->abnormalInterval, 7U);
    EXPECT_EQ(options->starter, 0);
    EXPECT_FALSE(options->profFlag);
    // Nine values are refused but seven warnings are expected, so not every refusal writes one.
    EXPECT_EQ(log_.Count("[WARNING]"), 7U);
    EXPECT_TRUE(
        log_.Contains("abnormal interval param[0] invalided, value is not in [1, 1000], using default value[7]"));
}

// Repeated lists add up instead of replacing each other: 3 comes from one line, 4 and 5 from the
// next. A bad entry ends its own line only, so 1,2,x,3 gives 1 and 2, and the following line still
// adds 4.
TEST_F(StartParameters, ListOfIdsEndsAtTheFirstBadOne) {
    EXPECT_THAT(Parse({"--resIds=1", "--resIds=70,2", "--resIds=3,x", "--resIds=4,5,6"}).value().resIds,
                ElementsAre(3, 4, 5));
    EXPECT_THAT(Parse({"--devIds=1,2,x,3", "--devIds=4,,5", "--devIds=6,"}).value().devIds, ElementsAre(1, 2, 4, 6));
}

TEST_F(StartParameters, MissingOptionFailsOnlyIfItIsRequired) {
    const Lines required = {"--deviceId=1", "--pid=1", "--kxInitGroupName=1"};
    for (size_t missing = 0; missing < required.size(); ++missing) {
        Lines lines = required;
        // Without its first dash the option is no longer recognised, which counts as missing.
        lines[missing].erase(0, 1);
        EXPECT_FALSE(ArgsParser().ParseArgs(lines));
        // Every value is 1, so splitting there leaves the bare key, such as "--pid=".
        EXPECT_THAT(log_.Text(), HasSubstr("Must specify param with [" + Split(required[missing], '1')[0] + "]."));
    }
    EXPECT_TRUE(ArgsParser().ParseArgs(required));
    // The log is not cleared between the four runs, and --vfId and --pidSign are absent from each,
    // yet the total is two.
    EXPECT_EQ(log_.Count("is not exist."), 2U);
}

TEST_F(StartParameters, LogLevelsTakeEffectEvenIfALaterLineIsRefused) {
    constexpr int32_t OWN_MODULE = 36;
    constexpr int32_t OTHER_MODULE = 5;
    // The refusal by --pid=0 comes last and does not undo the levels set before it. The 7 does not
    // replace the 0 given earlier for the own module.
    EXPECT_FALSE(Parse({"--logLevelInPid=202", "--workcoreLogLevel=0", "--workcoreLogLevel=7", "--pid=0"}));
    EXPECT_EQ(CheckLogLevel(OTHER_MODULE, DLOG_WARN), 1);
    EXPECT_EQ(CheckLogLevel(OTHER_MODULE, DLOG_INFO), 0);
    EXPECT_EQ(CheckLogLevel(OWN_MODULE, DLOG_DEBUG), 1);
}

TEST_F(StartParameters, NoContentYieldsAValueOutOfRange) {
    MeansFlood("each of its bad values is told");
    const Lines keys = {"--deviceId=", "--pid=",    "--vfId=",        "--deployMode=",       "--reschedInterval=",
                        "--resIds=",   "--devIds=", "--schedPolicy=", "--abnormalInterval=", ""};
    const Lines pieces = {"0", "1", "9", "64", "-", "+", ",", "=", " ", "%s", "\xff", {'\0'}, std::string(5000, '9')};
    // The fixed seed gives the same lines in each run, so a failure can be repeated.
    std::mt19937 random(1);
    for (int round = 0; round < 2000; ++round) {
        std::string line = keys[random() % keys.size()];
        while (random() % 4 != 0) line += pieces[random() % pieces.size()];
        // A refused line is replaced by the defaults, which therefore have to be within the ranges
        // too.
        const StartOptions options = Parse({line}).value_or(StartOptions{});
        // Subtracting 1 checks both ends at once: an interval of 0 wraps to a huge unsigned number
        // and fails like 1001.
        ASSERT_TRUE(options.deviceId < 64 && options.hostPid >= 0 && options.vfId <= 16 && options.deployMode <= 2 &&
                    options.reschedInterval <= 1000 && options.abnormalInterval - 1 < 1000)
            << line;
    }
}

}  // namespace
}  // namespace bkx::test
