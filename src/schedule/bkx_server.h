#pragma once

#include <cstdint>
#include <string>

namespace bkx {

// Stands in for the control server until a client has announced itself. It only logs.
class BkxServer {
public:
    static BkxServer& GetInstance();

    int32_t InitBkxServer(const std::string& groupName, uint32_t deviceId) const;
    void BindMsgProc() const;
};

}  // namespace bkx
