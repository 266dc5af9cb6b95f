// The dynamic linker prefers the program's definitions of the driver calls below to the driver's own.
#include "support/call_gate.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>

#include "support/waiting.h"

namespace bkx::test {
namespace {

using Place = std::tuple<DriverCall, uint32_t, uint32_t, Moment>;

// Relaxed, so that an unarmed gate orders no threads and hides no race from the thread sanitizer.
std::atomic<bool> g_armed{false};

// Not in the CallGate, which may be gone before the thread it held has woken up.
std::mutex g_mutex;
std::condition_variable g_opened;
std::optional<Place> g_place;
// Counts the openings. A held thread waits for this to differ from the number it saw on arrival,
// so it gets away even if a new gate has been armed before it wakes up.
uint64_t g_openings = 0;

// Holds the first thread that reaches the armed place; other calls go straight through. The wait
// gives up the mutex, so Open can take it while a thread is held.
void Pass(const Place& place) {
    if (!g_armed.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(g_mutex);
    // An empty g_place equals no place, so a thread that read g_armed just before it was cleared
    // passes here.
    if (g_place != place) return;
    // With the place gone, later calls at it pass; clearing g_armed is what Catches looks for.
    g_place.reset();
    g_armed.store(false, std::memory_order_relaxed);
    const uint64_t openings = g_openings;
    g_opened.wait(lock, [openings] { return g_openings != openings; });
}

Moment MomentAfter(bool refused) {
    return refused ? Moment::AFTER_REFUSAL : Moment::AFTER_SUCCESS;
}

template <typename Function>
Function* DriversOwn(const char* name) {
    // RTLD_NEXT starts the search after this object; an ordinary lookup would find the gated
    // function again, which would then call itself.
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

template <typename Function, typename... Rest>
int32_t Gated(DriverCall call, Function* function, uint32_t dev, uint32_t id, Rest... rest) {
    Pass({call, dev, id, Moment::BEFORE});
    const int32_t result = function(dev, id, rest...);
    Pass({call, dev, id, MomentAfter(result != DRV_OK)});
    return result;
}

}  // namespace

CallGate::CallGate(DriverCall call, const client::Queue& queue, Moment moment) {
    const std::lock_guard lock(g_mutex);
    g_place = {call, queue.DeviceId(), queue.Id(), moment};
    g_armed.store(true, std::memory_order_relaxed);
}

testing::AssertionResult CallGate::Catches() const {
    // Open clears g_armed as well, so success tells of a caught thread only while the gate has not
    // been opened.
    if (Eventually([] { return !g_armed.load(std::memory_order_relaxed); })) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no thread came to the gate";
}

void CallGate::Open() {
    const std::lock_guard lock(g_mutex);
    // Disarms a gate that nobody reached, so that a later call is not held.
    g_place.reset();
    g_armed.store(false, std::memory_order_relaxed);
    ++g_openings;
    g_opened.notify_all();
}

}  // namespace bkx::test

using bkx::test::DriverCall;
using bkx::test::DriversOwn;
using bkx::test::Gated;

int32_t halQueueGetStatus(uint32_t dev, uint32_t id, uint32_t item, uint32_t length, void* out) {
    static const auto own = DriversOwn<decltype(halQueueGetStatus)>(__func__);
    bkx::test::Pass({DriverCall::GET_STATUS, dev, id, bkx::test::Moment::BEFORE});
    const int32_t result = own(dev, id, item, length, out);
    // `out` is read only after a successful call. An empty queue counts as the refusal here, and a
    // call that fails passes as AFTER_SUCCESS.
    const bool empty = result == DRV_OK && *static_cast<const uint32_t*>(out) == QUEUE_STATE_EMPTY;
    bkx::test::Pass({DriverCall::GET_STATUS, dev, id, bkx::test::MomentAfter(empty)});
    return result;
}

int32_t halQueueEnQueue(uint32_t dev, uint32_t id, Mbuf* mbuf) {
    static const auto own = DriversOwn<decltype(halQueueEnQueue)>(__func__);
    return Gated(DriverCall::ENQUEUE, own, dev, id, mbuf);
}

int32_t halQueueEnQueueBuff(uint32_t dev, uint32_t id, const BuffIovec* from, int32_t timeout) {
    static const auto own = DriversOwn<decltype(halQueueEnQueueBuff)>(__func__);
    return Gated(DriverCall::COPY_IN, own, dev, id, from, timeout);
}

int32_t halQueueDeQueueBuff(uint32_t dev, uint32_t id, const BuffIovec* into, int32_t timeout) {
    static const auto own = DriversOwn<decltype(halQueueDeQueueBuff)>(__func__);
    return Gated(DriverCall::COPY_OUT, own, dev, id, into, timeout);
}
