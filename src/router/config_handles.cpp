// Creating and destroying the communicators that channels run on.

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/profile_manager.h"
#include "common/run_context.h"
#include "common/statistic_manager.h"
#include "common/status.h"
#include "common/strings.h"
#include "gateway/channel/dunx_stub.h"
#include "gateway/channel/retired_channels.h"
#include "router/config_info_operator.h"
#include "veltra/bndsafe.h"
#include "veltra/hal.h"

namespace bkx {
namespace {

constexpr uint64_t HOST_REGION_SIZE = uint64_t{5} << 30;  // registered in the host context, whatever a region's size
constexpr const char* SHARED_GROUP_MARK = "svm_share_grp";

// These leave `sum` alone when it would overflow.

bool BkxCheckAssign32UAdd(uint64_t a, uint64_t b, uint32_t& sum) {
    uint32_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) {
        BKX_LOG_ERROR("Integer reversed para1: %lu + para2: %lu", a, b);
        return false;
    }
    sum = result;
    return true;
}

bool BkxCheckAssign64UAdd(uint64_t a, uint64_t b, uint64_t& sum) {
    if (a > std::numeric_limits<uint64_t>::max() - b) {
        BKX_LOG_ERROR("Integer reversed para1: %lu + para2: %lu", a, b);
        return false;
    }
    sum = a + b;
    return true;
}

bool CoversHandleInfo(const RequestBuffer& buffer) {
    constexpr size_t LEAST_LENGTH = sizeof(MivoHandleInfo) + sizeof(ConfigResultRecord);
    if (buffer.Covers(0, sizeof(MivoHandleInfo))) return true;
    BKX_LOG_ERROR("dataLen[%lu] is invalid, cfgLen is [%zu].", buffer.Size(), LEAST_LENGTH);
    return false;
}

bool IsValidCreateRequest(const RequestBuffer& buffer, uint64_t rankTableLen) {
    if (rankTableLen == 0) {
        BKX_LOG_ERROR("Invalid rank table len[%lu].", rankTableLen);
        return false;
    }
    uint32_t tempAddMivoTab = 0;
    if (!BkxCheckAssign32UAdd(sizeof(MivoHandleInfo), rankTableLen, tempAddMivoTab)) {
        BKX_LOG_ERROR("tempAddMivoTab[%u] is invalid.", tempAddMivoTab);
        return false;
    }
    uint32_t cfgLen = 0;
    if (!BkxCheckAssign32UAdd(tempAddMivoTab, sizeof(ConfigResultRecord), cfgLen)) {
        BKX_LOG_ERROR("cfgLen[%u] is invalid.", cfgLen);
        return false;
    }
    if (cfgLen > buffer.Size()) {
        BKX_LOG_ERROR("dataLen[%lu] is invalid, cfgLen is [%zu].", buffer.Size(), size_t{cfgLen});
        return false;
    }
    return true;
}

bool IsValidDestroyRequest(const RequestBuffer& buffer, const MivoHandleInfo& info) {
    uint64_t cfgLen = 0;
    if (!BkxCheckAssign64UAdd(info.rankTableLen, sizeof(MivoHandleInfo) + sizeof(ConfigResultRecord), cfgLen) ||
        buffer.Size() < cfgLen) {
        BKX_LOG_ERROR("dataLen[%lu] is invalid, cfgLen is [%lu].", buffer.Size(), cfgLen);
        return false;
    }
    if (info.handle == 0) {
        BKX_LOG_ERROR("Mivo handle is nullptr.");
        return false;
    }
    return true;
}

void WriteResult(const RequestBuffer& buffer, const MivoHandleInfo& info, int32_t code) {
    buffer.Write(sizeof(MivoHandleInfo) + info.rankTableLen + offsetof(ConfigResultRecord, code), code);
}

std::vector<std::string> SplitStringWithDelimeter(const std::string& text, char delimiter) {
    if (text.empty()) BKX_LOG_INFO("str to split is empty");
    return Split(text, delimiter);
}

int32_t QureySelfMemGroup(std::vector<std::string>& names) {
    const std::unique_ptr<GrpMembership[]> groups(new (std::nothrow) GrpMembership[GRP_MAX_ENTRIES]());
    if (groups == nullptr) {
        BKX_LOG_ERROR("Fail to allocate GroupQueryOutput");
        return BKX_INNER_ERROR;
    }
    const int32_t pid = drvDeviceGetBareTgid();
    uint32_t length = 0;
    const int32_t ret = halGrpQuery(GRP_QUERY_GROUPS_OF_PROCESS, &pid, sizeof(pid), groups.get(), &length);
    if (ret != DRV_OK) {
        BKX_LOG_ERROR("halGrpQuery of kx[%d] failed, ret[%d]", pid, ret);
        return BKX_DRIVER_ERROR;
    }
    if (length == 0) BKX_LOG_WARN("KX has not been added to any memory group!");
    if (length % sizeof(GrpMembership) != 0) {
        BKX_LOG_ERROR("Group info size[%u] is invalid", length);
        return BKX_DRIVER_ERROR;
    }
    for (size_t i = 0; i < length / sizeof(GrpMembership); ++i) {
        std::string name(groups[i].name, strnlen(groups[i].name, GRP_NAME_SIZE));
        if (name.find(SHARED_GROUP_MARK) == std::string::npos) names.push_back(std::move(name));
    }
    return BKX_OK;
}

int32_t AppendRegionsOfGroup(const std::string& name, uint32_t deviceId, std::vector<GrpRegion>& regions) {
    GrpRegionQuery query{};
    query.deviceId = deviceId;
    int32_t ret = memcpy_s(query.name, sizeof(query.name), name.c_str(), name.size() + 1);
    if (ret != 0) {
        BKX_LOG_ERROR("Failed to memcpy, ret[%d].", ret);
        return BKX_INNER_ERROR;
    }
    std::vector<GrpRegion> found(GRP_MAX_ENTRIES);
    uint32_t length = 0;
    ret = halGrpQuery(GRP_QUERY_REGIONS, &query, sizeof(query), found.data(), &length);
    if (ret != DRV_OK || length < sizeof(GrpRegion)) {
        BKX_LOG_ERROR("Failed to halGrpQuery for group[%s], device[%u], ret[%d], resultSize[%u]", name.c_str(),
                      deviceId, ret, length);
        return BKX_DRIVER_ERROR;
    }
    found.resize(length / sizeof(GrpRegion));
    regions.insert(regions.end(), found.begin(), found.end());
    return BKX_OK;
}

// Answers 0 when the library fails.
DunxComm OpenComm(const std::string& rankTable, uint32_t rank, uint32_t deviceId,
                  const std::vector<GrpRegion>& regions) {
    const DunxCommAttr attr{0, deviceId};
    DunxComm handle = 0;
    int32_t ret = tvr::DunxInitComm(rankTable.c_str(), rank, &attr, &handle);
    if (ret != DUNX_OK) {
        BKX_LOG_ERROR("Failed to create mivo handle, dunx ret is[%d].", ret);
        return 0;
    }
    for (const GrpRegion& region : regions) {
        const uint64_t size = InHostContext() ? HOST_REGION_SIZE : region.size;
        ret = tvr::DunxRegisterMemory(handle, region.address, size);
        if (ret != DUNX_OK) {
            BKX_LOG_ERROR("Failed to register memory, dunx ret is[%d].", ret);
            tvr::DunxFinalizeComm(handle);
            return 0;
        }
        BKX_LOG_INFO("Register meomory size[%lu]", size);
    }
    tvr::RetiredChannels::GetInstance().AddComm(handle);
    return handle;
}

// Answers the result code.
int32_t CloseComm(DunxComm handle, const std::vector<GrpRegion>& regions) {
    BKX_RUN_LOG_INFO("Begin to Destroy mivo handle[%lu].", handle);
    for (const GrpRegion& region : regions) {
        const int32_t ret = tvr::DunxUnregisterMemory(handle, region.address);
        if (ret != DUNX_OK) BKX_LOG_ERROR("Failed to unRegister memory, dunx ret is[%d].", ret);
    }
    BKX_RUN_LOG_INFO("After DunxUnregisterMemory when Destroy mivo handle[%lu].", handle);
    const int32_t ret = tvr::RetiredChannels::GetInstance().FinalizeComm(handle);
    if (ret == DUNX_OK) {
        BKX_LOG_INFO("Success to destroy mivo handle[%lu]", handle);
    } else {
        BKX_LOG_ERROR("Failed to destroy mivo handle, dunx ret is[%d].", ret);
    }
    BKX_RUN_LOG_INFO("After DunxFinalizeComm when Destroy mivo handle[%lu].", handle);
    return ret == DUNX_OK ? BKX_OK : BKX_DUNX_ERROR;
}

}  // namespace

