// A product's lifecycle driven as a page drives it: QVX.WorkflowManager
// calls through the interop dispatch, the product document served on
// loopback under the content URL, and a will-load callback that accepts
// only that URL. "state" reads the install marker and compares it with
// the version macro; "install", "update" and "repair" write it.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_set>
#include <vector>

#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowinterop.h"
#include "workflow/workflowmanager.h"
#include "workflow/workflowrun.h"

namespace {

using namespace workflow_test;

// Plays whole product lifecycles through the manager as a page would, with real documents fetched
// from a loopback server and a faked clock. AddProduct adds a document and waits for its first
// "state" run; a test then queues tasks and pumps manager passes until the matching notification
// appears. The recorded notifications are the shared evidence from which the helpers work out what
// ended, in which order and what is available. A small "Report" task type, registered with each
// run as it starts, supplies installs with predictable progress.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// "Report": sets the numbers of "reports" as its progress, one a second
// (so that manager passes see each), then completes.
std::map<TaskStruct*, size_t>& Reported() {
  // The map holds the index of the next value for each running task, keyed by address. Entries
  // have to be erased when a task ends, or a later task at the same address would start in the
  // middle of its list.
  static std::map<TaskStruct*, size_t> reported;
  return reported;
}

// Each "Go" reads the whole list again, sends one value and schedules the next "Go"; only the
// index is kept between calls. For [0.25, 0.5, 0.75, 1] four calls report and the fifth completes
// the task. A task without "reports" completes on its first call.
bool ReportGo(void* user, const char*, const char*, const char*, void*) {
  auto* task = static_cast<TaskStruct*>(user);
  std::vector<double> values;
  void* list = nullptr;
  if (Dictionary_GetListByKey(Task_GetDictionaryHandle(task), "reports", &list)) {
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
      double value = 0;
      Dictionary_ItemGetFloat(list, item, &value);
      values.push_back(value);
    }
  }
  // The lookup creates the entry at 0 for a task seen for the first time. The reference must not
  // be used after the erase below.
  size_t& next = Reported()[task];
  if (next < values.size()) {
    Task_SetProgress(task, values[next++]);
    return NotificationCenter_FireAfterDelay("Report", "Go", Class_ConvertToInstanceId(task), 1500, nullptr);
  }
  // The entry goes before the completion, which may lead to the task's release. Nothing touches
  // the task after that call.
  Reported().erase(task);
  Task_Complete(task, nullptr);
  return true;
}

bool ReportStart(void* user, const char*, const char*, const char*, void*) {
  // The first "Go" is posted and not called directly, so the start returns before any progress is
  // reported.
  return NotificationCenter_FireAfterDelay("Report", "Go", Class_ConvertToInstanceId(user), 0, nullptr);
}

// The task itself serves as the handler's instance, so there is nothing to allocate or free. Both
// observers are bound to the task's instance id, which keeps several Report tasks from hearing
// each other's "Go".
void* ReportCreate(TaskStruct* task) {
  NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), task, ReportStart);
  NotificationCenter_AddInstanceObserver("Report", "Go", Class_ConvertToInstanceId(task), task, ReportGo);
  return task;
}

// The removals repeat the exact arguments used at creation. The erase covers a task released
// before it completed, and does nothing for one that has already finished. Clearing the pointer
// makes a second release return early.
void ReportRelease(void** instance) {
  auto* task = static_cast<TaskStruct*>(*instance);
  if (!task) return;
  NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), task, ReportStart);
  NotificationCenter_RemoveInstanceObserver("Report", "Go", Class_ConvertToInstanceId(task), task, ReportGo);
  Reported().erase(task);
  *instance = nullptr;
}

// The type is registered by address, so it has to outlive the workflows that use it.
const ITask kReport{"Report", ReportCreate, nullptr, ReportRelease};

