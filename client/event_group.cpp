#include "client/event_group.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "veltra/hal.h"

namespace bkx::client {
namespace {

constexpr uint32_t THREAD_INDEX = 0;

std::array<std::array<std::atomic<bool>, EVENT_GROUP_LIMIT>, DRV_MAX_DEVICES> g_leased;

}  // namespace

EventGroup::EventGroup(uint32_t deviceId) : deviceId_(deviceId) {
    if (deviceId >= DRV_MAX_DEVICES) return;
    for (uint32_t id = EVENT_GROUP_LIMIT - 1; id >= FIRST_CLIENT_GROUP; --id) {
        if (!g_leased[deviceId][id].exchange(true)) {
            id_ = id;
            return;
        }
    }
}

EventGroup::~EventGroup() {
    if (id_ != NO_GROUP) g_leased[deviceId_][id_] = false;
}

bool EventGroup::Listen(uint32_t eventId) {
    if (id_ == NO_GROUP) return false;
    const auto subscribe = [&] {
        return halEschedSubscribeEvent(deviceId_, id_, THREAD_INDEX, EventBit(eventId)) == DRV_OK;
    };
    if (subscribe()) return true;
    const int32_t attached = halEschedAttachDevice(deviceId_);
    if (attached != DRV_OK && attached != DRV_ALREADY_ATTACHED) return false;
    return halEschedCreateGrp(deviceId_, id_, EVENT_GROUP_ANY_CPU) == DRV_OK && subscribe();
}

int32_t EventGroup::Wait(Clock::time_point deadline, event_info& event) {
    const Timeout::rep left = std::chrono::ceil<Timeout>(deadline - Clock::now()).count();
    const auto timeout = static_cast<int32_t>(std::clamp<Timeout::rep>(left, 0, std::numeric_limits<int32_t>::max()));
    return halEschedWaitEvent(deviceId_, id_, THREAD_INDEX, timeout, &event);
}

}  // namespace bkx::client
