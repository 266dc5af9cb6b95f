#include "common/global_cfg.h"

#include "common/no_destructor.h"

namespace bkx {

GlobalCfg& GlobalCfg::GetInstance() {
    static NoDestructor<GlobalCfg> instance;
    return *instance;
}

void GlobalCfg::Init(const InitKxParams& params) {
    numaFlag_ = params.numaFlag;
    f2nfGroupId_ = params.f2nfGroupId;
    served_[MAIN_RES_INDEX] = {params.deviceId, params.enqueGroupId};
    served_[EXTRA_RES_INDEX] = {params.extraDeviceId, params.extraEnqueGroupId};

    deviceMap_.clear();
    for (uint32_t resIndex = 0; resIndex < GetResIndexCount(); ++resIndex) {
        deviceMap_[served_[resIndex].deviceId] = {resIndex, served_[resIndex].enqueGroupId};
    }
}

GlobalCfg::DeviceRole GlobalCfg::GetDeviceRole(uint32_t deviceId) const {
    const auto found = deviceMap_.find(deviceId);
    return found == deviceMap_.end() ? DeviceRole{} : found->second;
}

}  // namespace bkx
