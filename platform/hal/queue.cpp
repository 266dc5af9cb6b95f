/*
 * Resets, drains and reports on a queue, beside the inline paths that move handles. Open clears
 * what belonged to the last lifetime, Close frees the buffers still queued, and Describe combines
 * the settings, the ring's totals and the figures of both sides. PeekLength takes no mutex, so it
 * has to cope with consumers that move the front meanwhile.
 */
#include "queue.h"

#include <unistd.h>

#include <algorithm>

namespace veltra {
namespace {

constexpr int32_t NO_SUBSCRIBER = -1;

void DescribeSubscriber(const EventGroup* group, int32_t& groupId, int32_t& pid) {
    groupId = group == nullptr ? NO_SUBSCRIBER : static_cast<int32_t>(group->Id());
    pid = group == nullptr ? NO_SUBSCRIBER : getpid();
}

}  // namespace

bool Queue::Open(const QueueCreateAttr& attr) {
    settings_ = {};
    std::copy_n(attr.name, QUEUE_NAME_SIZE, settings_.name.begin());
    for (Side& side : sides_) {
        side.subscriber = nullptr;
        side.refusals = side.eventsRaised = side.eventsLost = 0;
        side.lastMove = 0;
    }
    // Comes last: calls without the mutex get in once the ring is open, and the resets above would
    // wipe out their subscriptions and figures.
    return ring_.Open(attr.depth);
}

void Queue::Close() {
    for (const Handle handle : ring_.Close()) FreeHandle(handle);
}

QueueInfo Queue::Describe() const {
    const Side& producers = sides_[QUEUE_EVENT_ENQUEUE];
    const Side& consumers = sides_[QUEUE_EVENT_F2NF];
    const Ring::Totals totals = ring_.CountTotals();
    uint32_t state = QUEUE_STATE_NORMAL;
    GetFillState(state);

    QueueInfo info{};
    std::copy(settings_.name.begin(), settings_.name.end(), info.name);
    // Popped is read before pushed, so traffic in between can inflate the difference but not make
    // it negative. With depth 4, popped 10 and pushed 16, the 6 is capped to 4.
    info.size = static_cast<int32_t>(std::min<uint64_t>(totals.pushed - totals.popped, ring_.Depth()));
    info.depth = static_cast<int32_t>(ring_.Depth());
    info.status = static_cast<int32_t>(state);
    info.workMode = static_cast<int32_t>(settings_.workMode);
    DescribeSubscriber(producers.subscriber, info.subGroupId, info.subPid);
    DescribeSubscriber(consumers.subscriber, info.subF2NFGroupId, info.subF2NFPid);
    info.enqueCnt = totals.pushed;
    info.dequeCnt = totals.popped;
    info.enqueFailCnt = producers.refusals;
    info.dequeFailCnt = consumers.refusals;
    info.enqueEventOk = producers.eventsRaised;
    info.enqueEventFail = producers.eventsLost;
    info.f2nfEventOk = consumers.eventsRaised;
    info.f2nfEventFail = consumers.eventsLost;
    info.lastEnqueTime.tv_sec = producers.lastMove;
    info.lastDequeTime.tv_sec = consumers.lastMove;
    return info;
}

DrvResult Queue::PeekLength(uint64_t& dataLength) const {
    for (;;) {
        Ring::Front front{};
        const DrvResult result = ring_.Look(front);
        if (result != DRV_OK) return result;
        const uint64_t length = QueuedLength(front.handle);
        // Once the front has moved, its buffer may have been freed, so the length read counts for
        // nothing.
        if (ring_.IsStillFront(front)) {
            dataLength = length;
            return DRV_OK;
        }
    }
}

}  // namespace veltra
