// The worker task: refused starts, runs on the worker thread, cancels with
// and without a cancel callback, error ids and the unjoined-release abort.

#include "workflow/workertask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/platform_file.h"
#include "core/thread.h"
#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::PumpUntil;
using workflow_test::TestTask;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// What one test tells the callbacks to answer and what they report back. The counters and hold are
// atomic because the run callback uses them on the worker thread while the test polls them. The
// plain fields are left to the main thread. It is passed as the user pointer, so it has to outlive
// the callbacks.
struct Calls {
  bool startAnswer = true;
  bool cancelAnswer = true;
  std::atomic<int> start{0}, run{0}, cancel{0}, complete{0};
  std::atomic<int> runThread{0};
  std::atomic<bool> hold{false};  // the run waits while set
  bool completeBeforeStartReturned = false;
  bool inStart = false;
  TaskStruct* task = nullptr;
};

bool OnStartCb(WorkerTask*, void* user) {
  auto* c = static_cast<Calls*>(user);
  ++c->start;
  return c->startAnswer;
}
bool OnRunCb(WorkerTask* w, void* user) {
  auto* c = static_cast<Calls*>(user);
  c->runThread = Thread_GetCurrentId();
  while (c->hold.load()) Thread_Wait(5);
  // Set on the worker before the run is counted; the completion callback later hands the formatted
  // "Run_Error_7" to the task.
  WorkerTask_SetError(w, "Run_Error_%d", 7);
  ++c->run;
  return true;
}
bool OnCancelCb(WorkerTask*, void* user) {
  auto* c = static_cast<Calls*>(user);
  ++c->cancel;
  return c->cancelAnswer;
}
bool OnCompleteCb(WorkerTask* w, void* user) {
  auto* c = static_cast<Calls*>(user);
  if (c->inStart) c->completeBeforeStartReturned = true;
  ++c->complete;
  // The error has to reach the task before Task_Complete, so that it is there when the task ends.
  if (WorkerTask_HasError(w)) Task_AddError(c->task, WorkerTask_GetError(w).c_str());
  Task_Complete(c->task, nullptr);
  return true;
}

// Builds a worker attached to the task, leaving out the callbacks whose flag is false. The
// completion callback is always set, since it is what completes the task. The caller deletes the
// result.
WorkerTask* Bind(TaskStruct* task, Calls& c, bool withStart = true, bool withRun = true, bool withCancel = true) {
  c.task = task;
  WorkerTask* w = WorkerTask_Create();
  WorkerTask_SetTaskHandle(w, task);
  if (withStart) WorkerTask_SetStartCallback(w, &c, OnStartCb);
  if (withRun) WorkerTask_SetRunCallback(w, &c, OnRunCb);
  if (withCancel) WorkerTask_SetCancelCallback(w, &c, OnCancelCb);
  WorkerTask_SetCompleteCallback(w, &c, OnCompleteCb);
  return w;
}

TEST(WorkerTaskTest, RunsOnAWorkerThreadAndCompletesOnTheMain) {
  TestTask task("t", R"({"a": 1})");
  Calls c;
  WorkerTask* w = Bind(task, c);
  // The test never sets this itself; it comes from the worker calls in Bind.
  EXPECT_TRUE(Task_GetDelayedCancel(task));
  Task_Start(task);
  // Waits for the completion and not for the run: it comes last, and it needs this thread to pump.
  ASSERT_TRUE(PumpUntil([&] { return c.complete.load() == 1; }));
  EXPECT_EQ(c.run.load(), 1);
  EXPECT_NE(c.runThread.load(), Thread_GetMainId());
  EXPECT_EQ(Task_GetError(task, 0).value_or(""), "Run_Error_7");
  EXPECT_TRUE(WorkerTask_RequireArgument(w, "a"));
  EXPECT_FALSE(WorkerTask_RequireArgument(w, "b"));
  // The failed check replaced the "Run_Error_7" that the worker held until then.
  EXPECT_EQ(WorkerTask_GetError(w), "Task_Error_MissingArg");
  WorkerTask_Delete(&w);
  EXPECT_EQ(w, nullptr);
}

TEST(WorkerTaskTest, RefusedStartCompletesOnceInsideTheStart) {
  TestTask task("t", "{}");
  Calls c;
  c.startAnswer = false;
  WorkerTask* w = Bind(task, c);
  // Stays set through the pump as well, so a completion delivered by either call is flagged.
  c.inStart = true;
  Task_Start(task);
  workflow_test::Pump();
  c.inStart = false;
  EXPECT_TRUE(c.completeBeforeStartReturned);
  EXPECT_EQ(c.complete.load(), 1);
  EXPECT_EQ(c.run.load(), 0);
  WorkerTask_Delete(&w);  // no thread to join: no abort
}

