// Controls of the host driver, for tests, examples and benchmarks. A real driver has none of them.
#pragma once

#include <cstdint>

#pragma GCC visibility push(default)
extern "C" {

// Handles allocated or copied and not yet freed.
uint64_t hostLiveBuffers();

// Raw blocks that a caller holds, from halBuffAlloc or halMbufUnBuild, and has not put back with halBuffPut. A block
// that a buffer wraps counts among the buffers instead.
uint64_t hostLiveBlocks();

// Calls refused because their handle had been freed.
uint64_t hostMisuseCount();

// After `skip` more calls of the named driver function, the next `count` do nothing and answer `code`.
// A count of 0 takes the fault away.
void hostFailCalls(const char* function, int32_t code, uint32_t skip, uint32_t count);

// What is left of `skip` for the named function; 0 when it has no fault.
uint32_t hostCallsBeforeFault(const char* function);

// While set, the calls of this thread neither fail nor count towards a fault. Answers the setting before.
bool hostSpareThread(bool spared);

// Calls that have been made to fail so far, over all functions.
uint64_t hostFailedCalls();

// The QueueRights byte that halQueueQuery reports.
void hostSetQueueRights(uint32_t dev, uint32_t id, uint32_t rights);

// The QueueRights that halQueueGrant has given to `pid` on the queue, 0 for none.
uint32_t hostGrantedRights(uint32_t dev, uint32_t id, int32_t pid);

// The queues that exist on the device.
uint32_t hostQueueCount(uint32_t dev);

// The process belongs to this memory group from now on.
void hostAddMemoryGroup(const char* name);

// What halGetDeviceInfo answers for this query from now on.
void hostSetDeviceInfo(uint32_t dev, int32_t module, int32_t infoType, int64_t value);

// What halGetVdevNum answers from now on.
void hostSetVdevNum(uint32_t count);

// What drvGetLocalDevIDByHostDevID answers for `hostDev` from now on; by default the same number.
void hostMapDevice(uint32_t hostDev, uint32_t localDev);

// Event waits time out after at most this long, so that a stop is quick. 0 lifts the cap.
void hostCapWaits(uint32_t ms);

}  // extern "C"
#pragma GCC visibility pop
