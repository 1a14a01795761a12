// Outcomes: the forms an outcome value takes, the subtask a name starts and
// its refusals, results travelling back to the parent, the answer a script
// caller gets, and a chain of subtasks as deep as the engine allows.

#include "workflow/subaction.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/notification.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

namespace {

using workflow_test::FakeClock;
using workflow_test::FromJSON;
using workflow_test::PumpUntil;
using workflow_test::TestWorkflow;
using workflow_test::ToJSON;

// The test framework takes ownership of the environment, so nothing here deletes it. Registering
// it during static initialisation puts it in place before any test runs.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// What the last callback brought. The count shows a callback that came twice, and the result is
// turned into text inside the callback, so no dictionary has to outlive it.
struct Done {
  int calls = 0;
  TaskStruct* task = nullptr;
  std::string result;
};

bool OnDone(TaskStruct* task, void* user, void* result) {
  auto* done = static_cast<Done*>(user);
  ++done->calls;
  done->task = task;
  done->result = ToJSON(result);
  return true;
}

// Compared as text, so the order of the keys matters as much as their values.
constexpr const char* kOk = R"({"successful":true,"cancelled":false,"errors":[],"warnings":[]})";

class SubActionTest : public ::testing::Test {
 protected:
  // Each key of "parent" is one form an outcome can take. The parent itself is never started, so
  // the Start notifications gathered here come from its subtasks.
  SubActionTest()
      : workflow_(R"({
  "parent": {"type": "Manual", "next": "child", "optional": "child?", "absent": "nobody?", "missing": "nobody",
             "action": {"action": "child", "note": "override", "extra": 1}, "noAction": {"note": "x"},
             "number": 5, "list": ["child"], "macro": "{which}?", "failing": "bad"},
  "child": {"type": "Log", "message": "child", "note": "own"},
  "bad": {"type": "End", "error": "Bad_Error"}
})") {
    // The parent is of type Manual, so the handler is registered before the task is created.
    Workflow_RegisterTaskHandler(workflow_, &workflow_test::kManualType);
    EXPECT_TRUE(Workflow_CreateTask(workflow_, "parent", nullptr, nullptr, &parent_));
    NotificationCenter_AddObserver("Task", "Start", this, OnStart);
  }
  // The observer points at this object. It goes before the members are destroyed, so a
  // notification sent while the workflow is torn down cannot reach a dead starts_.
  ~SubActionTest() override { NotificationCenter_RemoveObserver("Task", "Start", this, OnStart); }

  static bool OnStart(void* user, const char*, const char*, const char*, void* info) {
    static_cast<SubActionTest*>(user)->starts_.push_back(ToJSON(info));
    return true;
  }

  // Runs the outcome and passes until its callback came.
  Done Run(const char* outcome, const char* info = nullptr) {
    // The callback writes into this local through its address, which is why the wait below comes
    // before the return.
    Done done;
    void* given = info ? FromJSON(info) : nullptr;
    EXPECT_TRUE(Task_RunSubActionNext(parent_, outcome, given, &done, OnDone));
    // The caller's reference is dropped before the wait, so a callback on a later pass gets no
    // help from it in keeping the info alive.
    if (given) Dictionary_Release(&given);
    EXPECT_TRUE(PumpUntil([&] { return done.calls > 0; }));
    return done;
  }

  // Declared before the workflow, so it is constructed first and destroyed last.
  FakeClock clock_;
  TestWorkflow workflow_;
  TaskStruct* parent_ = nullptr;
  std::vector<std::string> starts_;
};

TEST_F(SubActionTest, OutcomeFormsAndWhatTheCallbackGets) {
  Workflow_AddMacro(workflow_, "which", "nobody");
  // An outcome that names no task hands the given info back: "noAction" has no "action" key, so
  // {"given":1} returns unchanged with 0 starts. A skipped optional task gives null instead. A
  // null line means that no log text is checked.
  struct Case {
    const char* outcome;
    const char* info;
    const char* result;
    size_t starts;
    const char* line;
  } cases[] = {
      {"next", nullptr, kOk, 1, "Running subtask child"},
      {"optional", nullptr, kOk, 1, "Running subtask child"},
      {"absent", nullptr, "null", 0, "Skipping subtask nobody"},
      {"noAction", R"({"given": 1})", R"({"given":1})", 0, nullptr},
      {"number", R"({"given": 2})", R"({"given":2})", 0, nullptr},
      {"list", nullptr, "null", 0, nullptr},
      {"undefined", R"({"given": 3})", R"({"given":3})", 0, nullptr},
      // The name is expanded before the "?" is looked for.
      {"macro", nullptr, "null", 0, "Skipping subtask nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // The cases share one fixture, so the starts and log lines of the case before must go or the
    // counts would add up.
    starts_.clear();
    workflow_.lines.clear();
    const Done done = Run(c.outcome, c.info);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.task, parent_);
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(starts_.size(), c.starts);
    if (c.line) {
      EXPECT_TRUE(workflow_.Logged(c.line));
    }
  }
  // Neither a skipped optional task nor a value that names no task counts as an error of the
  // parent.
  EXPECT_FALSE(Task_HasError(parent_, nullptr));
  // The same outcome now expands to "child?", which exists, so the task runs once where "nobody?"
  // was skipped.
  Workflow_AddMacro(workflow_, "which", "child");
  starts_.clear();
  EXPECT_EQ(Run("macro").result, kOk);
  EXPECT_EQ(starts_.size(), 1u);
}