// The run's workflow gets the test type as soon as it exists.
bool AddReportType(void*, const char*, const char*, const char*, void* info) {
  if (!info) return true;
  auto* workflow = static_cast<Workflow*>(
      Class_ConvertFromInstanceId(Dictionary_GetStringByKey(info, "workflow").value_or("").c_str()));
  // The id arrives as text and may no longer resolve, so both the pointer and the handle are
  // checked before registering.
  if (workflow && Workflow_ValidHandle(workflow)) Workflow_RegisterTaskHandler(workflow, &kReport);
  return true;
}

std::string g_content;  // the will-load callback's one accepted prefix

// A product whose "state" reads its marker's version against {version};
// "install" reports progress and writes the version.
std::string ProductDocument(const std::string& marker, const std::string& more = "",
                            const std::string& fetch = "{type: Report, reports: [0.5, 1]}") {
  // "state" stores the version it read in its status and goes on to "check", which fetches it from
  // its parent as {this.parent.status.version}. An unreadable version ends in
  // Application_NotInstalled and a different one in Application_UpdateRequired; the tests see
  // these turn into what the manager offers. "mark" has weight 0, so the progress of an install
  // comes from "fetch" alone. There is no "update" task here, and "launch" exists only if a caller
  // passes it in.
  return "state: {type: IniRead, path: " + marker + ", section: app, key: version, read: check, notRead: missing}\n"
         "check: {type: VersionCompare, versionOne: \"{this.parent.status.version}\", versionTwo: \"{version}\","
         " notEqualTo: outdated}\n"
         "missing: {type: Error, message: Application_NotInstalled}\n"
         "outdated: {type: Error, message: Application_UpdateRequired}\n"
         "install: {type: Progress, actions: [fetch, mark]}\n"
         "fetch: " + fetch + "\n"
         "mark: {type: IniWrite, progressWeight: 0, path: " + marker + ", section: app, key: version, value: \"{version}\"}\n"
         "repair: {type: Progress, actions: [mark]}\n"
         "uninstall: {type: Log, message: gone}\n" + more;
}

std::string Returns(const std::string& json) { return "{\"returnValue\":" + json + "}"; }

