#include "interface/kx_args_parser.h"

#include <optional>
#include <string_view>

#include "common/log.h"
#include "common/run_context.h"
#include "common/strings.h"
#include "tramline/init_params.h"
#include "veltra/hal_types.h"

namespace bkx {
namespace {

// The keys that CheckRequiredParas names too.
constexpr const char* DEVICE_ID_KEY = "--deviceId=";
constexpr const char* PID_KEY = "--pid=";
constexpr const char* PID_SIGN_KEY = "--pidSign=";
constexpr const char* VF_ID_KEY = "--vfId=";
constexpr const char* GROUP_NAME_KEY = "--kxInitGroupName=";

// Both ends included.
struct Range {
    int32_t min;
    int32_t max;

    constexpr bool Contains(int32_t value) const { return value >= min && value <= max; }
};

constexpr Range DEVICE_IDS{0, DRV_MAX_DEVICES - 1};
constexpr Range VF_IDS{0, 16};
constexpr Range DEPLOY_MODES{DEPLOY_MODE_SINGLE_PROCESS, DEPLOY_MODE_THREAD};
constexpr Range RESCHED_INTERVALS{-1, 1000};
constexpr Range ABNORMAL_INTERVALS{1, 1000};
constexpr Range LOG_LEVELS{DLOG_DEBUG, DLOG_ERROR};

// --logLevelInPid= carries the event flag in its hundreds.
constexpr int32_t LOG_EVENT_FLAG_UNIT = 100;

// A bad id is logged at `level`.
std::optional<uint32_t> ToDeviceId(const std::string& text, DlogLevel level) {
    const std::optional<int32_t> id = ParseInt32(text);
    if (!id) {
        BKX_LOG(LOG_MODULE, level, "Parse deviceId failed, param is %s", text.c_str());
        return std::nullopt;
    }
    if (!DEVICE_IDS.Contains(*id)) {
        BKX_LOG(LOG_MODULE, level, "DeviceId param[%s] invalided, value is not in [%d, %d)", text.c_str(),
                DEVICE_IDS.min, DEVICE_IDS.max + 1);
        return std::nullopt;
    }
    return *id;
}

// The list ends at the first bad id.
void AppendDeviceIds(const std::vector<std::string>& texts, std::vector<uint32_t>& ids) {
    for (const std::string& text : texts) {
        const std::optional<uint32_t> id = ToDeviceId(text, DLOG_WARN);
        if (!id) return;
        ids.push_back(*id);
    }
}

}  // namespace

bool ArgsParser::ParseArgs(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (!ParseSinglePara(line)) return false;
    }
    return CheckRequiredParas();
}

bool ArgsParser::ParseSinglePara(const std::string& line) {
    struct Option {
        std::string_view key;
        bool (ArgsParser::*setter)(const std::string&);
    };
    static constexpr Option OPTIONS[] = {
        {DEVICE_ID_KEY, &ArgsParser::ParseDeviceId},
        {PID_KEY, &ArgsParser::ParseHostPid},
        {PID_SIGN_KEY, &ArgsParser::ParsePidSign},
        {VF_ID_KEY, &ArgsParser::ParseVfId},
        {"--logLevelInPid=", &ArgsParser::ParseLogLevel},
        {"--workcoreLogLevel=", &ArgsParser::ParseWorkcoreLogLevel},
        {"--deployMode=", &ArgsParser::ParseDeployMode},
        {"--reschedInterval=", &ArgsParser::ParseReschedInterval},
        {GROUP_NAME_KEY, &ArgsParser::ParseKxInitGroupName},
        {"--schedPolicy=", &ArgsParser::ParseSchedPolicy},
        {"--starter=", &ArgsParser::ParseStarter},
        {"--profCfgData=", &ArgsParser::ParseProfCfgData},
        {"--profFlag=", &ArgsParser::ParseProfFlag},
        {"--abnormalInterval=", &ArgsParser::ParseAbnormalInterval},
        {"--resIds=", &ArgsParser::ParseResIds},
        {"--devIds=", &ArgsParser::ParseDevIds},
    };

    const size_t equals = line.find('=');
    if (equals == std::string::npos) return true;
    const std::string key = line.substr(0, equals + 1);
    for (const Option& option : OPTIONS) {
        if (option.key == key) return (this->*option.setter)(line.substr(key.size()));
    }
    BKX_LOG_WARN("unknown input parameter [%s] of function ParseArgs, ignore", key.c_str());
    return true;
}

