/*
 * Implements the queue calls of the driver interface on top of Queue, plus a few controls for the
 * host side. Creating, destroying, configuring and describing run under the mutex of the device's
 * table, mostly through Administer. Moving buffers and subscribing take no mutex: they look the
 * queue up in g_queues and, for buffers, leave it to the ring to refuse once it is closed. Each
 * hal call first lets an injected fault decide its result, before it checks arguments or changes
 * state.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "faults.h"
#include "queue.h"
#include "veltra/hal.h"
#include "veltra/host_controls.h"

using namespace veltra;

namespace {

constexpr uint32_t ALL_RIGHTS = QUEUE_RIGHT_MANAGE | QUEUE_RIGHT_TAKE | QUEUE_RIGHT_PUT;

// FindQueue answers null for a bad device and for an unused id alike. This tells the two apart
// afterwards, so the successful path needs no extra check.
DrvResult Missing(uint32_t dev) {
    return dev < DRV_MAX_DEVICES ? DRV_NO_SUCH_QUEUE : DRV_INVALID_DEVICE;
}

// Without the table's mutex the answer may be outdated at once. The pointer stays valid all the
// same, because a Queue is never released.
Queue* FindOpenQueue(uint32_t dev, uint32_t id) {
    Queue* queue = FindQueue(dev, id);
    return queue != nullptr && queue->IsOpen() ? queue : nullptr;
}

// Runs `action` on an open queue that nobody else can destroy or configure meanwhile.
template <typename Action>
DrvResult Administer(uint32_t dev, uint32_t id, Action action) {
    // Must precede the lock, since QueueTable::Of indexes its array without a check.
    if (dev >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    // Held while `action` runs. The mutex is not recursive, so an action must not call Administer
    // or lock the table itself.
    const std::lock_guard lock(QueueTable::Of(dev).mutex);
    Queue* queue = FindOpenQueue(dev, id);
    if (queue == nullptr) return DRV_NO_SUCH_QUEUE;
    action(*queue);
    return DRV_OK;
}

bool Holds(const QueueArea* area, size_t length) {
    return area != nullptr && area->data != nullptr && area->length >= length;
}

template <typename T>
T ReadFrom(const QueueArea& area) {
    // Copied rather than cast, as the caller's area need not be aligned for T. The caller has
    // checked the length with Holds.
    T value{};
    std::memcpy(&value, area.data, sizeof(value));
    return value;
}

// Accepts exactly one segment. A null address passes only with length 0, which is why copies go
// through CopyBytes.
bool IsSound(const BuffIovec* vector) {
    return vector != nullptr && vector->segmentCount == 1 && (vector->head != nullptr || vector->headLength == 0) &&
           (vector->data != nullptr || vector->dataLength == 0);
}

// Either address may be null when there is nothing to copy.
void CopyBytes(void* to, const void* from, uint64_t length) {
    if (length != 0) std::memcpy(to, from, length);
}

// The checks run in the order queue, type, group, which settles the error when several are wrong.
// An event has room for one subscriber, so a second gets DRV_ALREADY_SUBSCRIBED until the first is
// removed, even if it names the same group.
DrvResult Subscribe(uint32_t dev, uint32_t id, uint32_t type, uint32_t groupDev, uint32_t groupId) {
    Queue* queue = FindOpenQueue(dev, id);
    if (queue == nullptr) return Missing(dev);
    // The type becomes an index into the queue's sides, so it has to be in range before the cast.
    if (type >= QUEUE_EVENT_TYPES) return DRV_INVALID_ARGUMENT;
    EventGroup* group = FindGroup(groupDev, groupId);
    if (group == nullptr || !group->Exists()) return MissingGroup(groupDev);
    return queue->Subscribe(static_cast<QueueEventType>(type), *group) ? DRV_OK : DRV_ALREADY_SUBSCRIBED;
}

DrvResult Unsubscribe(uint32_t dev, uint32_t id, uint32_t type) {
    Queue* queue = FindOpenQueue(dev, id);
    if (queue == nullptr) return Missing(dev);
    if (type >= QUEUE_EVENT_TYPES) return DRV_INVALID_ARGUMENT;
    const bool wasSubscribed = queue->Unsubscribe(static_cast<QueueEventType>(type));
    // Removing an absent subscriber is an error only for F2NF; for the enqueue event it counts as
    // success.
    return wasSubscribed || type == QUEUE_EVENT_ENQUEUE ? DRV_OK : DRV_NO_F2NF_SUBSCRIPTION;
}

}  // namespace

// ---- Life and settings ----

int32_t halQueueInit(uint32_t dev) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (dev >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    QueueTable& table = QueueTable::Of(dev);
    const std::lock_guard lock(table.mutex);
    // The exchange yields the old flag, so the first call for a device answers DRV_OK and later
    // ones DRV_ALREADY_INITIALISED.
    return std::exchange(table.initialised, true) ? DRV_ALREADY_INITIALISED : DRV_OK;
}

int32_t halQueueSet(uint32_t dev, uint32_t command, const QueueArea* input) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (dev >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    if (command == QUEUE_SET_HOST_FLOW) return input != nullptr ? DRV_OK : DRV_INVALID_ARGUMENT;
    if (command != QUEUE_SET_WORK_MODE) return DRV_NOT_SUPPORTED;
    if (!Holds(input, sizeof(QueueWorkModeSetting))) return DRV_INVALID_ARGUMENT;
    // The queue id is part of the setting, so it can only be looked up after the length check and
    // the copy.
    const auto setting = ReadFrom<QueueWorkModeSetting>(*input);
    return Administer(dev, setting.queueId, [&](Queue& queue) { queue.GetSettings().workMode = setting.workMode; });
}

int32_t halQueueCreate(uint32_t dev, const QueueCreateAttr* attr, uint32_t* id) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (dev >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    if (attr == nullptr || id == nullptr || attr->depth == 0 || attr->depth > Ring::MAX_DEPTH) {
        return DRV_INVALID_ARGUMENT;
    }
    QueueTable& table = QueueTable::Of(dev);
    const std::lock_guard lock(table.mutex);
    // Unused ids go first, then destroyed ones in the order of their destruction, so an id rests
    // as long as possible before it comes back. Once all ids have been used and 3 and then 1 were
    // destroyed, the next call gets 3.
    const bool fresh = table.freshId < QUEUE_ID_LIMIT;
    if (!fresh && table.destroyedIds.empty()) return DRV_NO_RESOURCE;
    const uint32_t newId = fresh ? table.freshId : table.destroyedIds.front();
    // A reused id keeps its old object, because calls without the mutex may still hold the
    // pointer. A new Queue starts closed, so it can be published before Open.
    if (FindQueue(dev, newId) == nullptr) g_queues[dev][newId] = new Queue;
    if (!FindQueue(dev, newId)->Open(*attr)) return DRV_NO_MEMORY;
    // The id is used up only after Open has succeeded. When memory runs out it stays next in line,
    // and the caller's `*id` is not written.
    if (fresh) {
        ++table.freshId;
    } else {
        table.destroyedIds.pop_front();
    }
    *id = newId;
    return DRV_OK;
}

int32_t halQueueDestroy(uint32_t dev, uint32_t id) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return Administer(dev, id, [&](Queue& queue) {
        // Close may wait for a producer that has claimed a position but not yet filled it. A
        // second destroy finds the ring closed and fails in Administer, so an id can't enter the
        // list twice.
        queue.Close();
        QueueTable::Of(dev).destroyedIds.push_back(id);
    });
}

// Only checks that the queue is open. It answers at once, whatever the timeout.
int32_t halQueueAttach(uint32_t dev, uint32_t id, int32_t /*timeout*/) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return FindOpenQueue(dev, id) != nullptr ? DRV_OK : Missing(dev);
}

