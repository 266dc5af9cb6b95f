#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace bkx {

// A view of the bytes of a request, and the only way to them.
//
// The client can change them at any time, so a record is copied out once and judged by its copy. No access leaves the
// view: a read beyond it gives zeroes or nothing, and a write beyond it is dropped.
class RequestBuffer {
public:
    RequestBuffer() = default;
    RequestBuffer(void* data, uint64_t size) : data_(static_cast<char*>(data)), size_(data == nullptr ? 0 : size) {}

    bool IsNull() const { return data_ == nullptr; }
    uint64_t Size() const { return size_; }
    bool Covers(uint64_t offset, uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

    RequestBuffer Slice(uint64_t offset, uint64_t length) const {
        return Covers(offset, length) ? RequestBuffer(data_ + offset, length) : RequestBuffer();
    }

    template <typename Record>
    Record Read(uint64_t offset) const {
        static_assert(std::is_trivially_copyable_v<Record>);
        Record record{};
        if (Covers(offset, sizeof(Record))) std::memcpy(&record, data_ + offset, sizeof(Record));
        return record;
    }

    template <typename Record>
    std::vector<Record> ReadArray(uint64_t offset, uint32_t count) const {
        static_assert(std::is_trivially_copyable_v<Record>);
        const uint64_t length = uint64_t{count} * sizeof(Record);
        if (count == 0 || !Covers(offset, length)) return {};
        std::vector<Record> records(count);
        std::memcpy(records.data(), data_ + offset, length);
        return records;
    }

    std::string ReadText(uint64_t offset, uint64_t length) const {
        return length != 0 && Covers(offset, length) ? std::string(data_ + offset, length) : std::string();
    }

    template <typename Record>
    void Write(uint64_t offset, Record record) const {
        static_assert(std::is_trivially_copyable_v<Record>);
        if (Covers(offset, sizeof(Record))) std::memcpy(data_ + offset, &record, sizeof(Record));
    }

private:
    char* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace bkx
