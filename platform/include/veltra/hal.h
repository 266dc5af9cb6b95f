// The device driver: buffers, queues, the event scheduler, memory groups, device information and DMA.
//
// Every call is thread-safe and answers a DrvResult. Time-outs are in milliseconds, DRV_WAIT_FOREVER for no limit.
#pragma once

#include "veltra/hal_types.h"

#pragma GCC visibility push(default)
extern "C" {

// ---- Buffers ----

int32_t halBuffInit(const BuffPoolConfig* config);
int32_t halMbufAlloc(uint64_t size, Mbuf** out);
int32_t halMbufAllocEx(uint64_t size, uint32_t alignment, uint64_t flag, int32_t groupId, Mbuf** out);
int32_t halMbufFree(Mbuf* mbuf);
// A handle of its own that shares data and head; the memory goes with the last handle.
int32_t halMbufCopyRef(Mbuf* mbuf, Mbuf** out);
int32_t halMbufGetBuffAddr(Mbuf* mbuf, void** out);
int32_t halMbufGetBuffSize(Mbuf* mbuf, uint64_t* out);
int32_t halMbufGetDataLen(Mbuf* mbuf, uint64_t* out);
int32_t halMbufSetDataLen(Mbuf* mbuf, uint64_t length);
int32_t halMbufGetPrivInfo(Mbuf* mbuf, void** head, uint32_t* size);
// BUFF_QUERY_MBUF_TYPE: `in` points to an Mbuf*, `out` to a uint32_t that receives the MbufType.
int32_t halBuffGetInfo(uint32_t query, const void* in, uint32_t inLength, void* out, uint32_t* outLength);

// Wrapped buffers. halMbufBuild wraps a block from halBuffAlloc in a buffer that owns it. halMbufUnBuild ends a
// handle and hands its share of the block to the caller, who gives it back with halBuffPut (`owner` is null).
int32_t halBuffAlloc(uint64_t size, void** block);
int32_t halMbufBuild(void* block, uint64_t length, Mbuf** out);
int32_t halMbufUnBuild(Mbuf* mbuf, void** block, uint64_t* length);
int32_t halBuffPut(Mbuf* owner, void* block);

// ---- Queues ----

int32_t halQueueInit(uint32_t dev);
int32_t halQueueSet(uint32_t dev, uint32_t command, const QueueArea* input);
int32_t halQueueCreate(uint32_t dev, const QueueCreateAttr* attr, uint32_t* id);
// Frees the buffers in the queue and raises no event.
int32_t halQueueDestroy(uint32_t dev, uint32_t id);
int32_t halQueueAttach(uint32_t dev, uint32_t id, int32_t timeout);
int32_t halQueueGrant(uint32_t dev, uint32_t id, int32_t pid, uint32_t rights);
// The queue owns the buffer once this has answered DRV_OK.
int32_t halQueueEnQueue(uint32_t dev, uint32_t id, Mbuf* mbuf);
int32_t halQueueDeQueue(uint32_t dev, uint32_t id, Mbuf** out);
int32_t halQueueGetStatus(uint32_t dev, uint32_t id, uint32_t item, uint32_t length, void* out);
// QUEUE_QUERY_RIGHTS: the input is a queue id, the first byte of the output its QueueRights.
int32_t halQueueQuery(uint32_t dev, uint32_t command, const QueueArea* input, QueueArea* output);
int32_t halQueueQueryInfo(uint32_t dev, uint32_t id, QueueInfo* out);

// The copying calls move the contents of a buffer instead of its handle.
int32_t halQueuePeek(uint32_t dev, uint32_t id, uint64_t* dataLength, int32_t timeout);
int32_t halQueueDeQueueBuff(uint32_t dev, uint32_t id, const BuffIovec* into, int32_t timeout);
int32_t halQueueEnQueueBuff(uint32_t dev, uint32_t id, const BuffIovec* from, int32_t timeout);

// A queue has one subscription for each QueueEventType.
int32_t halQueueSubscribe(uint32_t dev, uint32_t id, uint32_t group, uint32_t flag);
int32_t halQueueUnsubscribe(uint32_t dev, uint32_t id);
int32_t halQueueSubF2NFEvent(uint32_t dev, uint32_t id, uint32_t group);
int32_t halQueueUnsubF2NFEvent(uint32_t dev, uint32_t id);
int32_t halQueueSubEvent(const QueueSubscribeParams* params);
int32_t halQueueUnsubEvent(const QueueUnsubscribeParams* params);
// An enqueue event raised during a pause is delivered at the resume.
int32_t halQueueCtrlEvent(const QueueSubscriber* subscriber, uint32_t control);

// ---- Events ----

int32_t halEschedAttachDevice(uint32_t dev);
int32_t halEschedDettachDevice(uint32_t dev);
int32_t halEschedSetPidPriority(uint32_t dev, uint32_t priority);
int32_t halEschedCreateGrp(uint32_t dev, uint32_t group, uint32_t type);
int32_t halEschedSubscribeEvent(uint32_t dev, uint32_t group, uint32_t threadIndex, uint64_t bitmap);
int32_t halEschedSetGrpEventQos(uint32_t dev, uint32_t group, uint32_t eventId, const EventQos* qos);
int32_t halEschedWaitEvent(uint32_t dev, uint32_t group, uint32_t threadIndex, int32_t timeout, event_info* out);
// `submission` points to an EventSubmission.
int32_t halEschedSubmitEvent(uint32_t dev, const void* submission);
int32_t halEschedAckEvent(uint32_t dev, uint32_t eventId, uint32_t subEventId, const void* msg, uint32_t msgLen);
// Bit g of `groupBitmap` is set when some thread of group g subscribes to the event.
int32_t halEschedQuerySubscribers(uint32_t dev, uint32_t eventId, uint64_t* groupBitmap);

// ---- Memory groups ----

int32_t halGrpAttach(const char* name, int32_t timeout);
// `out` has room for GRP_MAX_ENTRIES entries; `outLength` receives the number of bytes written.
int32_t halGrpQuery(uint32_t command, const void* in, uint32_t inLength, void* out, uint32_t* outLength);

// ---- Devices ----

int32_t halGetDeviceInfo(uint32_t dev, int32_t module, int32_t infoType, int64_t* value);
// Answers the process id as the driver knows it, not a DrvResult.
int32_t drvDeviceGetBareTgid();
int32_t halSdmaCopy(void* dst, uint64_t dstSize, const void* src, uint64_t length);

// Not every driver has these two: compare the function's address with null first.
__attribute__((weak)) int32_t halGetVdevNum(uint32_t* count);
__attribute__((weak)) int32_t drvGetLocalDevIDByHostDevID(uint32_t hostDev, uint32_t* localDev);

}  // extern "C"
#pragma GCC visibility pop
