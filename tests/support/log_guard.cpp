#include "support/log_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <vector>

#include "support/log_capture.h"

namespace bkx::test {
namespace {

using std::chrono::microseconds;

constexpr size_t EXAMPLE_LENGTH = 300;

// "2027-01-05T04:20:25.123456Z [ERROR] LOG(36,4711) [file.cpp:12][Function][tid:4712] text"
constexpr size_t TIME_LENGTH = 27;

struct Record {
    std::string_view level;
    std::string_view text;  // after the prefix
    int64_t micros = 0;
};

int64_t Digits(std::string_view field) {
    int64_t value = 0;
    for (const char digit : field) value = value * 10 + (digit - '0');
    return value;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

std::optional<int64_t> Micros(std::string_view time) {
    constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (time.size() != SHAPE.size()) return std::nullopt;
    for (size_t i = 0; i < SHAPE.size(); ++i) {
        if (SHAPE[i] == 'd' ? std::isdigit(static_cast<unsigned char>(time[i])) == 0 : time[i] != SHAPE[i])
            return std::nullopt;
    }
    const int64_t days = DaysFromCivil(Digits(time.substr(0, 4)), Digits(time.substr(5, 2)), Digits(time.substr(8, 2)));
    const int64_t seconds =
        ((days * 24 + Digits(time.substr(11, 2))) * 60 + Digits(time.substr(14, 2))) * 60 + Digits(time.substr(17, 2));
    return seconds * 1000000 + Digits(time.substr(20, 6));
}

std::optional<Record> Parse(std::string_view line) {
    const std::optional<int64_t> micros = Micros(line.substr(0, TIME_LENGTH));
    if (!micros || line.size() < TIME_LENGTH + 2 || line.substr(TIME_LENGTH, 2) != " [") return std::nullopt;
    const size_t levelEnd = line.find("] ", TIME_LENGTH);
    const size_t sourceEnd = line.find(") ", levelEnd);
    if (levelEnd == std::string_view::npos || sourceEnd == std::string_view::npos) return std::nullopt;
    return Record{line.substr(TIME_LENGTH + 2, levelEnd - TIME_LENGTH - 2), line.substr(sourceEnd + 2), *micros};
}

bool IsCounted(std::string_view level) {
    return level == "WARNING" || level == "ERROR";
}

// The library's records begin with "[file:line]". Any other text stands for its format once each word that holds a
// digit is masked: numbers, handles, ids and names such as enqueue_3.
std::string PlaceOf(std::string_view text) {
    if (text.size() > 1 && text[0] == '[') {
        const size_t end = text.find(']');
        const size_t colon = text.rfind(':', end);
        if (end != std::string_view::npos && colon != std::string_view::npos && colon + 1 < end &&
            std::all_of(text.begin() + colon + 1, text.begin() + end,
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
            return std::string(text.substr(0, end + 1));
    }
    std::string masked;
    for (size_t start = 0; start < text.size();) {
        const auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
        size_t end = start;
        while (end < text.size() && isWord(text[end])) ++end;
        if (end == start) {
            masked += text[start++];
            continue;
        }
        const std::string_view word = text.substr(start, end - start);
        const bool hasDigit = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
        masked += hasDigit ? std::string_view("#") : word;
        start = end;
    }
    return masked;
}

// Set by the test's thread while its test runs.
const char* floodMeant = nullptr;

class Guard : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo& /*test*/) override {
        floodMeant = nullptr;
        log_.emplace();
    }

    // Run before the printer's, which lists the failure with the test's own.
    void OnTestEnd(const testing::TestInfo& /*test*/) override {
        if (floodMeant != nullptr || !log_) return;
        EXPECT_TRUE(IsNotFlooded(log_->Text())) << "A test that floods it on purpose says so with MeansFlood.";
        log_.reset();
    }

private:
    // Made once the test begins, when the log has been redirected for certain.
    std::optional<LogCapture> log_;
};

// Every test program links this, and so has the guard; whatever runs before its tests only adds to the log.
const bool INSTALLED = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new Guard);
    return true;
}();

}  // namespace

void MeansFlood(const char* why) {
    floodMeant = why;
}

testing::AssertionResult IsNotFlooded(std::string_view text) {
    const std::optional<Flood> flood = FindFlood(text, FLOOD_LINES, FLOOD_WINDOW);
    if (!flood) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the log is flooded: " << flood->count << " lines within "
                                       << FLOOD_WINDOW.count() << " s from " << flood->line << ", more than "
                                       << FLOOD_LINES << "; for instance\n"
                                       << flood->example;
}

std::optional<Flood> FindFlood(std::string_view text, size_t most, microseconds window) {
    struct Seen {
        std::vector<int64_t> times;
        std::string_view example;
    };
    std::unordered_map<std::string, Seen> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::optional<Record> record = Parse(line);
        if (!record || !IsCounted(record->level)) continue;
        Seen& seen = lines[PlaceOf(record->text)];
        if (seen.times.empty()) seen.example = line;
        seen.times.push_back(record->micros);
    }
    std::optional<Flood> worst;
    for (auto& [line, seen] : lines) {
        if (seen.times.size() <= most) continue;
        // Threads take the time before they write, so the lines of one place may be a little out of order.
        std::sort(seen.times.begin(), seen.times.end());
        size_t count = 0;
        for (size_t first = 0, last = 0; last < seen.times.size(); ++last) {
            while (seen.times[last] - seen.times[first] >= window.count()) ++first;
            count = std::max(count, last - first + 1);
        }
        if (count > most && (!worst || count > worst->count))
            worst = Flood{line, count, std::string(seen.example.substr(0, EXAMPLE_LENGTH))};
    }
    return worst;
}

}  // namespace bkx::test
