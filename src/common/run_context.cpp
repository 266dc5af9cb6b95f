/*
 * Answers that the process runs on a host, making InHostContext() true.
 */
#include "common/run_context.h"

namespace bkx {

uint32_t GetRunContext() {
    return RUN_CONTEXT_HOST;
}

}  // namespace bkx
