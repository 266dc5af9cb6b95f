#include "common/kx_proc_mem_statistic.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/run_context.h"
#include "common/strings.h"
#include "veltra/bndsafe.h"

namespace bkx {
namespace {

constexpr uint64_t KB = 1024;
constexpr uint64_t PAGE_BYTES = 4 * KB;
constexpr uint64_t HUGE_PAGE_BYTES = 2048 * KB;
constexpr std::string_view RSS_KEY = "VmRSS:";
constexpr std::string_view HWM_KEY = "VmHWM:";
constexpr std::string_view SVM_KEY = "peak_page_cnt=";

using Lines = std::vector<std::string>;

std::optional<Lines> ReadLines(const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open()) {
        const int error = errno;
        BKX_LOG_INFO("open file:%s nok, errno=%d, strerror=%s", path.c_str(), error, strerror(error));
        return std::nullopt;
    }
    Lines lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

bool StartsWith(const std::string& line, std::string_view key) {
    return line.compare(0, key.size(), key) == 0;
}

// The first line that begins with `key`; empty when there is none.
std::string LineStartingWith(const Lines& lines, std::string_view key) {
    const auto found =
        std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return StartsWith(line, key); });
    return found == lines.end() ? std::string() : *found;
}

// The last such line: in a status file a later line of a key replaces an earlier one.
std::string LastLineStartingWith(const Lines& lines, std::string_view key) {
    const auto found =
        std::find_if(lines.rbegin(), lines.rend(), [&](const auto& line) { return StartsWith(line, key); });
    return found == lines.rend() ? std::string() : *found;
}

// From the first `key` to the end of its line; empty when there is none.
std::string TextFrom(const Lines& lines, std::string_view key) {
    for (const std::string& line : lines) {
        if (const size_t at = line.find(key); at != std::string::npos) return line.substr(at);
    }
    return {};
}

}  // namespace

bool KxProcMemStatistic::InitProcMemStatistic() {
    const std::lock_guard lock(mutex_);
    svmEnabled_ = GetRunContext() == RUN_CONTEXT_DEVICE;
    const auto clear = [](Samples& samples) { return memset_s(&samples, sizeof(samples), 0, sizeof(samples)); };
    if (const int32_t ret = clear(rssMem_); ret != 0) {
        BKX_LOG_ERROR("memset rssMem failed ret:%d", ret);
        return false;
    }
    if (const int32_t ret = clear(svmMem_); ret != 0) {
        BKX_LOG_ERROR("memset svmMem_ failed ret:%d", ret);
        return false;
    }
    if (const int32_t ret = clear(plMem_); ret != 0) {
        BKX_LOG_ERROR("memset plMem_ failed ret:%d", ret);
        return false;
    }
    const pid_t pid = getpid();
    if (pid < 0) {
        BKX_LOG_ERROR("get pid error:%d", pid);
        return false;
    }
    const std::string number = std::to_string(pid);
    statusPath_ = "/proc/" + number + "/status";
    plMemPath_ = "/proc/plmem/task/" + number + "/summary";
    svmPath_ = "/proc/svm/task/" + number + "/summary";
    return true;
}

void KxProcMemStatistic::StatisticProcMemInfo() {
    StatisticProcOsMemInfo();
    StatisticProcPlMemInfo();
    StatisticProcSvmMemInfo();
}

void KxProcMemStatistic::StatisticProcOsMemInfo() {
    uint64_t rssKb = 0;
    uint64_t hwmKb = 0;
    if (!GetOsMemInfoFromFile(rssKb, hwmKb)) {
        BKX_LOG_INFO("get os meminfo nok");
        return;
    }
    const std::lock_guard lock(mutex_);
    rssMem_ = {rssMem_.count + 1, rssMem_.total + rssKb, hwmKb};
}

void KxProcMemStatistic::StatisticProcPlMemInfo() {
    if (uint64_t bytes = 0; GetPlMemInfoFromFile(bytes)) AddSample(plMem_, bytes);
}

void KxProcMemStatistic::StatisticProcSvmMemInfo() {
    if (uint64_t bytes = 0; svmEnabled_ && GetSvmInfoFromFile(bytes)) AddSample(svmMem_, bytes);
}

void KxProcMemStatistic::AddSample(Samples& samples, uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    samples = {samples.count + 1, samples.total + bytes, std::max(samples.peak, bytes)};
}

