#pragma once

#include <cstdint>

#include "common/busy_flag.h"
#include "common/global_cfg.h"
#include "gateway/fsm_types.h"
#include "veltra/hal_types.h"

namespace tvr {

// Handles the events of the collective library: it probes the source channels for messages and tests the requests of
// both sides. Any worker may call; one at a time handles each kind of event for a resource index, and no handler
// waits for another.
class DunxProcess {
public:
    static DunxProcess& GetInstance();

    // These answer FSM_FAILED when another worker is handling the same kind. That worker then submits the event anew.
    FsmStatus ProcessRecvRequestEvent(const event_info& event, uint32_t deviceId, uint32_t resIndex);
    FsmStatus ProcessSendCompletionEvent(const event_info& event, uint32_t deviceId, uint32_t resIndex);
    FsmStatus ProcessRecvCompletionEvent(const event_info& event, uint32_t deviceId, uint32_t resIndex);

    FsmStatus ProcessCongestionReliefEvent(const event_info& event, uint32_t deviceId, uint32_t resIndex);

    // The keep-alive of the statistics thread.
    FsmStatus SupplyEvents(uint32_t resIndex);

    // Ends what is left of the channels, so that the library holds no buffer. Call it at the stop, after the workers
    // are joined and every route is unbound.
    void Shutdown();

private:
    bkx::PerResIndex<bkx::BusyFlag> recvRequestBusy_;
    bkx::PerResIndex<bkx::BusyFlag> sendCompletionBusy_;
    bkx::PerResIndex<bkx::BusyFlag> recvCompletionBusy_;
};

}  // namespace tvr
