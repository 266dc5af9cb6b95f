// The program echo_peer in a process of its own: rank 1 of a table of two, which sends every buffer back. Whoever
// includes this defines ECHO_PEER as the program's path.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bkx::test {

// Ready when the constructor returns. Unless it was killed, it must end with no live buffer. Its log goes to `logFile`
// if one is named, and to the test's standard error otherwise.
class EchoPeer {
public:
    EchoPeer(const std::string& rankTable, uint32_t lanes, uint32_t depth, uint32_t devices = 1,
             const std::string& logFile = "") {
        int ends[2] = {};
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        socket_ = ends[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);

        std::vector<std::string> words = {ECHO_PEER, rankTable, std::to_string(lanes), std::to_string(depth),
                                          std::to_string(devices)};
        std::vector<char*> argv(words.size() + 1);
        std::transform(words.begin(), words.end(), argv.begin(), [](std::string& word) { return word.data(); });
        const std::string logName = "VELTRA_LOG_FILE=";
        std::string logVariable = logName + logFile;
        std::vector<char*> env;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (logFile.empty() || std::string_view(*variable).substr(0, logName.size()) != logName) {
                env.push_back(*variable);
            }
        }
        if (!logFile.empty()) env.push_back(logVariable.data());
        env.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, ECHO_PEER, &actions, nullptr, argv.data(), env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        char ready = 0;
        EXPECT_EQ(read(socket_, &ready, 1), 1) << "the peer did not start";
    }

    ~EchoPeer() {
        close(socket_);
        if (pid_ == 0) return;
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_EQ(status, 0) << "the peer failed, or ended with live buffers";
    }

    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    // The processor time that the peer has used so far.
    double CpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        const std::string line((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(line.substr(line.rfind(')') + 2));  // past the name, which may hold blanks
        std::string field;
        uint64_t ticks = 0;
        for (int index = 3; fields >> field && index <= 15; ++index) {
            if (index >= 14) ticks += std::stoull(field);  // user and system time
        }
        return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    void Kill() {
        ASSERT_NE(pid_, 0);
        kill(pid_, SIGKILL);
        waitpid(std::exchange(pid_, 0), nullptr, 0);
    }

private:
    int socket_ = -1;
    pid_t pid_ = 0;
};

}  // namespace bkx::test
