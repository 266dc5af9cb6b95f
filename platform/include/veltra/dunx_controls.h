// Controls of the host's collective library, for tests. A real library has none of them.
#pragma once

#include <cstdint>

#pragma GCC visibility push(default)
extern "C" {

// After `skip` more calls of the named function, the next `count` do nothing and answer `code`.
// A count of 0 takes the fault away.
void dunxFailCalls(const char* function, int32_t code, uint32_t skip, uint32_t count);

// What is left of `skip` for the named function; 0 when it has no fault.
uint32_t dunxCallsBeforeFault(const char* function);

// Calls that have been made to fail so far, over all functions.
uint64_t dunxFailedCalls();

// Requests of the live communicators that DunxTestSome has not yet shown to have ended well. The library forgets the
// others only with their communicator.
uint64_t dunxLiveRequests();

}  // extern "C"
#pragma GCC visibility pop