int32_t halQueueGrant(uint32_t dev, uint32_t id, int32_t pid, uint32_t rights) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if ((rights & ~ALL_RIGHTS) != 0) return DRV_INVALID_ARGUMENT;
    // Adds to earlier grants of the pid and takes none away: TAKE followed by PUT leaves both.
    // Grants last until the id is opened again.
    return Administer(dev, id, [&](Queue& queue) { queue.GetSettings().grants[pid] |= rights; });
}

int32_t halQueueQuery(uint32_t dev, uint32_t command, const QueueArea* input, QueueArea* output) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (command != QUEUE_QUERY_RIGHTS) return DRV_NOT_SUPPORTED;
    if (!Holds(input, sizeof(uint32_t)) || !Holds(output, sizeof(QueueRights))) return DRV_INVALID_ARGUMENT;
    // The input area holds nothing but the queue id. The answer is the queue's own rights, not
    // what was granted to a pid.
    return Administer(dev, ReadFrom<uint32_t>(*input),
                      [&](Queue& queue) { *static_cast<uint8_t*>(output->data) = queue.GetSettings().rights; });
}

int32_t halQueueQueryInfo(uint32_t dev, uint32_t id, QueueInfo* out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (out == nullptr) return DRV_INVALID_ARGUMENT;
    return Administer(dev, id, [&](const Queue& queue) { *out = queue.Describe(); });
}

