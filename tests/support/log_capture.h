#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "veltra/alog.h"

namespace bkx::test {

// What the process has logged since this object was made or cleared. A program that uses the class logs into a file
// in memory from its start.
class LogCapture {
public:
    LogCapture() { Clear(); }
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Errors only by default. The level holds for the run log too, and ends with this object.
    void SetLevel(DlogLevel level);
    void Clear();

    std::string Text() const;
    size_t Count(std::string_view fragment) const;
    // The lines of that level that hold the fragment.
    size_t Count(DlogLevel level, std::string_view fragment) const;
    bool Contains(std::string_view fragment) const { return Count(fragment) != 0; }
    // Waits for a line that another thread is about to write.
    [[nodiscard]] testing::AssertionResult Shows(std::string_view fragment) const;

private:
    size_t start_ = 0;
    bool levelChanged_ = false;
};

}  // namespace bkx::test
