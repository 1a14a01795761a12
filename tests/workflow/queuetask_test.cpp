// The "Queue" and "Aggregate" task types run inside a workflow, with a
// recording task type as their actions; an aggregate's document also comes
// from the loopback document server.

#include "workflow/queuetask.h"

#include <gtest/gtest.h>

#include "core/analytics.h"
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
  if (Task_GetBooleanArgument(task, "warn", false)) Task_AddWarning(task, "Rec_Warning");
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

// Every "Task" and "Queue" notification of a queue's run with its payload,
// in delivery order, and the analytics event of each task, exactly as sent
// (instance ids by order of appearance, elapsed times left out).
// An observer that changes what it is handed.
bool Spoil(void*, const char*, const char*, const char*, void* info) {
  if (info) Dictionary_SetStringByKey(info, "spoiled", "yes");
  return true;
}

TEST_F(QueueTest, ObserversAndAnalyticsSeeEachTaskAsItWent) {
  const char* const document = R"(
q: {type: Queue, actions: [a, w, b], status: [starting, "done {this.name}", failed], title: Q}
a: {type: Log, message: "hello {this.name}", title: "A {this.name}", headers: {h: "1"}, Cookies: c}
w: {type: Rec, value: "2", warn: true, analytics: {source: "{this.name}"}, status: {start: go, success: ok}}
b: {type: Rec, fail: true, ignoreError: [Other_Error]}
)";
  std::vector<std::string> ids;
  const auto label = [&ids](std::string text) {
    for (size_t i = 0; i < ids.size(); ++i)
      for (size_t at = text.find(ids[i]); at != std::string::npos; at = text.find(ids[i]))
        text.replace(at, ids[i].size(), "#" + std::to_string(i));
    return text;
  };
  // Runs "q" of a fresh workflow: the analytics events it adds, without
  // their machine, session and elapsed time.
  const auto run = [&](TestWorkflow& workflow) {
    Dictionary_SetStringByKey(Workflow_GetAnalyticsDictionaryHandle(workflow), "flow", "f1");
    void* before = Dictionary_Create();
    Analytics_Dump(before);
    const int earlier = Dictionary_ItemGetCount(before);
    Dictionary_Release(&before);
    // Passes of its own: the usual pump observes every notification.
    Workflow_RegisterTaskHandler(workflow, &kRec);
    std::string result;
    Workflow_RunTask(workflow, "q", nullptr, &result, [](Workflow*, void* user, void* info) {
      *static_cast<std::string*>(user) = ToJSON(info);
      return true;
    });
    for (int i = 0; i < 10000 && result.empty(); ++i) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
      Interop_Process();
    }
    EXPECT_TRUE(Holds(result, R"("successful":false)")) << result;
    void* dump = Dictionary_Create();
    Analytics_Dump(dump);
    std::string events;
    void* item = nullptr;
    for (bool more = Dictionary_ItemFindByIndex(dump, earlier, nullptr, &item); more;
         more = Dictionary_ItemGetNext(dump, item, &item)) {
      void* event = nullptr;
      Dictionary_ItemGetDictionaryHandle(dump, item, &event);
      Dictionary_RemoveByKey(event, "machine");
      Dictionary_RemoveByKey(event, "session");
      Dictionary_RemoveByKey(event, "elapsedTime");
      events += ToJSON(event) + "\n";
    }
    Dictionary_Release(&dump);
    return events;
  };
  // Unwatched first: reports only the tasks themselves get are stored
  // without being made, and the tasks keep what the reports would leave.
  std::string unwatched;
  {
    TestWorkflow workflow(document);
    unwatched = run(workflow);
  }
  Notifications seen({"Task", "Queue"});
  // What one observer does to its info reaches no other notification.
  int spoiler = 0;
  NotificationCenter_AddObserver("Task", "End", &spoiler, Spoil);
  TestWorkflow workflow(document);
  ids.push_back(workflow.id());
  const std::string events = run(workflow);
  NotificationCenter_RemoveObservers(&spoiler);
  EXPECT_EQ(unwatched, events);
  std::string seenText;
  for (const Notifications::Seen& s : seen.all()) {
    if (std::find(ids.begin(), ids.end(), s.sender) == ids.end()) ids.push_back(s.sender);
    seenText += label(s.type + " " + s.name + " " + s.sender + " " + s.info) + "\n";
  }
  EXPECT_EQ(seenText, R"(Task Create #1 null
Task Start #1 {"q":{"type":"Queue","actions":["a","w","b"],"status":["starting","done {this.name}","failed"],"title":"Q"},"type":"Queue","name":"q","workflow":"#0","title":"Q","status":"starting"}
Queue Start #2 null
Task Status #1 {"completeActions":0,"totalActions":3,"progress":0}
Queue NextTask #2 null
Task Status #1 {"currentAction":1}
Task Create #3 null
Task Start #3 {"a":{"type":"Log","message":"hello {this.name}","title":"A {this.name}","headers":{"h":"1"},"Cookies":"c"},"type":"Log","name":"a","workflow":"#0","title":"A a"}
Task Status #3 {"message":"hello a"}
Task Status #1 {"completeActions":1,"totalActions":3,"progress":0.333333333333,"successful":true,"cancelled":false,"errors":[],"warnings":[]}
Task End #3 {"successful":true,"cancelled":false,"errors":[],"warnings":[]}
Task Complete #3 {"successful":true,"cancelled":false,"errors":[],"warnings":[]}
Queue NextTask #2 {"successful":true,"cancelled":false,"errors":[],"warnings":[]}
Task Status #1 {"currentAction":2}
Task Create #4 null
Task Start #4 {"w":{"type":"Rec","value":"2","warn":true,"analytics":{"source":"{this.name}"},"status":{"start":"go","success":"ok"}},"type":"Rec","name":"w","workflow":"#0","status":"go"}
Task Status #4 {"warnings":["Rec_Warning"]}
Task Warning #4 {"message":"Rec_Warning"}
Task Status #4 {"status":"ok"}
Task Status #1 {"completeActions":2,"totalActions":3,"progress":0.666666666667,"successful":true,"cancelled":false,"errors":[],"warnings":["Rec_Warning"]}
Task End #4 {"successful":true,"cancelled":false,"errors":[],"warnings":["Rec_Warning"]}
Task Complete #4 {"successful":true,"cancelled":false,"errors":[],"warnings":["Rec_Warning"]}
Queue NextTask #2 {"successful":true,"cancelled":false,"errors":[],"warnings":["Rec_Warning"]}
Task Status #1 {"currentAction":3}
Task Create #5 null
Task Start #5 {"b":{"type":"Rec","fail":true,"ignoreError":["Other_Error"]},"type":"Rec","name":"b","workflow":"#0"}
Task Status #5 {"errors":["Rec_Error"]}
Task Error #5 {"errors":["Rec_Error"],"message":"Rec_Error"}
Task Status #1 {"status":"failed"}
Task End #5 {"successful":false,"cancelled":false,"errors":["Rec_Error"],"warnings":[]}
Task Complete #5 {"successful":false,"cancelled":false,"errors":["Rec_Error"],"warnings":[]}
Task End #1 {"successful":false,"cancelled":false,"errors":["Rec_Error"],"warnings":[]}
Task Complete #1 {"successful":false,"cancelled":false,"errors":["Rec_Error"],"warnings":[]}
)");
  EXPECT_EQ(events, R"({"taskName":"a","cancelled":false,"successful":true,"arguments":{"type":"Log","message":"hello a","title":"A a"},"status":{"message":"hello a"},"analytics":{"flow":"f1"},"event":"Log"}
{"taskName":"w","cancelled":false,"successful":true,"arguments":{"type":"Rec","value":"2","warn":true,"status":{"start":"go","success":"ok"}},"status":{"warnings":["Rec_Warning"],"status":"ok"},"analytics":{"flow":"f1","source":"w"},"event":"Rec"}
{"taskName":"b","cancelled":false,"successful":false,"arguments":{"type":"Rec","fail":true,"ignoreError":["Other_Error"]},"status":{"errors":["Rec_Error"]},"analytics":{"flow":"f1"},"event":"Rec"}
{"taskName":"q","cancelled":false,"successful":true,"arguments":{"type":"Queue","actions":["a","w","b"],"status":["starting","done q","failed"],"title":"Q"},"status":{"completeActions":2,"totalActions":3,"progress":0.666666666667,"currentAction":3,"successful":true,"cancelled":false,"errors":[],"warnings":["Rec_Warning"],"status":"failed"},"analytics":{"flow":"f1"},"event":"Queue"}
)");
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
