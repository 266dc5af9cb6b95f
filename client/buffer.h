#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "client/bytes.h"
#include "veltra/hal.h"

namespace bkx::client {

// Owns one driver buffer, or none. A driver call that fails throws DriverError.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Mbuf* handle) : handle_(handle) {}

    // Size and data length are both `length`; the data is not initialised.
    static Buffer Allocate(uint64_t length);
    static Buffer Of(std::string_view text);
    static Buffer Of(const Bytes& bytes);

    explicit operator bool() const { return handle_ != nullptr; }
    Mbuf* Handle() const { return handle_.get(); }
    Mbuf* Release() { return handle_.release(); }

    uint8_t* Data() const;
    uint64_t Length() const;
    void SetLength(uint64_t length);
    std::string_view Text() const;
    Bytes Contents() const;

    // The private head of MBUF_HEAD_SIZE bytes. Its trailer holds the two numbers that groups go by.
    uint8_t* Head() const;
    uint64_t TransId() const;
    uint32_t RouteLabel() const;
    void SetTransId(uint64_t transId);
    void SetRouteLabel(uint32_t routeLabel);

private:
    struct Free {
        void operator()(Mbuf* handle) const { halMbufFree(handle); }
    };

    std::unique_ptr<Mbuf, Free> handle_;
};

}  // namespace bkx::client
