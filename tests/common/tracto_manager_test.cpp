#include "common/tracto_manager.h"

#include <dlfcn.h>

#include <algorithm>
#include <string_view>

#include "support/library_test.h"
#include "support/sandbox.h"

namespace {

// The library, or the one function of it, that the loader does not find.
std::string_view g_missing;

}  // namespace

// The linker sends the loader's calls here.
extern "C" {

void* __real_dlopen(const char* path, int flags);
void* __real_dlsym(void* handle, const char* name);

void* __wrap_dlopen(const char* path, int flags) {
    return __real_dlopen(g_missing == basename(path) ? "/nonexistent/library.so" : path, flags);
}

void* __wrap_dlsym(void* handle, const char* name) {
    return __real_dlsym(handle, g_missing == name ? "NoSuchFunction" : name);
}

}  // extern "C"

namespace bkx::test {
namespace {

using testing::HasSubstr;

class ProfilerBridge : public testing::Test {
protected:
    ~ProfilerBridge() override { g_missing = {}; }

    void StartProfiling(const std::string& file) {
        bridge_.InitBkxTractoManager(true, sandbox_.RealPath(file));
        ASSERT_TRUE(Eventually([this] { return bridge_.IsReporting(); }));
    }

    void Report(uint64_t itemId) { bridge_.ReportApiPerf({PROF_ALLOC_MBUF, itemId, TractoSysCycleTime()}); }

    size_t Records(const std::string& file) const {
        const std::string text = sandbox_.Read(file);
        return std::count(text.begin(), text.end(), '\n');
    }

    static int32_t Command(uint32_t type, uint32_t word, uint32_t length = sizeof(TractoCtrlData)) {
        TractoCtrlData data{};
        data.switchWord = word;
        return BkxTractoManager::ProfCallback(type, &data, length);
    }

    BkxTractoManager& bridge_ = BkxTractoManager::GetInstance();
    Sandbox sandbox_;
    LogCapture log_;
};

TEST_F(ProfilerBridge, EachStartReportsToItsOwnFileAndOneWithoutProfilingToNone) {
    StartProfiling("/first");
    Report(424242);
    StartProfiling("/second");
    Report(1);
    Report(2);
    bridge_.InitBkxTractoManager(false, "");
    Report(3);

    EXPECT_EQ(Records("/first"), 1U);
    EXPECT_THAT(sandbox_.Read("/first"), testing::AllOf(HasSubstr("SprueAlloMbuf"), HasSubstr("424242")));
    EXPECT_EQ(Records("/second"), 2U);
    EXPECT_EQ(log_.Text(), "");
}

TEST_F(ProfilerBridge, OnlyAWellFormedSwitchCommandChangesTheReporting) {
    EXPECT_EQ(Command(TRACTO_CTRL_SWITCH, TRACTO_SWITCH_START, sizeof(TractoCtrlData) - 1), TRACTO_CTRL_DATA_INVALID);
    EXPECT_EQ(BkxTractoManager::ProfCallback(TRACTO_CTRL_SWITCH, nullptr, sizeof(TractoCtrlData)),
              TRACTO_CTRL_DATA_INVALID);
    const struct {
        uint32_t type;
        uint32_t word;
        bool reporting;
    } steps[] = {{2, 1, false}, {3, 1, false}, {9, 1, false}, {1, 4, false}, {1, 1, true},
                 {1, 0, true},  {1, 2, false}, {1, 1, true},  {1, 3, false}};
    for (const auto& [type, word, reporting] : steps) {
        EXPECT_EQ(Command(type, word), TRACTO_OK);
        EXPECT_EQ(bridge_.IsReporting(), reporting) << "type " << type << ", word " << word;
    }
}

TEST_F(ProfilerBridge, EachFailingStepLeavesProfilingOffAndALaterStartTriesAgain) {
    const struct {
        const char* missing;
        std::string config;
        const char* complaint;
    } failures[] = {
        {"TractoRegisterCallback", "", "[Prof]Regist profiling callback failed, ret=4"},
        {"TractoInit", "", "[Prof]Init tracto failed, ret=4"},
        {"TractoRegTypeInfo", "", "[Prof]Regist profiling type failed, ret=4"},
        {"", std::string(4096, 'x'), "[Prof]Copy data to profiling config failed, cfgDataLen=4096"},
        {"", sandbox_.RealPath("/no/such/folder"), "[Prof]Init tracto failed, ret=3"},
    };
    for (const auto& [missing, config, complaint] : failures) {
        g_missing = missing;
        bridge_.InitBkxTractoManager(true, config);
        ASSERT_TRUE(BecomesIdle());
        EXPECT_FALSE(bridge_.IsReporting()) << complaint;
        EXPECT_THAT(log_.Text(), HasSubstr(complaint));
    }
    StartProfiling("/records");
}

TEST_F(ProfilerBridge, LibraryIsOpenedOnlyOnRequestAndMayBeMissing) {
    g_missing = "libtallyhub.so";
    bridge_.InitBkxTractoManager(false, "");
    EXPECT_EQ(log_.Text(), "");

    bridge_.InitBkxTractoManager(true, "");
    EXPECT_TRUE(log_.Contains("[Prof]Profiling flag set to true but so load failed."));
    EXPECT_FALSE(log_.Contains("Get func handle"));
    EXPECT_EQ(TractoSysCycleTime(), 0U);
}

}  // namespace
}  // namespace bkx::test
