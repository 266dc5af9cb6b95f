/*
 * Points the logging library at one memory file during static initialisation and reads it back by
 * position. Captures share that file and differ in their start offset, so Clear moves the offset
 * and leaves the bytes for other captures. Text copies the part behind the offset, and the
 * counting and waiting methods work on such a copy.
 */
#include "support/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "support/waiting.h"

namespace bkx::test {
namespace {

// Child processes inherit the descriptor along with the variable, and so write to the same log.
int RedirectLog() {
    const int file = memfd_create("log", 0);
    if (file < 0) std::abort();
    setenv("VELTRA_LOG_FILE", ("/proc/self/fd/" + std::to_string(file)).c_str(), 1);
    return file;
}

// The logging library reads its environment once, at its first use.
const int LOG_FILE = RedirectLog();

size_t LogSize() {
    return lseek(LOG_FILE, 0, SEEK_END);
}

}  // namespace

LogCapture::~LogCapture() {
    if (levelChanged_) dlog_setlevel(DLOG_ALL_MODULES, DLOG_ERROR, 0);
}

void LogCapture::SetLevel(DlogLevel level) {
    levelChanged_ = true;
    dlog_setlevel(DLOG_ALL_MODULES, level, 0);
}

void LogCapture::Clear() {
    start_ = LogSize();
}

std::string LogCapture::Text() const {
    std::string text(LogSize() - start_, '\0');
    const ssize_t length = pread(LOG_FILE, text.data(), text.size(), static_cast<off_t>(start_));
    // A short read trims the text to what came, and a failed one, which gives -1, leaves it empty.
    text.resize(std::max<ssize_t>(length, 0));
    return text;
}

size_t LogCapture::Count(std::string_view fragment) const {
    const std::string text = Text();
    size_t count = 0;
    // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

size_t LogCapture::Count(DlogLevel level, std::string_view fragment) const {
    static constexpr std::string_view LABELS[] = {"[DEBUG]", "[INFO]", "[WARNING]", "[ERROR]"};
    // The level is the index, so its value must lie within 0 to 3, in the order of the labels.
    const std::string_view label = LABELS[level];
    const std::string text = Text();
    size_t count = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        if (line.find(label) != std::string_view::npos && line.find(fragment) != std::string_view::npos) ++count;
        start = end + 1;
    }
    return count;
}

testing::AssertionResult LogCapture::Shows(std::string_view fragment) const {
    // The lambda reads the log anew whenever it runs, and so sees lines that arrive during the
    // wait.
    if (Eventually([&] { return Contains(fragment); })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "never logged: " << fragment;
}

}  // namespace bkx::test
