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

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// "Report": sets the numbers of "reports" as its progress, one a second
// (so that manager passes see each), then completes.
std::map<TaskStruct*, size_t>& Reported() {
  static std::map<TaskStruct*, size_t> reported;
  return reported;
}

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
  size_t& next = Reported()[task];
  if (next < values.size()) {
    Task_SetProgress(task, values[next++]);
    return NotificationCenter_FireAfterDelay("Report", "Go", Class_ConvertToInstanceId(task), 1500, nullptr);
  }
  Reported().erase(task);
  Task_Complete(task, nullptr);
  return true;
}

bool ReportStart(void* user, const char*, const char*, const char*, void*) {
  return NotificationCenter_FireAfterDelay("Report", "Go", Class_ConvertToInstanceId(user), 0, nullptr);
}

void* ReportCreate(TaskStruct* task) {
  NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), task, ReportStart);
  NotificationCenter_AddInstanceObserver("Report", "Go", Class_ConvertToInstanceId(task), task, ReportGo);
  return task;
}

void ReportRelease(void** instance) {
  auto* task = static_cast<TaskStruct*>(*instance);
  if (!task) return;
  NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), task, ReportStart);
  NotificationCenter_RemoveInstanceObserver("Report", "Go", Class_ConvertToInstanceId(task), task, ReportGo);
  Reported().erase(task);
  *instance = nullptr;
}

const ITask kReport{"Report", ReportCreate, nullptr, ReportRelease};

// The run's workflow gets the test type as soon as it exists.
bool AddReportType(void*, const char*, const char*, const char*, void* info) {
  if (!info) return true;
  auto* workflow = static_cast<Workflow*>(
      Class_ConvertFromInstanceId(Dictionary_GetStringByKey(info, "workflow").value_or("").c_str()));
  if (workflow && Workflow_ValidHandle(workflow)) Workflow_RegisterTaskHandler(workflow, &kReport);
  return true;
}

std::string g_content;  // the will-load callback's one accepted prefix

class WorkflowLifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    ASSERT_TRUE(WorkflowManager_Init());
    ASSERT_TRUE(Interop_Add("workflow", nullptr, nullptr, WorkflowInterop_CreateInstance, nullptr, nullptr));
    // What the host sets up: the content URL, and only it may be loaded.
    g_content = server.Url("");
    WorkflowApp_AddMacro("contentUrl", g_content.c_str());
    WorkflowManager_SetWillLoadCallback(nullptr, [](const char* url, void*) {
      return std::string_view(url).starts_with(g_content);
    });
    NotificationCenter_AddObserver("WorkflowRun", "RunStart", this, AddReportType);
  }
  void TearDown() override {
    NotificationCenter_RemoveObserver("WorkflowRun", "RunStart", this, AddReportType);
    WorkflowManager_SetWillLoadCallback(nullptr, nullptr);
    Interop_FreeLibraryByName("workflow");
    WorkflowManager_Remove();
    WorkflowApp_RemoveMinimal();
  }

  std::string Create(const char* className) {
    char buffer[kInteropIdSize] = {};
    if (!Interop_DispatchCreateInstance(className, buffer, this, this, nullptr)) return {};
    return buffer;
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
    const size_t before = Ended(workflow, name);
    const bool ended = PumpUntil([&] {
      WorkflowManager_Process();
      return Ended(workflow, name) > before;
    }, 30);
    FakeClock::Advance(1.5);
    WorkflowManager_Process();
    Pump();
    return ended;
  }
  size_t Ended(const std::string& workflow, const char* name) {
    size_t n = 0;
    for (const std::string& info : seen.Infos("WorkflowEvent", "Complete"))
      if (Holds(info, "\"workflow\":\"" + workflow + "\"") && Holds(info, std::string("\"name\":\"") + name + "\""))
        ++n;
    return n;
  }
  // The marker's version as python3's configparser reads it.
  std::string MarkerVersion() {
    test_util::TempDir dir("kl_lifecycle_py");
    test_util::WriteFile(dir.Path("read.py"),
                         "import configparser, sys\n"
                         "c = configparser.ConfigParser()\n"
                         "c.read(sys.argv[1], encoding='utf-8-sig')\n"
                         "print(c.get('app', 'version', fallback='none'), end='')\n");
    return test_util::Shell(std::string(test_util::kPython) + " " + dir.Path("read.py") + " " + server.Path("marker.ini"));
  }

  FakeClock clock{0.25};
  DocServer server;
  Notifications seen{{"WorkflowManager", "WorkflowEvent", "WorkflowRun"}};
};

TEST_F(WorkflowLifecycleTest, AProductIsCheckedInstalledUpdatedAndRepairedThroughTheManager) {
  workflow_test::TrackerCount tracker;  // counts what the lifecycle creates from here on
  const std::string marker = server.Path("marker.ini");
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
  EXPECT_EQ(Available(workflow), "[\"install\"]");
  EXPECT_EQ(MarkerVersion(), "none");

  std::vector<int64_t> progress;  // of the step's own task
  const auto step = [&](const char* name, const char* available, const char* version) {
    SCOPED_TRACE(name);
    seen.Clear();
    ASSERT_EQ(Call(manager, "queueTask", "{\"workflow\": \"" + workflow + "\", \"name\": \"" + name + "\"}"),
              "{\"returnValue\":true}");
    ASSERT_TRUE(RunToEnd(workflow, name));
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
  step("install", "[\"uninstall\",\"update\",\"repair\"]", "1.0");
  // The progress of the install never went back and reached 100.
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << testing::PrintToString(progress);
  EXPECT_EQ(progress.back(), 100) << testing::PrintToString(progress);
  EXPECT_GE(progress.size(), 3u) << testing::PrintToString(progress);
  step("update", "[\"uninstall\",\"repair\",\"launch\"]", "2.0");
  test_util::WriteFile(marker, "[app]\nversion=0.5\n");
  step("repair", "[\"uninstall\",\"repair\",\"launch\"]", "2.0");

  int raised = 0;
  Interop_AddCallback("unload-all", &raised, [](void* user, void*) { ++*static_cast<int*>(user); });
  ASSERT_EQ(Call(manager, "unload", "{\"callbackId\": \"unload-all\"}"), "{\"returnValue\":true}");
  ASSERT_TRUE(PumpUntil([&] {
    WorkflowManager_Process();
    return raised == 1;
  }, 30));
  Pump();
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(workflow_test::TrackerCount::Live().empty()) << workflow_test::TrackerCount::Live().size();
}

}  // namespace
