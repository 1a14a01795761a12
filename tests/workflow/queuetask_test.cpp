// The "Queue" and "Aggregate" task types run inside a workflow, with a
// recording task type as their actions; an aggregate's document also comes
// from the loopback document server.

#include "workflow/queuetask.h"

#include <gtest/gtest.h>

#include "core/webget.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow_test;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// "Rec": records its name and its "value" (or "-"), and fails when "fail" is true.
std::vector<std::string>& Runs() {
  static std::vector<std::string> runs;
  return runs;
}

bool RecStart(void* user, const char*, const char*, const char*, void*) {
  auto* task = static_cast<TaskStruct*>(user);
  std::string value = Task_GetStringArgument(task, "value").value_or("-");
  if (auto nested = Dictionary_GetStringByPath(Task_GetDictionaryHandle(task), "inner.value")) value += "/" + *nested;
  Runs().push_back(std::string(Task_GetName(task)) + ":" + value);
  if (Task_GetBooleanArgument(task, "fail", false)) Task_AddError(task, "Rec_Error");
  Task_Complete(task, nullptr);
  return true;
}

// A test type whose instance is its task, doing its work on "Task" "Start".
template <NotificationCenterCallback kStart>
void* ObserveStart(TaskStruct* task) {
  NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), task, kStart);
  return task;
}

template <NotificationCenterCallback kStart>
void StopObservingStart(void** instance) {
  auto* task = static_cast<TaskStruct*>(*instance);
  if (task) NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), task, kStart);
  *instance = nullptr;
}

const ITask kRec{"Rec", ObserveStart<RecStart>, nullptr, StopObservingStart<RecStart>};

class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    Runs().clear();
  }
  void TearDown() override { WorkflowApp_RemoveMinimal(); }
  // Loads the YAML document into the workflow and runs the task.
  std::string Run(TestWorkflow& workflow, const char* name) {
    Workflow_RegisterTaskHandler(workflow, &kRec);
    return RunToEnd(workflow, name, 30);
  }
  // The queue reports seen (only queues report "totalActions"), as JSON.
  static std::vector<std::string> Reports(const Notifications& seen) {
    std::vector<std::string> out;
    for (const std::string& info : seen.Infos("Task", "Status"))
      if (Holds(info, "totalActions")) out.push_back(info);
    return out;
  }
};

TEST_F(QueueTest, QueueRunsItsActionsInOrderAndStopsAtTheFirstFailure) {
  Notifications seen({"Task"});
  TestWorkflow workflow(R"(
q: {type: Queue, actions: [a, b, c]}
fails: {type: Queue, actions: [a, bad, c]}
optional: {type: Queue, actions: ["missing?", a]}
empty: {type: Queue, actions: []}
bare: {type: Queue}
a: {type: Rec, value: "1"}
b: {type: Rec}
bad: {type: Rec, fail: true}
c: {type: Rec, value: "{lower:X}"}
)");
  std::string result = Run(workflow, "q");
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  EXPECT_EQ(Runs(), (std::vector<std::string>{"a:1", "b:-", "c:x"}));
  const auto reports = Reports(seen);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_TRUE(Holds(reports.front(), R"("completeActions":0,"totalActions":3,"progress":0)")) << reports.front();
  EXPECT_TRUE(Holds(reports.back(), R"("completeActions":3,"totalActions":3,"progress":1)")) << reports.back();

  Runs().clear();
  seen.Clear();
  result = Run(workflow, "fails");
  EXPECT_TRUE(Holds(result, R"("successful":false)")) << result;
  EXPECT_TRUE(Holds(result, "Rec_Error")) << result;
  EXPECT_EQ(Runs(), (std::vector<std::string>{"a:1", "bad:-"}));
  const auto failing = Reports(seen);
  ASSERT_FALSE(failing.empty());
  EXPECT_TRUE(Holds(failing.back(), R"("completeActions":1)")) << failing.back();

  Runs().clear();
  result = Run(workflow, "optional");
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  EXPECT_EQ(Runs(), (std::vector<std::string>{"a:1"}));

  seen.Clear();
  result = Run(workflow, "empty");
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  const auto none = Reports(seen);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(Holds(none[0], R"("completeActions":0,"totalActions":0,"progress":0)")) << none[0];

  result = Run(workflow, "bare");
  EXPECT_TRUE(Holds(result, kTaskErrorMissingArg)) << result;
  EXPECT_TRUE(workflow.Logged("\"actions\" argument not defined"));
}

// "Probe": looks at the finished action "a" while the queue still runs.
std::vector<std::string>& Seen() {
  static std::vector<std::string> seen;
  return seen;
}

