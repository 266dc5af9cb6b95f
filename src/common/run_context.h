#pragma once

#include <cstdint>

namespace bkx {

enum RunContext : uint32_t { RUN_CONTEXT_DEVICE = 0, RUN_CONTEXT_HOST = 1 };

// Where the process runs; the same for its whole life. It has a source file to itself, so that a build for the
// device, or a test, can link another definition.
uint32_t GetRunContext();

inline bool InHostContext() {
    return GetRunContext() == RUN_CONTEXT_HOST;
}

}  // namespace bkx