TEST_F(SubActionTest, AnActionRunsItsTaskWithTheOtherKeysOverItsDefinition) {
  EXPECT_EQ(Run("action").result, kOk);
  ASSERT_EQ(starts_.size(), 1u);
  // The child's own note "own" gives way to "override", "extra" is added at the end, and type and
  // message stay. The "action" key only picks the task and is left out of the definition. A search
  // is used because the Start info holds more than the definition.
  EXPECT_NE(starts_[0].find(R"("child":{"type":"Log","message":"child","note":"override","extra":1})"),
            std::string::npos)
      << starts_[0];
  EXPECT_EQ(starts_[0].find("\"action\""), std::string::npos);
  TaskStruct* child = nullptr;
  ASSERT_TRUE(Workflow_FindTaskByName(workflow_, "child", &child));
  // The child can still be found by name after its callback came, and the workflow and the task
  // agree on its parent.
  EXPECT_EQ(Workflow_GetParentTaskHandle(workflow_, child), parent_);
  EXPECT_EQ(Task_GetParentTaskHandle(child), parent_);
}

TEST_F(SubActionTest, AMissingTaskFailsTheParent) {
  // Without the "?" a missing task is an error, unlike "absent" above. The callback still comes,
  // with null, so a caller waiting for it is not left hanging.
  EXPECT_EQ(Run("missing").result, "null");
  EXPECT_TRUE(Task_HasError(parent_, kTaskErrorMissingSubTask));
  EXPECT_TRUE(workflow_.Logged("Cannot find task nobody"));
}

TEST_F(SubActionTest, ACancelledParentRunsNoSubtask) {
  // The cancelled error alone is enough to stop the outcome. The child exists and could run, yet
  // it is only logged and the callback gets null.
  Task_AddError(parent_, kTaskErrorCancelled);
  EXPECT_EQ(Run("next").result, "null");
  EXPECT_TRUE(starts_.empty());
  EXPECT_TRUE(workflow_.Logged("Cancelled subtask child"));
}

TEST_F(SubActionTest, AFailingOutcomeFailsTheParentsResultButNotItsOwnLists) {
  // The outcome is read from the task's dictionary at completion, so setting it after creation is
  // early enough. The subtask's Bad_Error shows up in the parent's result, while the parent's own
  // error list stays empty.
  Dictionary_SetStringByKey(Task_GetDictionaryHandle(parent_), "success", "bad");
  Done done;
  Task_SetCompletionCallback(parent_, &done, OnDone);
  Task_Complete(parent_, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return done.calls > 0; }));
  EXPECT_EQ(done.result, R"({"successful":false,"cancelled":false,"errors":["Bad_Error"],"warnings":[]})");
  EXPECT_FALSE(Task_HasError(parent_, nullptr));
  // A subtask that cannot start fails the result the same way.
  TaskStruct* other = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow_, "parent", nullptr, nullptr, &other));
  Dictionary_SetStringByKey(Task_GetDictionaryHandle(other), "success", "nobody");
  Done second;
  Task_SetCompletionCallback(other, &second, OnDone);
  Task_Complete(other, nullptr);
  // No pass is needed before this check: nothing was started, so the callback has already run
  // inside Task_Complete.
  EXPECT_EQ(second.result,
            R"({"successful":false,"cancelled":false,"errors":["Task_Error_MissingSubTask"],"warnings":[]})");
}

