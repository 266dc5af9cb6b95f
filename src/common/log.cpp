/*
 * Asks the kernel for a thread's id once, then answers from thread-local storage.
 */
#include "common/log.h"

#include <unistd.h>

namespace bkx {

uint64_t GetTid() {
    thread_local const auto tid = static_cast<uint64_t>(gettid());
    return tid;
}

}  // namespace bkx