bool KxProcMemStatistic::GetOsMemInfoFromFile(uint64_t& rssKb, uint64_t& hwmKb) const {
    const std::optional<Lines> lines = ReadLines(statusPath_);
    if (!lines) return false;
    const std::string rssLine = LastLineStartingWith(*lines, RSS_KEY);
    const std::string hwmLine = LastLineStartingWith(*lines, HWM_KEY);
    if (rssLine.empty() || hwmLine.empty()) {
        BKX_RUN_LOG_INFO("cannot get vmrss or vmhwm");
        return false;
    }
    const std::optional<uint64_t> rss = ParseUint64(rssLine.substr(RSS_KEY.size()));
    if (!rss) {
        BKX_LOG_INFO("get vmRssError:%s nok", rssLine.c_str());
        return false;
    }
    const std::optional<uint64_t> hwm = ParseUint64(hwmLine.substr(HWM_KEY.size()));
    if (!hwm) {
        BKX_LOG_INFO("get vmHwmError:%s nok", hwmLine.c_str());
        return false;
    }
    rssKb = *rss;
    hwmKb = *hwm;
    BKX_LOG_INFO("vmRss:%lu KB, vmHwm:%lu KB.", rssKb, hwmKb);
    return true;
}

bool KxProcMemStatistic::GetPlMemInfoFromFile(uint64_t& bytes) const {
    const std::optional<Lines> lines = ReadLines(plMemPath_);
    if (!lines) return false;
    const std::string summary = LineStartingWith(*lines, "summary:");
    if (summary.empty()) {
        BKX_LOG_WARN("summaryStr is empty");
        return false;
    }
    uint64_t allocated = 0;
    if (const int32_t ret = sscanf_s(summary.c_str(), "summary: %lu %lu", &allocated, &bytes); ret != 2) {
        BKX_LOG_WARN("read summaryStr:%s failed, ret:%d, allocsize:%lu, real size:%lu", summary.c_str(), ret, allocated,
                     bytes);
        return false;
    }
    BKX_LOG_INFO("allocsize:%lu B, real size:%lu B, %s.", allocated, bytes, summary.c_str());
    return bytes != 0;
}

bool KxProcMemStatistic::GetSvmInfoFromFile(uint64_t& bytes) const {
    const std::optional<Lines> lines = ReadLines(svmPath_);
    if (!lines) return false;
    const std::string summary = TextFrom(*lines, SVM_KEY);
    if (summary.empty()) {
        BKX_LOG_WARN("svmStrInfo is empty");
        return false;
    }
    uint64_t pages = 0;
    uint64_t hugePages = 0;
    const int32_t ret = sscanf_s(summary.c_str(), "peak_page_cnt=%lu; peak_hpage_cnt=%lu", &pages, &hugePages);
    if (ret != 2) {
        BKX_LOG_WARN("read svmStrInfo:%s failed, ret:%d, peakPgCnt:%lu, peakHPgCnt:%lu", summary.c_str(), ret, pages,
                     hugePages);
        return false;
    }
    BKX_LOG_INFO("peakPgCnt:%lu, peakHPgCnt:%lu summary:%s.", pages, hugePages, summary.c_str());
    bytes = pages * PAGE_BYTES + hugePages * HUGE_PAGE_BYTES;
    return bytes != 0;
}

void KxProcMemStatistic::PrintOutProcMemInfo(uint32_t pid) const {
    const std::lock_guard lock(mutex_);
    BKX_LOG_INFO("rssavg:%lu KB, rsstotal:%lu KB, rsscnt:%lu", rssMem_.Average(), rssMem_.total, rssMem_.count);
    BKX_LOG_INFO("plmAvg:%lu B, plmtotal:%lu B, plmcnt:%lu", plMem_.Average(), plMem_.total, plMem_.count);
    if (!svmEnabled_) {
        BKX_RUN_LOG_INFO("proc_metrics:pid=%u, rssavg=%lu B, rsshwm=%lu B, plmemavg=%lu B, plmemhwm=%lu B", pid,
                         rssMem_.Average() * KB, rssMem_.peak * KB, plMem_.Average(), plMem_.peak);
        return;
    }
    BKX_LOG_INFO("svmAvg:%lu B, svmtotal:%lu B, svmcnt:%lu", svmMem_.Average(), svmMem_.total, svmMem_.count);
    BKX_RUN_LOG_INFO(
        "proc_metrics:pid=%u, rssavg=%lu B, rsshwm=%lu B, plmemavg=%lu B, plmemhwm=%lu B, svmmemavg=%lu B, svmmemhwm=%lu B",
        pid, rssMem_.Average() * KB, rssMem_.peak * KB, plMem_.Average(), plMem_.peak, svmMem_.Average(), svmMem_.peak);
}

}  // namespace bkx
