// The entry points of the library. Results are the codes of tramline/status.h unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>

#include "tramline/init_params.h"
#include "tramline/status.h"

#define TRAMLINE_EXPORT __attribute__((visibility("default")))

namespace bkx {

struct CpuLayout;

// What the task-scheduling daemon hands to StartTramlineModule. Its own record may be longer.
struct ModuleStartRecord {
    uint32_t deviceId;
    uint32_t reserved[2];
    uint32_t hostPid;
    uint32_t vfId;
};

// Starts and stops the one scheduler of the process. A process that exits while it runs has it stopped then.
class TramlineInterface {
public:
    TRAMLINE_EXPORT static TramlineInterface& GetInstance();

    // Starts afresh: once the CPU layout has been read, a running scheduler is stopped and its routes are forgotten; a
    // start that cannot read it keeps the running one. After any other failure, WaitForStop and Destroy release
    // whatever had been started. The scheduler is the caller's, also when it replaces a daemon's sub-module: the
    // daemon's stop leaves it running, and its Destroy detaches its devices, except one that the sub-module serves.
    TRAMLINE_EXPORT int32_t InitTramliner(const InitKxParams& params);

    // Tells every thread of the library to end and waits for them, which can take a few seconds. A scheduler that the
    // daemon's sub-module started, also one that replaced the caller's, is left running for the daemon to stop; a log
    // line says so. One whose start response the daemon refused is nobody's, and this stops it. A stop that finds the
    // daemon's start under way, with no earlier one accepted, is owed: it is made once the daemon refuses that start.
    TRAMLINE_EXPORT void WaitForStop();

    // Releases the routes, the buffers in flight, the library's own queues and the devices, but never a device that
    // the daemon's sub-module serves. Which scheduler it releases, and when, is as at WaitForStop. Always BKX_OK.
    TRAMLINE_EXPORT int32_t Destroy() const;

    // The rest is not exported. It serves the library's own threads and takes no lock: what it reads changes only
    // while none of them exists.

    void ReportAbnormal();
    const CpuLayout& GetCpuLayout(uint32_t resIndex) const;

    // The CPU for worker `index` of the main and of the second device; 0 when the device has no such CPU.
    uint32_t GetWorkcorePhysIndex(uint32_t deviceId, uint32_t index) const;
    uint32_t GetExtraWorkcorePhysIndex(uint32_t deviceId, uint32_t index) const;

    TramlineInterface(const TramlineInterface&) = delete;
    TramlineInterface& operator=(const TramlineInterface&) = delete;

private:
    friend class SubModuleInterface;
    struct State;

    // Who started the scheduler: only the daemon's sub-module may leave its device to the daemon, or stop it.
    enum class Starter { CALLER, DAEMON };

    // The start of the daemon's sub-module; otherwise as the start above. A start that fails before it parts with the
    // scheduler that it found leaves that one as it was. `takeOver` runs, under the lock, once the old one has been
    // stopped and released and before the new one exists; it must not call back into this class.
    int32_t InitTramliner(const InitKxParams& params, const std::function<void()>& takeOver);
    int32_t Start(const InitKxParams& params, Starter starter, const std::function<void()>& takeOver);

    // The sub-module's stop: stops and releases the scheduler if the daemon started it. False, and nothing done, when
    // the scheduler held is a caller's.
    bool StopDaemonsScheduler();
    // The sub-module's stop, when a caller's scheduler is held that has not been released yet: true, and it keeps the
    // sub-module's devices served until its release.
    bool LeaveDevicesToCallersScheduler();

    // For any thread.
    bool HoldsDaemonsScheduler() const;
    // For a caller's stop under the lock: true, and a line in the log, when the scheduler is the daemon's to stop.
    // While the daemon's start is still under way, the stop is owed: should the daemon refuse that start, its
    // scheduler is nobody's, and StopIfCallerAsked makes the stop then.
    bool LeftToDaemon(const char* call) const;
    // The daemon has refused the start of the scheduler held: stops it if a caller's stop was left owed meanwhile.
    void StopIfCallerAsked();

    explicit TramlineInterface(State& state);
    ~TramlineInterface();

    static int32_t CheckBindHostPid(uint32_t hostPid);

    State& state_;
};

namespace BindCpuUtils {

// Moves the process into the user-memory cgroup through the daemon's script. True when that worked, or when the
// platform needs no such step.
TRAMLINE_EXPORT bool AddToCgroup(uint32_t deviceId, uint32_t vfId);

}  // namespace BindCpuUtils
}  // namespace bkx

extern "C" {

// Starts on one device, in thread mode, with the default event groups. The interval is the watchdog's period in
// milliseconds; 0 means 30.
TRAMLINE_EXPORT int32_t InitTramliner(uint32_t deviceId, uint32_t reschedInterval);

// Start and stop as a sub-module of the task-scheduling daemon, which has written the start-parameter file before.
// Both answer 0 or -1.
TRAMLINE_EXPORT int32_t StartTramlineModule(const bkx::ModuleStartRecord* record);
TRAMLINE_EXPORT int32_t StopTramlineModule(const void* unused);

}  // extern "C"
