// Requests as plain bytes, put together from the packed records of the protocol.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace bkx::client {

using Bytes = std::vector<uint8_t>;

template <typename Record>
void Append(Bytes& bytes, const Record* records, size_t count) {
    static_assert(std::is_trivially_copyable_v<Record>);
    if (count == 0) return;
    const size_t offset = bytes.size();
    bytes.resize(offset + count * sizeof(Record));
    std::memcpy(&bytes[offset], records, count * sizeof(Record));
}

template <typename Record>
void Append(Bytes& bytes, const Record& record) {
    Append(bytes, &record, 1);
}

template <typename Record>
void Append(Bytes& bytes, const std::vector<Record>& records) {
    Append(bytes, records.data(), records.size());
}

// The given records, and vectors of records, one after the other.
template <typename... Pieces>
Bytes Join(const Pieces&... pieces) {
    Bytes bytes;
    (Append(bytes, pieces), ...);
    return bytes;
}

// Throws std::out_of_range unless the record lies within `bytes`.
template <typename Record>
Record ReadAt(const Bytes& bytes, size_t offset) {
    static_assert(std::is_trivially_copyable_v<Record>);
    if (offset > bytes.size() || bytes.size() - offset < sizeof(Record)) throw std::out_of_range("no such record");
    Record record;
    std::memcpy(&record, &bytes[offset], sizeof(Record));
    return record;
}

template <typename Record>
std::vector<Record> ReadArray(const Bytes& bytes, size_t offset, size_t count) {
    std::vector<Record> records;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i) records.push_back(ReadAt<Record>(bytes, offset + i * sizeof(Record)));
    return records;
}

}  // namespace bkx::client
