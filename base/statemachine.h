#pragma once
// An ordered list of steps with a current index: the shape of a
// repository's refresh, sync and erase work. Entering a step may move on
// at once, so one SetState can pass several steps.

#include <cstdint>
#include <memory>
#include <vector>

namespace base {

class FiniteStateMachine;

class StateStep {
 public:
  virtual ~StateStep() = default;
  virtual void Enter(FiniteStateMachine&) {}
  virtual void Process(FiniteStateMachine&) {}
  virtual void Exit(FiniteStateMachine&) {}
};

class FiniteStateMachine {
 public:
  static constexpr uint32_t kNoState = 0xFFFFFFFF;

  explicit FiniteStateMachine(std::vector<std::unique_ptr<StateStep>> steps);
  // Runs the current step's Exit.
  virtual ~FiniteStateMachine();
  FiniteStateMachine(const FiniteStateMachine&) = delete;
  FiniteStateMachine& operator=(const FiniteStateMachine&) = delete;

  // Indices past the last step mean no step.
  void SetState(uint32_t index);
  // Without a current step nothing happens.
  void NextState();
  // Stamps the current time and processes the current step.
  void Process();

  uint32_t GetState() const { return state_; }
  double GetCurrentTime() const { return current_time_; }
  size_t StepCount() const { return steps_.size(); }

 private:
  StateStep* StepAt(uint32_t index) const { return index < steps_.size() ? steps_[index].get() : nullptr; }

  double current_time_ = 0;
  uint32_t state_ = kNoState;
  bool exiting_ = false;
  std::vector<std::unique_ptr<StateStep>> steps_;
};

}  // namespace base
