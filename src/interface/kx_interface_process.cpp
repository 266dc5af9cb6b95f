// The exports with plain names.
#include "common/log.h"
#include "interface/tramline_sub_module_interface.h"
#include "tramline/tramline.h"

int32_t InitTramliner(uint32_t deviceId, uint32_t reschedInterval) {
    BKX_RUN_LOG_INFO("Tramline begin.");
    bkx::InitKxParams params;
    params.deviceId = deviceId;
    params.enqueGroupId = bkx::DEFAULT_ENQUE_GROUP_ID;
    params.f2nfGroupId = bkx::DEFAULT_F2NF_GROUP_ID;
    params.reschedInterval = reschedInterval;
    params.deployMode = bkx::DEPLOY_MODE_THREAD;
    if (const int32_t ret = bkx::TramlineInterface::GetInstance().InitTramliner(params); ret != bkx::BKX_OK) {
        BKX_LOG_ERROR("Tramline start failed, ret[%d].", ret);
        return ret;
    }
    BKX_RUN_LOG_INFO("Tramline start success.");
    return bkx::BKX_OK;
}

int32_t StartTramlineModule(const bkx::ModuleStartRecord* record) {
    return bkx::SubModuleInterface::GetInstance().StartTramlineModule(record);
}

int32_t StopTramlineModule(const void* /*unused*/) {
    return bkx::SubModuleInterface::GetInstance().StopTramlineModule();
}
