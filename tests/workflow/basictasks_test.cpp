// The basic task types beyond what the document runs show: Sleep's limits,
// its whole seconds and its cancel, the "break" stop, Implode, the handler
// shared by three names, and handlers of the wrong class.

#include "workflow/basictasks.h"

#include <gtest/gtest.h>

#include <string>

#include "core/class.h"
#include "core/debug.h"
#include "core/platform_path.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/defaulttasks.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

using workflow_test::CountLinesEnding;
using workflow_test::FakeClock;
using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::Pump;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;

// Runs during static initialization, so the environment is registered before the tests start;
// googletest owns the object, and the variable exists only to make the call happen.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// Finds the text anywhere in a line, so checks can stop before the time that the wait lines carry.
bool LineContains(const TestWorkflow& w, std::string_view text) {
  for (const std::string& line : w.lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(SleepTaskTest, WaitsWholeSeconds) {
  FakeClock clock(0);
  TestWorkflow w(R"({"nap": {"type": "Sleep", "seconds": 2.9}, "short": {"type": "Sleep", "seconds": 0.5}})");
  Notifications seen({"WorkflowEvent"});
  Workflow_RunTask(w, "nap", nullptr, nullptr, nullptr);
  Pump();
  EXPECT_TRUE(LineContains(w, "Waiting 2.90 seconds - "));
  // The fraction is cut, not rounded: 2.9 is logged as 2.90 but waits 2 seconds, so nothing has
  // completed at 1.999 and one more millisecond ends it.
  FakeClock::Advance(1.999);
  Pump();
  EXPECT_EQ(seen.Count("WorkflowEvent", "Complete"), 0u);
  FakeClock::Advance(0.001);
  Pump();
  ASSERT_EQ(seen.Count("WorkflowEvent", "Complete"), 1u);
  EXPECT_TRUE(Holds(seen.Infos("WorkflowEvent", "Complete")[0], R"("successful":true)"));
  EXPECT_TRUE(LineContains(w, "Wait completed - "));
  EXPECT_TRUE(LineContains(w, "Event nap completed in 2s"));
  // "Waiting" and "Wait completed" carry the time; the task's own "Complete"
  // adds no second "Wait" line.
  EXPECT_EQ(CountLinesEnding(w.lines, " GMT"), 2);

  // Half a second waits nothing.
  FakeClock::Advance(1);
  Workflow_RunTask(w, "short", nullptr, nullptr, nullptr);
  Pump();
  // The count runs on from the nap, so 2 means "short" completed with no clock advance after its
  // start; 0.5 is cut to 0.
  EXPECT_EQ(seen.Count("WorkflowEvent", "Complete"), 2u);
}

TEST(SleepTaskTest, LimitsAndAMissingArgument) {
  FakeClock clock;
  // The limit is the largest signed 32-bit number of milliseconds, 2147483647; one more,
  // 2147483.648 seconds, is refused. Both print as 2147483.65 because the log rounds to two
  // decimals.
  TestWorkflow w(R"({"longest": {"type": "Sleep", "seconds": 2147483.647},
                     "tooLong": {"type": "Sleep", "seconds": 2147483.648},
                     "none": {"type": "Sleep"}, "text": {"type": "Sleep", "seconds": "soon"}})");
  EXPECT_TRUE(Holds(RunToEnd(w, "tooLong"), R"("errors":["Task_Error_InvalidArg"])"));
  EXPECT_TRUE(w.Logged("Sleep timeout 2147483.65 seconds is too long"));
  EXPECT_TRUE(Holds(RunToEnd(w, "none"), R"("errors":["Task_Error_MissingArg"])"));
  EXPECT_TRUE(w.Logged("\"seconds\" argument not defined"));
  EXPECT_TRUE(Holds(RunToEnd(w, "text"), R"("errors":["Task_Error_MissingArg"])"));
  // The longest wait is taken: the task waits until cancelled.
  Workflow_RunTask(w, "longest", nullptr, nullptr, nullptr);
  ASSERT_TRUE(workflow_test::PumpUntil([&] { return LineContains(w, "Waiting 2147483.65 seconds - "); }));
  // Cancelling spares the test from moving the clock by almost 25 days to end the task.
  EXPECT_TRUE(Workflow_CancelTasks(w));
  Pump();
}

TEST(SleepTaskTest, ACancelEndsTheWaitAndTheTimerFindsNoOne) {
  FakeClock clock(0);
  TestWorkflow w(R"({"nap": {"type": "Sleep", "seconds": 10}})");
  Notifications seen({"WorkflowEvent", "Sleep"});
  Workflow_RunTask(w, "nap", nullptr, nullptr, nullptr);
  Pump();
  TaskStruct* task = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(w, "nap", &task));
  EXPECT_TRUE(Task_Cancel(task));
  Pump();
  ASSERT_EQ(seen.Count("WorkflowEvent", "Complete"), 1u);
  EXPECT_TRUE(Holds(seen.Infos("WorkflowEvent", "Complete")[0], R"("cancelled":true)"));
  EXPECT_TRUE(LineContains(w, "Wait cancelled - "));
  // The task and its handler are gone; the timer still fires, unheard.
  EXPECT_FALSE(Workflow_FindTaskByName(w, "nap", &task));
  FakeClock::Advance(10);
  Pump();
  // Counts the timer's own notification, which went out although nothing in the workflow was left
  // to log "Wait completed".
  EXPECT_EQ(seen.Count("Sleep", "Complete"), 1u);
  EXPECT_FALSE(LineContains(w, "Wait completed"));
}

