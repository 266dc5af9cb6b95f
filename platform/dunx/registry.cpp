#include "registry.h"

#include <stdexcept>

#include "handle.h"

namespace dunx {

Registry& Registry::Instance() {
    static auto* const instance = new Registry;
    return *instance;
}

DunxComm Registry::Create(const std::vector<std::string>& endpoints, uint32_t rank, uint32_t device) {
    const std::lock_guard life(lifeMutex_);
    if (nextNumber_ == COMM_NUMBER_LIMIT) throw std::length_error("no communicator number is left");
    auto communicator = std::make_shared<Communicator>(nextNumber_, endpoints, rank, device);
    const std::lock_guard lock(mutex_);
    live_.emplace(nextNumber_, std::move(communicator));
    return MakeHandle(nextNumber_++, COMM_SERIAL);
}

bool Registry::Finalize(DunxComm comm) {
    const std::lock_guard life(lifeMutex_);
    const auto communicator = Find(comm);
    if (!communicator) return false;
    // In this order: a request without an owner reads as failed, and then its buffer may be freed.
    communicator->Finalize();
    const std::lock_guard lock(mutex_);
    live_.erase(CommNumberOf(comm));
    return true;
}

std::shared_ptr<Communicator> Registry::Find(DunxComm comm) {
    return SerialOf(comm) == COMM_SERIAL ? OwnerOf(comm) : nullptr;
}

std::shared_ptr<Communicator> Registry::OwnerOf(uint64_t handle) {
    const std::lock_guard lock(mutex_);
    const auto found = live_.find(CommNumberOf(handle));
    return found == live_.end() ? nullptr : found->second;
}

bool Registry::WasIssued(DunxRequest request) {
    const std::lock_guard lock(mutex_);
    return CommNumberOf(request) != 0 && CommNumberOf(request) < nextNumber_ && SerialOf(request) != COMM_SERIAL;
}

size_t Registry::CountRequests() {
    std::vector<std::shared_ptr<Communicator>> live;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [number, communicator] : live_) live.push_back(communicator);
    }
    size_t count = 0;
    for (const auto& communicator : live) count += communicator->RequestCount();
    return count;
}

}  // namespace dunx
