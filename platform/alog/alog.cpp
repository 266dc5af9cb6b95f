// No state here has a destructor: threads may still log while the process exits.
#include "veltra/alog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t MODULE_LIMIT = 256;
constexpr size_t LINE_LIMIT = 4096;  // longer records are cut; a pipe keeps writes of this size whole
constexpr mode_t LOG_FILE_MODE = 0640;
constexpr long NANOS_PER_MICRO = 1000;
constexpr std::array<const char*, DLOG_ERROR + 1> LEVEL_SETTINGS = {"debug", "info", "warning", "error"};
constexpr std::array<const char*, DLOG_ERROR + 1> LEVEL_LABELS = {"DEBUG", "INFO", "WARNING", "ERROR"};

// The lowest level that each module writes. All start at DLOG_DEBUG, which sends the first check of any level past
// the quick refusal and on to read the environment.
std::array<std::atomic<int8_t>, MODULE_LIMIT> g_thresholds;
std::array<std::atomic<int8_t>, MODULE_LIMIT> g_runThresholds;

bool IsLevel(int32_t level) {
    return level >= DLOG_DEBUG && level <= DLOG_ERROR;
}

bool IsRunLog(int32_t module) {
    return (module & DLOG_RUN_LOG_FLAG) != 0;
}

uint32_t ModuleNumber(int32_t module) {
    return static_cast<uint32_t>(module & ~DLOG_RUN_LOG_FLAG);
}

bool ReachesThreshold(int32_t module, int32_t level) {
    const auto& thresholds = IsRunLog(module) ? g_runThresholds : g_thresholds;
    return level >= thresholds[ModuleNumber(module) % MODULE_LIMIT].load(std::memory_order_relaxed);
}

bool EnvironmentSays(const char* variable, const char* value) {
    const char* actual = std::getenv(variable);
    return actual != nullptr && std::strcmp(actual, value) == 0;
}

// What the environment asks for. It is read at first use, so that a program can still set it in main.
class Settings {
public:
    static const Settings& Get() {
        static const Settings settings;
        return settings;
    }

    int Output() const { return output_; }

    void SetLevel(uint32_t module, int32_t level) const {
        const int32_t runLevel = showRunLog_ ? std::min<int32_t>(level, DLOG_INFO) : level;
        g_thresholds[module].store(static_cast<int8_t>(level), std::memory_order_relaxed);
        g_runThresholds[module].store(static_cast<int8_t>(runLevel), std::memory_order_relaxed);
    }

    void SetAllLevels(int32_t level) const {
        for (uint32_t module = 0; module < MODULE_LIMIT; ++module) SetLevel(module, level);
    }

private:
    Settings() : output_(OpenOutput()), showRunLog_(EnvironmentSays("VELTRA_RUN_LOG", "1")) {
        int32_t level = DLOG_DEBUG;
        while (level < DLOG_ERROR && !EnvironmentSays("VELTRA_LOG_LEVEL", LEVEL_SETTINGS[level])) ++level;
        SetAllLevels(level);
    }

    static int OpenOutput() {
        const char* path = std::getenv("VELTRA_LOG_FILE");
        const int file = path == nullptr ? -1 : open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, LOG_FILE_MODE);
        return file >= 0 ? file : STDERR_FILENO;
    }

    const int output_;
    const bool showRunLog_;
};

__attribute__((noinline)) bool ReachesSettledThreshold(int32_t module, int32_t level) {
    Settings::Get();
    return IsLevel(level) && ReachesThreshold(module, level);
}

bool Enabled(int32_t module, int32_t level) {
    return ReachesThreshold(module, level) && ReachesSettledThreshold(module, level);
}

size_t FormatPrefix(char* line, int32_t module, int32_t level) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    const size_t length = std::strftime(line, LINE_LIMIT, "%FT%T", &utc);
    return length + std::snprintf(line + length, LINE_LIMIT - length, ".%06ldZ [%s] %s(%u,%d) ",
                                  now.tv_nsec / NANOS_PER_MICRO, LEVEL_LABELS[level], IsRunLog(module) ? "RUN" : "LOG",
                                  ModuleNumber(module), getpid());
}

__attribute__((format(printf, 3, 0))) void Write(int32_t module, int32_t level, const char* format, va_list arguments) {
    if (format == nullptr || !IsLevel(level)) return;
    const int callerErrno = errno;
    char line[LINE_LIMIT];
    size_t length = FormatPrefix(line, module, level);
    const int textLength = std::vsnprintf(line + length, LINE_LIMIT - length, format, arguments);
    length = std::min(length + std::max(textLength, 0), LINE_LIMIT - 1);
    std::replace(line, line + length, '\n', ' ');
    line[length++] = '\n';
    const int output = Settings::Get().Output();
    while (write(output, line, length) < 0 && errno == EINTR) continue;
    errno = callerErrno;
}

}  // namespace

int32_t CheckLogLevel(int32_t module, int32_t level) {
    return Enabled(module, level) ? 1 : 0;
}

void DlogRecord(int32_t module, int32_t level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Write(module, level, format, arguments);
    va_end(arguments);
}

void DlogInner(int32_t module, int32_t level, const char* format, ...) {
    if (!Enabled(module, level)) return;
    va_list arguments;
    va_start(arguments, format);
    Write(module, level, format, arguments);
    va_end(arguments);
}

// On a host every record carries the id of the writing process, so there is nothing to keep.
int32_t DlogSetAttr(LogAttr /*attr*/) {
    return 0;
}

int32_t dlog_setlevel(int32_t module, int32_t level, int32_t /*eventFlag*/) {
    if (!IsLevel(level)) return EINVAL;
    if (module == DLOG_ALL_MODULES) {
        Settings::Get().SetAllLevels(level);
        return 0;
    }
    if (ModuleNumber(module) >= MODULE_LIMIT) return EINVAL;
    Settings::Get().SetLevel(ModuleNumber(module), level);
    return 0;
}