bool ArgsParser::CheckRequiredParas() const {
    struct Presence {
        const char* key;
        bool present;
    };
    const Presence required[] = {{DEVICE_ID_KEY, options_.deviceIdSet},
                                 {PID_KEY, options_.hostPidSet},
                                 {GROUP_NAME_KEY, options_.withGroupName || !InHostContext()}};
    const Presence recommended[] = {{VF_ID_KEY, options_.vfIdSet}, {PID_SIGN_KEY, options_.pidSignSet}};

    for (const auto& [key, present] : required) {
        if (!present) {
            BKX_LOG_ERROR("Param error. Must specify param with [%s].", key);
            return false;
        }
    }
    for (const auto& [key, present] : recommended) {
        if (!present) BKX_LOG_WARN("param error. Param %s is not exist.", key);
    }
    return true;
}

bool ArgsParser::ParseDeviceId(const std::string& value) {
    const std::optional<uint32_t> id = ToDeviceId(value, DLOG_ERROR);
    if (!id) return false;
    options_.deviceId = *id;
    options_.deviceIdSet = true;
    return true;
}

bool ArgsParser::ParseHostPid(const std::string& value) {
    const std::optional<int32_t> pid = ParseInt32(value);
    if (!pid) {
        BKX_LOG_ERROR("Parse pid failed, param is %s", value.c_str());
        return false;
    }
    if (*pid <= 0) {
        BKX_LOG_ERROR("Pid param[%s] value invalided", value.c_str());
        return false;
    }
    options_.hostPid = *pid;
    options_.hostPidSet = true;
    return true;
}

bool ArgsParser::ParsePidSign(const std::string& value) {
    options_.pidSign = value;
    options_.pidSignSet = true;
    return true;
}

bool ArgsParser::ParseVfId(const std::string& value) {
    const std::optional<int32_t> id = ParseInt32(value);
    if (!id) {
        BKX_LOG_ERROR("Parse vfId failed, param is %s", value.c_str());
        return false;
    }
    if (!VF_IDS.Contains(*id)) {
        BKX_LOG_ERROR("VfId param[%s] invalided, value is not in [%u, %u]", value.c_str(), VF_IDS.min, VF_IDS.max);
        return false;
    }
    options_.vfId = *id;
    options_.vfIdSet = true;
    return true;
}

bool ArgsParser::ParseLogLevel(const std::string& value) {
    const std::optional<int32_t> setting = ParseInt32(value);
    if (!setting || *setting < 0) return false;
    options_.logLevel = *setting % LOG_EVENT_FLAG_UNIT;
    options_.logEventFlag = *setting / LOG_EVENT_FLAG_UNIT;
    SetLogLevel(options_.logLevel, options_.logEventFlag);
    return true;
}

bool ArgsParser::ParseWorkcoreLogLevel(const std::string& value) {
    if (const std::optional<int32_t> level = ParseInt32(value)) {
        options_.workcoreLogLevel = *level;
        SetWorkcoreLogLevel();
    }
    return true;
}

bool ArgsParser::ParseDeployMode(const std::string& value) {
    const std::optional<int32_t> mode = ParseInt32(value);
    if (!mode) {
        BKX_LOG_ERROR("Parse deploy mode failed, param is %s", value.c_str());
        return false;
    }
    if (!DEPLOY_MODES.Contains(*mode)) {
        BKX_LOG_ERROR("deploy mode param[%s] invalided, value is not in [%u, %u]", value.c_str(), DEPLOY_MODES.min,
                      DEPLOY_MODES.max);
        return false;
    }
    options_.deployMode = *mode;
    return true;
}

