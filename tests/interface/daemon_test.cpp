// This program does not link libtramline.so. It knows the file's path and two names, as a daemon does.
#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include "interface/library_threads.h"
#include "support/library_test.h"
#include "support/sandbox.h"

namespace bkx::test {
namespace {

// The pid 4711 has to match the one in the start file written below.
constexpr ModuleStartRecord RECORD = {MAIN_DEVICE, {}, 4711, 0};

void StartForwardAndStop(void* library, const Sandbox& sandbox) {
    // decltype takes the type from the header without referring to the function, so nothing has to
    // be linked.
    const auto start = reinterpret_cast<decltype(&StartTramlineModule)>(dlsym(library, "StartTramlineModule"));
    const auto stop = reinterpret_cast<decltype(&StopTramlineModule)>(dlsym(library, "StopTramlineModule"));
    ASSERT_TRUE(start != nullptr && stop != nullptr);

    // The last two lines have the library open the two others that lie beside it.
    sandbox.WriteStartFile(RECORD, "--deviceId=0\n--pid=4711\n--kxInitGroupName=pool\n--schedPolicy=2\n--profFlag=1\n");
    ASSERT_EQ(start(&RECORD), 0);
    ControlClient client;
    ASSERT_EQ(client.Connect(), BKX_OK);
    const Queue src;
    const Queue dst(1);
    ASSERT_EQ(client.Bind(src, dst), BKX_OK);
    // Ten of the 50 buffers are never read and the destination holds one, so the stop comes while
    // forwarding is blocked.
    ASSERT_TRUE(Send(src, Sequence(1, 50)));
    EXPECT_TRUE(Receives(dst, Sequence(1, 40)));
    EXPECT_EQ(stop(nullptr), 0);
    // No thread may be left, since dlclose could unmap the code it is running.
    EXPECT_TRUE(ThreadsComeTo({}));
}

TEST(Daemon, LoadsStartsStopsAndUnloadsTheLibraryAgainAndAgain) {
    const Sandbox sandbox;
    const LogCapture log;
    hostCapWaits(25);
    hostAddMemoryGroup("pool");
    // RTLD_NOLOAD finds a library only if it is loaded already, so null proves that the first load
    // below is a real one.
    ASSERT_EQ(dlopen(TRAMLINE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);

    for (int load = 0; load < 2; ++load) {
        void* library = dlopen(TRAMLINE_LIBRARY, RTLD_NOW);
        ASSERT_NE(library, nullptr) << dlerror();
        // The second run starts on the static state left by the first. The assertions in the
        // helper leave just the helper, hence the check for fatal failures here.
        for (int run = 0; run < 2; ++run) ASSERT_NO_FATAL_FAILURE(StartForwardAndStop(library, sandbox)) << log.Text();
        EXPECT_EQ(dlclose(library), 0);
    }
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(hostLiveBuffers(), 0U);
    EXPECT_EQ(hostMisuseCount(), 0U);
    EXPECT_EQ(hostQueueCount(MAIN_DEVICE), 0U);
}

TEST(Daemon, FindsTheEntryPointsExportedAndNothingElse) {
    FILE* listing = popen("'" NM_PROGRAM "' -DC --defined-only --format=just-symbols '" TRAMLINE_LIBRARY "'", "r");
    ASSERT_NE(listing, nullptr);
    std::vector<std::string> exports;
    // Reads up to the end of the line because demangled names contain blanks; 1023 leaves room for
    // the terminator.
    for (char line[1024]; fscanf(listing, " %1023[^\n]", line) == 1;) exports.emplace_back(line);
    ASSERT_EQ(pclose(listing), 0);

    // The match is exact, so a symbol exported in addition fails the test just like a missing one.
    EXPECT_THAT(
        exports,
        testing::UnorderedElementsAre(
            "InitTramliner", "StartTramlineModule", "StopTramlineModule", "bkx::TramlineInterface::GetInstance()",
            "bkx::TramlineInterface::InitTramliner(bkx::InitKxParams const&)", "bkx::TramlineInterface::WaitForStop()",
            "bkx::TramlineInterface::Destroy() const", "bkx::BindCpuUtils::AddToCgroup(unsigned int, unsigned int)"));
}

}  // namespace
}  // namespace bkx::test
