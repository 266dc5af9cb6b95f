// The platform's logging library. Every call is thread-safe.
#pragma once

#include <cstdint>

enum DlogLevel : int32_t { DLOG_DEBUG = 0, DLOG_INFO = 1, DLOG_WARN = 2, DLOG_ERROR = 3 };

inline constexpr int32_t DLOG_ALL_MODULES = -1;
inline constexpr int32_t DLOG_RUN_LOG_FLAG = 0x1000000;  // added to a module: the record goes to the run log

struct LogAttr {
    uint32_t type;
    uint32_t pid;
    uint32_t deviceId;
    uint32_t mode;
};

#pragma GCC visibility push(default)
extern "C" {

// 1 when a record of this module and level would be written, otherwise 0.
int32_t CheckLogLevel(int32_t module, int32_t level);

// Writes one record; the caller has checked the level.
__attribute__((format(printf, 3, 4))) void DlogRecord(int32_t module, int32_t level, const char* format, ...);

// Checks the level itself, then writes like DlogRecord.
__attribute__((format(printf, 3, 4))) void DlogInner(int32_t module, int32_t level, const char* format, ...);

// Both answer 0 on success.
int32_t DlogSetAttr(LogAttr attr);
int32_t dlog_setlevel(int32_t module, int32_t level, int32_t eventFlag);

}  // extern "C"
#pragma GCC visibility pop
