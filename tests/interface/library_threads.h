#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/waiting.h"

namespace bkx::test {

// The ids of the library's threads, by their names without the index.
inline std::map<std::string, std::vector<pid_t>> LibraryThreads() {
    std::map<std::string, std::vector<pid_t>> threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::ifstream(task.path() / "comm") >> name;
        name.erase(name.find_last_not_of("0123456789") + 1);
        for (const char* known : {"enqueue_", "f2nf_", "daemon", "statistic", "router_server"}) {
            if (name == known) threads[name].push_back(std::stoi(task.path().filename()));
        }
    }
    return threads;
}

// Waits, because a thread names itself only after it has begun, and is listed a little beyond its join.
[[nodiscard]] inline testing::AssertionResult ThreadsComeTo(const std::map<std::string, size_t>& expected) {
    std::map<std::string, size_t> counts;
    const auto match = [&] {
        counts.clear();
        for (const auto& [name, ids] : LibraryThreads()) counts[name] = ids.size();
        return counts == expected;
    };
    if (Eventually(match)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the threads are " << testing::PrintToString(counts);
}

}  // namespace bkx::test
