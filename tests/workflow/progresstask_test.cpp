// The "Progress" task type inside a workflow: shares of the chain, the
// rewritten "Task" "Status" reports, synthetic progress on the clock seam
// and the chain's edge cases.

#include "workflow/progresstask.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/workflow/workflow_test_util.h"
#include "workflow/task_internal.h"
#include "workflow/taskargs.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow_test;

// Runs Progress tasks over short chains and compares the sequence of overall progress values that
// the chain's "Task" "Status" reports carry. The Report type defined here replays numbers from its
// definition and then completes, which gives the chain known input. Overall extracts the rewritten
// values, so reports that Progress leaves alone drop out of the comparison. Both handlers have to
// be registered through Types before a workflow runs, and the last test moves a fake clock by
// hand.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// "Report": on the pass after its start, sets each number of "reports" as
// its progress, then completes.
bool ReportGo(void* user, const char*, const char*, const char*, void*) {
  auto* task = static_cast<TaskStruct*>(user);
  void* list = nullptr;
  // "reports" is optional: a task without it goes straight to completion.
  if (Dictionary_GetListByKey(Task_GetDictionaryHandle(task), "reports", &list)) {
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
      double value = 0;
      Dictionary_ItemGetFloat(list, item, &value);
      Task_SetProgress(task, value);
    }
  }
  Task_Complete(task, nullptr);
  return true;
}

bool ReportStart(void* user, const char*, const char*, const char*, void*) {
  // Posted with no delay instead of reported at once, so the start is handled fully before the
  // first progress value arrives.
  return NotificationCenter_FireAfterDelay("Report", "Go", Class_ConvertToInstanceId(user), 0, nullptr);
}

// The task serves as its own instance, and its id limits both observers to this task's events;
// several Report tasks run in one chain without hearing each other.
void* ReportCreate(TaskStruct* task) {
  NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), task, ReportStart);
  NotificationCenter_AddInstanceObserver("Report", "Go", Class_ConvertToInstanceId(task), task, ReportGo);
  return task;
}

// Has to name the same ids, user and functions as ReportCreate, or an observer would be left
// pointing to a task that is gone.
void ReportRelease(void** instance) {
  auto* task = static_cast<TaskStruct*>(*instance);
  if (!task) return;
  NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), task, ReportStart);
  NotificationCenter_RemoveInstanceObserver("Report", "Go", Class_ConvertToInstanceId(task), task, ReportGo);
  *instance = nullptr;
}

const ITask kReport{"Report", ReportCreate, nullptr, ReportRelease};

// The "overallProgress" values of the status reports seen, rounded to 1e-9.
std::vector<double> Overall(const Notifications& seen) {
  std::vector<double> out;
  for (const std::string& info : seen.Infos("Task", "Status")) {
    void* d = FromJSON(info);
    double value = 0;
    // Rounding lets the tests compare with plain equality although the shares are sums and
    // products of doubles. A report without the value adds nothing.
    if (Dictionary_GetFloatByKey(d, "overallProgress", &value)) out.push_back(std::round(value * 1e9) / 1e9);
    Dictionary_Release(&d);
  }
  return out;
}

class ProgressTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(WorkflowApp_InitMinimal("prog")); }
  void TearDown() override { WorkflowApp_RemoveMinimal(); }
  static void Types(TestWorkflow& workflow) {
    Workflow_RegisterTaskHandler(workflow, &kReport);
    Workflow_RegisterTaskHandler(workflow, &kManualType);
  }
};

TEST_F(ProgressTest, SharesOfTheChainMapIntoOneOverallProgress) {
  Notifications seen({"Task"});
  TestWorkflow workflow(R"(
install: {type: Progress, actions: [a, b, c]}
a: {type: Report, progressWeight: 0.5}
b: {type: Report, reports: [0.5, 0.5, 1.2, -0.3]}
c: {type: Report}
)");
  Types(workflow);
  const std::string result = RunToEnd(workflow, "install");
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  // a starts (0) and ends (0.5); b reports 0.625, the same value again
  // fires nothing, 1.2 gives 0 and -0.3 gives -1; b's end 0.75, c's 1.
  EXPECT_EQ(Overall(seen), (std::vector<double>{0, 0.5, 0.625, 0, -1, 0.75, 1}));
}

