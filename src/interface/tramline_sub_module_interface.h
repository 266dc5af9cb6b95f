#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "tramline/tramline.h"

namespace bkx {

class ArgsParser;

// Start and stop as a sub-module of the task-scheduling daemon, which calls both from one thread.
class SubModuleInterface {
public:
    static SubModuleInterface& GetInstance();

    // Both answer 0 or -1.
    int32_t StartTramlineModule(const ModuleStartRecord* record);
    int32_t StopTramlineModule();

    // For any thread. While it holds, the memory groups are attached.
    bool IsStarted() const { return started_; }

    // For any thread. The running scheduler is the one that the daemon's start made while that start is under way or
    // accepted: the daemon stops it, a caller's stop leaves it running, and that start has attached the memory groups.
    // A caller's scheduler is never the daemon's, whatever the flags say.
    bool RunsDaemonsScheduler() const;

    // For any thread. A detach drops every event group of a device, those of the daemon's other modules too; so no
    // scheduler, whoever started it, detaches a device that the daemon's sub-module serves. It serves the devices of
    // its starts from the moment each begins, before it releases the scheduler found running, and hands them back
    // once nothing holds them: neither a start under way, also one that fails, nor an accepted one, nor a caller's
    // scheduler that the daemon's stop left running.
    bool DaemonServesDevice(uint32_t deviceId) const;
    void DetachUnlessDaemonServes(uint32_t deviceId) const;

    // Both under the interface's lock, so that the daemon's stop and a caller's release meet in one order or the
    // other: a caller's scheduler that the daemon's stop leaves running holds the devices until its release.
    void HoldDevicesForCallersScheduler();
    void SchedulerReleased();

private:
    std::string GetArgsFilePath() const;
    bool ParseArgsFromFile(ArgsParser& parser) const;
    static void DeleteArgsFile(const std::string& path);
    static bool KxSubModuleAttachGroup(const ArgsParser& parser);
    static void FillInitKxParams(InitKxParams& params, const ArgsParser& parser);

    int32_t StartScheduler(const InitKxParams& params);
    void ServeDevice(uint32_t deviceId);
    // At the end of a start, accepted or not.
    void EndStart();
    // With devicesMutex_ held, after a holder has let go.
    void HandBackDevicesUnlessHeld();
    void ReportErrMsgToKovd(int32_t code) const;
    int32_t SendResponse(uint32_t response) const;

    // From the start record. They name the file and go back to the daemon; the scheduler's come from the file.
    uint32_t deviceId_ = 0;
    uint32_t hostPid_ = 0;
    uint32_t vfId_ = 0;

    std::atomic<bool> starting_{false};  // from the release of the scheduler found running to the end of a start
    std::atomic<bool> started_{false};

    // Written by the daemon's thread and by whichever thread releases a scheduler. The holders of the served devices
    // are these two and `started_`.
    mutable std::mutex devicesMutex_;
    bool startUnderWay_ = false;          // from the first served device of a start to its end
    bool callersSchedulerHolds_ = false;  // from the daemon's stop that left it running to its release
    std::set<uint32_t> servedDevices_;
};

}  // namespace bkx
