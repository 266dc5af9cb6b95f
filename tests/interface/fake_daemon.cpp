#include "interface/fake_daemon.h"

#include <utility>

#include "common/kovd_client.h"
#include "common/strings.h"

namespace bkx {
namespace {

test::FakeDaemon* g_daemon = nullptr;

}  // namespace

// With these three defined here, the linker leaves the library's own in the archive.

int32_t KovdSendModuleResponse(uint32_t deviceId, uint32_t module, uint32_t hostPid, uint32_t vfId, uint32_t response) {
    return g_daemon->Receive(Format("response:%u", response), deviceId, module, hostPid, vfId);
}

int32_t KovdReportErrorMsg(uint32_t deviceId, uint32_t module, uint32_t hostPid, uint32_t vfId, const char* text,
                           uint32_t length) {
    return g_daemon->Receive(std::string(text, length), deviceId, module, hostPid, vfId);
}

int32_t KovdReportAbnormal(uint32_t deviceId, uint32_t module, uint32_t hostPid, uint32_t vfId) {
    return g_daemon->Receive("abnormal", deviceId, module, hostPid, vfId);
}

namespace test {

FakeDaemon::FakeDaemon() {
    g_daemon = this;
}

FakeDaemon::~FakeDaemon() {
    g_daemon = nullptr;
}

void FakeDaemon::AnswerWith(int32_t result) {
    const std::lock_guard lock(mutex_);
    result_ = result;
}

void FakeDaemon::BeforeAnswering(std::function<void(const std::string& message)> action) {
    const std::lock_guard lock(mutex_);
    beforeAnswering_ = std::move(action);
}

std::vector<std::string> FakeDaemon::TakeCalls() {
    const std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
}

int32_t FakeDaemon::Receive(const std::string& message, uint32_t deviceId, uint32_t module, uint32_t hostPid,
                            uint32_t vfId) {
    std::function<void(const std::string&)> action;
    {
        const std::lock_guard lock(mutex_);
        action = beforeAnswering_;
    }
    if (action) action(message);
    const std::lock_guard lock(mutex_);
    calls_.push_back(Format("%s %u %u %u %u", message.c_str(), deviceId, module, hostPid, vfId));
    return result_;
}

}  // namespace test
}  // namespace bkx
