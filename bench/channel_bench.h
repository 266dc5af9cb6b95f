#pragma once

#include <string>
#include <vector>

namespace bench {

// The benchmarks between two processes start this program again, with this first argument, as their consumer.
inline constexpr const char* CONSUMER_OPTION = "--consume";

// Takes the arguments behind that option.
void RunConsumer(const std::vector<std::string>& arguments);

}  // namespace bench