// Sets up the host's side of the manager and offers the page's side as helpers. The notification
// recorder is a member, so it is listening before the application starts and misses nothing that
// the setup sends.
class WorkflowLifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    ASSERT_TRUE(WorkflowManager_Init());
    ASSERT_TRUE(Interop_Add("workflow", nullptr, nullptr, WorkflowInterop_CreateInstance, nullptr, nullptr));
    // What the host sets up: the content URL, and only it may be loaded.
    g_content = server.Url("");
    WorkflowApp_AddMacro("contentUrl", g_content.c_str());
    // The callback is a lambda without captures, passed with a null user pointer, which is why the
    // accepted prefix is kept in a global.
    WorkflowManager_SetWillLoadCallback(nullptr, [](const char* url, void*) {
      return std::string_view(url).starts_with(g_content);
    });
    // The observer has to be in place before a product is added, or the run's workflow would not
    // know the "Report" type.
    NotificationCenter_AddObserver("WorkflowRun", "RunStart", this, AddReportType);
  }
  void TearDown() override {
    // The observer and the callback are withdrawn before the manager and the application go, so
    // neither is called during their removal.
    NotificationCenter_RemoveObserver("WorkflowRun", "RunStart", this, AddReportType);
    WorkflowManager_SetWillLoadCallback(nullptr, nullptr);
    Interop_FreeLibraryByName("workflow");
    WorkflowManager_Remove();
    WorkflowApp_RemoveMinimal();
  }

  // An instance as a page creates it; id names the object for the classes
  // that wrap one (QVX.Task).
  std::string Create(const char* className, const std::string& id = "") {
    // The id of the object to wrap goes in through the buffer and the instance id comes back in
    // it, so it always has the full size.
    char buffer[kInteropIdSize] = {};
    String_CopyLength(buffer, id.c_str(), sizeof buffer);
    if (!Interop_DispatchCreateInstance(className, buffer, this, this, nullptr)) return {};
    return buffer;
  }
  // Adds the product document under the content URL as a page does and
  // passes until its first "state" has ended; the run's workflow id.
  std::string AddProduct(const std::string& manager, const std::string& id, const std::string& extra = "") {
    // The extra text is placed inside the "json" object after the macros, so it has to begin with
    // a comma, as in ", \"dependencies\": [\"runtime\"]".
    const std::string args = "{\"json\": {\"url\": \"" + g_content + id + ".yaml\", \"id\": \"" + id +
                             "\", \"macros\": {\"version\": \"2.0\"}" + extra + "}, \"callbackId\": \"cb-" + id + "\"}";
    // A refused add gives an empty id, as does a timeout below. Callers have to check for it
    // before they use the id in a call.
    if (Call(manager, "add", args) != "{\"returnValue\":true}") return {};
    std::string workflow;
    const bool ready = PumpUntil([&] {
      WorkflowManager_Process();
      // Several products may have started, so all recorded starts are searched for the one whose
      // arguments carry this id. The workflow id is made at run time and can be learned only from
      // here.
      for (const std::string& info : seen.Infos("WorkflowRun", "RunStart")) {
        void* d = FromJSON(info);
        if (Dictionary_GetStringByPath(d, "arguments.id").value_or("") == id)
          workflow = Dictionary_GetStringByKey(d, "workflow").value_or("");
        Dictionary_Release(&d);
      }
      return !workflow.empty() && Ended(workflow, "state") > 0;
    }, 30);
    // The status that follows the check is sent on a later pass, once time has moved on, so the
    // clock is advanced by hand.
    FakeClock::Advance(1.5);
    WorkflowManager_Process();
    Pump();
    if (!ready) return {};
    // Steps needs this entry to print a product's name in place of its run-time workflow id.
    products[workflow] = id;
    return workflow;
  }
  // The starts and ends of the named tasks, in order: "start <id> <name>".
  std::vector<std::string> Steps(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& s : seen.all()) {
      // Other notification types also use the name "Start", "Task" among them, so the type is
      // checked as well.
      if (s.type != "WorkflowEvent" || (s.name != "Start" && s.name != "Complete")) continue;
      void* d = FromJSON(s.info);
      const std::string name = Dictionary_GetStringByKey(d, "name").value_or("");
      const std::string workflow = Dictionary_GetStringByKey(d, "workflow").value_or("");
      Dictionary_Release(&d);
      if (std::find(names.begin(), names.end(), name) == names.end()) continue;
      out.push_back((s.name == "Start" ? "start " : "end ") + products[workflow] + " " + name);
    }
    return out;
  }
  // The call's answer as JSON ("none" when it failed).
  std::string Call(const std::string& instance, const char* method, const std::string& parameters = "{}") {
    test_util::ScriptCall call(method);
    void* params = FromJSON(parameters);
    Dictionary_Merge(call.args, params, core::merge_flags::kOverwrite);
    Dictionary_Release(&params);
    if (!Interop_DispatchInvoke(instance.c_str(), call.args, call.result)) return "none";
    return ToJSON(call.result);
  }
  // The "available" of the latest manager status for the workflow.
  std::string Available(const std::string& workflow) {
    // Only the latest status counts. "none" means that there was no status or that it has no entry
    // for this workflow, while "[]" means an entry with nothing available.
    const auto infos = seen.Infos("WorkflowManager", "Status");
    if (infos.empty()) return "none";
    void* d = FromJSON(infos.back());
    void* available = nullptr;
    std::string out = "none";
    void* list = nullptr;
    if (Dictionary_GetDictionaryByKey(d, "available", &available) &&
        Dictionary_GetListByKey(available, workflow.c_str(), &list)) {
      out.clear();
      Dictionary_EnumerateListString(available, workflow.c_str(), [&](const std::string& name) {
        // The text is put together by hand in the list's own order: the first name opens the
        // bracket and later ones add a comma, giving ["uninstall","repair"]. The comparisons in
        // the tests therefore check the order too.
        out += (out.empty() ? "[\"" : ",\"") + name + "\"";
        return true;
      });
      out = out.empty() ? "[]" : out + "]";
    }
    Dictionary_Release(&d);
    return out;
  }
  // Manager passes until the task of that name has ended and the status
  // has been sent after it.
  bool RunToEnd(const std::string& workflow, const char* name) {
    // A task such as "state" ends many times in one test, so the wait is for the count to rise and
    // not for any end at all. Queue the task first and run no passes before this call, or its end
    // may already be counted here.
    const size_t before = Ended(workflow, name);
    const bool ended = PumpUntil([&] {
      WorkflowManager_Process();
      return Ended(workflow, name) > before;
    }, 30);
    // The task's end is recorded before the manager reports on it, so one more pass is made after
    // moving the clock.
    FakeClock::Advance(1.5);
    WorkflowManager_Process();
    Pump();
    return ended;
  }
  size_t Ended(const std::string& workflow, const char* name) {
    size_t n = 0;
    // Both parts are searched for as plain text, which relies on the notifications being compact
    // JSON without spaces after the colons.
    for (const std::string& info : seen.Infos("WorkflowEvent", "Complete"))
      if (Holds(info, "\"workflow\":\"" + workflow + "\"") && Holds(info, std::string("\"name\":\"") + name + "\""))
        ++n;
    return n;
  }
  // The marker's version as python3's configparser reads it.
  std::string MarkerVersion() {
    test_util::TempDir dir("kl_lifecycle_py");
    // A second implementation reads the file, so an error shared by the ini reader and writer
    // would still show. "utf-8-sig" accepts the file with or without a byte order mark, and the
    // fallback gives "none" when the section or the key is absent.
    test_util::WriteFile(dir.Path("read.py"),
                         "import configparser, sys\n"
                         "c = configparser.ConfigParser()\n"
                         "c.read(sys.argv[1], encoding='utf-8-sig')\n"
                         "print(c.get('app', 'version', fallback='none'), end='')\n");
    return test_util::Shell(std::string(test_util::kPython) + " " + dir.Path("read.py") + " " + server.Path("marker.ini"));
  }

  FakeClock clock{0.25};
  DocServer server;
  // These are the types that the helpers and tests search. A type missing from this list would
  // make a wait run into its time limit instead of reporting an error.
  Notifications seen{{"WorkflowManager", "WorkflowEvent", "WorkflowRun", "Workflow", "Task"}};
  std::map<std::string, std::string> products;  // workflow id -> product id
};

