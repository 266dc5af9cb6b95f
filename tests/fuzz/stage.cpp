#include "fuzz/stage.h"

#include <sstream>

#include "support/loopback.h"
#include "veltra/host_controls.h"

namespace bkx::fuzz {
namespace {

constexpr uint32_t MAX_DEPTH = 4;  // shallow, so that destinations fill up
constexpr uint32_t LAST_QUEUE = Stage::QUEUE_COUNT - 1;

bool IsForeignQueue(uint32_t id, uint32_t guestQueue) {
    if (id < Stage::QUEUE_COUNT || id >= INVALID_QUEUE_ID) return false;
    const auto existsOn = [id](uint32_t deviceId) { return halQueueAttach(deviceId, id, 0) == DRV_OK; };
    return (id != guestQueue && existsOn(MAIN_DEVICE)) || existsOn(SECOND_DEVICE);
}

}  // namespace

const Stage& Stage::Get() {
    static const Stage stage;
    return stage;
}

Stage::Stage() {
    for (uint32_t deviceId = 0; deviceId < DEVICE_COUNT; ++deviceId) {
        for (uint32_t id = 0; id < QUEUE_COUNT; ++id) {
            const Queue& queue = queues_[deviceId].emplace_back(1 + id % MAX_DEPTH, deviceId);
            Require(queue.Id() == id, "the stage makes the first queues of the process");
        }
        hostSetQueueRights(deviceId, LAST_QUEUE, QUEUE_RIGHT_TAKE);
        hostSetQueueRights(deviceId, LAST_QUEUE - 1, QUEUE_RIGHT_PUT);
    }
    std::generate(addresses_.begin(), addresses_.end(), test::LoopbackAddress);
}

// Which bytes of a garbled request will be read as a queue id is the library's business, so all are looked at.
bool Stage::Confines(const Request& request, uint32_t guestQueue) const {
    for (size_t offset = 0; offset + sizeof(uint32_t) <= request.bytes.size(); ++offset) {
        if (IsForeignQueue(client::ReadAt<uint32_t>(request.bytes, offset), guestQueue)) return false;
    }
    return request.subEventId != SUB_EVENT_CREATE_HANDLE || ConfinesRankTable(request.bytes);
}

// A line without a colon names no address. Any other must begin with one of ours and hold no second colon.
bool Stage::ConfinesRankTable(const Bytes& request) const {
    if (request.size() < sizeof(MivoHandleInfo)) return true;
    const std::string rest(request.begin() + sizeof(MivoHandleInfo), request.end());
    std::istringstream table(rest.substr(0, client::ReadAt<MivoHandleInfo>(request, 0).rankTableLen));
    for (std::string line; std::getline(table, line);) {
        const auto begins = [&line](const std::string& address) { return line.rfind(address, 0) == 0; };
        const int allowedColons = std::any_of(addresses_.begin(), addresses_.end(), begins) ? 1 : 0;
        if (std::count(line.begin(), line.end(), ':') > allowedColons) return false;
    }
    return true;
}

void Stage::EmptyQueues() const {
    for (const std::vector<Queue>& queues : queues_) {
        for (const Queue& queue : queues) {
            while (queue.TryReceive()) continue;
        }
    }
}

}  // namespace bkx::fuzz
