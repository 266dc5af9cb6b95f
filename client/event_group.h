#pragma once

#include <chrono>
#include <cstdint>

#include "veltra/hal_types.h"

namespace bkx::client {

using Clock = std::chrono::steady_clock;
using Timeout = std::chrono::milliseconds;

inline constexpr Timeout DEFAULT_TIMEOUT = std::chrono::seconds(30);

// Clients keep to the event groups from this one up; the lower ones are left to the library.
inline constexpr uint32_t FIRST_CLIENT_GROUP = 16;

// The lease of one of a device's few event groups, for one waiting thread at a time.
class EventGroup {
public:
    // Holds no group when all are taken.
    explicit EventGroup(uint32_t deviceId);
    ~EventGroup();
    EventGroup(const EventGroup&) = delete;
    EventGroup& operator=(const EventGroup&) = delete;

    uint32_t Id() const { return id_; }

    // Makes the group ready to be waited on for `eventId`. Call it before each use: stopping the library detaches
    // the device, which drops its groups.
    bool Listen(uint32_t eventId);

    // Answers the driver's result. An event may be left over from an earlier holder of the group.
    int32_t Wait(Clock::time_point deadline, event_info& event);

private:
    static constexpr uint32_t NO_GROUP = EVENT_GROUP_LIMIT;

    const uint32_t deviceId_;
    uint32_t id_ = NO_GROUP;
};

}  // namespace bkx::client
