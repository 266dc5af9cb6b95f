#pragma once

#include "common/log.h"
#include "gateway/entity.h"

namespace tvr {

// One state of the forwarding state machine. A state object holds no data; all it changes is in the entity.
//
// A change of state runs the entry of the next state at once, so one message carries a source through IDLE, PEEK,
// TRY_PUSH, PEEK and so on until a dequeue is refused. Each of these steps is the last call of the one before, which
// lets the compiler turn the chain into jumps.
class StateBase {
public:
    virtual ~StateBase() = default;

    // What the entity does on entering the state.
    virtual FsmStatus PreProcess(Entity& entity) const = 0;
    virtual FsmStatus ProcessMessage(Entity& entity, const InnerMsg& msg) const = 0;
    // The move to the usual next state.
    virtual FsmStatus PostProcess(Entity& entity) const = 0;
};

}  // namespace tvr

// The line with which a state announces itself; a macro, so that it names the state's own function.
#define TVR_LOG_STATE(LOG, entity)                                                                              \
    LOG("[FSM] Entity id:[%u] type:[%s] state:[%s] desc:[%s].", (entity).GetId(), (entity).GetEntityTypeName(), \
        (entity).GetStateName((entity).GetState()), (entity).GetDescription())
