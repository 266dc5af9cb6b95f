#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "veltra/alog.h"

namespace bkx {

// What a start-parameter file said, and the defaults for what it left out.
struct StartOptions {
    uint32_t deviceId = 0;
    int32_t hostPid = 0;
    std::string pidSign;
    uint32_t vfId = 0;
    int32_t logLevel = DLOG_ERROR;
    int32_t logEventFlag = 1;
    int32_t workcoreLogLevel = -1;
    uint32_t deployMode = 0;
    int32_t reschedInterval = 30;
    std::string kxInitGroupName;
    uint64_t schedPolicy = 0;
    int32_t starter = 0;
    std::string profCfgData;
    uint32_t abnormalInterval = 10;
    std::vector<uint32_t> resIds;
    std::vector<uint32_t> devIds;
    bool profFlag = false;

    bool deviceIdSet = false;
    bool hostPidSet = false;
    bool pidSignSet = false;
    bool vfIdSet = false;
    bool withGroupName = false;
};

// Reads lines of the form --key=value. It is lenient on purpose, since daemons rely on that: unknown keys are skipped,
// and so is whatever follows a number. Log levels take effect as their line is read.
class ArgsParser {
public:
    // False when a line is refused or a required option is missing.
    bool ParseArgs(const std::vector<std::string>& lines);

    const StartOptions& GetOptions() const { return options_; }

private:
    bool ParseSinglePara(const std::string& line);
    bool CheckRequiredParas() const;

    // One for each key. False refuses the line; a setter that can fall back on the default answers true.
    bool ParseDeviceId(const std::string& value);
    bool ParseHostPid(const std::string& value);
    bool ParsePidSign(const std::string& value);
    bool ParseVfId(const std::string& value);
    bool ParseLogLevel(const std::string& value);
    bool ParseWorkcoreLogLevel(const std::string& value);
    bool ParseDeployMode(const std::string& value);
    bool ParseReschedInterval(const std::string& value);
    bool ParseKxInitGroupName(const std::string& value);
    bool ParseSchedPolicy(const std::string& value);
    bool ParseStarter(const std::string& value);
    bool ParseProfCfgData(const std::string& value);
    bool ParseProfFlag(const std::string& value);
    bool ParseAbnormalInterval(const std::string& value);
    bool ParseResIds(const std::string& value);
    bool ParseDevIds(const std::string& value);

    void SetLogLevel(int32_t level, int32_t eventFlag) const;
    void SetWorkcoreLogLevel() const;

    StartOptions options_;
};

}  // namespace bkx
