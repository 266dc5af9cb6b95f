#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "tramline/init_params.h"

namespace bkx {

// What exists once for each served device is told apart by a resource index.
inline constexpr uint32_t MAIN_RES_INDEX = 0;
inline constexpr uint32_t EXTRA_RES_INDEX = 1;
inline constexpr uint32_t RES_INDEX_COUNT = 2;

template <typename T>
using PerResIndex = std::array<T, RES_INDEX_COUNT>;

// The place of a resource index in a PerResIndex: every index but the main one means the second device.
constexpr size_t ResSlot(uint32_t resIndex) {
    return resIndex == MAIN_RES_INDEX ? MAIN_RES_INDEX : EXTRA_RES_INDEX;
}

// Which devices are served, and by which event groups. Written at the start, before any thread that reads it
// exists, and read without a lock from then on.
class GlobalCfg {
public:
    struct DeviceRole {
        uint32_t resIndex = MAIN_RES_INDEX;
        uint32_t enqueGroupId = 0;
    };
    struct ServedDevice {
        uint32_t deviceId = 0;
        uint32_t enqueGroupId = 0;
    };

    static GlobalCfg& GetInstance();

    // Replaces whatever an earlier start had set.
    void Init(const InitKxParams& params);

    bool GetNumaFlag() const { return numaFlag_; }
    uint32_t GetResIndexCount() const { return numaFlag_ ? RES_INDEX_COUNT : 1; }
    uint32_t GetF2nfGroupId() const { return f2nfGroupId_; }
    const ServedDevice& GetServedDevice(uint32_t resIndex) const { return served_[ResSlot(resIndex)]; }

    // A device that is not served reads as (0, 0).
    DeviceRole GetDeviceRole(uint32_t deviceId) const;

private:
    bool numaFlag_ = false;
    uint32_t f2nfGroupId_ = 0;
    PerResIndex<ServedDevice> served_{};
    std::unordered_map<uint32_t, DeviceRole> deviceMap_;
};

}  // namespace bkx
