#pragma once

#include "gateway/fsm/state_base.h"

namespace tvr {

// Where a source rests while it has nothing to take. A message begins its turn.
class IdleState : public StateBase {
public:
    FsmStatus PreProcess(Entity& /*entity*/) const override { return FsmStatus::FSM_SUCCESS; }
    FsmStatus ProcessMessage(Entity& entity, const InnerMsg& msg) const override;
    FsmStatus PostProcess(Entity& entity) const override { return entity.ChangeState(FSM_PEEK_STATE); }

    // For a source that waits for decisions, in whichever state it rests: offers its oldest record to the receivers
    // that are known, and then the next, as long as records finish. Answers success or routes changed.
    static FsmStatus ProcessWaitingData(Entity& entity);

protected:
    // False: the source must not dequeue now, and answers `result`.
    static bool BeginTurn(Entity& entity, FsmStatus& result);
    // The status query, and what follows from it; `mayBreak` for a source that can break for good while it is idle.
    FsmStatus TakeTurn(Entity& entity, bool mayBreak) const;
};

// A channel's source, which ends its routes when its link has broken for good.
class ChannelIdleState : public IdleState {
public:
    FsmStatus ProcessMessage(Entity& entity, const InnerMsg& msg) const override;
};

// A group has no queue to ask; its dequeue looks at the members.
class GroupIdleState : public IdleState {
public:
    FsmStatus ProcessMessage(Entity& entity, const InnerMsg& msg) const override;
};

}  // namespace tvr
