// All buffers lie in ordinary process memory, so a memory group is only a name and a nominal address range.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faults.h"
#include "support.h"
#include "veltra/hal.h"
#include "veltra/host_controls.h"

using namespace veltra;

namespace {

constexpr uint64_t FIRST_REGION_ADDRESS = uint64_t{1} << 40;
constexpr uint64_t REGION_SIZE = uint64_t{8} << 30;
constexpr uint32_t MEMBER_RIGHTS = 7;

struct Memberships {
    std::mutex mutex;
    std::vector<std::string> names;  // each fits GRP_NAME_SIZE with its terminator
};

// Stops at GRP_NAME_SIZE characters, which is longer than the name of any group.
std::string_view BoundedName(const char* name) {
    return {name, strnlen(name, GRP_NAME_SIZE)};
}

std::optional<size_t> FindMembership(const char* name) {
    auto& groups = Immortal<Memberships>();
    const std::lock_guard lock(groups.mutex);
    const auto found = std::find(groups.names.begin(), groups.names.end(), BoundedName(name));
    if (found == groups.names.end()) return std::nullopt;
    return found - groups.names.begin();
}

template <typename Entry>
void Append(const Entry& entry, void* out, uint32_t& length) {
    std::memcpy(static_cast<char*>(out) + length, &entry, sizeof(entry));
    length += sizeof(entry);
}

DrvResult ListGroups(const void* in, uint32_t inLength, void* out, uint32_t& outLength) {
    int32_t pid = 0;
    if (inLength != sizeof(pid)) return DRV_INVALID_ARGUMENT;
    std::memcpy(&pid, in, sizeof(pid));
    outLength = 0;
    if (pid != getpid()) return DRV_OK;
    auto& groups = Immortal<Memberships>();
    const std::lock_guard lock(groups.mutex);
    for (const std::string& name : groups.names) {
        GrpMembership entry{{}, MEMBER_RIGHTS};
        name.copy(entry.name, sizeof(entry.name));
        Append(entry, out, outLength);
    }
    return DRV_OK;
}

DrvResult ListRegions(const void* in, uint32_t inLength, void* out, uint32_t& outLength) {
    GrpRegionQuery query{};
    if (inLength != sizeof(query)) return DRV_INVALID_ARGUMENT;
    std::memcpy(&query, in, sizeof(query));
    if (query.deviceId >= DRV_MAX_DEVICES) return DRV_INVALID_DEVICE;
    const auto index = FindMembership(query.name);
    if (!index) return DRV_NO_SUCH_GROUP;
    outLength = 0;
    Append(GrpRegion{FIRST_REGION_ADDRESS + *index * REGION_SIZE, REGION_SIZE}, out, outLength);
    return DRV_OK;
}

}  // namespace

int32_t halGrpAttach(const char* name, int32_t /*timeout*/) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (name == nullptr) return DRV_INVALID_ARGUMENT;
    return FindMembership(name) ? DRV_OK : DRV_NO_SUCH_GROUP;
}

int32_t halGrpQuery(uint32_t command, const void* in, uint32_t inLength, void* out, uint32_t* outLength) {
    if (const int32_t* fault = InjectedFault(__func__)) return *fault;
    if (in == nullptr || out == nullptr || outLength == nullptr) return DRV_INVALID_ARGUMENT;
    if (command == GRP_QUERY_GROUPS_OF_PROCESS) return ListGroups(in, inLength, out, *outLength);
    if (command == GRP_QUERY_REGIONS) return ListRegions(in, inLength, out, *outLength);
    return DRV_NOT_SUPPORTED;
}

void hostAddMemoryGroup(const char* name) {
    if (name == nullptr || *name == '\0' || BoundedName(name).size() == GRP_NAME_SIZE) return;
    auto& groups = Immortal<Memberships>();
    const std::lock_guard lock(groups.mutex);
    const bool known = std::find(groups.names.begin(), groups.names.end(), name) != groups.names.end();
    if (!known && groups.names.size() < GRP_MAX_ENTRIES) groups.names.emplace_back(name);
}
