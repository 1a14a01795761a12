// The step machine: entering may pass several steps at once, an Exit that
// moves the machine wins, processing stamps the time, the end is final,
// and destruction exits the current step.

#include "base/statemachine.h"

#include <gtest/gtest.h>

#include <string>

#include "core/time.h"

namespace {

double FakeNow() { return 42; }

// Records calls as "E0 P1 X2"; skip makes Enter move on at once.
struct Step : base::StateStep {
  Step(std::string& log, int id, bool skip = false) : log(log), id(id), skip(skip) {}
  void Enter(base::FiniteStateMachine& m) override {
    log += "E" + std::to_string(id) + " ";
    if (skip) m.NextState();
  }
  void Process(base::FiniteStateMachine& m) override {
    log += "P" + std::to_string(id) + "@" + std::to_string(static_cast<int>(m.GetCurrentTime())) + " ";
  }
  void Exit(base::FiniteStateMachine& m) override {
    log += "X" + std::to_string(id) + " ";
    if (jump_on_exit >= 0) {
      const int to = jump_on_exit;
      jump_on_exit = -1;
      m.SetState(static_cast<uint32_t>(to));
    }
  }
  std::string& log;
  int id;
  bool skip;
  int jump_on_exit = -1;
};

std::vector<std::unique_ptr<base::StateStep>> Steps(std::string& log, std::vector<bool> skips) {
  std::vector<std::unique_ptr<base::StateStep>> out;
  for (size_t i = 0; i < skips.size(); ++i) out.push_back(std::make_unique<Step>(log, static_cast<int>(i), skips[i]));
  return out;
}

TEST(FiniteStateMachine, EnterMayPassSeveralStepsAndTheEndIsFinal) {
  Time_CurrentOverride(FakeNow);
  std::string log;
  {
    base::FiniteStateMachine m(Steps(log, {true, true, false, true}));
    m.Process();  // no step yet
    m.SetState(0);
    EXPECT_EQ(m.GetState(), 2u);
    m.Process();
    m.NextState();  // 3 skips on past the end
    EXPECT_EQ(m.GetState(), base::FiniteStateMachine::kNoState);
    m.NextState();  // stays at the end, never wraps to the start
    EXPECT_EQ(m.GetState(), base::FiniteStateMachine::kNoState);
    m.SetState(2);
    m.SetState(2);  // same state: nothing
  }
  EXPECT_EQ(log, "E0 X0 E1 X1 E2 P2@42 X2 E3 X3 E2 X2 ");
  Time_CurrentOverride(nullptr);
}

TEST(FiniteStateMachine, AnExitThatMovesTheMachineWins) {
  std::string log;
  auto steps = Steps(log, {false, false, false});
  auto* first = static_cast<Step*>(steps[0].get());
  base::FiniteStateMachine m(std::move(steps));
  m.SetState(0);
  first->jump_on_exit = 2;
  m.SetState(1);
  EXPECT_EQ(m.GetState(), 2u);
  m.SetState(99);  // past the end: no step
  EXPECT_EQ(m.GetState(), base::FiniteStateMachine::kNoState);
  EXPECT_EQ(log, "E0 X0 E2 X2 ");
}

}  // namespace
