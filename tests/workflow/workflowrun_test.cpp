// Workflow runs end to end: hidden runs started by "WorkflowRun" "Start" as
// the workflow manager starts them, over documents from the loopback
// document server, with a stand-in manager that queues "start" and
// "unload" once "load" has run; fetch failures inside a workflow and in a
// hidden run (retried by "Task" "Retry"); inline documents.

#include "workflow/workflowrun.h"

#include <gtest/gtest.h>

#include "core/webget.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow_test;

// Registered before main runs, and owned by GoogleTest from then on.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// What the workflow manager does once a run's "load" has run.
bool QueueStartAndUnload(void*, const char*, const char*, const char*, void* info) {
  // Only the end of a load counts. Without this check the ends of "start" and "unload" would queue
  // both tasks again.
  if (!info || Dictionary_GetStringByKey(info, "name").value_or("") != "load") return true;
  // The event names the workflow by its instance id. The id is turned back into a pointer and
  // checked, as an id that no longer resolves must not be used.
  auto* workflow = static_cast<Workflow*>(Class_ConvertFromInstanceId(
      Dictionary_GetStringByKey(info, "workflow").value_or("").c_str()));
  if (!workflow || !Workflow_ValidHandle(workflow)) return true;
  // The order matters: "unload" is queued behind "start", so the workflow does its work before it
  // goes.
  Workflow_QueueTask(workflow, "start", nullptr, nullptr, nullptr);
  Workflow_QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
  return true;
}

class WorkflowRunTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    // The application keeps its own run handling here, and this observer stands in for the
    // manager. The same object and function must be given again to remove it.
    NotificationCenter_AddObserver("WorkflowEvent", "Complete", this, QueueStartAndUnload);
  }
  void TearDown() override {
    NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", this, QueueStartAndUnload);
    WorkflowApp_RemoveMinimal();
  }
  // Starts a hidden run as the manager does and waits for its report.
  std::string RunHidden(const std::string& payload, double limit = 30) {
    // The count is taken before the fire, so that a second run in the same test does not stop at
    // the report of the first.
    const size_t before = seen.Count("WorkflowRun", "Complete");
    void* info = FromJSON(payload);
    NotificationCenter_Fire("WorkflowRun", "Start", "Global", info);
    Dictionary_Release(&info);
    EXPECT_TRUE(PumpUntil([&] { return seen.Count("WorkflowRun", "Complete") > before; }, limit)) << payload;
    const auto reports = seen.Infos("WorkflowRun", "Complete");
    // If no report ever came, the empty text makes the caller's own checks fail as well, instead
    // of reading from an empty list.
    return reports.empty() ? std::string() : reports.back();
  }
  std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

  DocServer server;
  Notifications seen{{"WorkflowRun", "WorkflowEvent", "Workflow"}};
};

