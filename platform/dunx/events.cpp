#include "events.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "log.h"
#include "veltra/hal.h"
#include "veltra/host_controls.h"

namespace dunx {
namespace {

std::atomic<DunxGrpIdCallback> groupCallback{nullptr};

uint64_t Subscribers(uint32_t device, EventId event) {
    uint64_t groups = 0;
    return halEschedQuerySubscribers(device, event, &groups) == DRV_OK ? groups : 0;
}

std::optional<EventGroup> ChooseGroup(EventId event, std::optional<EventGroup> named, uint32_t homeDevice) {
    if (named && named->id < EVENT_GROUP_LIMIT && (Subscribers(named->device, event) >> named->id & 1U) != 0) {
        return named;
    }
    const uint64_t groups = Subscribers(homeDevice, event);
    if (groups == 0) return std::nullopt;
    // The full-to-not-full group is known by not waiting for data: its threads are free for these events.
    const uint64_t preferred = groups & ~Subscribers(homeDevice, EVENT_DATA_ARRIVED);
    return EventGroup{homeDevice, static_cast<uint32_t>(__builtin_ctzll(preferred != 0 ? preferred : groups))};
}

void Submit(EventId event, EventGroup group) {
    EventSubmission submission{};
    submission.pid = static_cast<uint32_t>(getpid());
    submission.groupId = group.id;
    submission.eventId = event;
    submission.dstEngine = EVENT_ENGINE_LOCAL;
    // A fault that a test injects is meant for the library's own driver calls, whichever thread raises this event.
    const bool spared = hostSpareThread(true);
    const int32_t ret = halEschedSubmitEvent(group.device, &submission);
    hostSpareThread(spared);
    if (ret != DRV_OK) {
        DUNX_LOG(DLOG_WARN, "Group %u of device %u refused event %u with %d.", group.id, group.device, event, ret);
    }
}

}  // namespace

void SetGroupCallback(DunxGrpIdCallback callback) {
    groupCallback = callback;
}

std::optional<EventGroup> CallersGroup(uint32_t tag) {
    const DunxGrpIdCallback callback = groupCallback;
    EventGroup group{};
    if (callback == nullptr || callback(static_cast<int32_t>(tag), &group.id, &group.device) != 0) return std::nullopt;
    return group;
}

void EventBatch::Add(EventId event, std::optional<EventGroup> named) {
    const auto equal = [&](const Entry& entry) { return entry.event == event && entry.named == named; };
    if (std::none_of(entries_.begin(), entries_.end(), equal)) entries_.push_back({event, named});
}

void EventBatch::Raise(uint32_t homeDevice) const {
    for (const Entry& entry : entries_) {
        if (const auto group = ChooseGroup(entry.event, entry.named, homeDevice)) Submit(entry.event, *group);
    }
}

}  // namespace dunx