// Takes one product from not installed to outdated, current and repaired, and checks after each
// step both the tasks offered and the version on disk. At the end the unload has to leave no live
// object.
TEST_F(WorkflowLifecycleTest, AProductIsCheckedInstalledUpdatedAndRepairedThroughTheManager) {
  workflow_test::TrackerCount tracker;  // counts what the lifecycle creates from here on
  const std::string marker = server.Path("marker.ini");
  // The install writes 1.0 on purpose while the macro asks for 2.0, so that the check after it
  // finds an outdated product and there is something to update. Only "mark", used by update and
  // repair, writes the wanted version.
  server.Write("game.yaml",
               "state: {type: IniRead, path: " + marker + ", section: app, key: version, read: check, notRead: missing}\n"
               "check: {type: VersionCompare, versionOne: \"{this.parent.status.version}\", versionTwo: \"{version}\","
               " notEqualTo: outdated}\n"
               "missing: {type: Error, message: Application_NotInstalled}\n"
               "outdated: {type: Error, message: Application_UpdateRequired}\n"
               "install: {type: Progress, actions: [fetch, old]}\n"
               "fetch: {type: Report, reports: [0.25, 0.5, 0.75, 1]}\n"
               "old: {type: IniWrite, progressWeight: 0, path: " + marker + ", section: app, key: version, value: \"1.0\"}\n"
               "update: {type: Progress, actions: [fetch, mark]}\n"
               "repair: {type: Progress, actions: [mark]}\n"
               "mark: {type: IniWrite, progressWeight: 0, path: " + marker + ", section: app, key: version, value: \"{version}\"}\n"
               "uninstall: {type: Log, message: gone}\n"
               "launch: {type: Log, message: launched}\n");
  // Installed or not, the product keeps its settings file.
  test_util::WriteFile(marker, "");
  const std::string manager = Create("QVX.WorkflowManager");
  ASSERT_FALSE(manager.empty());
  // The same document under another host is refused by the host's callback.
  const std::string elsewhere = "http://localhost:" + std::to_string(server.Port()) + "/game.yaml";
  EXPECT_EQ(Call(manager, "add", "{\"json\": {\"url\": \"" + elsewhere + "\", \"id\": \"x\"}, \"callbackId\": \"cb-x\"}"),
            "{\"returnValue\":false}");
  ASSERT_EQ(Call(manager, "add", "{\"json\": {\"url\": \"" + g_content + "game.yaml\", \"id\": \"game\", "
                                 "\"macros\": {\"version\": \"2.0\"}}, \"callbackId\": \"cb-game\"}"),
            "{\"returnValue\":true}");

  // The run loads the document and the manager checks its state.
  std::string workflow;
  ASSERT_TRUE(PumpUntil([&] {
    WorkflowManager_Process();
    // There is only one product in this test, so the first start is the right one.
    const auto runs = seen.Infos("WorkflowRun", "RunStart");
    if (!runs.empty()) {
      void* d = FromJSON(runs[0]);
      workflow = Dictionary_GetStringByKey(d, "workflow").value_or("");
      Dictionary_Release(&d);
    }
    return !workflow.empty() && Ended(workflow, "state") > 0;
  }, 30));
  FakeClock::Advance(1.5);
  WorkflowManager_Process();
  Pump();
  // The marker is empty, so "state" ends in Application_NotInstalled and installing is all that is
  // offered.
  EXPECT_EQ(Available(workflow), "[\"install\"]");
  EXPECT_EQ(MarkerVersion(), "none");

  std::vector<int64_t> progress;  // of the step's own task
  // Runs a task to its end, then has the state checked again and compares the outcome. The
  // assertions inside return only from the lambda, so a failed step does not stop the ones after
  // it.
  const auto step = [&](const char* name, const char* available, const char* version) {
    SCOPED_TRACE(name);
    // Without the clear, progress values from an earlier step would be mixed into this one.
    seen.Clear();
    ASSERT_EQ(Call(manager, "queueTask", "{\"workflow\": \"" + workflow + "\", \"name\": \"" + name + "\"}"),
              "{\"returnValue\":true}");
    ASSERT_TRUE(RunToEnd(workflow, name));
    // The numbers are gathered before "state" is queued, so they belong to the step alone. The
    // value -2 is left out, as it would break the rising order that is checked later.
    progress.clear();
    for (const std::string& info : seen.Infos("WorkflowManager", "Status")) {
      void* d = FromJSON(info);
      int64_t value = 0;
      if (Dictionary_GetInt64ByKey(d, "progress", &value) && value != -2) progress.push_back(value);
      Dictionary_Release(&d);
    }
    ASSERT_EQ(Call(manager, "queueTask", "{\"workflow\": \"" + workflow + "\", \"name\": \"state\"}"),
              "{\"returnValue\":true}");
    ASSERT_TRUE(RunToEnd(workflow, "state"));
    // The re-fired records hold no application codes.
    const auto records = seen.Infos("WorkflowManager", "TaskComplete");
    EXPECT_FALSE(records.empty());
    for (const std::string& info : records) {
      void* d = FromJSON(info);
      Dictionary_EnumerateListString(d, "errors", [&](const std::string& code) {
        EXPECT_FALSE(code.starts_with("Application_")) << info;
        return true;
      });
      Dictionary_Release(&d);
    }
    EXPECT_EQ(Available(workflow), available);
    EXPECT_EQ(MarkerVersion(), version);
  };
  // The product is installed with 1.0 against a wanted 2.0, so an update is offered and a launch
  // is not.
  step("install", "[\"uninstall\",\"update\",\"repair\"]", "1.0");
  // The progress of the install never went back and reached 100.
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << testing::PrintToString(progress);
  EXPECT_EQ(progress.back(), 100) << testing::PrintToString(progress);
  // "fetch" reports four values; asking for three leaves room for one that no status picked up.
  EXPECT_GE(progress.size(), 3u) << testing::PrintToString(progress);
  step("update", "[\"uninstall\",\"repair\",\"launch\"]", "2.0");
  // Putting back an old version by hand gives the repair something to correct. It has no "fetch"
  // and only rewrites the marker from {version}.
  test_util::WriteFile(marker, "[app]\nversion=0.5\n");
  step("repair", "[\"uninstall\",\"repair\",\"launch\"]", "2.0");

  int raised = 0;
  Interop_AddCallback("unload-all", &raised, [](void* user, void*) { ++*static_cast<int*>(user); });
  // The answer tells only that the unload was accepted. Its end comes through the callback, which
  // needs further manager passes.
  ASSERT_EQ(Call(manager, "unload", "{\"callbackId\": \"unload-all\"}"), "{\"returnValue\":true}");
  ASSERT_TRUE(PumpUntil([&] {
    WorkflowManager_Process();
    return raised == 1;
  }, 30));
  // A further pump gives a second, unwanted callback the chance to arrive before the count is
  // checked again.
  Pump();
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(workflow_test::TrackerCount::Live().empty()) << workflow_test::TrackerCount::Live().size();
}

