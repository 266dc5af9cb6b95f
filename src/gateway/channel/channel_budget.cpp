// A channel entity as a source: which messages it takes on. A consumer that stops reading uses up the budget, the
// peer's sends no longer complete, and so its own tag alone is held back.

#include <utility>

#include "common/log.h"
#include "gateway/channel/channel_entity.h"
#include "gateway/channel/channel_timing.h"
#include "gateway/channel/dunx_stub.h"
#include "gateway/entity_manager.h"
#include "gateway/schedule_config.h"

namespace tvr {
namespace {

// Calls in a row for the count of a message that has just been matched.
constexpr uint32_t COUNT_ATTEMPTS = 3;

}  // namespace

// Messages are left unmatched in the library only while the cache is full. So whoever makes room need only look at
// the cache to know whether the prober has work.
FsmStatus ChannelEntity::Probe() {
    if (proberWoken_) proberWoken_ = false;
    if (linkStatus_ == LINK_ABNORMAL) return FsmStatus::FSM_FAILED;
    if (admitted_) return FsmStatus::FSM_SUCCESS;

    CachedEnvelope* oldest = cachedEnvelopeQueue_.Front();
    if (oldest != nullptr) {
        if (AddCachedReqCount(*oldest)) {
            admitted_ = cachedEnvelopeQueue_.Pop();
            BKX_LOG_INFO("Get cached envelope for comm channel[%s], rest envelope size is [%u].", GetDescription(),
                         cachedEnvelopeQueue_.Size());
            return FsmStatus::FSM_SUCCESS;
        }
        if (cachedEnvelopeQueue_.IsFull()) {
            BKX_LOG_INFO(
                "Cached req count of comm channel[%s] is up to [%u] and cachedEnvelopeQueue is up to [%u],then skip probe.",
                GetDescription(), maxCachedReqCount_, cachedEnvelopeQueue_.Size());
            return FsmStatus::FSM_FAILED;
        }
        BKX_LOG_INFO("Cached req count of comm channel[%s] is up to [%u], try to probe channel, then cache envelope.",
                     GetDescription(), maxCachedReqCount_);
    }

    CachedEnvelope envelope;
    if (uncounted_) {
        envelope = *uncounted_;
        if (ReadCount(uncountedStatus_, envelope) != FsmStatus::FSM_SUCCESS) return FsmStatus::FSM_FAILED;
    } else if (DoProbe(envelope) != FsmStatus::FSM_SUCCESS) {
        return FsmStatus::FSM_FAILED;
    }
    if (oldest == nullptr && AddCachedReqCount(envelope)) {
        admitted_ = envelope;
        return FsmStatus::FSM_SUCCESS;
    }
    cachedEnvelopeQueue_.Push(envelope);
    BKX_RUN_LOG_INFO("Cached req count of channel[%s] is up to max[%u], cache envelope info, current count is [%u].",
                     GetDescription(), maxCachedReqCount_, cachedEnvelopeQueue_.Size());
    return FsmStatus::FSM_ENVELOPE_CACHED;
}

FsmStatus ChannelEntity::DoProbe(CachedEnvelope& envelope) {
    BKX_LOG_DEBUG("Begin to probe comm channel[%s].", GetDescription());
    int32_t flag = 0;
    DunxStatus status{};
    int32_t ret = Timed(profiler_, &bkx::ProfileManager::AddImprobeCost, [&] {
        return DunxImprobe(channelPtr_->peerRankId, channelPtr_->peerTagId, channelPtr_->handle, &flag,
                           &envelope.message, &status);
    });
    counters_.probeTotal.Add();
    if (ret != DUNX_OK) {
        counters_.probeFail.Add();
        // The keep-alive probes again ten times a second; a refusal that lasts is told once.
        BKX_LOG_STREAK(probeRefusals_, "Failed to probe comm channel[%s], ret is [%d].", GetDescription(), ret);
        return RefusesForGood(ret) ? FsmStatus::FSM_ERROR : FsmStatus::FSM_FAILED;
    }
    if (probeRefusals_.Succeed()) {
        BKX_LOG_INFO("Comm channel[%s] can be probed again.", GetDescription());
    }
    if (flag == 0) {
        BKX_LOG_DEBUG("No data in comm channel[%s], flag is [%d].", GetDescription(), flag);
        return FsmStatus::FSM_FAILED;
    }
    envelope.probeTimeUs = bkx::NowUs();
    envelope.generation = generation_;
    BKX_LOG_DEBUG("Success to probe comm channel[%s].", GetDescription());
    return ReadCount(status, envelope);
}

FsmStatus ChannelEntity::ReadCount(const DunxStatus& status, CachedEnvelope& envelope) {
    int32_t count = 0;
    int32_t ret = DUNX_INTERNAL_ERROR;
    // The message is matched already and no later probe finds it again, so a refusal that took nothing is asked about
    // again: a few times at once, then once at each later event.
    const uint32_t attempts = uncounted_ ? 1 : COUNT_ATTEMPTS;
    for (uint32_t attempt = 0; attempt == 0 || (attempt < attempts && ret != DUNX_OK && TookNothing(ret)); ++attempt) {
        ret = Timed(profiler_, &bkx::ProfileManager::AddGetCountCost,
                    [&] { return DunxGetCount(&status, DUNX_TYPE_BYTE, &count); });
        if (ret != DUNX_OK || count < 0) {
            BKX_LOG_STREAK(receiveRefusals_, "Failed to get count from comm channel[%s], ret is [%d].",
                           GetDescription(), ret);
        } else {
            receiveRefusals_.Succeed();
        }
    }
    if (ret != DUNX_OK && TookNothing(ret)) {
        uncountedStatus_ = status;
        uncounted_ = envelope;
        OweReceive(true);
        return FsmStatus::FSM_FAILED;
    }
    uncounted_.reset();
    OweReceive(false);
    if (ret != DUNX_OK || count < 0) {
        // It may or may not be a link message, so nobody can tell data from heads any more. Uninit disposes of it.
        envelope.count = UNKNOWN_MESSAGE_COUNT;
        cachedEnvelopeQueue_.Push(envelope);
        MarkLinkAbnormal();
        return FsmStatus::FSM_FAILED;
    }
    envelope.count = static_cast<uint32_t>(count);
    if (envelope.count == LINK_MESSAGE_COUNT) {
        BKX_RUN_LOG_INFO("Success to get link message from comm channel[%s].", GetDescription());
    } else {
        counters_.probeSuccess.Add();
        BKX_LOG_DEBUG("Success to get data count[%u] from comm channel[%s].", envelope.count, GetDescription());
    }
    return FsmStatus::FSM_SUCCESS;
}

bool ChannelEntity::IsKeyStopped() const {
    return ScheduleConfig::GetInstance().IsKeyStopped(schedCfgKey_);
}

bool ChannelEntity::AddCachedReqCount(CachedEnvelope& envelope) {
    if (uncompReqQueue_.IsFull()) return false;
    if (IsKeyStopped()) {
        // The message passes whatever the count, which is safe because it can never reach the completed queue.
        BKX_LOG_INFO("Entity[%s] modify cachedReqCount to zero for schedule_stopped", GetDescription());
        envelope.generation = STALE_GENERATION;
    } else if (const uint32_t count = cachedReqCount_; count >= maxCachedReqCount_) {
        BKX_LOG_INFO("cached req count[%u] for entity[%s] is up to max[%u].", count, GetDescription(),
                     maxCachedReqCount_);
        return false;
    }
    const uint32_t count = ++cachedReqCount_;
    BKX_LOG_DEBUG("Success to add cached req count for entity[%s], current count:[%u].", GetDescription(), count);
    return true;
}

bool ChannelEntity::ReduceCachedReqCount() {
    uint32_t count = cachedReqCount_;
    do {
        if (count == 0) {
            BKX_LOG_ERROR("Entity[%s] has no cached req!", GetDescription());
            return false;
        }
    } while (!cachedReqCount_.compare_exchange_weak(count, count - 1));
    BKX_LOG_DEBUG("Success to reduce cached req count for entity[%s], current count:[%u].", GetDescription(),
                  count - 1);
    return true;
}

void ChannelEntity::GiveBackBuffer() {
    const bool first = ReduceCachedReqCount();
    const bool second = ReduceCachedReqCount();
    if (!first || !second) {
        BKX_LOG_ERROR("Unhandled error! Reduce cached req count failed! first ret:[%d], second ret:[%d].", first,
                      second);
    }
    WakeProber();
}

void ChannelEntity::WakeProber() {
    if (CheckRecvReqEventContinue() && !proberWoken_.exchange(true)) manager_.SupplyEvent(EVENT_RECV_REQUEST);
}

bool ChannelEntity::CheckRecvReqEventContinue() const {
    if (cachedEnvelopeQueue_.IsEmpty()) return false;
    // A message that keeps failing is left to later events; asking for them here would spin.
    const bool mayReceive = linkStatus_ != LINK_ABNORMAL && receiveFailures_ == 0 && !uncompReqQueue_.IsFull() &&
                            (cachedReqCount_ < maxCachedReqCount_ || IsKeyStopped());
    BKX_LOG_DEBUG("Check entity[%s] to supply receive request event, flag:[%d].", GetDescription(), mayReceive);
    return mayReceive;
}

FsmStatus ChannelEntity::ClearQueue() {
    const std::lock_guard lock(deliveryLock_);
    ++generation_;
    return SimpleEntity::ClearQueue();
}

}  // namespace tvr