TEST(WorkerTaskTest, NoRunCallbackStillCompletes) {
  TestTask task("t", "{}");
  Calls c;
  // Without a start callback the start counts as accepted, and without a run callback there is
  // nothing to fail, so the task completes with no errors.
  WorkerTask* w = Bind(task, c, false, false);
  Task_Start(task);
  ASSERT_TRUE(PumpUntil([&] { return c.complete.load() == 1; }));
  EXPECT_EQ(Task_GetErrorCount(task), 0);
  WorkerTask_Delete(&w);
}

TEST(WorkerTaskTest, UnhandledCancelCompletesAtOnceAndTheRunStillEnds) {
  // A missing cancel callback and one that answers false must have the same result.
  for (const bool withCallback : {false, true}) {
    SCOPED_TRACE(withCallback);
    Calls c;
    c.cancelAnswer = false;
    // Keeps the run in its wait loop, so the completion checked after the cancel can't come from
    // the run having finished.
    c.hold = true;
    WorkerTask* w;
    {
      TestTask task("t", "{}");
      w = Bind(task, c, true, true, withCallback);
      Task_Start(task);
      workflow_test::Pump();
      Task_Cancel(task);
      workflow_test::Pump();
      EXPECT_TRUE(Task_IsCompleted(task));
      EXPECT_TRUE(Task_HasError(task, "Task_Error_Cancelled"));
      // The owner and the task go while the run may still be going.
      WorkerTask_Delete(&w);
    }
    c.hold = false;
    ASSERT_TRUE(PumpUntil([&] { return c.complete.load() == 1; }));
    EXPECT_EQ(c.cancel.load(), withCallback ? 1 : 0);
  }
}

TEST(WorkerTaskTest, ErrorIdsFromCodes) {
  WorkerTask* w = WorkerTask_Create();
  struct Case {
    int code;
    const char* expected;
  } cases[] = {
      {100000 + ENOENT, "Platform_Error_Missing"},
      {100000 + EACCES, "Platform_Error_AccessDenied"},
      {0, "Platform_Error_None"},
  };
  for (const Case& c : cases) {
    // The id is the prefix, an underscore and the translated word.
    WorkerTask_SetErrorFromTranslate(w, "Platform_Error", c.code, Platform_TranslateError);
    EXPECT_EQ(WorkerTask_GetError(w), c.expected);
  }
  auto unknown = [](int) { return "Unknown"; };
  auto none = [](int) { return "None"; };
  // "Unknown" would lose the code, so the number takes its place: 42 gives "D_42".
  WorkerTask_SetErrorFromTranslate(w, "D", 42, unknown);
  EXPECT_EQ(WorkerTask_GetError(w), "D_42");
  // "None" for a code other than 0 would read as success, so the number is used here too; only
  // code 0 keeps the word.
  WorkerTask_SetErrorFromTranslate(w, "D", 43, none);
  EXPECT_EQ(WorkerTask_GetError(w), "D_43");
  WorkerTask_SetErrorFromTranslate(w, "D", 0, none);
  EXPECT_EQ(WorkerTask_GetError(w), "D_None");
  WorkerTask_Delete(&w);
}

TEST(WorkerTaskTest, NullTaskDetaches) {
  TestTask task("t", "{}");
  Calls c;
  WorkerTask* w = Bind(task, c);
  // Detaching takes back what Bind attached: the task starts, but the worker's start callback
  // isn't called.
  WorkerTask_SetTaskHandle(w, nullptr);
  Task_Start(task);
  workflow_test::Pump();
  EXPECT_EQ(c.start.load(), 0);
  WorkerTask_Delete(&w);
}

// The death test never sets the flag, so its run can't end and the thread is still unjoined when
// the last reference goes.
bool Block(WorkerTask*, void* user) {
  while (!static_cast<std::atomic<bool>*>(user)->load()) Thread_Wait(10);
  return true;
}

TEST(WorkerTaskDeathTest, ReleaseBeforeJoinAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestTask task("t", "{}");
        std::atomic<bool> go{false};
        WorkerTask* w = WorkerTask_Create();
        WorkerTask_SetTaskHandle(w, task);
        WorkerTask_SetRunCallback(w, &go, Block);
        Task_Start(task);
        workflow_test::Pump();
        // The run's own reference goes too, as if its completion were lost.
        void* self = w;
        Class_Release(&self);
        WorkerTask_Delete(&w);
      },
      "Worker task requires join before delete");
}

}  // namespace