// Two tasks without a weight get 0.5 each, and 90 percent scales the end of the chain to (0.5 +
// 0.5) * 0.9 = 0.9.
TEST_F(ProgressTest, MaxPercentageScalesTheOverallValueAndTheBounds) {
  Notifications seen({"Task"});
  TestWorkflow workflow(R"(
install: {type: Progress, maxPercentage: 90, actions: [a, b]}
a: {type: Report}
b: {type: Report}
)");
  Types(workflow);
  RunToEnd(workflow, "install");
  const std::vector<double> overall = Overall(seen);
  ASSERT_FALSE(overall.empty());
  EXPECT_DOUBLE_EQ(overall.back(), 0.9);
  const std::string last = seen.Infos("Task", "Status").back();
  EXPECT_TRUE(Holds(last, R"("percent":0.9)")) << last;
  EXPECT_TRUE(Holds(last, R"("progressWeight":0.5)")) << last;
}

// The question mark makes a name optional, so "missing?" is passed over, while the same name
// without it in "broken" fails the whole task.
TEST_F(ProgressTest, TheChainEndsWhereADefinitionSaysAndSkipsOptionalNames) {
  Notifications seen({"Task"});
  TestWorkflow workflow(R"(
ending: {type: Progress, actions: ["missing?", a, b]}
a: {type: Report, taskChainEnd: true}
b: {type: Report, reports: [0.5]}
zero: {type: Progress, actions: [z, b]}
z: {type: Report, progressWeight: 0, reports: [0.5]}
broken: {type: Progress, actions: [missing]}
)");
  Types(workflow);
  std::string result = RunToEnd(workflow, "ending");
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  // Only a is in the chain: it takes the whole range; b's report is left alone.
  EXPECT_EQ(Overall(seen), (std::vector<double>{0, 1}));

  // The reports add up across runs, so the first run's values must go before the next comparison.
  seen.Clear();
  RunToEnd(workflow, "zero");
  // z takes no part: b is the whole chain.
  EXPECT_EQ(Overall(seen), (std::vector<double>{0, 0.5, 1}));

  result = RunToEnd(workflow, "broken");
  EXPECT_TRUE(Holds(result, kTaskErrorMissingArg)) << result;
  EXPECT_TRUE(workflow.Logged("Cannot find task missing"));
}

TEST_F(ProgressTest, SyntheticProgressCreepsOnTheClockAndPauses) {
  FakeClock clock(0);
  Notifications seen({"Task"});
  TestWorkflow workflow(R"(
install: {type: Progress, actions: [w]}
w: {type: Manual, progressWaitTime: 10, progressWaitInterval: 2}
)");
  Types(workflow);
  // RunToEnd would not do: w stays open until the test completes it near the end.
  Workflow_RunTask(workflow, "install", nullptr, nullptr, nullptr);
  TaskStruct* waited = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return Workflow_FindTaskByName(workflow, "w", &waited); }));
  TaskStruct* install = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(workflow, "install", &install));
  const char* instance = Class_ConvertToInstanceId(install->instance);
  Pump();
  EXPECT_TRUE(Overall(seen).empty());
  // Pumps twice, so that work queued while the first pass handles the timer is dealt with before
  // the values are read.
  auto step = [&](double seconds) {
    FakeClock::Advance(seconds);
    Pump();
    Pump();
  };
  step(1.5);
  EXPECT_TRUE(Overall(seen).empty());
  // The clock now stands at 2 seconds, one interval. Each interval adds 2 / 10 = 0.2, so this step
  // gives 0.2 and the next 0.4.
  step(0.5);
  step(2);
  EXPECT_EQ(Overall(seen), (std::vector<double>{0.2, 0.4}));
  NotificationCenter_Fire("Progress", "TogglePause", instance, nullptr);
  // Two full intervals pass during the pause and must add no report.
  step(2);
  step(2);
  EXPECT_EQ(Overall(seen).size(), 2u);
  NotificationCenter_Fire("Progress", "TogglePause", instance, nullptr);
  // Progress goes on from 0.4, so the paused time is not made up. Six steps would reach 1.6, but
  // it stops at 1 after three and the others report nothing new.
  for (int i = 0; i < 6; ++i) step(2);
  EXPECT_EQ(Overall(seen), (std::vector<double>{0.2, 0.4, 0.6, 0.8, 1}));
  // Completes the waiting task by hand, then pumps so that the chain can finish while the workflow
  // still exists.
  Task_Complete(waited, nullptr);
  Pump();
  Pump();
}

}  // namespace
