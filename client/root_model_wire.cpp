#include "client/root_model_wire.h"

#include <map>
#include <stdexcept>

namespace bkx::client {
namespace {

enum WireType : uint32_t { WIRE_VARINT = 0, WIRE_NESTED = 2 };
constexpr uint32_t WIRE_TYPE_BITS = 3;
constexpr uint32_t WIRE_TYPE_MASK = 7;

constexpr uint32_t VARINT_DIGIT_BITS = 7;
constexpr uint8_t VARINT_MORE = 0x80;
constexpr uint32_t VARINT_MAX_BITS = 64;

enum AttrsField : uint32_t { ATTRS_QUEUE_ID = 1, ATTRS_LOGIC_ID = 4 };
enum EntryField : uint32_t {
    ENTRY_ATTRS = 1,
    ENTRY_GROUP = 2,
    ENTRY_MODEL_UUID = 3,
    ENTRY_CHOICE = 6,
    ENTRY_NEED_CACHE = 8,
    ENTRY_TRANS_ID = 9,
    ENTRY_ROUTE_LABEL = 10,
};
enum RequestField : uint32_t { REQUEST_INPUT_INDEX = 2, REQUEST_ENTRIES = 3 };
// The schema leaves the second field free. Readers skip it.
enum ResponseField : uint32_t { RESPONSE_ENTRIES = 1, RESPONSE_FILLER = 2 };

// One message, by field number. A field that is absent reads as 0 or as empty.
struct Fields {
    std::map<uint64_t, uint64_t> numbers;
    std::map<uint64_t, std::vector<Bytes>> nested;
};

uint64_t ReadVarint(const Bytes& bytes, size_t& offset) {
    uint64_t value = 0;
    for (uint32_t shift = 0; shift < VARINT_MAX_BITS; shift += VARINT_DIGIT_BITS) {
        const uint64_t digit = bytes.at(offset++);
        value |= (digit % VARINT_MORE) << shift;
        if (digit < VARINT_MORE) return value;
    }
    throw std::invalid_argument("varint too long");
}

Fields ReadFields(const Bytes& bytes) {
    Fields fields;
    for (size_t offset = 0; offset < bytes.size();) {
        const uint64_t tag = ReadVarint(bytes, offset);
        const uint64_t value = ReadVarint(bytes, offset);
        if ((tag & WIRE_TYPE_MASK) == WIRE_VARINT) {
            fields.numbers[tag >> WIRE_TYPE_BITS] = value;
        } else if ((tag & WIRE_TYPE_MASK) == WIRE_NESTED && value <= bytes.size() - offset) {
            fields.nested[tag >> WIRE_TYPE_BITS].push_back(ReadArray<uint8_t>(bytes, offset, value));
            offset += value;
        } else {
            throw std::invalid_argument("malformed field");
        }
    }
    return fields;
}

void WriteVarint(Bytes& bytes, uint64_t value) {
    for (; value >= VARINT_MORE; value >>= VARINT_DIGIT_BITS)
        bytes.push_back(static_cast<uint8_t>(value | VARINT_MORE));
    bytes.push_back(static_cast<uint8_t>(value));
}

void WriteNumber(Bytes& bytes, uint32_t field, uint64_t value) {
    WriteVarint(bytes, field << WIRE_TYPE_BITS | WIRE_VARINT);
    WriteVarint(bytes, value);
}

void WriteNested(Bytes& bytes, uint32_t field, const Bytes& message) {
    WriteVarint(bytes, field << WIRE_TYPE_BITS | WIRE_NESTED);
    WriteVarint(bytes, message.size());
    Append(bytes, message);
}

SchedEntry DecodeEntry(const Bytes& bytes) {
    Fields fields = ReadFields(bytes);
    Fields attrs = ReadFields(fields.nested[ENTRY_ATTRS].at(0));
    SchedEntry entry;
    entry.queueId = static_cast<uint32_t>(attrs.numbers[ATTRS_QUEUE_ID]);
    entry.srcGlobalId = static_cast<uint32_t>(attrs.numbers[ATTRS_LOGIC_ID]);
    entry.groupGlobalId = static_cast<uint32_t>(fields.numbers[ENTRY_GROUP]);
    entry.modelUuid = static_cast<uint32_t>(fields.numbers[ENTRY_MODEL_UUID]);
    entry.transId = fields.numbers[ENTRY_TRANS_ID];
    entry.routeLabel = static_cast<uint32_t>(fields.numbers[ENTRY_ROUTE_LABEL]);
    return entry;
}

Bytes EncodeEntry(const SchedEntry& entry) {
    Bytes attrs;
    WriteNumber(attrs, ATTRS_QUEUE_ID, entry.queueId);
    WriteNumber(attrs, ATTRS_LOGIC_ID, entry.srcGlobalId);
    Bytes bytes;
    WriteNested(bytes, ENTRY_ATTRS, attrs);
    WriteNumber(bytes, ENTRY_GROUP, entry.groupGlobalId);
    WriteNumber(bytes, ENTRY_MODEL_UUID, entry.modelUuid);
    WriteNumber(bytes, ENTRY_CHOICE, entry.chosenIndex);
    WriteNumber(bytes, ENTRY_NEED_CACHE, entry.needCache ? 1 : 0);
    WriteNumber(bytes, ENTRY_TRANS_ID, entry.transId);
    WriteNumber(bytes, ENTRY_ROUTE_LABEL, entry.routeLabel);
    return bytes;
}

}  // namespace

SchedRequest DecodeSchedRequest(const Bytes& bytes) {
    Fields fields = ReadFields(bytes);
    SchedRequest request;
    request.inputIndex = static_cast<uint32_t>(fields.numbers[REQUEST_INPUT_INDEX]);
    for (const Bytes& entry : fields.nested[REQUEST_ENTRIES]) request.entries.push_back(DecodeEntry(entry));
    return request;
}

Bytes EncodeSchedResponse(const std::vector<SchedEntry>& entries) {
    Bytes bytes;
    for (const SchedEntry& entry : entries) WriteNested(bytes, RESPONSE_ENTRIES, EncodeEntry(entry));
    // The library parses the whole buffer, and a driver need not grant one of size 0.
    if (bytes.empty()) WriteNumber(bytes, RESPONSE_FILLER, 0);
    return bytes;
}

}  // namespace bkx::client