TEST_F(WorkflowRunTest, AHiddenRunFetchesPreparesAndRunsItsWorkflow) {
  // The work is spread over several tasks: "install" runs the queue q, which writes the first
  // value with w and then sets the macro "done" with m. The unload writes that macro, so it also
  // shows that macros last from one task to the next.
  server.Write("wf.yaml", "load: {type: macro, key: greeting, value: hello}\n"
                          "start: {type: Log, message: \"the old start\"}\n"
                          "install: {type: Progress, actions: [q]}\n"
                          "q: {type: Queue, actions: [w, m]}\n"
                          "w: {type: IniWrite, path: " + server.Path("out.ini") +
                          ", section: s, key: greeting, value: \"{greeting} {fromRun}\"}\n"
                          "m: {type: Macro, key: done, value: \"yes\"}\n"
                          "unload: {type: IniWrite, path: " + server.Path("out.ini") +
                          ", section: s, key: done, value: \"{done} {workflowUrl}\"}\n");
  const std::string url = server.Url("wf.yaml");
  // The "start" option names the task that is to run as "start", here "install", in place of the
  // document's own. The macros are handed to the workflow, and the id comes back in the report.
  const std::string report = RunHidden(R"({"url": )" + Quoted(url) +
                                       R"(, "start": "install", "authenticate": false, "id": "r1",
                                           "macros": {"fromRun": "world"}})");
  EXPECT_TRUE(Holds(report, R"("errors":[])")) << report;
  EXPECT_TRUE(Holds(report, R"("id":"r1")")) << report;
  EXPECT_FALSE(Holds(report, "canRemote")) << report;
  // In "hello world" the first word comes from the document's load and the second from the
  // payload's macros. In the next line "yes" was set by m, and the address is a macro that the run
  // provides. The file begins with the UTF-8 byte order mark.
  EXPECT_EQ(test_util::ReadFile(server.Path("out.ini")),
            "\xEF\xBB\xBF[s]\ngreeting=hello world\ndone=yes " + url + "\n\n");
  // The run reported its start and its fetch; the old "start" did not run.
  ASSERT_EQ(seen.Count("WorkflowRun", "RunStart"), 1u);
  const auto runs = seen.Infos("WorkflowRun", "Run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(Holds(runs[0], R"("successful":true)")) << runs[0];
  const auto events = seen.Infos("WorkflowEvent", "Complete");
  // Load, start and unload are the three. The inner tasks q, w and m raise no such event.
  ASSERT_EQ(events.size(), 3u);
  // The task written as "install" is reported under its new name.
  EXPECT_TRUE(Holds(events[1], R"("name":"start")")) << events[1];
  EXPECT_TRUE(Holds(events[1], R"("successful":true)")) << events[1];
  // Starting at -1 makes sure the 0 was really written by the call.
  int32_t running = -1;
  WorkflowRun_GetRunningCount(&running);
  EXPECT_EQ(running, 0);
}

TEST_F(WorkflowRunTest, AFailedFetchEndsARunInAWorkflowAndLeavesAHiddenRunToRetry) {
  FakeClock clock(5);
  server.Write("wf.yaml", "load: {type: Log, message: loaded}\nunload: {type: Log, message: bye}\n");
  // No such file was written to the server, so the fetch ends in a 404. Inside a workflow this
  // fails the run task itself, with no waiting for a retry.
  TestWorkflow outer("run: {type: WorkflowRun, authenticate: false, url: " + Quoted(server.Url("none.yaml")) + "}\n");
  const std::string result = RunToEnd(outer, "run", 60);
  EXPECT_TRUE(Holds(result, R"("successful":false)")) << result;
  EXPECT_TRUE(Holds(result, "WorkflowRun_Error_Request")) << result;
  // Either trace of the failed fetch will do: the logged line or the web error in the result.
  EXPECT_TRUE(outer.Logged("Failed to load workflow (Err: 404/0)") || Holds(result, "WebGet_Error")) << result;
  // The records are cleared next, so the unload is awaited first. Arriving late, it would be
  // counted in the second half.
  ASSERT_TRUE(PumpUntil([&] {
    for (const std::string& info : seen.Infos("WorkflowEvent", "Complete"))
      if (Holds(info, R"("name":"unload")")) return true;
    return false;
  }));

  seen.Clear();
  // The server's failures outlast the run's own attempts, so the run reaches the state where it
  // can be retried, and the fetch after the retry gets through.
  void* info = FromJSON(R"({"authenticate": false, "url": )" + Quoted(server.Url("wf.yaml?fail=4")) + "}");
  NotificationCenter_Fire("WorkflowRun", "Start", "Global", info);
  Dictionary_Release(&info);
  auto canRetry = [&] {
    for (const std::string& status : seen.Infos("Workflow", "Status"))
      if (Holds(status, R"("isLoading":false,"canRetry":true)")) return true;
    return false;
  };
  ASSERT_TRUE(PumpUntil(canRetry, 60));
  // Unlike the run inside a workflow, a hidden one has not ended after its failed fetch: there is
  // no report yet, and its task is still there to take the retry.
  EXPECT_EQ(seen.Count("WorkflowRun", "Complete"), 0u);
  const auto starts = seen.Infos("WorkflowRun", "RunStart");
  ASSERT_EQ(starts.size(), 1u);
  // The run's start record is where the task's instance id is found. The retry is addressed to the
  // run by using that id as the sender.
  void* start = FromJSON(starts[0]);
  const std::string task = Dictionary_GetStringByKey(start, "task").value_or("");
  Dictionary_Release(&start);
  NotificationCenter_Fire("Task", "Retry", task.c_str(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return seen.Count("WorkflowRun", "Complete") > 0; }, 30));
  const std::string report = seen.Infos("WorkflowRun", "Complete").back();
  EXPECT_TRUE(Holds(report, R"("errors":[])")) << report;
}