// Covers a task type that the page defines itself. The manager starts the task, but only the
// page's own call can complete it, so the test has to find the task, drive it and release its
// instance.
TEST_F(WorkflowLifecycleTest, ALaunchIsATaskOfThePagesOwnTypeDrivenThroughTheTaskClass) {
  workflow_test::TrackerCount tracker;
  const std::string marker = server.Path("game.ini");
  // The marker already holds the wanted version, so "launch" is offered without an install.
  test_util::WriteFile(marker, "[app]\nversion=2.0\n");
  server.Write("game.yaml", ProductDocument(marker, "launch: {type: PageLaunch, executable: game.bin}\n"));
  const std::string manager = Create("QVX.WorkflowManager");
  const std::string handler = Create("QVX.ScriptTaskHandler");
  // The type is registered before the product is added, so it is known by the time the workflow
  // needs it.
  ASSERT_EQ(Call(handler, "register", R"({"name": "PageLaunch"})"), Returns("true"));
  const std::string workflow = AddProduct(manager, "game");
  ASSERT_FALSE(workflow.empty());
  EXPECT_EQ(Available(workflow), "[\"uninstall\",\"repair\",\"launch\"]");

  seen.Clear();
  ASSERT_EQ(Call(manager, "queueTask", "{\"workflow\": \"" + workflow + "\", \"name\": \"launch\"}"), Returns("true"));
  // The page learns of its task from the "Task" "Start" it observes.
  std::string task;
  ASSERT_TRUE(PumpUntil([&] {
    WorkflowManager_Process();
    for (const auto& s : seen.all()) {
      if (s.type != "Task" || s.name != "Start" || !task.empty()) continue;
      // The sender of the notification is the task's id, and wrapping it gives an instance whose
      // type can be asked for.
      const std::string instance = Create("QVX.Task", s.sender);
      if (!instance.empty() && Call(instance, "getType") == Returns("\"PageLaunch\""))
        task = instance;
      else if (!instance.empty())
        Interop_DispatchReleaseInstance(instance.c_str());
    }
    return !task.empty();
  }, 30));
  EXPECT_EQ(Call(task, "getName"), Returns("\"launch\""));
  EXPECT_EQ(Call(task, "getStringArgument", R"({"name": "executable"})"), Returns("\"game.bin\""));
  EXPECT_EQ(Call(task, "setProgress", R"({"progress": 0.5})"), Returns("true"));
  EXPECT_EQ(Call(task, "isCompleted"), Returns("false"));
  // The launch waits on the page: passes go by and it is still running.
  for (int i = 0; i < 3; ++i) {
    FakeClock::Advance(1.5);
    WorkflowManager_Process();
    Pump();
  }
  EXPECT_EQ(Ended(workflow, "launch"), 0u);
  // The page's JSON travels with the completion: exitCode has to turn up in the "Complete" event
  // checked below.
  ASSERT_EQ(Call(task, "complete", R"({"json": {"exitCode": 0}})"), Returns("true"));
  ASSERT_TRUE(PumpUntil([&] {
    WorkflowManager_Process();
    return Ended(workflow, "launch") == 1;
  }, 30));
  for (const std::string& info : seen.Infos("WorkflowEvent", "Complete"))
    if (Holds(info, "\"name\":\"launch\"")) {
      EXPECT_TRUE(Holds(info, "\"successful\":true")) << info;
      EXPECT_TRUE(Holds(info, "\"exitCode\":0")) << info;
    }
  FakeClock::Advance(1.5);
  WorkflowManager_Process();
  Pump();
  EXPECT_EQ(Available(workflow), "[\"uninstall\",\"repair\",\"launch\"]");
  // The instance still answers after the task has ended, because the page holds it until the
  // release that follows.
  EXPECT_EQ(Call(task, "isCompleted"), Returns("true"));
  // The release has to come before the unload, as an instance still held could keep the task alive
  // and spoil the count of live objects.
  EXPECT_TRUE(Interop_DispatchReleaseInstance(task.c_str()));
  EXPECT_EQ(Call(handler, "unregister", R"({"name": "PageLaunch"})"), Returns("true"));

  int raised = 0;
  Interop_AddCallback("unload-all", &raised, [](void* user, void*) { ++*static_cast<int*>(user); });
  ASSERT_EQ(Call(manager, "unload", "{\"callbackId\": \"unload-all\"}"), Returns("true"));
  ASSERT_TRUE(PumpUntil([&] {
    WorkflowManager_Process();
    return raised == 1;
  }, 30));
  Pump();
  EXPECT_TRUE(workflow_test::TrackerCount::Live().empty()) << workflow_test::TrackerCount::Live().size();
}