// ---- Moving buffers ----

int32_t halQueueEnQueue(uint32_t dev, uint32_t id, Mbuf* mbuf) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (UseBuffer(ToHandle(mbuf)) == nullptr) return DRV_INVALID_HANDLE;
    // FindQueue is enough here, as Push refuses a closed ring itself and an earlier check could be
    // outdated by then. If the call fails, the buffer still belongs to the caller.
    Queue* queue = FindQueue(dev, id);
    return queue != nullptr ? queue->Enqueue(ToHandle(mbuf)) : Missing(dev);
}

int32_t halQueueDeQueue(uint32_t dev, uint32_t id, Mbuf** out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (out == nullptr) return DRV_INVALID_ARGUMENT;
    Queue* queue = FindQueue(dev, id);
    if (queue == nullptr) return Missing(dev);
    Handle handle = NO_HANDLE;
    // Any front will do, so this fails only when the queue is empty or closed, and then `*out` is
    // left alone.
    const DrvResult result = queue->Dequeue(handle, [](Handle) { return true; });
    if (result == DRV_OK) *out = ToMbuf(handle);
    return result;
}

int32_t halQueueGetStatus(uint32_t dev, uint32_t id, uint32_t item, uint32_t length, void* out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (item != QUEUE_ITEM_FILL_STATE) return DRV_NOT_SUPPORTED;
    if (out == nullptr || length < sizeof(uint32_t)) return DRV_INVALID_ARGUMENT;
    const Queue* queue = FindQueue(dev, id);
    return queue != nullptr ? queue->GetFillState(*static_cast<uint32_t*>(out)) : Missing(dev);
}

// Never waits: an empty queue answers DRV_QUEUE_EMPTY at once. The length is a snapshot, and
// another consumer may take that buffer before the caller does.
int32_t halQueuePeek(uint32_t dev, uint32_t id, uint64_t* dataLength, int32_t /*timeout*/) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (dataLength == nullptr) return DRV_INVALID_ARGUMENT;
    const Queue* queue = FindQueue(dev, id);
    return queue != nullptr ? queue->PeekLength(*dataLength) : Missing(dev);
}

int32_t halQueueDeQueueBuff(uint32_t dev, uint32_t id, const BuffIovec* into, int32_t /*timeout*/) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (!IsSound(into)) return DRV_INVALID_ARGUMENT;
    Queue* queue = FindQueue(dev, id);
    if (queue == nullptr) return Missing(dev);
    Handle handle = NO_HANDLE;
    uint64_t length = 0;
    // May run several times when other consumers take the front first. Each run overwrites
    // `length`, so in the end it belongs to the handle that was popped. With room for 100 bytes, a
    // front of 80 is taken, while one of 150 stays queued and the call answers
    // DRV_INVALID_ARGUMENT.
    const DrvResult result = queue->Dequeue(handle, [&](Handle front) {
        length = QueuedLength(front);
        return length <= into->dataLength;
    });
    if (result != DRV_OK) return result;
    const Record* buffer = UseBuffer(handle);
    if (buffer == nullptr) return DRV_INVALID_HANDLE;
    // A shorter head area gets the beginning of the head; in a longer one the bytes past
    // MBUF_HEAD_SIZE stay as they were.
    CopyBytes(into->head, buffer->head.data(), std::min<uint64_t>(into->headLength, MBUF_HEAD_SIZE));
    // Uses the length that was checked against the caller's room, not a fresh reading.
    CopyBytes(into->data, buffer->data, length);
    FreeHandle(handle);
    return DRV_OK;
}

