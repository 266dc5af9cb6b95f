// Records and function types of the external profiler, which is opened at run time.
#pragma once

#include <cstddef>
#include <cstdint>

// Lays down the binary contract between a program and its profiler: configuration goes in at
// initialisation, commands come back through a registered callback, and timed records follow.
// Sizes and offsets are asserted because the profiler is opened at run time and both sides
// exchange these structures as raw memory.
inline constexpr uint16_t TRACTO_RECORD_MAGIC = 0x5A5A;

enum TractoCtrlType : uint32_t { TRACTO_CTRL_SWITCH = 1, TRACTO_CTRL_REPORTER = 2, TRACTO_CTRL_STEP_INFO = 3 };
enum TractoSwitch : uint32_t { TRACTO_SWITCH_START = 1, TRACTO_SWITCH_STOP = 2, TRACTO_SWITCH_FINALIZE = 3 };

struct TractoCommandHandleParams {
    uint32_t pathLen;
    uint32_t storageLimit;
    uint32_t profDataLen;
    char path[1024];
    // The host profiler reads up to profDataLen bytes and stops early at a zero byte, so text of
    // full length needs no terminator.
    char profData[4096];
};
static_assert(sizeof(TractoCommandHandleParams) == 5132);

struct TractoApiRecord {
    uint16_t magic;
    uint16_t level;
    uint32_t type;
    uint32_t threadId;
    // Fills the header to 16 bytes, so the 64-bit times follow without hidden padding.
    uint32_t reserved;
    uint64_t beginTime;
    uint64_t endTime;
    uint64_t itemId;
};
static_assert(sizeof(TractoApiRecord) == 40);

// What the profiler hands to a registered callback.
struct TractoCtrlData {
    uint8_t reserved0[280];
    uint32_t switchWord;
    uint8_t reserved1[5140];
};
static_assert(sizeof(TractoCtrlData) == 5424 && offsetof(TractoCtrlData, switchWord) == 280);

extern "C" {

using TractoCallback = int32_t (*)(uint32_t type, void* data, uint32_t length);

using TractoInitFn = int32_t(uint32_t kind, const void* data, uint32_t length);
using TractoFinalizeFn = int32_t();
using TractoRegTypeInfoFn = int32_t(uint16_t level, uint32_t typeId, const char* typeName);
using TractoRegisterCallbackFn = int32_t(uint32_t moduleId, TractoCallback callback);
using TractoReportApiFn = int32_t(uint32_t flag, const TractoApiRecord* record);
using TractoSysCycleTimeFn = uint64_t();

}  // extern "C"