bool ArgsParser::ParseReschedInterval(const std::string& value) {
    const std::optional<int32_t> interval = ParseInt32(value);
    if (!interval) {
        BKX_LOG_WARN("Parse resched interval not success, using default value %d", options_.reschedInterval);
    } else if (!RESCHED_INTERVALS.Contains(*interval)) {
        BKX_LOG_WARN("resched interval param[%s] invalided, value is not in [%d, %d], using default value[%d]",
                     value.c_str(), RESCHED_INTERVALS.min, RESCHED_INTERVALS.max, options_.reschedInterval);
    } else {
        options_.reschedInterval = *interval;
    }
    return true;
}

bool ArgsParser::ParseKxInitGroupName(const std::string& value) {
    options_.kxInitGroupName = value;
    options_.withGroupName = true;
    return true;
}

bool ArgsParser::ParseSchedPolicy(const std::string& value) {
    const std::optional<uint64_t> policy = ParseUint64(value);
    if (!policy) {
        BKX_LOG_ERROR("Parse SchedPolicy failed, param is %s", value.c_str());
        return false;
    }
    BKX_LOG_INFO("SchedPolicy is [0x%llx].", static_cast<unsigned long long>(*policy));
    options_.schedPolicy = *policy;
    return true;
}

bool ArgsParser::ParseStarter(const std::string& value) {
    if (const std::optional<int32_t> starter = ParseInt32(value)) {
        options_.starter = *starter;
    } else {
        BKX_LOG_WARN("Parse starter failed, param is %s", value.c_str());
    }
    return true;
}

bool ArgsParser::ParseProfCfgData(const std::string& value) {
    options_.profCfgData = value;
    return true;
}

bool ArgsParser::ParseProfFlag(const std::string& value) {
    if (const std::optional<int32_t> flag = ParseInt32(value)) {
        options_.profFlag = *flag != 0;
    } else {
        BKX_LOG_WARN("Parse prof flag failed, param is %s", value.c_str());
    }
    return true;
}

bool ArgsParser::ParseAbnormalInterval(const std::string& value) {
    const std::optional<int32_t> interval = ParseInt32(value);
    if (!interval) {
        BKX_LOG_INFO("Parse abnormal interval not success, using default value %d", options_.abnormalInterval);
    } else if (!ABNORMAL_INTERVALS.Contains(*interval)) {
        BKX_LOG_WARN("abnormal interval param[%s] invalided, value is not in [%d, %d], using default value[%d]",
                     value.c_str(), ABNORMAL_INTERVALS.min, ABNORMAL_INTERVALS.max, options_.abnormalInterval);
    } else {
        options_.abnormalInterval = *interval;
    }
    return true;
}

bool ArgsParser::ParseResIds(const std::string& value) {
    if (const size_t comma = value.find(','); comma != std::string::npos) {
        AppendDeviceIds({value.substr(0, comma), value.substr(comma + 1)}, options_.resIds);
    }
    return true;
}

bool ArgsParser::ParseDevIds(const std::string& value) {
    AppendDeviceIds(Split(value, ','), options_.devIds);
    return true;
}

void ArgsParser::SetLogLevel(int32_t level, int32_t eventFlag) const {
    if (dlog_setlevel(DLOG_ALL_MODULES, level, eventFlag) != 0) BKX_LOG_WARN("Set log level failed");
    LogAttr attr{};
    attr.pid = options_.hostPid;
    attr.deviceId = options_.deviceId;
    if (DlogSetAttr(attr) != 0) BKX_LOG_WARN("Set log attr failed");
}

void ArgsParser::SetWorkcoreLogLevel() const {
    if (!LOG_LEVELS.Contains(options_.workcoreLogLevel)) return;
    if (dlog_setlevel(LOG_MODULE, options_.workcoreLogLevel, options_.logEventFlag) != 0) {
        BKX_LOG_WARN("Set workcore log level failed");
    }
}

}  // namespace bkx
