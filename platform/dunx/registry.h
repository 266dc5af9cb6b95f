#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "communicator.h"

namespace dunx {

// The communicators of the process, by the number in their handles. Thread-safe.
class Registry {
public:
    // Never destroyed: a process may exit while communicators live and other threads use them.
    static Registry& Instance();

    // Throws if the communicator cannot be made.
    DunxComm Create(const std::vector<std::string>& endpoints, uint32_t rank, uint32_t device);
    // False if the handle names no live communicator.
    bool Finalize(DunxComm comm);

    std::shared_ptr<Communicator> Find(DunxComm comm);
    // The communicator of a message or request, null if there is none.
    std::shared_ptr<Communicator> OwnerOf(uint64_t handle);
    // Whether a request without an owner once had one.
    bool WasIssued(DunxRequest request);
    // Over all live communicators.
    size_t CountRequests();

private:
    std::mutex lifeMutex_;  // one creation or finalisation at a time; taken before mutex_

    std::mutex mutex_;
    std::unordered_map<uint64_t, std::shared_ptr<Communicator>> live_;
    uint64_t nextNumber_ = 1;  // written under both locks
};

}  // namespace dunx
