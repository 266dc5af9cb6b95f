/*
 * Fixes the run context to the device for programs linking this.
 */
#include "common/run_context.h"

uint32_t bkx::GetRunContext() {
    return RUN_CONTEXT_DEVICE;
}