// Only the game's install is requested, so the runtime's has to come from the dependency. With a
// limit of one, the order of starts and ends shows whether installs wait for each other.
TEST_F(WorkflowLifecycleTest, ADependencyIsInstalledFirstAndOneInstallRunsAtATime) {
  workflow_test::TrackerCount tracker;
  // Neither is installed; each keeps its (empty) settings file.
  test_util::WriteFile(server.Path("runtime.ini"), "");
  test_util::WriteFile(server.Path("game.ini"), "");
  server.Write("runtime.yaml", ProductDocument(server.Path("runtime.ini"), "launch: {type: Log, message: run}\n"));
  server.Write("game.yaml", ProductDocument(server.Path("game.ini")));
  const std::string manager = Create("QVX.WorkflowManager");
  // One active task at most makes the two installs strictly follow each other, and makes the later
  // launch prove that it is not held by the limit.
  ASSERT_EQ(Call(manager, "setMaximumActiveTasks", R"({"maximumActiveTasks": 1})"), Returns("true"));
  const std::string runtime = AddProduct(manager, "runtime");
  // The runtime is added first, so the dependency names a product that the manager already has.
  const std::string game = AddProduct(manager, "game", ", \"dependencies\": [\"runtime\"]");
  ASSERT_FALSE(runtime.empty());
  ASSERT_FALSE(game.empty());
  EXPECT_EQ(Available(runtime), "[\"install\"]");
  EXPECT_EQ(Available(game), "[\"install\"]");

  seen.Clear();
  ASSERT_EQ(Call(manager, "queueTask", "{\"workflow\": \"" + game + "\", \"name\": \"install\"}"), Returns("true"));
  bool launched = false;
  ASSERT_TRUE(PumpUntil([&] {
    WorkflowManager_Process();
    const auto steps = Steps({"install"});
    // While the game installs at the limit, a launch still starts at once.
    if (!launched && !steps.empty() && steps.back() == "start game install") {
      // The condition runs on every pass, so this flag keeps the launch from being queued more
      // than once.
      launched = true;
      EXPECT_EQ(Call(manager, "queueTask", "{\"workflow\": \"" + runtime + "\", \"name\": \"launch\"}"),
                Returns("true"));
    }
    return Ended(game, "install") > 0;
  }, 60));
  // The runtime's launch has to start and end between the start and the end of the game's install.
  // The two reports of "fetch", each followed by a delay, keep that install running long enough.
  EXPECT_EQ(Steps({"install", "launch"}),
            (std::vector<std::string>{"start runtime install", "end runtime install", "start game install",
                                      "start runtime launch", "end runtime launch", "end game install"}));
  // The game waited in the queue, and said so.
  bool queued = false;
  // The order alone does not tell what the page was shown, so the game's own status is searched
  // for the queued flag.
  for (const auto& s : seen.all())
    if (s.type == "Workflow" && s.name == "Status" && s.sender == game && Holds(s.info, "\"queued\":true"))
      queued = true;
  EXPECT_TRUE(queued);
  FakeClock::Advance(1.5);
  WorkflowManager_Process();
  Pump();
  EXPECT_EQ(Available(runtime), "[\"uninstall\",\"repair\",\"launch\"]");
  // The game's document has no "launch" task, so none is offered although the version is right.
  EXPECT_EQ(Available(game), "[\"uninstall\",\"repair\"]");
}