int32_t halQueueEnQueueBuff(uint32_t dev, uint32_t id, const BuffIovec* from, int32_t /*timeout*/) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    // A head that is too long is refused here, whereas dequeuing cuts it to fit.
    if (!IsSound(from) || from->headLength > MBUF_HEAD_SIZE) return DRV_INVALID_ARGUMENT;
    Queue* queue = FindQueue(dev, id);
    if (queue == nullptr) return Missing(dev);
    const Handle handle = AllocateBuffer(from->dataLength, CACHE_LINE);
    Record* buffer = FindBuffer(handle);
    if (buffer == nullptr) return DRV_NO_MEMORY;
    CopyBytes(buffer->head.data(), from->head, from->headLength);
    CopyBytes(buffer->data, from->data, from->dataLength);
    // Contents and length must be complete before Enqueue, since a consumer can take the buffer
    // the moment its slot is filled.
    buffer->dataLength = from->dataLength;
    const DrvResult result = queue->Enqueue(handle);
    // A refused handle is still ours and would leak. After success a consumer may already have
    // freed it, so it must not be touched again.
    if (result != DRV_OK) FreeHandle(handle);
    return result;
}

// ---- Subscriptions ----

int32_t halQueueSubscribe(uint32_t dev, uint32_t id, uint32_t group, uint32_t /*flag*/) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return Subscribe(dev, id, QUEUE_EVENT_ENQUEUE, dev, group);
}

int32_t halQueueUnsubscribe(uint32_t dev, uint32_t id) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return Unsubscribe(dev, id, QUEUE_EVENT_ENQUEUE);
}

int32_t halQueueSubF2NFEvent(uint32_t dev, uint32_t id, uint32_t group) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    // Consumers raise this event when they pop a handle that was at the front of a full ring. With
    // depth 4 and positions 0 to 3 filled, popping 0 raises it and popping 1 does not, unless the
    // ring has filled up again.
    return Subscribe(dev, id, QUEUE_EVENT_F2NF, dev, group);
}

int32_t halQueueUnsubF2NFEvent(uint32_t dev, uint32_t id) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return Unsubscribe(dev, id, QUEUE_EVENT_F2NF);
}

int32_t halQueueSubEvent(const QueueSubscribeParams* params) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (params == nullptr) return DRV_INVALID_ARGUMENT;
    // The group may live on another device than the queue, but only in this mode; otherwise
    // `resDevice` is ignored.
    const uint32_t groupDev = params->mode == QUEUE_SUBSCRIBE_RES_DEVICE ? params->resDevice : params->deviceId;
    return Subscribe(params->deviceId, params->queueId, params->eventType, groupDev, params->groupId);
}

int32_t halQueueUnsubEvent(const QueueUnsubscribeParams* params) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (params == nullptr) return DRV_INVALID_ARGUMENT;
    return Unsubscribe(params->deviceId, params->queueId, params->eventType);
}

int32_t halQueueCtrlEvent(const QueueSubscriber* subscriber, uint32_t control) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (subscriber == nullptr || (control != QUE_PAUSE_EVENT && control != QUE_RESUME_EVENT)) {
        return DRV_INVALID_ARGUMENT;
    }
    // Pausing applies to an event group, so no queue is looked up.
    EventGroup* group = FindGroup(subscriber->deviceId, subscriber->groupId);
    return group != nullptr ? group->PauseDataEvents(control == QUE_PAUSE_EVENT) : MissingGroup(subscriber->deviceId);
}

// ---- Host controls ----

void hostSetQueueRights(uint32_t dev, uint32_t id, uint32_t rights) {
    // Does nothing if the queue is not open. Opening the id again brings back the default rights.
    Administer(dev, id, [&](Queue& queue) { queue.GetSettings().rights = static_cast<uint8_t>(rights); });
}

uint32_t hostGrantedRights(uint32_t dev, uint32_t id, int32_t pid) {
    uint32_t rights = 0;
    // A pid without grants gets an entry of 0 here, so this changes the map and needs the mutex. A
    // queue that is not open also gives 0.
    Administer(dev, id, [&](Queue& queue) { rights = queue.GetSettings().grants[pid]; });
    return rights;
}

uint32_t hostQueueCount(uint32_t dev) {
    if (dev >= DRV_MAX_DEVICES) return 0;
    QueueTable& table = QueueTable::Of(dev);
    const std::lock_guard lock(table.mutex);
    // Destroyed ids are a subset of those handed out, so this can't wrap: 10 handed out and 3
    // waiting for reuse make 7 open queues.
    return table.freshId - static_cast<uint32_t>(table.destroyedIds.size());
}
