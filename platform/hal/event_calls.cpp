#include <unistd.h>

#include <cstring>

#include "event_group.h"
#include "faults.h"
#include "veltra/hal.h"
#include "veltra/host_controls.h"

using namespace veltra;

namespace {

// The mutex also keeps the creating and the dropping of groups apart.
struct Attachments {
    std::mutex mutex;
    std::array<bool, DRV_MAX_DEVICES> attached{};
};

}  // namespace

int32_t halEschedAttachDevice(uint32_t dev) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (dev >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    auto& devices = Immortal<Attachments>();
    const std::lock_guard lock(devices.mutex);
    if (devices.attached[dev]) return DRV_ALREADY_ATTACHED;
    devices.attached[dev] = true;
    return DRV_OK;
}

int32_t halEschedDettachDevice(uint32_t dev) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    auto& devices = Immortal<Attachments>();
    const std::lock_guard lock(devices.mutex);
    if (dev >= DRV_MAX_DEVICES || !devices.attached[dev]) return DRV_INVALID_DEVICE;
    devices.attached[dev] = false;
    for (EventGroup* group : g_groups[dev]) {
        if (group != nullptr) group->Drop();
    }
    return DRV_OK;
}

// One process has the devices to itself, so its priority changes nothing.
int32_t halEschedSetPidPriority(uint32_t dev, uint32_t /*priority*/) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    return dev < DRV_MAX_DEVICES ? DRV_OK : DRV_INVALID_DEVICE;
}

int32_t halEschedCreateGrp(uint32_t dev, uint32_t group, uint32_t /*type*/) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    auto& devices = Immortal<Attachments>();
    const std::lock_guard lock(devices.mutex);
    if (dev >= DRV_MAX_DEVICES || !devices.attached[dev]) return DRV_INVALID_DEVICE;
    if (group >= EVENT_GROUP_LIMIT) return DRV_INVALID_ARGUMENT;
    if (FindGroup(dev, group) == nullptr) g_groups[dev][group] = new EventGroup(group);
    FindGroup(dev, group)->Create();
    return DRV_OK;
}

int32_t halEschedSubscribeEvent(uint32_t dev, uint32_t group, uint32_t threadIndex, uint64_t bitmap) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    EventGroup* found = FindGroup(dev, group);
    return found != nullptr ? found->Subscribe(threadIndex, bitmap) : MissingGroup(dev);
}

int32_t halEschedSetGrpEventQos(uint32_t dev, uint32_t group, uint32_t eventId, const EventQos* qos) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (qos == nullptr || eventId >= EVENT_ID_LIMIT) return DRV_INVALID_ARGUMENT;
    EventGroup* found = FindGroup(dev, group);
    return found != nullptr ? found->SetBacklogLimit(eventId, qos->maxNum) : MissingGroup(dev);
}

int32_t halEschedWaitEvent(uint32_t dev, uint32_t group, uint32_t threadIndex, int32_t timeout, event_info* out) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (out == nullptr || timeout < DRV_WAIT_FOREVER) return DRV_INVALID_ARGUMENT;
    EventGroup* found = FindGroup(dev, group);
    return found != nullptr ? found->Wait(threadIndex, timeout, *out) : MissingGroup(dev);
}

int32_t halEschedSubmitEvent(uint32_t dev, const void* submission) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (submission == nullptr) return DRV_INVALID_ARGUMENT;
    EventSubmission event{};
    std::memcpy(&event, submission, sizeof(event));
    if (event.eventId >= EVENT_ID_LIMIT || event.msgLen > EVENT_MAX_MSG_LEN) return DRV_INVALID_ARGUMENT;
    if (event.msg == nullptr && event.msgLen != 0) return DRV_INVALID_ARGUMENT;
    if (event.pid != static_cast<uint32_t>(getpid())) return DRV_NOT_PERMITTED;
    EventGroup* found = FindGroup(dev, event.groupId);
    return found != nullptr ? found->Submit(event) : MissingGroup(dev);
}

// No event waits for an acknowledgement, so one is only checked.
int32_t halEschedAckEvent(uint32_t dev, uint32_t eventId, uint32_t /*subEventId*/, const void* msg, uint32_t msgLen) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (dev >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    const bool sound = eventId < EVENT_ID_LIMIT && msgLen <= EVENT_MAX_MSG_LEN && (msg != nullptr || msgLen == 0);
    return sound ? DRV_OK : DRV_INVALID_ARGUMENT;
}

int32_t halEschedQuerySubscribers(uint32_t dev, uint32_t eventId, uint64_t* groupBitmap) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (dev >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    if (groupBitmap == nullptr || eventId >= EVENT_ID_LIMIT) return DRV_INVALID_ARGUMENT;
    *groupBitmap = 0;
    for (EventGroup* group : g_groups[dev]) {
        if (group != nullptr && group->HasSubscriber(eventId)) *groupBitmap |= uint64_t{1} << group->Id();
    }
    return DRV_OK;
}

void hostCapWaits(uint32_t ms) {
    EventGroup::CapWaits(ms);
}
