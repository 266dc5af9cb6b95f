/*
 * Adds up the costs of scheduling cycles and collective events and prints them. A cycle fills
 * marker_ between ResetMarker and EndMarker, which logs it and repeats a slow or late one in the
 * run log. An event clears its own record, gathers the costs of its calls there and ends in its
 * DoMarkerFor call, which does nothing unless the profiling mode is open. Some accumulators are
 * cleared for each event, while the delays and the isend and imrecv totals run on until
 * ResetStatistics.
 */
#include "common/profile_manager.h"

#include <algorithm>

#include "common/bind_cpu_utils.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/run_context.h"
#include "tramline/status.h"

namespace bkx {
namespace {

// Both limits are compared with microsecond values, so they are half a second and 20 ms.
constexpr uint64_t LOG_THRESHOLD_US = 500000;
constexpr uint64_t ZEL_LOG_THRESHOLD_US = 20000;

// The cycle's lines have a place for three values that never vary.
constexpr uint32_t MARKER_EVENT = 0;
constexpr uint32_t MARKER_STATE_ENDED = 1;
constexpr uint32_t MARKER_FULL_QUEUE_NUM = 0;

// Without samples the answer is 0, since 0.0 / 0 would put a NaN into the log line.
double Average(double total, uint64_t count) {
    return count == 0 ? 0 : total / static_cast<double>(count);
}

}  // namespace

// An accumulator as the log shows it.
struct ProfileManager::Figures {
    uint64_t count;
    // From here on the values are in microseconds, already divided by the time factor.
    double total;
    double average;
    double max;
};

// The order of the members matters: EndCompletion fills them by position, and the completion
// markers unpack them by position under names of their own.
struct ProfileManager::CompletionFigures {
    uint64_t eventCount;
    double totalCost;
    Figures testSome;
    Figures disposal;
    Figures reqProcComp;
};

void ProfileManager::Accumulator::Add(uint64_t cost) {
    count.fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(cost, std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a
    // larger value. If 9 and 7 race to replace 5 and 9 wins, the 7 fails once, sees 9 and gives
    // up.
    uint64_t seen = max.load(std::memory_order_relaxed);
    while (cost > seen && !max.compare_exchange_weak(seen, cost, std::memory_order_relaxed)) continue;
}

void ProfileManager::Accumulator::Reset() {
    for (auto* field : {&count, &total, &max}) field->store(0, std::memory_order_relaxed);
}

ProfileManager::Figures ProfileManager::Read(const Accumulator& accumulator) const {
    // The count is loaded once, so the printed average always fits the count and total beside it:
    // 4 samples of 10 us in total give 2.5.
    const uint64_t count = accumulator.count;
    const double total = ToUs(accumulator.total);
    return {count, total, Average(total, count), ToUs(accumulator.max)};
}

void ProfileManager::InitProfileManager(uint32_t deviceId) {
    mode_ = 0;
    // The host test comes first, so the device is asked for its kind only when the process does
    // not run on a host.
    logThresholdTick_ = !InHostContext() && BindCpuUtils::IsZel(deviceId) ? ZEL_LOG_THRESHOLD_US : LOG_THRESHOLD_US;
    BKX_RUN_LOG_INFO("ProfileManager logThresholdTick is [%lu]", logThresholdTick_);
}

int32_t ProfileManager::UpdateProfilingMode(uint32_t mode) {
    // Costs are added whatever the mode is, so opening it first drops what was gathered while it
    // was off. Closing it keeps the totals.
    if (mode == PROFILING_MODE_OPEN) ResetStatistics();
    mode_ = mode;
    BKX_RUN_LOG_INFO("Success to update profiling mode:[%u].", mode);
    return BKX_OK;
}

void ProfileManager::ResetStatistics() {
    summaryCount_ = 0;
    isend_.Reset();
    imrecv_.Reset();
    // Only the parts shared by all event records are cleared here; the per-call accumulators are
    // cleared when the next event begins. The list needs its type spelled out because the three
    // addresses are of different derived types. A minDelay of 0 is a placeholder that CountEvent
    // replaces at the first event.
    for (EventRecord* record : std::initializer_list<EventRecord*>{&recvReq_, &recvComp_, &sendComp_}) {
        record->delays.Reset();
        record->minDelay = 0;
    }
}

// `startUs` must come from NowUs(), the clock it is subtracted from.
void ProfileManager::EndMarker(uint64_t startUs) {
    marker_.startStamp = startUs;
    marker_.totalCost = NowUs() - startUs;
    DoMarker();
    // Either value alone is enough: a cycle of 3000 us that began 600000 us late passes a limit of
    // 500000. A value equal to the limit does not.
    if (std::max(marker_.totalCost, marker_.schedDelay) > logThresholdTick_) DoErrorLog();
}

void ProfileManager::DoMarker() {
    BKX_LOG_INFO(
        "Time cost info: {event:%u, state:%u, schedTimes:%lu, schedDelay:%lu, startStamp:%lu, dequeueNum:%lu, enqueueNum:%lu, copyCost:%lu, fullQueueNum:%u, srcQueueNum:%u, relationCost:%lu, f2NFCost:%lu, totalCost:%lu}.",
        MARKER_EVENT, MARKER_STATE_ENDED, marker_.schedTimes, marker_.schedDelay, marker_.startStamp,
        marker_.dequeueNum, marker_.enqueueNum, marker_.copyCost, MARKER_FULL_QUEUE_NUM, marker_.srcQueueNum,
        marker_.relationCost, marker_.f2NFCost, marker_.totalCost);
    // The summary depends on the profiling mode alone, and is written even where the level
    // suppresses the line above.
    if (IsOpen()) LogSummary();
}

void ProfileManager::DoErrorLog() const {
    BKX_RUN_LOG_INFO(
        "DoErrorLog:Time out info:{event:%u, state:%u, schedTimes:%lu, schedDelay:%lu, startStamp:%lu, dequeueNum:%lu, enqueueNum:%lu, copyCost:%lu, fullQueueNum:%u, srcQueueNum:%u, relationCost:%lu, f2NFCost:%lu, totalCost:%lu}",
        MARKER_EVENT, MARKER_STATE_ENDED, marker_.schedTimes, marker_.schedDelay, marker_.startStamp,
        marker_.dequeueNum, marker_.enqueueNum, marker_.copyCost, MARKER_FULL_QUEUE_NUM, marker_.srcQueueNum,
        marker_.relationCost, marker_.f2NFCost, marker_.totalCost);
}

void ProfileManager::LogSummary() {
    // This counts the summaries since the last reset, and is what the line prints as schedTimes;
    // the marker's own schedTimes is a different number.
    const uint64_t count = ++summaryCount_;
    const Figures isend = Read(isend_);
    const Figures imrecv = Read(imrecv_);
    const Figures recvReq = Read(recvReq_.delays);
    const Figures recvComp = Read(recvComp_.delays);
    const Figures sendComp = Read(sendComp_.delays);
    BKX_RUN_LOG_INFO(
        "Dunx time cost info: {schedTimes[%lu], dunxIsend[MivoSendInfNum:%lu, MivoSendInfCost:%.2f, average:%.2f, max:%.2f]}, DunxImrecv[MivoRecvInfNum:%lu, MivoRecvInfCost:%.2f, average:%.2f, max:%.2f]}, recvReqEschedDelay[max: %.2f, average: %.2f, min: %.2f], recvCompEschedDelay[max: %.2f, average: %.2f, min: %.2f], sendCompEschedDelay[max: %.2f, average: %.2f, min: %.2f].",
        count, isend.count, isend.total, isend.average, isend.max, imrecv.count, imrecv.total, imrecv.average,
        imrecv.max, recvReq.max, recvReq.average, ToUs(recvReq_.minDelay), recvComp.max, recvComp.average,
        ToUs(recvComp_.minDelay), sendComp.max, sendComp.average, ToUs(sendComp_.minDelay));
}

// Call before the event's first measured call, since costs added earlier are wiped here. The
// running delays stay, and so does imrecv_, which AddImrecvCost feeds alongside the per-event
// imrecv.
void ProfileManager::ResetRecvReqMarker(uint64_t schedTimes, uint64_t schedDelay) {
    recvReq_.schedTimes = schedTimes;
    recvReq_.schedDelay = schedDelay;
    for (auto* calls : {&recvReq_.improbe, &recvReq_.getCount, &recvReq_.imrecv, &recvReq_.mbufAlloc}) calls->Reset();
}

void ProfileManager::CompletionRecord::Reset(uint64_t times, uint64_t delay) {
    schedTimes = times;
    schedDelay = delay;
    for (auto* calls : {&testSome, &reqProcComp, &disposal}) calls->Reset();
}

uint64_t ProfileManager::CountEvent(EventRecord& record) {
    // This must come before the Add: a count of zero is the only sign that there is no minimum
    // yet. After a reset, delays of 7 and then 4 give minima of 7 and 4, where a plain comparison
    // with the initial 0 would stay at 0.
    if (record.delays.count == 0 || record.schedDelay < record.minDelay) record.minDelay = record.schedDelay;
    record.delays.Add(record.schedDelay);
    // The answer includes the present event, so the first one after a reset is number 1.
    return record.delays.count;
}

void ProfileManager::DoMarkerForRecvReqEvent(uint64_t startUs) {
    if (!IsOpen()) return;
    // The elapsed time is taken before the reads and the formatting, so that it does not include
    // them.
    const double totalCost = ToUs(NowUs() - startUs);
    const uint64_t count = CountEvent(recvReq_);
    const Figures improbe = Read(recvReq_.improbe);
    const Figures getCount = Read(recvReq_.getCount);
    const Figures imrecv = Read(recvReq_.imrecv);
    const Figures alloc = Read(recvReq_.mbufAlloc);
    BKX_RUN_LOG_INFO(
        "Dunx time cost info: {recv request event, count[%lu], schedTimes[%lu], schedDelay[%lu], totalCost[%.2f], startStamp[%lu], dunxImprobe[count:%lu, total:%.2f, average:%.2f, max:%.2f], dunxGetCount[count:%lu, total:%.2f, average:%.2f, max:%.2f], dunxImrecv[count:%lu, total:%.2f, average:%.2f, max:%.2f], mbufAlloc[count:%lu, total:%.2f, average:%.2f, max:%.2f]}.",
        count, recvReq_.schedTimes, recvReq_.schedDelay, totalCost, startUs, improbe.count, improbe.total,
        improbe.average, improbe.max, getCount.count, getCount.total, getCount.average, getCount.max, imrecv.count,
        imrecv.total, imrecv.average, imrecv.max, alloc.count, alloc.total, alloc.average, alloc.max);
}

ProfileManager::CompletionFigures ProfileManager::EndCompletion(CompletionRecord& record, uint64_t startUs) {
    // Braced initializers are evaluated from left to right, so the event is counted before the
    // clock is read.
    return {CountEvent(record), ToUs(NowUs() - startUs), Read(record.testSome), Read(record.disposal),
            Read(record.reqProcComp)};
}

void ProfileManager::DoMarkerForRecvCompEvent(uint64_t startUs) {
    if (!IsOpen()) return;
    // `enqueue` is the record's disposal member. The last group of the line spreads the polling
    // time over requests instead of calls: 3 calls of 12 us in total that complete 6 requests
    // average 4 us a call and 2 us a request.
    const auto [count, totalCost, test, enqueue, request] = EndCompletion(recvComp_, startUs);
    BKX_RUN_LOG_INFO(
        "Dunx time cost info: {recv completion event, count[%lu], schedTimes[%lu], schedDelay[%lu], totalCost[%.2f], startStamp[%lu], dunxTestSome[count:%lu, total:%.2f, average:%.2f, max:%.2f], enqueue[count:%lu, total:%.2f, average:%.2f, max:%.2f], reqProcComp[count:%lu, total:%.2f, average:%.2f, max:%.2f], testSomeReq[count:%lu, total:%.2f, average:%.2f]}.",
        count, recvComp_.schedTimes, recvComp_.schedDelay, totalCost, startUs, test.count, test.total, test.average,
        test.max, enqueue.count, enqueue.total, enqueue.average, enqueue.max, request.count, request.total,
        request.average, request.max, request.count, test.total, Average(test.total, request.count));
}

void ProfileManager::DoMarkerForSendCompEvent(uint64_t startUs) {
    if (!IsOpen()) return;
    // The same figures as for receiving, except that disposal here is the time spent freeing sent
    // buffers.
    const auto [count, totalCost, test, mbufFree, request] = EndCompletion(sendComp_, startUs);
    BKX_RUN_LOG_INFO(
        "Dunx time cost info: {send completion event, count[%lu], schedTimes[%lu], schedDelay[%lu], totalCost[%.2f], startStamp[%lu], dunxTestSome[count:%lu, total:%.2f, average:%.2f, max:%.2f], mbufFree[count:%lu, total:%.2f, average:%.2f, max:%.2f], reqProcComp[count:%lu, total:%.2f, average:%.2f, max:%.2f], testSomeReq[count:%lu, total:%.2f, average:%.2f]}.",
        count, sendComp_.schedTimes, sendComp_.schedDelay, totalCost, startUs, test.count, test.total, test.average,
        test.max, mbufFree.count, mbufFree.total, mbufFree.average, mbufFree.max, request.count, request.total,
        request.average, request.max, request.count, test.total, Average(test.total, request.count));
}

}  // namespace bkx
