// Log lines of the library. A disabled line costs one level check; its arguments are not evaluated.
#pragma once

#include <cstdint>

#include "veltra/alog.h"

namespace bkx {

inline constexpr int32_t LOG_MODULE = 36;
inline constexpr int32_t RUN_LOG_MODULE = LOG_MODULE | DLOG_RUN_LOG_FLAG;

// The kernel's id of the calling thread.
uint64_t GetTid();

// A buffer passes a dozen lines that are normally off. While one of these exists, its thread goes by the level that was
// set when it was made, and does not ask the logging library about the lines below it.
class LogLevelSnapshot {
public:
    LogLevelSnapshot() {
        while (lowestOn_ < DLOG_ERROR && CheckLogLevel(LOG_MODULE, lowestOn_) != 1) ++lowestOn_;
    }
    ~LogLevelSnapshot() { lowestOn_ = DLOG_DEBUG; }
    LogLevelSnapshot(const LogLevelSnapshot&) = delete;
    LogLevelSnapshot& operator=(const LogLevelSnapshot&) = delete;

    static bool IsOff(int32_t level) { return __builtin_expect(level < lowestOn_, true); }

private:
    __attribute__((tls_model("initial-exec"))) static inline thread_local int32_t lowestOn_ = DLOG_DEBUG;
};

inline bool LogEnabled(int32_t module, int32_t level) {
    if (module == LOG_MODULE && LogLevelSnapshot::IsOff(level)) return false;
    return __builtin_expect(CheckLogLevel(module, level) == 1, 0);
}

}  // namespace bkx

#define BKX_LOG(module, level, format, ...)                                                                      \
    (::bkx::LogEnabled(module, level) ? DlogRecord(module, level, "[%s:%d][%s][tid:%lu] " format, __FILE_NAME__, \
                                                   __LINE__, __func__, ::bkx::GetTid(), ##__VA_ARGS__)           \
                                      : void())

#define BKX_LOG_DEBUG(...) BKX_LOG(::bkx::LOG_MODULE, DLOG_DEBUG, __VA_ARGS__)
#define BKX_LOG_INFO(...) BKX_LOG(::bkx::LOG_MODULE, DLOG_INFO, __VA_ARGS__)
#define BKX_LOG_WARN(...) BKX_LOG(::bkx::LOG_MODULE, DLOG_WARN, __VA_ARGS__)
#define BKX_LOG_ERROR(...) BKX_LOG(::bkx::LOG_MODULE, DLOG_ERROR, __VA_ARGS__)

// The run log takes milestones and statistics.
#define BKX_RUN_LOG_INFO(...) BKX_LOG(::bkx::RUN_LOG_MODULE, DLOG_INFO, __VA_ARGS__)
#define BKX_RUN_LOG_WARN(...) BKX_LOG(::bkx::RUN_LOG_MODULE, DLOG_WARN, __VA_ARGS__)
