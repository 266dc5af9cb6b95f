/*
 * Starts the external profiler for this process and sends it records of finished operations. A
 * start registers the callback, initialises the profiler and then registers the record types,
 * stopping at the first failure. Control then passes to the profiler: its switch command reaches
 * ProfCallback, which sets or clears reporting_, and ReportApiPerf sends nothing while that flag
 * is off. Finalize undoes a successful initialisation, and runs before each new start and at
 * destruction.
 */
#include "common/tracto_manager.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "veltra/bndsafe.h"

namespace bkx {
namespace {

// What the profiler expects of this module.
constexpr uint32_t INIT_KIND = 5;
constexpr uint16_t REPORT_LEVEL = 15000;
constexpr uint32_t REPORT_FLAG = 1;
constexpr uint32_t NO_STORAGE_LIMIT = 0xFFFFFFFF;
constexpr std::string_view OUTPUT_PATH = "/var/log/npu/profiling/";

struct ReportType {
    TvrProfInfoType id;
    const char* name;
};

// ReportApiPerf copies TvrProfInfo::type into the record unchecked, so a new enumerator needs an
// entry here to be registered too.
constexpr std::array<ReportType, 3> REPORT_TYPES = {{
    {PROF_DUNX_TRANS_DATA, "SprueDunxTransData"},
    {PROF_ALLOC_MBUF, "SprueAlloMbuf"},
    {PROF_ENQUEUE_DATA, "SprueEnqueueData"},
}};

bool FillInitRecord(TractoCommandHandleParams& record, const std::string& profCfgData) {
    if (const int32_t ret = memset_s(&record, sizeof(record), 0, sizeof(record)); ret != 0) {
        BKX_LOG_ERROR("[Prof]Memset profiling config struct failed, ret=%d.", ret);
        return false;
    }
    record.pathLen = static_cast<uint32_t>(OUTPUT_PATH.size());
    record.storageLimit = NO_STORAGE_LIMIT;
    // A text of exactly sizeof(profData) bytes is refused below, since the terminator would no
    // longer fit; one byte less passes.
    record.profDataLen = static_cast<uint32_t>(profCfgData.size());
    // The copy ends at a zero byte, so it alone would let a length through that exceeds the field.
    if (profCfgData.size() >= sizeof(record.profData) ||
        strncpy_s(record.profData, sizeof(record.profData), profCfgData.c_str(), profCfgData.size()) != 0 ||
        strncpy_s(record.path, sizeof(record.path), OUTPUT_PATH.data(), OUTPUT_PATH.size()) != 0) {
        BKX_LOG_ERROR("[Prof]Copy data to profiling config failed, cfgDataLen=%u, pathLen=%u.", record.profDataLen,
                      record.pathLen);
        return false;
    }
    return true;
}

}  // namespace

BkxTractoManager& BkxTractoManager::GetInstance() {
    static BkxTractoManager instance;
    return instance;
}

BkxTractoManager::~BkxTractoManager() {
    // Finalize calls into the library, so it has to run before CloseSo. The loader itself is still
    // alive here, as GetProfilerSoManager never destroys it.
    Finalize();
    if (loader_ != nullptr) loader_->CloseSo();
}

void BkxTractoManager::InitBkxTractoManager(bool profFlag, const std::string& profCfgData) {
    // Runs even when profFlag is false, so that a start without profiling also ends the earlier
    // one.
    Finalize();
    if (!profFlag) {
        BKX_RUN_LOG_INFO("[Prof]Profiling flag set to false, will not start.");
        return;
    }
    loader_ = &GetProfilerSoManager();
    if (!loader_->IsOpen()) {
        BKX_LOG_ERROR("[Prof]Profiling flag set to true but so load failed.");
        return;
    }
    if (const int32_t ret = RegProfCallback(); ret != TRACTO_OK) {
        BKX_LOG_ERROR("[Prof]Regist profiling callback failed, ret=%d", ret);
        return;
    }
    if (const int32_t ret = InitProf(profCfgData); ret != TRACTO_OK) {
        BKX_LOG_ERROR("[Prof]Init tracto failed, ret=%d, cfgData=%s.", ret, profCfgData.c_str());
        return;
    }
    // The only step whose failure has something to finalize: until InitProf succeeds, initialised_
    // is false and Finalize returns at once.
    if (const int32_t ret = RegProfType(); ret != TRACTO_OK) {
        BKX_LOG_ERROR("[Prof]Regist profiling type failed, ret=%d", ret);
        Finalize();  // or the profiler would switch on records that it has no types for
        return;
    }
    BKX_RUN_LOG_INFO("[Prof]Tramline profiling init success, cfgData=%s.", profCfgData.c_str());
}

int32_t BkxTractoManager::RegProfCallback() const {
    const int32_t ret = TractoRegisterCallback(*loader_, LOG_MODULE, ProfCallback);
    if (ret != TRACTO_OK) {
        BKX_LOG_ERROR("[Prof]Regist profiling callback failed, ret=%d.", ret);
        return ret;
    }
    BKX_RUN_LOG_INFO("[Prof]Regist profiling callback success.");
    return TRACTO_OK;
}

int32_t BkxTractoManager::InitProf(const std::string& profCfgData) {
    TractoCommandHandleParams record;
    if (!FillInitRecord(record, profCfgData)) return TRACTO_CONFIG_INVALID;
    const int32_t ret = TractoInit(*loader_, INIT_KIND, &record, sizeof(record));
    if (ret != TRACTO_OK) {
        BKX_LOG_ERROR("[Prof]Init tracto failed, ret=%d, profData=%s, profPath=%s, storageLimit=%u.", ret,
                      record.profData, record.path, record.storageLimit);
        return ret;
    }
    // Set only after TractoInit has worked, which also implies a non-null loader_; Finalize relies
    // on both.
    initialised_ = true;
    BKX_RUN_LOG_INFO("[Prof]Init tracto success, profData=%s, profPath=%s, storageLimit=%u.", record.profData,
                     record.path, record.storageLimit);
    return TRACTO_OK;
}

int32_t BkxTractoManager::RegProfType() const {
    for (const ReportType& type : REPORT_TYPES) {
        if (const int32_t ret = TractoRegTypeInfo(*loader_, REPORT_LEVEL, type.id, type.name); ret != TRACTO_OK) {
            BKX_LOG_ERROR("[Prof]Regist profiling type failed, ret=%d, typeId=%d, typeName=%s.", ret, type.id,
                          type.name);
            return ret;
        }
    }
    BKX_RUN_LOG_INFO("[Prof]Regist profiling type success.");
    return TRACTO_OK;
}

void BkxTractoManager::Finalize() {
    if (!initialised_) return;
    BKX_RUN_LOG_INFO("[Prof]Start finalize tracto.");
    // The result is not looked at: both flags are cleared whatever it answers, so a second
    // Finalize does nothing.
    TractoFinalize(*loader_);
    initialised_ = false;
    reporting_ = false;
}

void BkxTractoManager::ReportApiPerf(const TvrProfInfo& info) const {
    if (!IsReporting()) return;
    // The same object as loader_, reached without reading that plain pointer, which
    // InitBkxTractoManager writes.
    SoManager& loader = GetProfilerSoManager();
    TractoApiRecord record{};
    record.magic = TRACTO_RECORD_MAGIC;
    record.level = REPORT_LEVEL;
    record.type = info.type;
    record.threadId = static_cast<uint32_t>(GetTid());
    record.beginTime = info.beginTime;
    // Read here, so the caller must report right when the operation ends; time spent before the
    // call counts as part of it.
    record.endTime = TractoSysCycleTime(loader);
    record.itemId = info.itemId;
    if (const int32_t ret = TractoReportApi(loader, REPORT_FLAG, &record); ret != TRACTO_OK) {
        BKX_LOG_ERROR("[Prof]Report api failed, ret=%d, itemId=%lu", ret, info.itemId);
        return;
    }
    BKX_LOG_INFO("[Prof]Send api perf success, itemId=%lu, beginTime=%lu.", info.itemId, info.beginTime);
}

// Static because no object comes with the profiler's call; the switch case finds the manager
// through GetInstance.
int32_t BkxTractoManager::ProfCallback(uint32_t type, void* data, uint32_t length) {
    BKX_RUN_LOG_INFO("[Prof]Tramline start process profiling callback, type=%u.", type);
    // Ensures that HandleCtrlSwitch can read switchWord within the buffer. Longer data is
    // accepted.
    if (data == nullptr || length < sizeof(TractoCtrlData)) {
        BKX_LOG_ERROR("[Prof]Prorfiling callback data is nullptr or dataLen is invalid, dataLen=%u.", length);
        return TRACTO_CTRL_DATA_INVALID;
    }
    switch (type) {
        case TRACTO_CTRL_SWITCH:
            GetInstance().HandleCtrlSwitch(data);
            break;
        case TRACTO_CTRL_REPORTER:
            HandelCtrlReporter();
            break;
        case TRACTO_CTRL_STEP_INFO:
            HandleCtrlStepInfo();
            break;
        default:
            BKX_LOG_INFO("[Prof]Get unknown ctrl type, type=%u.", type);
    }
    return TRACTO_OK;
}

void BkxTractoManager::HandleCtrlSwitch(const void* data) {
    uint32_t word = 0;
    // Copies the one field needed, so that data needs no particular alignment.
    std::memcpy(&word, static_cast<const char*>(data) + offsetof(TractoCtrlData, switchWord), sizeof(word));
    BKX_LOG_INFO("[Prof]Start process prof ctrl switch, type=%u.", word);
    // Any other word leaves reporting_ as it is. An operation that began before a stop and ends
    // after it goes unreported, since ReportApiPerf tests the flag again.
    if (word == TRACTO_SWITCH_START) {
        reporting_ = true;
        BKX_RUN_LOG_INFO("[Prof]Start tramline profiling.");
    } else if (word == TRACTO_SWITCH_STOP || word == TRACTO_SWITCH_FINALIZE) {
        reporting_ = false;
        BKX_RUN_LOG_INFO("[Prof]Stop tramline profiling.");
    }
}

// Acknowledged in the log only; reporting_ does not change.
void BkxTractoManager::HandelCtrlReporter() {
    BKX_LOG_INFO("[Prof]Start process prof ctrl repoter.");
}

void BkxTractoManager::HandleCtrlStepInfo() {
    BKX_LOG_INFO("[Prof]Start process prof ctrl step info.");
}

}  // namespace bkx
