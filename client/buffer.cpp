#include "client/buffer.h"

#include <algorithm>
#include <cstring>

#include "client/driver_error.h"
#include "tramline/head_trailer.h"

namespace bkx::client {
namespace {

constexpr size_t TRAILER_OFFSET = MBUF_HEAD_SIZE - sizeof(HeadTrailer);
constexpr size_t TRANS_ID_OFFSET = TRAILER_OFFSET + offsetof(HeadTrailer, transId);
constexpr size_t ROUTE_LABEL_OFFSET = TRAILER_OFFSET + offsetof(HeadTrailer, routeLabel);

Buffer CopyOf(const void* data, size_t length) {
    Buffer buffer = Buffer::Allocate(length);
    if (length != 0) std::memcpy(buffer.Data(), data, length);
    return buffer;
}

}  // namespace

Buffer Buffer::Allocate(uint64_t length) {
    Mbuf* handle = nullptr;
    // A driver need not grant a size of 0.
    CheckDriver("halMbufAlloc", halMbufAlloc(std::max<uint64_t>(length, 1), &handle));
    Buffer buffer(handle);
    buffer.SetLength(length);
    return buffer;
}

Buffer Buffer::Of(std::string_view text) {
    return CopyOf(text.data(), text.size());
}

Buffer Buffer::Of(const Bytes& bytes) {
    return CopyOf(bytes.data(), bytes.size());
}

uint8_t* Buffer::Data() const {
    void* data = nullptr;
    CheckDriver("halMbufGetBuffAddr", halMbufGetBuffAddr(Handle(), &data));
    return static_cast<uint8_t*>(data);
}

uint64_t Buffer::Length() const {
    uint64_t length = 0;
    CheckDriver("halMbufGetDataLen", halMbufGetDataLen(Handle(), &length));
    return length;
}

void Buffer::SetLength(uint64_t length) {
    CheckDriver("halMbufSetDataLen", halMbufSetDataLen(Handle(), length));
}

std::string_view Buffer::Text() const {
    return {reinterpret_cast<const char*>(Data()), Length()};
}

Bytes Buffer::Contents() const {
    const uint8_t* data = Data();
    return {data, data + Length()};
}

uint8_t* Buffer::Head() const {
    void* head = nullptr;
    uint32_t size = 0;
    CheckDriver("halMbufGetPrivInfo", halMbufGetPrivInfo(Handle(), &head, &size));
    return static_cast<uint8_t*>(head);
}

uint64_t Buffer::TransId() const {
    uint64_t transId = 0;
    std::memcpy(&transId, Head() + TRANS_ID_OFFSET, sizeof(transId));
    return transId;
}

uint32_t Buffer::RouteLabel() const {
    uint32_t routeLabel = 0;
    std::memcpy(&routeLabel, Head() + ROUTE_LABEL_OFFSET, sizeof(routeLabel));
    return routeLabel;
}

void Buffer::SetTransId(uint64_t transId) {
    std::memcpy(Head() + TRANS_ID_OFFSET, &transId, sizeof(transId));
}

void Buffer::SetRouteLabel(uint32_t routeLabel) {
    std::memcpy(Head() + ROUTE_LABEL_OFFSET, &routeLabel, sizeof(routeLabel));
}

}  // namespace bkx::client
