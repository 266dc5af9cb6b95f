/*
 * Takes over what a channel's entity leaves behind when it goes: requests under way with their
 * buffers, half-sent messages, and messages that must still be discarded. RetireSender and
 * RetireReceiver file these under their stream, and ReapAll carries them on, from the completion
 * events or when a new entity asks about the stream. Buffers that the library may still use
 * without a stream to follow them are kept for each communicator, and too many of them withdraw it
 * from new work. One mutex guards all of it; the private helpers expect it to be held.
 */
#include "gateway/channel/retired_channels.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/clock.h"
#include "common/global_cfg.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/statistic_manager.h"
#include "gateway/channel/dunx_stub.h"
#include "gateway/entity_manager.h"

namespace tvr {
namespace {

// Well or badly: either way the library is done with the buffer.
bool HasEnded(DunxRequest request) {
    // A request of 0 has nothing to wait for, so an entry that only carries a buffer counts as
    // ended.
    if (request == 0) return true;
    int32_t completed = 0;
    int32_t index = 0;
    DunxStatus status{};
    const int32_t ret = DunxTestSome(1, &request, &completed, &index, &status);
    // If the library refuses the test, the request counts as still running and its buffer stays.
    // The error in the status is not looked at.
    return (ret == DUNX_OK || ret == DUNX_UNREACHABLE) && completed != 0;
}

// What a receiver that waits for a head cannot take for one.
const std::vector<uint8_t>& ResetMessage() {
    // Allocated once and not freed, because a reset under way still reads it. Reset requests
    // therefore carry no buffer of their own.
    static const auto* const message = new std::vector<uint8_t>(RESET_MESSAGE_COUNT);
    return *message;
}

}  // namespace

// A failure is only logged, and the buffer then counts as 0 bytes unless the driver wrote a size
// all the same.
uint64_t BufferBytes(Mbuf* mbuf) {
    uint64_t bytes = 0;
    if (const int32_t ret = halMbufGetBuffSize(mbuf, &bytes); ret != DRV_OK) {
        BKX_LOG_ERROR("Fail to get buff size for a kept mbuf, ret=[%d].", ret);
    }
    return bytes;
}

// One message, asked for again at once while the library refuses it without having posted it.
int32_t RetiredChannels::Send(const Stream& stream, Remains& remains, const void* data, uint32_t count,
                              DunxRequest& request) {
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    int32_t ret = DUNX_OK;
    // The first attempt runs whatever ret holds; each further one needs an answer that allows it
    // and a number below SEND_ATTEMPTS. The last answer goes to the caller, which decides between
    // pausing and giving up.
    for (uint32_t attempt = 0; attempt == 0 || (attempt < SEND_ATTEMPTS && MaySendAgainAtOnce(ret)); ++attempt) {
        ret = DunxIsend(data, count, DUNX_TYPE_BYTE, stream.peerRank, stream.tag, stream.comm, &request);
        if (ret == DUNX_OK) {
            statistics.AddIsendSuccess();
            if (remains.refusals.Succeed()) BKX_LOG_INFO("Tag[%u] takes sends again.", stream.tag);
        } else if (ret == DUNX_TAG_FULL) {
            statistics.AddIsendFull();
        } else {
            statistics.AddIsendNotSuccess();
            // The next reaps repeat what is refused, at their pace; a refusal that lasts is told once.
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
    // True only for the first claim of a stream until its release. The side is part of the key, so
    // both sides of one channel can be claimed at the same time.
    return claimed_.insert(Stream(channel, side)).second;
}

void RetiredChannels::Release(const CommChannel& channel, Direction side) {
    const std::lock_guard lock(mutex_);
    claimed_.erase(Stream(channel, side));
}

// For callers outside this class; code that already holds the mutex calls KeepLocked.
void RetiredChannels::KeepInUse(DunxComm comm, DunxRequest request, bkx::MbufPtr mbuf) {
    const std::lock_guard lock(mutex_);
    KeepLocked(comm, request, std::move(mbuf));
}

RetiredChannels::Withdrawal RetiredChannels::WatchWithdrawal(DunxComm comm) {
    const std::lock_guard lock(mutex_);
    // Creates the record if there is none, so that the flag handed out is the very one that
    // NoteWithdrawal changes later.
    return kept_[comm].withdrawn;
}

// The largest buffer is left out, so a single one never withdraws the communicator, whatever its
// size. Buffers of 3, 5 and 4 units sum to 12, and the 7 besides the largest are held against the
// limit. Without buffers this is 0, and the subtraction cannot wrap because the sum includes the
// largest.
bool RetiredChannels::KeptBeyondBound(const Kept& kept) {
    uint64_t largest = 0;
    for (const KeptBuffer& buffer : kept.buffers) largest = std::max(largest, buffer.bytes);
    return kept.bytes - largest > KEPT_BYTES_LIMIT;
}

// Holds the buffer until its request ends. One that comes without a request cannot be tested, so
// it stays until the communicator is finalized.
void RetiredChannels::KeepLocked(DunxComm comm, DunxRequest request, bkx::MbufPtr mbuf) {
    if (request == 0 && mbuf == nullptr) return;
    // Set even if the request proves to have ended; the next ReapAll works the value out anew.
    if (request != 0) holdsWork_ = true;
    // What the library has done with already needs no keeping.
    if (request != 0 && HasEnded(request)) return;
    Kept& kept = kept_[comm];
    // The size is read before the move below, which leaves mbuf empty.
    const uint64_t bytes = mbuf == nullptr ? 0 : BufferBytes(mbuf.get());
    kept.buffers.push_back({request, std::move(mbuf), bytes});
    kept.bytes += bytes;
    NoteWithdrawal(comm, kept);
}

void RetiredChannels::NoteWithdrawal(DunxComm comm, const Kept& kept) {
    const bool withdrawn = KeptBeyondBound(kept);
    // Goes on only when the state flips, so the log and the wake-up come once for each change and
    // not for each buffer.
    if (kept.withdrawn->exchange(withdrawn) == withdrawn) return;
    if (withdrawn) {
        BKX_LOG_ERROR(
            "Communicator[%lu] keeps [%lu] bytes of buffers that the library may still use, more than [%lu] besides "
            "the largest: it takes no new work until they are freed.",
            comm, kept.bytes, KEPT_BYTES_LIMIT);
        return;
    }
    BKX_LOG_INFO("Communicator[%lu] keeps [%lu] bytes of buffers that the library may still use, and works again.",
                 comm, kept.bytes);
    // Its senders wait as for a full tag; its receivers never stopped.
    for (uint32_t resIndex = 0; resIndex < bkx::GlobalCfg::GetInstance().GetResIndexCount(); ++resIndex) {
        EntityManager::GetInstance(resIndex).SupplyEvent(EVENT_FULL_TO_NOT_FULL);
    }
}

void RetiredChannels::RetireSender(const CommChannel& channel, const std::string& entity, Requests requests,
                                   HalfSentBuffer unsent, bool lostTrack) {
    // The stream of a sender goes by DIRECTION_RECV, here and in MaySend; that of a receiver goes
    // by DIRECTION_SEND. A mix-up would file the remains where the next entity does not look.
    const std::lock_guard lock(mutex_);
    Remains& remains = Keep(Stream(channel, DIRECTION_RECV), entity, std::move(requests));
    if (unsent.mbuf != nullptr) remains.unsent.push_back(std::move(unsent));
    if (lostTrack) LoseTrack(remains);
    ReapAll();
}

void RetiredChannels::RetireReceiver(const CommChannel& channel, const std::string& entity, Requests requests,
                                     MessageSequence sequence, std::deque<DunxMessage> undiscarded) {
    const std::lock_guard lock(mutex_);
    Remains& remains = Keep(Stream(channel, DIRECTION_SEND), entity, std::move(requests));
    // The newest receiver's sequence replaces the stored one, while undiscarded messages are added
    // behind those of earlier receivers.
    remains.sequence = sequence;
    std::move(undiscarded.begin(), undiscarded.end(), std::back_inserter(remains.undiscarded));
    ReapAll();
}

// Tries the owed messages of this stream at once, without regard to their pace, and answers false
// while any are left. A new sender that went ahead regardless could overtake its predecessor's
// messages.
bool RetiredChannels::MaySend(const CommChannel& channel) {
    const std::lock_guard lock(mutex_);
    const Stream stream(channel, DIRECTION_RECV);
    ReapAll(&stream);
    const auto found = remains_.find(stream);
    return found == remains_.end() || !found->second.OwesMessages();
}

// Lets a new receiver carry on from where the last one of the stream stopped. A stream without a
// record starts with a fresh sequence.
MessageSequence RetiredChannels::GetSequence(const CommChannel& channel) {
    const std::lock_guard lock(mutex_);
    const Stream stream(channel, DIRECTION_SEND);
    ReapAll(&stream);
    const auto found = remains_.find(stream);
    return found == remains_.end() ? MessageSequence() : found->second.sequence;
}

void RetiredChannels::HandOn(const CommChannel& channel, const CachedEnvelope& envelope) {
    const std::lock_guard lock(mutex_);
    // Creates the record if needed and replaces an envelope that was not taken.
    remains_[Stream(channel, DIRECTION_SEND)].handedOn = envelope;
}

std::optional<CachedEnvelope> RetiredChannels::TakeHandedOn(const CommChannel& channel) {
    const std::lock_guard lock(mutex_);
    const auto found = remains_.find(Stream(channel, DIRECTION_SEND));
    // The exchange empties the record, so an envelope is handed out once.
    return found == remains_.end() ? std::nullopt : std::exchange(found->second.handedOn, std::nullopt);
}

void RetiredChannels::Reap() {
    // Spares the mutex on the common path, as each completion event comes through here. Work
    // retired just after this look is not lost, since the retiring call reaps on its own.
    if (!holdsWork_) return;
    const std::lock_guard lock(mutex_);
    ReapAll();
}

void RetiredChannels::AddComm(DunxComm comm) {
    const std::lock_guard lock(mutex_);
    // While the communicator is listed here, ReapAll keeps the records of its streams even when
    // they are idle, and with them the sequences.
    openComms_.insert(comm);
}

int32_t RetiredChannels::FinalizeComm(DunxComm comm) {
    const int32_t ret = DunxFinalizeComm(comm);
    // After a failure nothing has been changed here, so all buffers and records stay as they were.
    if (ret != DUNX_OK) return ret;

    const std::lock_guard lock(mutex_);
    // Taken off the list before the reap, which can then drop the idle records of this
    // communicator.
    openComms_.erase(comm);
    ReapAll();  // lets the library forget the requests too
    for (auto entry = remains_.begin(); entry != remains_.end();) {
        entry = entry->first.comm == comm ? remains_.erase(entry) : std::next(entry);
    }
    // The library uses none of them any more. A withdrawal ends with them, and the channels that outlive the
    // communicator find it gone.
    if (const auto found = kept_.find(comm); found != kept_.end()) {
        found->second.buffers.clear();
        found->second.bytes = 0;
        // With the sum at 0 this lifts a withdrawal and wakes the waiting senders. It must come
        // before the record is erased.
        NoteWithdrawal(comm, found->second);
        kept_.erase(found);
    }
    NoteOwedMessages();
    return DUNX_OK;
}

void RetiredChannels::Clear() {
    const std::lock_guard lock(mutex_);
    // Adds the communicators that only a retired stream still names, so that they are finalized
    // too.
    for (const auto& [stream, remains] : remains_) openComms_.insert(stream.comm);
    // The exchange empties the list before the loop, so the reap below sees no communicator as
    // open. One that fails to close is logged and the rest still get their turn.
    for (const DunxComm comm : std::exchange(openComms_, {})) {
        const int32_t ret = DunxFinalizeComm(comm);
        if (ret != DUNX_OK) BKX_LOG_ERROR("Failed to destroy mivo handle, dunx ret is[%d].", ret);
    }
    // Every buffer that a communicator kept is the library's no more, and nothing is woken at the stop.
    kept_.clear();
    ReapAll();
    remains_.clear();
    claimed_.clear();
    holdsWork_ = false;
    NoteOwedMessages();
}

RetiredChannels::Remains& RetiredChannels::Keep(const Stream& stream, const std::string& entity, Requests requests) {
    holdsWork_ = true;
    // Joins what an earlier entity of the same stream left. Its requests stay in front, which
    // keeps the order that DropEndedRequests relies on.
    Remains& remains = remains_[stream];
    remains.entity = entity;
    std::move(requests.begin(), requests.end(), std::back_inserter(remains.requests));
    return remains;
}

// One full pass: frees what has ended, sends what is owed and due, drops records that nobody
// needs, and works out holdsWork_ and the owed state again. The stream in asked is tried even
// before its time.
void RetiredChannels::ReapAll(const Stream* asked) {
    ReapKept();
    // Kept buffers without a request do not count as work, since no further test can free them.
    bool holdsWork = std::any_of(kept_.begin(), kept_.end(), [](const auto& entry) {
        const auto& buffers = entry.second.buffers;
        return std::any_of(buffers.begin(), buffers.end(), [](const KeptBuffer& kept) { return kept.request != 0; });
    });
    const uint64_t nowUs = bkx::NowUs();
    for (auto entry = remains_.begin(); entry != remains_.end();) {
        auto& [stream, remains] = *entry;
        DropEndedRequests(remains);
        // Heads go first, then resets, then discards. A refusal sets nextSendUs, which holds back
        // all three for this stream until then.
        if (remains.OwesMessages() && (nowUs >= remains.nextSendUs || (asked != nullptr && stream == *asked))) {
            SendHeads(stream, remains);
            SendResets(stream, remains);
            DiscardMessages(stream, remains);
        }
        holdsWork = holdsWork || remains.HoldsWork();
        // An idle record still matters while it carries an envelope to hand on or its communicator
        // is open, because the next receiver asks it for the sequence.
        const bool needed = remains.HoldsWork() || remains.handedOn || openComms_.count(stream.comm) != 0;
        entry = needed ? std::next(entry) : remains_.erase(entry);
    }
    holdsWork_ = holdsWork;
    NoteOwedMessages();
}

void RetiredChannels::ReapKept() {
    for (auto& [comm, kept] : kept_) {
        auto& buffers = kept.buffers;
        // Moves the ended buffers behind the running ones and keeps the order of both: running A,
        // ended B, running C becomes A, C, B, and B is cut off. Each request is tested just once.
        const auto ended = std::stable_partition(buffers.begin(), buffers.end(), [](const KeptBuffer& buffer) {
            return buffer.request == 0 || !HasEnded(buffer.request);
        });
        if (ended == buffers.end()) continue;
        for (auto buffer = ended; buffer != buffers.end(); ++buffer) {
            kept.bytes -= buffer->bytes;
            if (buffer->mbuf != nullptr) BKX_RUN_LOG_INFO("Free a kept mbuf of [%lu] bytes.", buffer->bytes);
        }
        buffers.erase(ended, buffers.end());
        // The sum has shrunk, which may end a withdrawal.
        NoteWithdrawal(comm, kept);
    }
}

void RetiredChannels::NoteOwedMessages() {
    const bool owes =
        std::any_of(remains_.begin(), remains_.end(), [](const auto& entry) { return entry.second.OwesMessages(); });
    // The periodic supply is raised and lowered only when the state changes, so the two calls stay
    // paired: three reaps in a row that find debts raise it once.
    if (owes == std::exchange(owesMessages_, owes)) return;
    bkx::StatisticManager& statistics = bkx::StatisticManager::GetInstance();
    statistics.SetMessagesOwed(owes);
    if (owes) {
        statistics.IncSupplyPeriodic();
    } else {
        statistics.DecSupplyPeriodic();
    }
}

// Sends the heads of half-sent messages, oldest first. A continue drops the front through
// pop_front, while the return for a passing refusal leaves it in place for a later reap.
void RetiredChannels::SendHeads(const Stream& stream, Remains& remains) {
    for (; !remains.unsent.empty(); remains.unsent.pop_front()) {
        HalfSentBuffer& buffer = remains.unsent.front();
        UncompletedRequest head;
        const int32_t ret = Send(stream, remains, buffer.privInfo, buffer.privSize, head.request);
        if (ret == DUNX_OK) {
            // The buffer now belongs to the request, and is freed when the request is dropped from
            // the front of the queue.
            head.mbuf = std::move(buffer.mbuf);
            remains.requests.push_back(std::move(head));
            DropEndedRequests(remains);
            continue;
        }
        if (ret == DUNX_INVALID_HANDLE) continue;  // the communicator has gone, and with it the peer's stream
        if (MayPassLater(ret)) {
            PauseSends(remains, ret);
            return;
        }
        BKX_LOG_ERROR("Tag[%u] DunxIsend head fail", stream.tag);
        // If the library may have posted the head, the buffer is kept with that request. If not,
        // it joins the queue under request 0, which counts as ended, and so is freed as soon as
        // all requests before it have ended.
        if (!PostedNothing(ret)) {
            KeepLocked(stream.comm, head.request, std::move(buffer.mbuf));
        } else {
            // The request of its data may still be under way, and holds no buffer of its own.
            remains.requests.emplace_back().mbuf = std::move(buffer.mbuf);
        }
        LoseTrack(remains);
    }
}

void RetiredChannels::LoseTrack(Remains& remains) {
    BKX_LOG_ERROR("A message of entity[%s] may or may not have reached the peer, whose receiver is reset now.",
                  remains.entity.c_str());
    // Set, not added: a second loss starts the full number of resets again and does not double it.
    remains.resetsOwed = RESET_MESSAGES;
}

// Each reset that the library refuses is asked for again at the next pace, not at once: one that may have gone out
// ends with the peer's next send, whose completion would otherwise bring the next one.
void RetiredChannels::SendResets(const Stream& stream, Remains& remains) {
    // Waits until no head is left, so that a reset does not get in front of a message that is
    // still to go out.
    if (!remains.unsent.empty() || remains.resetsOwed == 0) return;
    while (remains.resetsOwed != 0) {
        UncompletedRequest reset;
        const int32_t ret = Send(stream, remains, ResetMessage().data(), RESET_MESSAGE_COUNT, reset.request);
        if (ret == DUNX_OK) {
            // Counted down only for a send that the library accepted, so a pause resumes with the
            // number that is left.
            --remains.resetsOwed;
            remains.requests.push_back(std::move(reset));
            continue;
        }
        if (ret == DUNX_INVALID_HANDLE) {
            // The communicator has gone, so there is no stream left to reset.
            remains.resetsOwed = 0;
            return;
        }
        // One more does no harm, since a reset receiver drops all until the next link message; but the library may
        // hold a request for this one.
        if (!PostedNothing(ret) && reset.request != 0) remains.requests.push_back(std::move(reset));
        PauseSends(remains, ret);
        return;
    }
    BKX_RUN_LOG_INFO("Tag[%u] is reset, entity:[%s].", stream.tag, remains.entity.c_str());
}

// Takes each message that the old receiver had matched but not received, with no buffer and a
// count of 0, so that it is finished in the library.
void RetiredChannels::DiscardMessages(const Stream& stream, Remains& remains) {
    for (; !remains.undiscarded.empty(); remains.undiscarded.pop_front()) {
        UncompletedRequest discard;
        discard.isDiscard = true;
        const int32_t ret = DunxImrecv(nullptr, 0, DUNX_TYPE_BYTE, &remains.undiscarded.front(), &discard.request);
        if (ret == DUNX_OK) {
            if (remains.refusals.Succeed()) BKX_LOG_INFO("Tag[%u] takes receives again.", stream.tag);
            remains.requests.push_back(std::move(discard));
            continue;
        }
        BKX_LOG_STREAK(remains.refusals, "Tag[%u] DunxImrecv answered [%d] for a message that entity[%s] left.",
                       stream.tag, ret, remains.entity.c_str());
        // Only a message that was surely not taken stays in front for another try. Otherwise it is
        // dropped from the list, and a request that may exist is kept until it ends.
        if (!TookNothing(ret)) {
            KeepLocked(stream.comm, discard.request, nullptr);  // taken or not, nobody can ask for it again
            continue;
        }
        PauseSends(remains, ret);
        return;
    }
}

void RetiredChannels::PauseSends(Remains& remains, int32_t ret) {
    // After a full tag the next reap may try again; after another refusal it has to wait for the
    // pace. A time that has passed blocks nothing, so a success does not need to reset it.
    remains.nextSendUs = ret == DUNX_TAG_FULL ? 0 : bkx::NowUs() + OWED_SEND_PACE_US;
}

// Stops at the first request that still runs, even if later ones have ended. That order is what
// protects a buffer queued under request 0 behind the requests that may still use it.
void RetiredChannels::DropEndedRequests(Remains& remains) {
    for (; !remains.requests.empty() && HasEnded(remains.requests.front().request); remains.requests.pop_front()) {
        if (remains.requests.front().mbuf != nullptr) {
            BKX_RUN_LOG_INFO("Success to free mbuf for entity[%s] when uninit entity.", remains.entity.c_str());
        }
    }
}

}  // namespace tvr