TEST_F(WorkflowRunTest, InlineDocumentsNeedUnsecureWorkflowsAllowed) {
  const std::string payload = R"({"content": {"load": {"type": "Log", "message": "inline"},
                                              "unload": {"type": "Log", "message": "bye"}}})";
  // Not allowed by default: the content is passed over, and the run fails as if the argument were
  // missing.
  std::string report = RunHidden(payload);
  EXPECT_TRUE(Holds(report, kTaskErrorMissingArg)) << report;
  void* config = FromJSON(R"({"workflow": {"allowUnsecureWorkflows": true}})");
  // The setting takes effect without a new start of the application: the same payload now runs to
  // its end.
  ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(config));
  Dictionary_Release(&config);
  report = RunHidden(payload);
  EXPECT_TRUE(Holds(report, R"("errors":[])")) << report;
  // A local hand-over is not run where it was made.
  void* info = FromJSON(R"({"canLocal": false, "content": {}})");
  NotificationCenter_Fire("WorkflowRun", "Start", "Global", info);
  Dictionary_Release(&info);
  int32_t running = -1;
  // Asked straight after the fire, without a pump, and no run has been taken up.
  WorkflowRun_GetRunningCount(&running);
  EXPECT_EQ(running, 0);
}

TEST_F(WorkflowRunTest, ADocumentsLoadBecomesTheMacroTaskAndRolesAreRenamed) {
  server.Write("wf.json", R"({"load": {"type": "Log", "message": "own load"},
                              "begin": {"type": "Log", "message": "{hello}"},
                              "unload": {"type": "Log", "message": "bye"}})");
  std::vector<std::string> lines;
  struct Keep {
    // A static member of a local struct serves as the plain function the observer needs, with the
    // vector passed as the user pointer. Status records without a message are skipped.
    static bool Line(void* user, const char*, const char*, const char*, void* info) {
      if (info)
        if (auto message = Dictionary_GetStringByKey(info, "message"))
          static_cast<std::vector<std::string>*>(user)->push_back(*message);
      return true;
    }
  };
  NotificationCenter_AddObserver("Task", "Status", &lines, Keep::Line);
  const std::string report = RunHidden(R"({"authenticate": false, "start": "begin", "macros": {"hello": "hi"},
                                           "url": )" + Quoted(server.Url("wf.json")) + "}");
  // The observer points at a local vector, so it has to go before the test returns.
  NotificationCenter_RemoveObserver("Task", "Status", &lines, Keep::Line);
  EXPECT_TRUE(Holds(report, R"("errors":[])")) << report;
  // The document's own load runs after the macro task, then the renamed start.
  EXPECT_EQ(lines, (std::vector<std::string>{"own load", "hi", "bye"}));
}

}  // namespace

namespace {

TEST_F(WorkflowRunTest, ElevationIsRefusedOnlyWhereItIsMissing) {
  server.Write("wf.json", R"({"unload": {"type": "Log", "message": "bye"}})");
  const std::string report =
      RunHidden(R"({"authenticate": false, "elevated": true, "url": )" + Quoted(server.Url("wf.json")) + "}");
  // Which branch is checked depends on the rights the test process itself was started with.
  if (WorkflowApp_IsElevated())
    EXPECT_TRUE(Holds(report, R"("errors":[])")) << report;
  else
    EXPECT_TRUE(Holds(report, "Launch_Error_RunElevated")) << report;
}

TEST_F(WorkflowRunTest, InitialisingTwiceAborts) {
  // SetUp has already initialised the runs through the application, so this is the second call.
  // The death test makes it in a child process, and the abort does not end the other tests.
  EXPECT_DEATH(WorkflowRun_Init(), "WorkflowRun already initialized");
}

}  // namespace

