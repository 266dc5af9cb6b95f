#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stress/stress.h"
#include "support/library_test.h"

namespace bkx::test {

// A request that changes nothing, after which the workers of every served device run a pass.
void ProvokePasses(ControlClient& client);

// The routes of one model, from one or two sources to up to three destinations, each end of a random kind; and the
// books of what each route owes.
//
// A route owes every buffer that its source is sent from the moment it is bound until something is done to that very
// route. Whatever it delivers, owed or not, must be intact, in the right queue, and newer than what came before; and
// nothing may come that was sent after its route was unbound, or while its model was stopped.
class Lane {
public:
    // Binds every route.
    Lane(ControlClient& client, uint32_t modelId, Dice& dice);

    // ---- Traffic: any thread. Each answers whether it has moved a buffer. ----

    bool Produce();
    bool Consume();
    bool Decide();

    // ---- For the one thread that controls the library ----

    // Binds or unbinds a route, stops or restarts the model, breaks or replaces an end, or holds up a consumer.
    void Disturb(Dice& dice);
    // How many more buffers Produce may send to each source.
    void Allow(uint64_t count);
    void ReleaseConsumers();
    // Every running route has delivered what it owes, and its source has been sent all that is allowed.
    bool IsSettled() const;
    std::vector<uint32_t> QueueSizes() const;
    // Of the queues that QueueSizes counts, in its order.
    std::vector<std::string> QueueNames() const;
    uint64_t Delivered() const;
    // The ends, the routes and the latest disturbances.
    std::string Describe() const;

private:
    static constexpr size_t MAX_SOURCES = 2;
    static constexpr size_t MAX_DESTINATIONS = 3;

    enum class Kind { QUEUE, MERGE, HASH, BROADCAST, DYNAMIC, CACHED };

    struct Member {
        Queue queue;
        bool isClient = false;
        bool heldUp = false;
        std::array<uint64_t, MAX_SOURCES> lastSeen{};
    };

    struct End {
        Kind kind = Kind::QUEUE;
        std::vector<Member> members;  // one, unless it is a group
        std::optional<Endpoint> endpoint;
        bool broken = false;
    };

    struct Stream {
        uint64_t next = 0;
        uint64_t limit = 0;
        // The first number sent since the model was stopped, while the source is one of the model's.
        std::optional<uint64_t> stoppedAt;
        // What was sent while the model was stopped, which a restart drops: [first, end) each.
        std::vector<std::pair<uint64_t, uint64_t>> dropped;
    };

    struct Books {
        bool bound = false;
        std::optional<uint64_t> owedFrom;
        // While the route is not bound, the first number that its source was sent once it was gone, and which it must
        // therefore never deliver.
        uint64_t closedAt = 0;
    };

    End MakeEnd(Kind kind, uint32_t globalId, Dice& dice);
    End MakeSource(size_t src, Dice& dice);
    End MakeDestination(Dice& dice);

    void Bind(size_t src, size_t dst);
    void Unbind(size_t src, size_t dst);
    void Stop();
    void Restart(Dice& dice);
    void Break(End& end, Dice& dice);
    void Replace(End& end, Dice& dice);
    template <typename Visit>
    void ForEachRoute(const End* touching, Visit visit);
    void SetOwing(size_t src, size_t dst, bool owing);
    void Note(const std::string& deed);
    std::string NameOf(const End& end) const;

    // With the mutex held.
    bool HasRoute(size_t src) const;
    bool HasSoundRoute(size_t src) const;  // bound to a destination that is not broken
    static bool IsMeantFor(const End& end, size_t member, uint64_t number);
    std::optional<uint64_t> FirstMissing(size_t src, size_t dst, size_t member, uint64_t below) const;
    void Check(size_t dst, size_t member, const Buffer& buffer);
    bool IsSettled(size_t src, size_t dst) const;
    std::string DescribeLocked() const;

    ControlClient& client_;
    const uint32_t modelId_;
    const uint32_t homeDevice_;  // of the sources and the root model, so that one device's workers serve all routes
    const size_t sourceCount_;
    uint32_t nextGlobalId_ = MAX_SOURCES + 1;

    // Guards what follows against the traffic. Never held during a control request, which the traffic is to run into.
    mutable std::mutex mutex_;
    RootModel rootModel_;
    std::vector<End> sources_;
    std::vector<End> destinations_;
    std::array<Stream, MAX_SOURCES> streams_;
    std::array<std::array<Books, MAX_DESTINATIONS>, MAX_SOURCES> routes_;
    bool stopped_ = false;
    uint64_t delivered_ = 0;
    std::vector<std::string> deeds_;
};

}  // namespace bkx::test
