// The start parameters of the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bkx {

inline constexpr uint32_t DEFAULT_ENQUE_GROUP_ID = 5;
inline constexpr uint32_t DEFAULT_F2NF_GROUP_ID = 6;
inline constexpr uint32_t DEFAULT_EXTRA_ENQUE_GROUP_ID = 8;

enum DeployMode : uint32_t {
    DEPLOY_MODE_SINGLE_PROCESS = 0,
    DEPLOY_MODE_MULTI_PROCESS = 1,
    DEPLOY_MODE_THREAD = 2,  // clients are threads of this process; in-device control events are refused
};

enum SchedPolicy : uint64_t {
    SCHED_POLICY_KEEP_SUBSCRIBED = 1,  // a full destination does not pause the events of its sources
    SCHED_POLICY_LOAD_DUNX = 2,        // load the collective library: needed for channels and for a second device
};

// A starter that needs neither the host-pid check nor reports of a missed heartbeat.
inline constexpr uint32_t STARTER_UNSUPERVISED = 1;

struct InitKxParams {
    uint32_t deviceId = 0;           // the main device
    uint32_t enqueGroupId = 0;       // its event group for the enqueue workers
    uint32_t f2nfGroupId = 0;        // its event group for the full-to-not-full workers
    uint32_t reschedInterval = 0;    // watchdog period in milliseconds; 0 means 30
    uint32_t deployMode = 0;         // a DeployMode
    uint32_t hostPid = 0;            // the host process that this one serves
    uint32_t vfId = 0;               // virtual function, named in reports to the daemon
    std::string pidSign;             // carried for the caller, never read
    std::string kxInitGroupName;     // memory groups, separated by commas
    uint64_t schedPolicy = 0;        // SchedPolicy bits
    uint32_t starter = 0;            // 0 or STARTER_UNSUPERVISED
    std::string profCfgData;         // configuration text for the external profiler
    uint32_t abnormalInterval = 0;   // heartbeat period in seconds; outside 1..999 it means 10
    bool profFlag = false;           // report to the external profiler
    uint32_t extraEnqueGroupId = 0;  // the second device's event group for its enqueue workers
    uint32_t extraF2nfGroupId = 0;   // never created: two devices have no full-to-not-full workers
    uint32_t extraDeviceId = 0;      // the second device
    bool numaFlag = false;           // serve the second device too
    std::vector<uint32_t> devIds;    // further devices whose queues routes may name
    bool needAttachGroup = false;    // attach the groups of kxInitGroupName at the start
};

}  // namespace bkx
