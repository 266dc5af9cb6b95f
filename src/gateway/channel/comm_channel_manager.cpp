#include "gateway/channel/comm_channel_manager.h"

#include <utility>

#include "common/log.h"
#include "common/no_destructor.h"

namespace tvr {

CommChannelManager& CommChannelManager::GetInstance() {
    static bkx::NoDestructor<CommChannelManager> instance;
    return *instance;
}

CommChannelPtr CommChannelManager::CreateCommChannel(const CommChannel& channel) {
    const std::lock_guard lock(mutex_);
    std::weak_ptr<const CommChannel>& entry = commChannelMap_[channel];
    if (CommChannelPtr existing = entry.lock()) return existing;

    auto record = std::make_unique<CommChannel>(channel);
    record->channelId = nextChannelId_++;
    CommChannelPtr shared(record.release(), [this](const CommChannel* last) { DeleteCommChannel(last); });
    entry = shared;
    return shared;
}

CommChannelPtr CommChannelManager::FindCommChannel(const CommChannelKey& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = commChannelMap_.find(key);
    return found == commChannelMap_.end() ? nullptr : found->second.lock();
}

void CommChannelManager::DeleteCommChannel(const CommChannel* channel) {
    const std::unique_ptr<const CommChannel> record(channel);
    const std::lock_guard lock(mutex_);
    const auto found = commChannelMap_.find(*record);
    // Another thread may have registered the key anew since the last holder let go.
    if (found == commChannelMap_.end() || !found->second.expired()) {
        BKX_LOG_WARN("Not find channel[%s] in commChannelMap_.", record->description.c_str());
        return;
    }
    commChannelMap_.erase(found);
}

}  // namespace tvr
