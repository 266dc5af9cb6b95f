#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "client/bytes.h"

namespace bkx::fuzz {

using client::Bytes;

// An input, read as a row of decisions. Most bytes lead to something sensible, so that even noise gets deep into the
// library, and an input that has run out reads as zeroes.
class Choices {
public:
    explicit Choices(Bytes input) : input_(std::move(input)) {}

    bool Left() const { return next_ < input_.size(); }
    uint8_t Byte() { return Left() ? input_[next_++] : 0; }

    // For a limit of 1 to 256.
    uint32_t Below(size_t limit) { return Byte() % limit; }
    bool OneIn(uint32_t odds) { return Below(odds) == odds - 1; }
    bool Rarely() { return OneIn(RARE_ODDS); }

    template <typename Items>
    auto& From(Items& items) {
        return items[Below(std::size(items))];
    }

    template <typename Value>
    Value OneOf(std::initializer_list<Value> values) {
        return values.begin()[Below(values.size())];
    }

    Bytes Take(size_t length) {
        Bytes bytes(length);
        std::generate(bytes.begin(), bytes.end(), [this] { return Byte(); });
        return bytes;
    }

    // Any value, with a liking for the smallest and the largest.
    template <typename Number>
    Number Any() {
        if (OneIn(2)) return static_cast<Number>(static_cast<int8_t>(Byte()) / 4);
        return client::ReadAt<Number>(Take(sizeof(Number)), 0);
    }

    template <typename Number>
    Number Mostly(Number usual) {
        return Rarely() ? Any<Number>() : usual;
    }

    // Overwrites a few bytes, or changes the length.
    void Garble(Bytes& bytes) {
        do {
            const size_t place = client::ReadAt<uint16_t>(Take(sizeof(uint16_t)), 0) % (bytes.size() + 1);
            if (place == bytes.size()) {
                client::Append(bytes, Take(Byte()));
            } else if (OneIn(4)) {
                bytes.resize(place);
            } else {
                bytes[place] = Byte();
            }
        } while (OneIn(2));
    }

private:
    static constexpr uint32_t RARE_ODDS = 64;

    const Bytes input_;
    size_t next_ = 0;
};

}  // namespace bkx::fuzz
