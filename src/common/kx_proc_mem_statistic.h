#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace bkx {

// The memory use of this process, sampled from files under /proc. The statistics thread samples while the stopping
// thread may print.
class KxProcMemStatistic {
public:
    // Forgets earlier samples. The sampling thread does not run yet.
    bool InitProcMemStatistic();

    // A source that is missing or unreadable is skipped this time.
    void StatisticProcMemInfo();

    // `pid` is only printed.
    void PrintOutProcMemInfo(uint32_t pid) const;

private:
    struct Samples {
        uint64_t count = 0;
        uint64_t total = 0;
        uint64_t peak = 0;

        uint64_t Average() const { return count == 0 ? 0 : total / count; }
    };

    void StatisticProcOsMemInfo();
    void StatisticProcPlMemInfo();
    void StatisticProcSvmMemInfo();
    void AddSample(Samples& samples, uint64_t bytes);

    bool GetOsMemInfoFromFile(uint64_t& rssKb, uint64_t& hwmKb) const;
    bool GetPlMemInfoFromFile(uint64_t& bytes) const;
    bool GetSvmInfoFromFile(uint64_t& bytes) const;

    std::string statusPath_;
    std::string plMemPath_;
    std::string svmPath_;
    bool svmEnabled_ = false;

    mutable std::mutex mutex_;  // guards the samples
    Samples rssMem_;            // in kB; the peak is the operating system's own, as last read
    Samples plMem_;             // cross-process shared memory, in bytes
    Samples svmMem_;            // shared virtual memory, in bytes
};

}  // namespace bkx