// Here the dependency's install fails, and the dependant has to fail without starting its own.
TEST_F(WorkflowLifecycleTest, AFailedDependencyFailsTheDependantsInstall) {
  test_util::WriteFile(server.Path("runtime.ini"), "");
  test_util::WriteFile(server.Path("game.ini"), "");
  // Replacing "fetch" with an Error task ends the install before "mark", so the runtime's marker
  // stays empty.
  server.Write("runtime.yaml", ProductDocument(server.Path("runtime.ini"), "",
                                                   "{type: Error, message: Runtime_Download_Failed}"));
  server.Write("game.yaml", ProductDocument(server.Path("game.ini")));
  const std::string manager = Create("QVX.WorkflowManager");
  const std::string runtime = AddProduct(manager, "runtime");
  const std::string game = AddProduct(manager, "game", ", \"dependencies\": [\"runtime\"]");
  ASSERT_FALSE(runtime.empty());
  ASSERT_FALSE(game.empty());

  seen.Clear();
  ASSERT_EQ(Call(manager, "queueTask", "{\"workflow\": \"" + game + "\", \"name\": \"install\"}"), Returns("true"));
  // The game was queued, but the runtime's install is the one that runs, so that is the end to
  // wait for.
  ASSERT_TRUE(RunToEnd(runtime, "install"));
  // The extra passes let the failure reach the game, and would also show an install of the game
  // that started wrongly.
  for (int i = 0; i < 3; ++i) {
    FakeClock::Advance(1.5);
    WorkflowManager_Process();
    Pump();
  }
  // The game's install never ran; the game carries the failure.
  EXPECT_EQ(Steps({"install"}), (std::vector<std::string>{"start runtime install", "end runtime install"}));
  void* errors = nullptr;
  auto* handle = static_cast<Workflow*>(Class_ConvertFromInstanceId(game.c_str()));
  // The id may no longer resolve to a workflow, and the handle is used in the next line.
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(Dictionary_GetListByKey(Workflow_GetStatusDictionaryHandle(handle), "errors", &errors));
  // The game's status names the dependency as the cause and is read directly from the workflow,
  // not from a notification.
  EXPECT_TRUE(Dictionary_ContainsString(errors, "Task_Error_DependencyFailure"));
  // Neither marker was written, so both products still count as not installed and the install can
  // be tried again.
  EXPECT_EQ(Available(runtime), "[\"install\"]");
  EXPECT_EQ(Available(game), "[\"install\"]");
}

}  // namespace