namespace {

TEST_F(WorkflowRunTest, CancellingAHiddenRunUnloadsItsWorkflow) {
  FakeClock clock(0);
  // The server goes on failing long enough for the run to be still busy with its fetch when it is
  // cancelled.
  void* info = FromJSON(R"({"authenticate": false, "url": )" + Quoted(server.Url("wf.json?fail=9")) + "}");
  NotificationCenter_Fire("WorkflowRun", "Start", "Global", info);
  Dictionary_Release(&info);
  // The run has its workflow and its fetch is under way (it fails and waits).
  ASSERT_TRUE(PumpUntil([&] { return seen.Count("WorkflowRun", "Run") == 0 && seen.Count("WorkflowRun", "RunStart") == 1 &&
                                     seen.Count("Workflow", "Status") > 0; }));
  void* start = FromJSON(seen.Infos("WorkflowRun", "RunStart")[0]);
  // The start record gives the task only by its id, which is resolved and checked here before the
  // pointer is used.
  auto* task = static_cast<TaskStruct*>(
      Class_ConvertFromInstanceId(Dictionary_GetStringByKey(start, "task").value_or("").c_str()));
  Dictionary_Release(&start);
  ASSERT_TRUE(task && Task_ValidHandle(task));
  EXPECT_TRUE(Task_Cancel(task));
  // The cancel is only a request at first: the report comes while events are pumped, once the run
  // has wound up.
  ASSERT_TRUE(PumpUntil([&] { return seen.Count("WorkflowRun", "Complete") > 0; }));
  const std::string report = seen.Infos("WorkflowRun", "Complete").back();
  EXPECT_TRUE(Holds(report, kTaskErrorCancelled)) << report;
  int32_t running = -1;
  WorkflowRun_GetRunningCount(&running);
  EXPECT_EQ(running, 0);
}

// A hidden run whose workflow stays loaded, waiting for its next event,
// goes with the application: its task and its workflow are freed.
TEST_F(WorkflowRunTest, AHiddenRunStillLoadedEndsWithTheApplication) {
  NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", this, QueueStartAndUnload);
  server.Write("stay.yaml", "load: {type: macro, key: greeting, value: hello}\n");
  void* info = FromJSON(R"({"authenticate": false, "url": )" + Quoted(server.Url("stay.yaml")) + "}");
  NotificationCenter_Fire("WorkflowRun", "Start", "Global", info);
  Dictionary_Release(&info);
  ASSERT_TRUE(PumpUntil([&] { return seen.Count("WorkflowEvent", "Complete") > 0; }));
  void* start = FromJSON(seen.Infos("WorkflowRun", "RunStart")[0]);
  // The ids are kept as text and not as pointers, since they can still be looked up after the
  // objects are gone.
  const std::string task = Dictionary_GetStringByKey(start, "task").value_or("");
  const std::string workflow = Dictionary_GetStringByKey(start, "workflow").value_or("");
  Dictionary_Release(&start);
  // Both ids must resolve now, or finding nothing after the removal would prove nothing.
  ASSERT_NE(Class_ConvertFromInstanceId(task.c_str()), nullptr);
  ASSERT_NE(Class_ConvertFromInstanceId(workflow.c_str()), nullptr);
  WorkflowApp_RemoveMinimal();
  EXPECT_EQ(Class_ConvertFromInstanceId(task.c_str()), nullptr);
  EXPECT_EQ(Class_ConvertFromInstanceId(workflow.c_str()), nullptr);
  // Initialised again because TearDown removes the application once more.
  ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
}

}  // namespace
