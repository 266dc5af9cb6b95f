#include "gateway/channel/retired_channels.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/statistic_manager.h"
#include "gateway/channel/dunx_stub.h"

namespace tvr {
namespace {

// Well or badly: either way the library is done with the buffer.
bool HasEnded(DunxRequest request) {
    if (request == 0) return true;
    int32_t completed = 0;
    int32_t index = 0;
    DunxStatus status{};
    const int32_t ret = DunxTestSome(1, &request, &completed, &index, &status);
    return (ret == DUNX_OK || ret == DUNX_UNREACHABLE) && completed != 0;
}

// What a receiver that waits for a head cannot take for one.
const std::vector<uint8_t>& ResetMessage() {
    static const auto* const message = new std::vector<uint8_t>(RESET_MESSAGE_COUNT);
    return *message;
}

}  // namespace

// One message, asked for again at once while the library refuses it without having posted it.
int32_t RetiredChannels::Send(const Stream& stream, Remains& remains, const void* data, uint32_t count,
                              DunxRequest& request) {
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    int32_t ret = DUNX_OK;
    for (uint32_t attempt = 0; attempt == 0 || (attempt < SEND_ATTEMPTS && MaySendAgainAtOnce(ret)); ++attempt) {
        ret = DunxIsend(data, count, DUNX_TYPE_BYTE, stream.peerRank, stream.tag, stream.comm, &request);
        if (ret == DUNX_OK) {
            statistics.AddIsendSuccess();
            if (remains.refusals.Succeed()) BKX_LOG_INFO("Tag[%u] takes sends again.", stream.tag);
        } else if (ret == DUNX_TAG_FULL) {
            statistics.AddIsendFull();
        } else {
            statistics.AddIsendNotSuccess();
            // The keep-alive repeats what is refused; a refusal that lasts is told once.
            BKX_LOG_STREAK(remains.refusals, "Tag[%u] DunxIsend answered [%d] for entity[%s], attempt [%u] of [%u].",
                           stream.tag, ret, remains.entity.c_str(), attempt + 1, SEND_ATTEMPTS);
        }
    }
    return ret;
}

RetiredChannels& RetiredChannels::GetInstance() {
    static bkx::NoDestructor<RetiredChannels> instance;
    return *instance;
}

bool RetiredChannels::Claim(const CommChannel& channel, Direction side) {
    const std::lock_guard lock(mutex_);
    return claimed_.insert(Stream(channel, side)).second;
}

void RetiredChannels::Release(const CommChannel& channel, Direction side) {
    const std::lock_guard lock(mutex_);
    claimed_.erase(Stream(channel, side));
}

void RetiredChannels::RetireSender(const CommChannel& channel, const std::string& entity, Requests requests,
                                   HalfSentBuffer unsent, Buffers uncertain) {
    const std::lock_guard lock(mutex_);
    Remains& remains = Keep(Stream(channel, DIRECTION_RECV), entity, std::move(requests));
    if (unsent.mbuf != nullptr) remains.unsent.push_back(std::move(unsent));
    if (!uncertain.empty()) LoseTrack(remains, std::move(uncertain));
    ReapAll();
}

void RetiredChannels::RetireReceiver(const CommChannel& channel, const std::string& entity, Requests requests,
                                     MessageSequence sequence) {
    const std::lock_guard lock(mutex_);
    Keep(Stream(channel, DIRECTION_SEND), entity, std::move(requests)).sequence = sequence;
    ReapAll();
}

bool RetiredChannels::MaySend(const CommChannel& channel) {
    Reap();
    const std::lock_guard lock(mutex_);
    const auto found = remains_.find(Stream(channel, DIRECTION_RECV));
    return found == remains_.end() || !found->second.OwesMessages();
}

MessageSequence RetiredChannels::GetSequence(const CommChannel& channel) {
    const std::lock_guard lock(mutex_);
    const auto found = remains_.find(Stream(channel, DIRECTION_SEND));
    return found == remains_.end() ? MessageSequence() : found->second.sequence;
}

void RetiredChannels::HandOn(const CommChannel& channel, const CachedEnvelope& envelope) {
    const std::lock_guard lock(mutex_);
    remains_[Stream(channel, DIRECTION_SEND)].handedOn = envelope;
}

std::optional<CachedEnvelope> RetiredChannels::TakeHandedOn(const CommChannel& channel) {
    const std::lock_guard lock(mutex_);
    const auto found = remains_.find(Stream(channel, DIRECTION_SEND));
    return found == remains_.end() ? std::nullopt : std::exchange(found->second.handedOn, std::nullopt);
}

void RetiredChannels::Reap() {
    if (!holdsWork_) return;
    const std::lock_guard lock(mutex_);
    ReapAll();
}

void RetiredChannels::AddComm(DunxComm comm) {
    const std::lock_guard lock(mutex_);
    openComms_.insert(comm);
}

int32_t RetiredChannels::FinalizeComm(DunxComm comm) {
    const int32_t ret = DunxFinalizeComm(comm);
    if (ret != DUNX_OK) return ret;

    const std::lock_guard lock(mutex_);
    openComms_.erase(comm);
    ReapAll();  // lets the library forget the requests too
    for (auto entry = remains_.begin(); entry != remains_.end();) {
        entry = entry->first.comm == comm ? remains_.erase(entry) : std::next(entry);
    }
    NoteOwedMessages();
    return DUNX_OK;
}

void RetiredChannels::Clear() {
    const std::lock_guard lock(mutex_);
    for (const auto& [stream, remains] : remains_) openComms_.insert(stream.comm);
    for (const DunxComm comm : std::exchange(openComms_, {})) {
        const int32_t ret = DunxFinalizeComm(comm);
        if (ret != DUNX_OK) BKX_LOG_ERROR("Failed to destroy mivo handle, dunx ret is[%d].", ret);
    }
    ReapAll();
    remains_.clear();
    claimed_.clear();
    holdsWork_ = false;
    NoteOwedMessages();
}

RetiredChannels::Remains& RetiredChannels::Keep(const Stream& stream, const std::string& entity, Requests requests) {
    holdsWork_ = true;
    Remains& remains = remains_[stream];
    remains.entity = entity;
    std::move(requests.begin(), requests.end(), std::back_inserter(remains.requests));
    return remains;
}

void RetiredChannels::ReapAll() {
    bool holdsWork = false;
    for (auto entry = remains_.begin(); entry != remains_.end();) {
        auto& [stream, remains] = *entry;
        DropEndedRequests(remains);
        SendHeads(stream, remains);
        SendResets(stream, remains);
        holdsWork = holdsWork || remains.HoldsWork();
        const bool needed =
            remains.HoldsWork() || !remains.uncertain.empty() || remains.handedOn || openComms_.count(stream.comm) != 0;
        entry = needed ? std::next(entry) : remains_.erase(entry);
    }
    holdsWork_ = holdsWork;
    NoteOwedMessages();
}

void RetiredChannels::NoteOwedMessages() {
    const bool owes =
        std::any_of(remains_.begin(), remains_.end(), [](const auto& entry) { return entry.second.OwesMessages(); });
    if (owes == std::exchange(owesMessages_, owes)) return;
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    statistics.SetMessagesOwed(owes);
    if (owes) {
        statistics.IncSupplyPeriodic();
    } else {
        statistics.DecSupplyPeriodic();
    }
}

void RetiredChannels::SendHeads(const Stream& stream, Remains& remains) {
    for (; !remains.unsent.empty(); remains.unsent.pop_front()) {
        HalfSentBuffer& buffer = remains.unsent.front();
        UncompletedRequest head;
        const int32_t ret = Send(stream, remains, buffer.privInfo, buffer.privSize, head.request);
        if (ret == DUNX_OK) {
            head.mbuf = std::move(buffer.mbuf);
            remains.requests.push_back(std::move(head));
            DropEndedRequests(remains);
            continue;
        }
        if (ret == DUNX_INVALID_HANDLE) continue;  // the communicator has gone, and with it the peer's stream
        if (MayPassLater(ret)) return;             // the next reap tries again
        BKX_LOG_ERROR("Tag[%u] DunxIsend head fail", stream.tag);
        Buffers uncertain;
        uncertain.push_back(std::move(buffer.mbuf));
        LoseTrack(remains, std::move(uncertain));
    }
}

void RetiredChannels::LoseTrack(Remains& remains, Buffers uncertain) {
    BKX_LOG_ERROR("A message of entity[%s] may or may not have reached the peer, whose receiver is reset now.",
                  remains.entity.c_str());
    std::move(uncertain.begin(), uncertain.end(), std::back_inserter(remains.uncertain));
    remains.resetsOwed = RESET_MESSAGES;
}

void RetiredChannels::SendResets(const Stream& stream, Remains& remains) {
    if (!remains.unsent.empty() || remains.resetsOwed == 0) return;
    for (uint32_t unsure = 0; remains.resetsOwed != 0 && unsure < SEND_ATTEMPTS;) {
        UncompletedRequest reset;
        const int32_t ret = Send(stream, remains, ResetMessage().data(), RESET_MESSAGE_COUNT, reset.request);
        if (ret == DUNX_OK) {
            --remains.resetsOwed;
            remains.requests.push_back(std::move(reset));
        } else if (ret == DUNX_INVALID_HANDLE) {
            remains.resetsOwed = 0;
            return;
        } else if (MayPassLater(ret)) {
            return;
        } else {
            ++unsure;  // one more does no harm: a reset receiver drops all until the next link message
        }
    }
    if (remains.resetsOwed == 0) BKX_RUN_LOG_INFO("Tag[%u] is reset, entity:[%s].", stream.tag, remains.entity.c_str());
}

void RetiredChannels::DropEndedRequests(Remains& remains) {
    for (; !remains.requests.empty() && HasEnded(remains.requests.front().request); remains.requests.pop_front()) {
        if (remains.requests.front().mbuf != nullptr) {
            BKX_RUN_LOG_INFO("Success to free mbuf for entity[%s] when uninit entity.", remains.entity.c_str());
        }
    }
}

}  // namespace tvr
