#include "base/statemachine.h"

#include "core/time.h"

namespace base {

FiniteStateMachine::FiniteStateMachine(std::vector<std::unique_ptr<StateStep>> steps) : steps_(std::move(steps)) {}

FiniteStateMachine::~FiniteStateMachine() {
  if (StateStep* step = StepAt(state_)) step->Exit(*this);
}

void FiniteStateMachine::SetState(uint32_t index) {
  const uint32_t target = index < steps_.size() ? index : kNoState;
  if (target == state_) return;
  StateStep* current = StepAt(state_);
  StateStep* next = StepAt(target);
  if (current == next) return;
  const uint32_t before = state_;
  // An Exit that moves the machine itself does not exit the same step twice.
  if (current && !exiting_) {
    exiting_ = true;
    current->Exit(*this);
    exiting_ = false;
  }
  if (state_ != before) return;
  state_ = target;
  if (next) next->Enter(*this);
}

void FiniteStateMachine::NextState() {
  // kNoState + 1 would wrap to the first step and restart finished work.
  if (state_ == kNoState) return;
  SetState(state_ + 1);
}

void FiniteStateMachine::Process() {
  StateStep* step = StepAt(state_);
  if (!step) return;
  current_time_ = Time_GetCurrent();
  step->Process(*this);
}

}  // namespace base