TEST_F(SubActionTest, AScriptCallerGetsTheResultThroughItsCallback) {
  workflow_test::TestPage page;
  // The answer names the parent as its sender, not the subtask that produced the result.
  const std::string sender = Class_ConvertToInstanceId(parent_);
  EXPECT_TRUE(Task_RunSubActionInterop(parent_, "next", "cb-42"));
  ASSERT_TRUE(PumpUntil([&] { return !page.batches.empty(); }));
  EXPECT_EQ(page.batches[0], std::string(R"([{"callbackId":"cb-42","type":"Task","sender":")") + sender +
                                 R"(","info":)" + kOk + "}]");
  // Nothing to run: an empty info, at once.
  page.batches.clear();
  // A native callback would get null here; the page gets an empty dictionary. The message is
  // queued, and one Interop_Process call delivers it.
  EXPECT_TRUE(Task_RunSubActionInterop(parent_, "undefined", "cb-43"));
  Interop_Process();
  ASSERT_EQ(page.batches.size(), 1u);
  EXPECT_EQ(page.batches[0], std::string(R"([{"callbackId":"cb-43","type":"Task","sender":")") + sender +
                                 R"(","info":{}}])");
}

TEST(SubActionChainTest, ADeepChainEndsAtTheLimitAndUnwindsFlat) {
  FakeClock clock;
  // The task names itself as its success outcome, so each level that succeeds starts another until
  // the engine refuses one.
  TestWorkflow workflow(R"({"deep": {"type": "Log", "message": "level", "success": "deep"}})");
  // Only the lines that matter are kept.
  struct Lines {
    int refused = 0;
    // The log callback is a plain variadic function, so it cannot capture anything; the counter is
    // reached through the user pointer. Only the end of the line is compared, as the text in front
    // varies.
    static bool Keep(void* user, const char* format, ...) {
      std::string line;
      va_list args;
      va_start(args, format);
      String_VPrintFormat(format, line, args);
      va_end(args);
      if (line.ends_with("Subtask deep refused: more than 10000 tasks in one chain of subtasks"))
        ++static_cast<Lines*>(user)->refused;
      return true;
    }
  } lines;
  Workflow_SetLogCallback(workflow, &lines, Lines::Keep);
  workflow_test::Notifications seen({"WorkflowEvent"});
  long starts = 0;
  const auto count = [](void* user, const char*, const char*, const char*, void*) {
    ++*static_cast<long*>(user);
    return true;
  };
  NotificationCenter_AddObserver("Task", "Start", &starts, count);
  Workflow_QueueTask(workflow, "deep", nullptr, nullptr, nullptr);
  // The queued task completes only after the result has come back up through the whole chain, so
  // one Complete event means that every level has finished.
  ASSERT_TRUE(PumpUntil([&] { return seen.Count("WorkflowEvent", "Complete") == 1; }, 120));
  NotificationCenter_RemoveObserver("Task", "Start", &starts, count);
  // The log line puts the limit at 10000: that many tasks start, and the next one is refused
  // before its Start, hence exactly one refusal.
  EXPECT_EQ(starts, kTaskMaxSubTaskLevels);
  EXPECT_EQ(lines.refused, 1);
  const std::string result = seen.Infos("WorkflowEvent", "Complete")[0];
  // The error of the refused start at the bottom has travelled up to the result of the first task.
  EXPECT_NE(result.find(R"("successful":false,"cancelled":false,"errors":["Task_Error_InvalidArg"])"),
            std::string::npos)
      << result;
  // The whole chain has left the workflow.
  TaskStruct* task = nullptr;
  EXPECT_FALSE(Workflow_FindTaskByName(workflow, "deep", &task));
}

TEST(SubActionDeathTest, BadArgumentsAbort) {
  // One case starts a thread, so the child process runs the test binary afresh instead of going on
  // from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TaskStruct* task = Task_Create();
  EXPECT_DEATH(Task_RunSubAction(task, nullptr, nullptr, OnDone), "Pointer is NULL");
  EXPECT_DEATH(Task_RunSubTask(task, "x", nullptr, nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Task_RunSubAction(nullptr, "x", nullptr, OnDone), "Pointer is NULL");
  // The arguments are valid here, so only the thread check can abort. The expected text is a
  // regular expression, so its parentheses are escaped.
  EXPECT_DEATH(
      {
        std::thread other([&] { Task_RunSubAction(task, "x", nullptr, OnDone); });
        other.join();
      },
      "Assertion failed \\(Thread_GetMainId\\(\\) == Thread_GetCurrentId\\(\\)\\) Function not on main thread");
  // The aborts happened in child processes; in this one the task is still alive and has to be
  // released.
  Task_Release(&task);
}

}  // namespace
