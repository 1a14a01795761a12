// A plug-in library handed a task drives it through the task's own function
// table and is seen exactly as native calls are.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/workflow/workflow_test_util.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"

namespace {

using workflow_test::Pump;
using workflow_test::TaskEvents;
using workflow_test::TestTask;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// Each value needs converting on the way out: a macro in the url, a list joined into a command
// line, "yes" as a boolean and "2.5" as a number.
constexpr const char* kDefinition =
    R"({"url": "http://{lower:CDN}/x", "arguments": ["-a", "b c"], "flag": "yes", "n": "2.5"})";

// What the plug-in does, through the native interface.
std::string RunNatively(TaskStruct* task) {
  // The calls keep the order of TaskPlugin_Run, because the events of both tasks are compared in
  // sequence.
  const std::string name = Task_GetName(task);
  const std::string type = Task_GetType(task);
  const std::string url = *Task_GetStringArgument(task, "url");
  const std::string command = *Task_GetMultiStringArgument(task, "arguments");
  bool flag = false;
  Task_GetBooleanArgument(task, "flag", &flag);
  double n = 0;
  Task_GetNumberArgument(task, "n", &n);
  Task_SetStatus(task, url.c_str());
  Task_SetProgress(task, 0.5);
  Task_SetStatusNumber(task, "files", 3);
  // Stored expanded, as "Plugin_Error_x", which is the form asked for below.
  Task_AddError(task, "Plugin_Error_{lower:X}");
  Task_AddWarning(task, "Plugin_Warning");
  const bool has = Task_HasError(task, "Plugin_Error_x");
  const int errors = Task_GetErrorCount(task);
  const std::string expanded = Task_ExpandString(task, "{this.name}!");
  Task_Complete(task, nullptr);
  char report[256];
  std::snprintf(report, sizeof(report), "%s|%s|%s|%s|%d|%g|%d|%d|%s|%d", name.c_str(), type.c_str(), url.c_str(),
                command.c_str(), flag, n, has, errors, expanded.c_str(), Task_IsCompleted(task));
  return report;
}

TEST(TaskPluginTest, DrivesATaskThroughItsTable) {
  // RTLD_NOW resolves every symbol at load, so a library that needed something it cannot find
  // would fail here and not in mid-run.
  void* library = dlopen(KL_TASK_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Run = int (*)(void*, char*, int);
  auto run = reinterpret_cast<Run>(dlsym(library, "TaskPlugin_Run"));
  ASSERT_NE(run, nullptr);

  TaskEvents events;
  // Same name and definition, so only the instance ids differ.
  TestTask native("install", kDefinition);
  TestTask plugged("install", kDefinition);
  Task_Start(native);
  Task_Start(plugged);
  Pump();
  // Creation and start are not compared, so their events are dropped first.
  events.Clear();

  const std::string expected = RunNatively(native);
  char report[256] = {};
  ASSERT_EQ(run(plugged.get(), report, sizeof(report)), 0);
  EXPECT_EQ(report, expected);
  // Checked against fixed text too, since two equally wrong reports would still match each other.
  EXPECT_EQ(expected, "install|Manual|http://cdn/x|\"-a\" \"b c\" |1|2.5|1|1|install!|1");
  Pump();
  const auto seen = events.Of(plugged.id());
  EXPECT_EQ(seen, events.Of(native.id()));
  // Three status reports, two events each for the error and the warning, then End and Complete,
  // which need the pass above.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen.front(), R"(Status {"status":"http://cdn/x"})");
  EXPECT_EQ(seen.back().substr(0, 9), "Complete ");
  EXPECT_EQ(workflow_test::ToJSON(Task_GetStatusDictionaryHandle(plugged)),
            workflow_test::ToJSON(Task_GetStatusDictionaryHandle(native)));
  dlclose(library);
}

}  // namespace
