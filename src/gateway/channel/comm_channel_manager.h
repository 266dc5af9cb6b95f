#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tvr {

// The identity of a link to a peer. It has no direction; the entity that uses it has one.
struct CommChannelKey {
    uint64_t handle = 0;
    uint32_t localTagId = 0;
    uint32_t peerTagId = 0;
    uint32_t localRankId = 0;
    uint32_t peerRankId = 0;

    bool operator==(const CommChannelKey& other) const {
        return handle == other.handle && localTagId == other.localTagId && peerTagId == other.peerTagId &&
               localRankId == other.localRankId && peerRankId == other.peerRankId;
    }
};

struct CommChannelKeyHash {
    size_t operator()(const CommChannelKey& key) const {
        return key.handle ^ key.localTagId ^ key.peerTagId ^ key.localRankId ^ key.peerRankId;
    }
};

// Never changes once it is registered, so its holders read it without a lock.
struct CommChannel : CommChannelKey {
    uint32_t localTagDepth = 0;
    uint32_t peerTagDepth = 0;
    std::string description;
    uint32_t channelId = 0;  // given by the registry, and never given twice
};

using CommChannelPtr = std::shared_ptr<const CommChannel>;

// One record for each channel of the process. A record lives as long as any routing-table key, group or entity
// holds it. Any thread may call.
class CommChannelManager {
public:
    static CommChannelManager& GetInstance();

    // The record of the channel's key. One that exists keeps its depths, description and id.
    CommChannelPtr CreateCommChannel(const CommChannel& channel);

    // Null when nobody holds a record of that key.
    CommChannelPtr FindCommChannel(const CommChannelKey& key) const;

private:
    // Runs when the last holder lets go.
    void DeleteCommChannel(const CommChannel* channel);

    mutable std::mutex mutex_;
    std::unordered_map<CommChannelKey, std::weak_ptr<const CommChannel>, CommChannelKeyHash> commChannelMap_;
    uint32_t nextChannelId_ = 0;
};

}  // namespace tvr
