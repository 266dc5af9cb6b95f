// Start-parameter files. What the parser accepts is in range, what it refuses starts nothing, and a start either gives
// a library that forwards or leaves nothing behind.
#include <functional>
#include <string>

#include "common/strings.h"
#include "fuzz/harness.h"
#include "interface/kx_args_parser.h"
#include "support/sandbox.h"

namespace bkx::fuzz {
namespace {

using Lines = std::vector<std::string>;

// The start file is written for this record and the start is given the same one, which is how the
// two belong together.
constexpr ModuleStartRecord RECORD = {0, {}, 4711, 0};
// Play parses only this many lines, while the start file holds all of them. The parser's verdict
// can stand for the library's only if both heed the same lines.
constexpr size_t LINES_READ = 12;
constexpr uint32_t MAX_VF_ID = 16;
constexpr int32_t MAX_INTERVAL = 1000;
// A start costs as much as a thousand parses, so only one file in so many is handed to the library.
constexpr size_t START_ODDS = 32;

// Expects options that the parser has accepted. The ids are unsigned, so an upper bound is enough,
// and empty device lists pass.
void RequireInRange(const StartOptions& options) {
    const auto isDevice = [](uint32_t id) { return id < DRV_MAX_DEVICES; };
    Require(isDevice(options.deviceId) && std::all_of(options.devIds.begin(), options.devIds.end(), isDevice) &&
                std::all_of(options.resIds.begin(), options.resIds.end(), isDevice),
            "only devices that can exist are accepted");
    Require(options.hostPid > 0 && options.vfId <= MAX_VF_ID && options.deployMode <= DEPLOY_MODE_THREAD,
            "the host, the function and the mode are in range");
    // The two lower bounds differ: -1 and 0 are valid for reschedInterval, while abnormalInterval
    // starts at 1.
    Require(options.reschedInterval >= -1 && options.reschedInterval <= MAX_INTERVAL && options.abnormalInterval >= 1 &&
                options.abnormalInterval <= MAX_INTERVAL,
            "the intervals are in range");
}

// The profiler appends to whatever file its configuration names.
std::string ConfinedText(const Lines& lines, const test::Sandbox& sandbox) {
    // Only the value is replaced, so the option itself still reaches the library:
    // "--profCfgData=records" comes out with a path in the sandbox. Other lines stay as they are.
    const std::string key = "--profCfgData=";
    std::string text;
    for (const std::string& line : lines) {
        text += (line.rfind(key, 0) == 0 ? key + sandbox.RealPath("/records") : line) + "\n";
    }
    return text;
}

// The client and both queues are local, so they are gone before StartAndStop counts the queues
// that are left.
void RequireWorkingLibrary(uint32_t deviceId) {
    ControlClient client({deviceId});
    const Queue src(1, deviceId);
    const Queue dst(1, deviceId);
    Require(client.Connect() == BKX_OK && client.Bind(src, dst) == BKX_OK, "a started library binds a route");
    RequireForwarding(src, dst);
    Require(client.Unbind(src, dst) == BKX_OK, "a started library unbinds a route");
}

// One foreign name in the list is enough for false. StartAndStop then accepts either outcome of
// the start.
bool NamesOnlyOurGroup(const StartOptions& options) {
    const Lines names = Split(options.kxInitGroupName, ',');
    return std::all_of(names.begin(), names.end(), [](const std::string& name) { return name == MEMORY_GROUP; });
}

void StartAndStop(const Lines& lines, bool accepted, const StartOptions& options) {
    // Made at the first start and shared by all later ones in the process.
    static const test::Sandbox sandbox;
    const std::string path = sandbox.WriteStartFile(RECORD, ConfinedText(lines, sandbox));
    const bool started = StartTramlineModule(&RECORD) == 0;
    // Checked before the outcome, so it holds for refused files too.
    Require(!sandbox.Holds(path), "the start file is removed");
    Require(accepted || !started, "a refused file starts nothing");
    // Together with the line above: a refused file must not start, an accepted one must if it
    // names only our group, and an accepted one with other groups may do either.
    Require(started || !accepted || !NamesOnlyOurGroup(options), "a good file starts the library");
    if (started) RequireWorkingLibrary(options.deviceId);
    // The stop is called after a failed start as well, and must succeed there too.
    Require(StopTramlineModule(nullptr) == 0, "the library stops");
    Require(CountQueues() == 0, "a stop leaves no queue behind");
    // The daemon's duty.
    halEschedDettachDevice(options.deviceId);
}

}  // namespace

std::vector<Bytes> MakeSeeds() {
    // These three lines head each seed. With at most four more, a seed has seven lines, within the
    // twelve that are parsed.
    const std::string required = std::string("--deviceId=1\n--pid=77\n--kxInitGroupName=") + MEMORY_GROUP + "\n";
    std::vector<Bytes> seeds;
    for (const char* more : {"", "--pidSign=sign\n--vfId=16\n--deployMode=2\n--starter=1\n",
                             "--logLevelInPid=100\n--workcoreLogLevel=1\n--profFlag=1\n--profCfgData=records\n",
                             "--reschedInterval=-1\n--abnormalInterval=1000\n--schedPolicy=3\n",
                             "--resIds=0,63\n--devIds=2,3,4\n--unknown=1\nno option\n"}) {
        const std::string text = required + more;
        seeds.emplace_back(text.begin(), text.end());
    }
    return seeds;
}

void Play(const Bytes& input) {
    dlog_setlevel(DLOG_ALL_MODULES, DLOG_ERROR, 0);
    const std::string text(input.begin(), input.end());
    const Lines lines = Split(text, '\n');
    ArgsParser parser;
    // The smaller of the two lengths keeps the end iterator within a short input.
    const bool accepted = parser.ParseArgs({lines.begin(), lines.begin() + std::min(lines.size(), LINES_READ)});
    if (accepted) RequireInRange(parser.GetOptions());
    // The hash depends on the text alone, so an input that once led to a start does so again when
    // it is replayed.
    if (std::hash<std::string>()(text) % START_ODDS == 0) StartAndStop(lines, accepted, parser.GetOptions());
}

}  // namespace bkx::fuzz
