#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bkx::test {

// The other end of the calls to the task-scheduling daemon, in a program that links the library as an archive.
// It must outlive the library's threads.
class FakeDaemon {
public:
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // What later calls answer; 0 accepts them.
    void AnswerWith(int32_t result);
    // Runs on the caller's thread before each later call is answered, for a test to act in the meantime.
    void BeforeAnswering(std::function<void(const std::string& message)> action);
    // The calls since the last time, each as "<message> <device> <module> <host pid> <vf>".
    std::vector<std::string> TakeCalls();

    int32_t Receive(const std::string& message, uint32_t deviceId, uint32_t module, uint32_t hostPid, uint32_t vfId);

private:
    std::mutex mutex_;
    int32_t result_ = 0;
    std::function<void(const std::string&)> beforeAnswering_;
    std::vector<std::string> calls_;
};

}  // namespace bkx::test
