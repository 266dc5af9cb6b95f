#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/tracto_api_adapter.h"

namespace bkx {

enum TvrProfInfoType : uint32_t {
    PROF_DUNX_TRANS_DATA = 0x20000,
    PROF_ALLOC_MBUF = 0x20001,
    PROF_ENQUEUE_DATA = 0x20002,
};

// An operation that ends now.
struct TvrProfInfo {
    TvrProfInfoType type;
    uint64_t itemId;
    uint64_t beginTime;  // TractoSysCycleTime() when it began
};

// The bridge to the external profiler, which decides itself when it wants records. Its failures are logged and
// leave profiling off; they never stop a start.
class BkxTractoManager {
public:
    static BkxTractoManager& GetInstance();

    // For the starting thread, while no worker exists. Ends the profiling of an earlier start.
    void InitBkxTractoManager(bool profFlag, const std::string& profCfgData);

    // For any thread. Ask first, so that an unprofiled buffer never reads the profiler's clock.
    bool IsReporting() const { return reporting_.load(std::memory_order_relaxed); }
    void ReportApiPerf(const TvrProfInfo& info) const;

    // Runs on the profiler's thread.
    static int32_t ProfCallback(uint32_t type, void* data, uint32_t length);

    BkxTractoManager(const BkxTractoManager&) = delete;
    BkxTractoManager& operator=(const BkxTractoManager&) = delete;

private:
    BkxTractoManager() = default;
    ~BkxTractoManager();

    int32_t RegProfCallback() const;
    int32_t InitProf(const std::string& profCfgData);
    int32_t RegProfType() const;
    void Finalize();

    void HandleCtrlSwitch(const void* data);
    static void HandelCtrlReporter();
    static void HandleCtrlStepInfo();

    SoManager* loader_ = nullptr;  // null until a start asks for profiling
    bool initialised_ = false;
    std::atomic<bool> reporting_{false};
};

}  // namespace bkx