int32_t ConfigInfoOperator::CreateMivoHandle(const RequestBuffer& buffer) {
    if (const int32_t ret = QueryGroupAllocInfo(); ret != BKX_OK) return ret;
    if (!CoversHandleInfo(buffer)) return BKX_PARAM_INVALID;
    const auto info = buffer.Read<MivoHandleInfo>(0);
    if (!IsValidCreateRequest(buffer, info.rankTableLen)) return BKX_PARAM_INVALID;

    const std::string rankTable = buffer.ReadText(sizeof(MivoHandleInfo), info.rankTableLen);
    const DunxComm handle = OpenComm(rankTable, info.rank, deviceId_, grpAllocInfos_);
    if (handle != 0) {
        buffer.Write(offsetof(MivoHandleInfo, handle), handle);
        BKX_LOG_INFO("Success to create mivo handle[%lu]", handle);
    }
    WriteResult(buffer, info, handle != 0 ? BKX_OK : BKX_DUNX_ERROR);
    return BKX_OK;
}

int32_t ConfigInfoOperator::DestroyMivoHandle(const RequestBuffer& buffer) {
    if (!CoversHandleInfo(buffer)) return BKX_PARAM_INVALID;
    const auto info = buffer.Read<MivoHandleInfo>(0);
    if (!IsValidDestroyRequest(buffer, info)) return BKX_PARAM_INVALID;

    WriteResult(buffer, info, CloseComm(info.handle, grpAllocInfos_));
    StatisticManager::GetInstance().DumpAndClearStatistic();
    for (uint32_t resIndex = 0; resIndex < GlobalCfg::GetInstance().GetResIndexCount(); ++resIndex) {
        ProfileManager::GetInstance(resIndex).ResetStatistics();
    }
    return BKX_OK;
}

int32_t ConfigInfoOperator::QueryGroupAllocInfo() {
    if (!grpAllocInfos_.empty()) {
        BKX_LOG_INFO("grpAllocInfos_ has been inited");
        return BKX_OK;
    }
    std::vector<std::string> names = SplitStringWithDelimeter(groupNames_, ',');
    if (names.empty()) {
        if (const int32_t ret = QureySelfMemGroup(names); ret != BKX_OK) return ret;
    }
    std::vector<GrpRegion> regions;
    for (const std::string& name : names) {
        if (const int32_t ret = AppendRegionsOfGroup(name, deviceId_, regions); ret != BKX_OK) return ret;
    }
    grpAllocInfos_ = std::move(regions);
    return BKX_OK;
}

}  // namespace bkx
