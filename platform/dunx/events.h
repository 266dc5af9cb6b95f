// The driver events that tell the library's user when to probe and test.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "veltra/dunx_types.h"
#include "veltra/hal_types.h"

namespace dunx {

struct EventGroup {
    uint32_t device;
    uint32_t id;

    bool operator==(const EventGroup& other) const { return device == other.device && id == other.id; }
};

void SetGroupCallback(DunxGrpIdCallback callback);

// The group that the callback names for the calling thread; none without a callback.
std::optional<EventGroup> CallersGroup(uint32_t tag);

// Events that are still to be raised, equal ones merged. Not thread-safe.
class EventBatch {
public:
    void Add(EventId event, std::optional<EventGroup> named);

    // An event goes to its named group if that subscribes to it, otherwise to a group of `homeDevice` that does.
    void Raise(uint32_t homeDevice) const;

private:
    struct Entry {
        EventId event;
        std::optional<EventGroup> named;
    };

    std::vector<Entry> entries_;
};

}  // namespace dunx
