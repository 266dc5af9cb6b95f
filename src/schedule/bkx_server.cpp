/*
 * Provides the one BkxServer, made on the first GetInstance call; its methods write log lines and
 * keep no state, and InitBkxServer answers BKX_OK for any arguments.
 */
#include "schedule/bkx_server.h"

#include "common/log.h"
#include "tramline/status.h"

namespace bkx {

BkxServer& BkxServer::GetInstance() {
    static BkxServer instance;
    return instance;
}

int32_t BkxServer::InitBkxServer(const std::string& groupName, uint32_t deviceId) const {
    BKX_LOG_INFO("BkxServer Init begin");
    BKX_LOG_INFO("BkxServer Init success kxInitGrpName[%s] deviceId[%u]", groupName.c_str(), deviceId);
    return BKX_OK;
}

void BkxServer::BindMsgProc() const {
    BKX_LOG_INFO("BkxServer BindMsgProc begin");
    BKX_LOG_INFO("BkxServer BindMsgProc end");
}

}  // namespace bkx