TEST(EndTaskTest, BreakWithoutADebuggerGoesOn) {
  FakeClock clock;
  TestWorkflow w(R"({"stop": {"type": "End", "break": true, "exitCode": 7.9},
                     "plain": {"type": "End"}})");
  // Starts from 0 so that a 7 can come only from the task, which cuts 7.9 to a whole number.
  Debug_SetExitCode(0);
  EXPECT_TRUE(Holds(RunToEnd(w, "stop"), R"("successful":true)"));
  EXPECT_TRUE(w.Logged("Break requested without a debugger attached; going on"));
  EXPECT_EQ(Debug_ExitCode(), 7);
  Debug_SetExitCode(0);
  EXPECT_TRUE(Holds(RunToEnd(w, "plain"), R"("successful":true,"cancelled":false,"errors":[])"));
}

TEST(EndTaskTest, AnotherNameBoundToTheHandlerFails) {
  FakeClock clock;
  TestWorkflow w(R"({"odd": {"type": "Finish"}})");
  // Borrows the End type's functions and changes only the name, so the name alone makes the run
  // fail.
  const ITask renamed{"Finish", kEndTaskType.Create, kEndTaskType.AddRef, kEndTaskType.Release};
  Workflow_RegisterTaskHandler(w, &renamed);
  EXPECT_TRUE(Holds(RunToEnd(w, "odd"), R"("errors":["Task_Error_InvalidArg"])"));
}

TEST(ImplodeTaskTest, RecordsThePathToRemoveAtExit) {
  FakeClock clock;
  TestWorkflow w(R"({"path": {"type": "Implode", "path": "/tmp/{lower:GONE}"}, "self": {"type": "Implode"}})");
  // The macro in the path is expanded before the path is recorded: {lower:GONE} becomes gone.
  EXPECT_TRUE(Holds(RunToEnd(w, "path"), R"("successful":true)"));
  EXPECT_TRUE(w.Logged("Imploding"));
  EXPECT_EQ(WorkflowApp_GetImplodePath(), "/tmp/gone");
  EXPECT_TRUE(Holds(RunToEnd(w, "self"), R"("successful":true)"));
  // Without a path the task records the running program's own file.
  EXPECT_EQ(WorkflowApp_GetImplodePath(), Platform_GetModuleFilename(nullptr));
  // The recorded path outlives the workflow and now names the test program, so it is overwritten
  // before other tests run.
  WorkflowApp_SetImplodePath("");
}

TEST(NotificationTaskTest, NeedsAnEvent) {
  FakeClock clock;
  TestWorkflow w(R"({"none": {"type": "Notification", "content": {"a": 1}}})");
  EXPECT_TRUE(Holds(RunToEnd(w, "none"), R"("errors":["Task_Error_MissingArg"])"));
  EXPECT_TRUE(w.Logged("\"event\" argument not defined"));
}

TEST(BasicTaskDeathTest, AHandlerOfAnotherClassAborts) {
  // Re-runs the test program for each death check instead of only forking, which stays reliable
  // when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ClassStruct other{};
  // The first argument is the class id that the handlers compare with their own; it comes back in
  // the message as "was 0x11111111".
  other.Init(0x11111111, nullptr);
  void* handle = &other;
  // Release takes the address of the handle, AddRef the handle itself; both check the class. The
  // .* covers the pointer value, which differs between runs.
  EXPECT_DEATH(kSleepTaskType.Release(&handle), "Class mismatch pointer .* expected 0x2f6b2793 but was 0x11111111");
  EXPECT_DEATH(kEndTaskType.AddRef(&other), "expected 0x5f860722");
  EXPECT_DEATH(kStatusTaskType.Create(nullptr), "Pointer is NULL");
}

}  // namespace