bool ProbeStart(void* user, const char*, const char*, const char*, void*) {
  auto* task = static_cast<TaskStruct*>(user);
  Workflow* workflow = Task_GetWorkflowHandle(task);
  TaskStruct* a = nullptr;
  if (Workflow_FindTaskByName(workflow, "a", &a) && a) {
    Seen().push_back(Task_IsCompleted(a) ? "completed" : "running");
    for (const char* text : {"{this.name}", "{this.status.message}", "{this.args.message}", "{this.args.type}"})
      Seen().push_back(Task_ExpandString(a, text));
    Seen().push_back(WorkflowApp_IsTaskInWorkflow(Class_ConvertToInstanceId(a), Class_ConvertToInstanceId(workflow),
                                                  false)
                         ? "in workflow"
                         : "not in workflow");
  }
  // The queue, this task's parent, reached by path.
  Seen().push_back(Task_ExpandString(task, "{this.parent.status.completeActions} of {this.parent.status.totalActions}"));
  Task_Complete(task, nullptr);
  return true;
}

const ITask kProbe{"Probe", ObserveStart<ProbeStart>, nullptr, StopObservingStart<ProbeStart>};

// An action that has finished keeps what later tasks may ask of it: it is
// found by name, and its name, status and arguments still expand.
TEST_F(QueueTest, FinishedActionsStayReachable) {
  Seen().clear();
  TestWorkflow workflow(R"(
q: {type: Queue, actions: [a, probe]}
a: {type: Log, message: "hello {this.name}"}
probe: {type: Probe}
)");
  Workflow_RegisterTaskHandler(workflow, &kProbe);
  EXPECT_TRUE(Holds(RunToEnd(workflow, "q", 30), "\"successful\":true"));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"completed", "a", "hello a", "hello a", "Log", "in workflow", "1 of 2"}));
}

TEST_F(QueueTest, AggregateBuildsItsActionsFromADocument) {
  Notifications seen({"Task"});
  TestWorkflow workflow(R"(
keyed: {type: Aggregate, progress: true, content: {rec: {value: "1"}, other: [{value: "2"}, {value: "3"}], rec2: {value: "4"}}}
listed: {type: Aggregate, target: rec, content: '[{"value": "a"}, {"value": "b"}]'}
nested: {type: Aggregate, target: rec.inner, content: '[{"value": "n"}]'}
untargeted: {type: Aggregate, content: '[{"value": "a"}]'}
nothing: {type: Aggregate}
unknown: {type: Aggregate, content: {ghost: {value: "g"}}}
rec: {type: Rec, value: "base"}
other: {type: Rec}
rec2: {type: Rec}
)");
  std::string result = Run(workflow, "keyed");
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  EXPECT_EQ(Runs(), (std::vector<std::string>{"rec:1", "other:2", "other:3", "rec2:4"}));
  const auto reports = Reports(seen);
  ASSERT_EQ(reports.size(), 5u);
  for (const std::string& r : reports) EXPECT_TRUE(Holds(r, R"("aggregateProgress":{"completeActions")")) << r;

  Runs().clear();
  result = Run(workflow, "listed");
  EXPECT_EQ(Runs(), (std::vector<std::string>{"rec:a", "rec:b"}));
  Runs().clear();
  result = Run(workflow, "nested");
  // Under the key after the ".": the definition's own value stays.
  EXPECT_EQ(Runs(), (std::vector<std::string>{"rec:base/n"}));
  Runs().clear();
  result = Run(workflow, "untargeted");
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  EXPECT_TRUE(Runs().empty());

  result = Run(workflow, "nothing");
  EXPECT_TRUE(Holds(result, kTaskErrorMissingArg)) << result;
  EXPECT_TRUE(workflow.Logged("url/content argument not defined"));

  result = Run(workflow, "unknown");
  EXPECT_TRUE(workflow.Logged("Cannot find task in workflow - ghost"));
  EXPECT_TRUE(Holds(result, kTaskErrorMissingSubTask)) << result;
}

TEST_F(QueueTest, AggregateFetchesItsDocumentAndFindsTheSource) {
  DocServer server;
  server.Write("actions.json", R"({"data": {"list": [{"value": "x"}, {"value": "y"}]}})");
  const std::string document = "fetched: {type: Aggregate, authenticate: false, target: rec, source: data.list, url: \"" +
                               server.Url("actions.json") + "\"}\n" +
                               "lost: {type: Aggregate, authenticate: false, source: data.none, url: \"" +
                               server.Url("actions.json") + "\"}\n" + "rec: {type: Rec}\n";
  TestWorkflow workflow(document);
  std::string result = Run(workflow, "fetched");
  EXPECT_TRUE(Holds(result, R"("successful":true)")) << result;
  EXPECT_EQ(Runs(), (std::vector<std::string>{"rec:x", "rec:y"}));
  result = Run(workflow, "lost");
  EXPECT_TRUE(Holds(result, "Aggregate_Error_Merge")) << result;
  EXPECT_TRUE(workflow.Logged("Failed to find source path - data.none"));
}

}  // namespace
