// A plug-in library loaded with dlopen adds its task type to a workflow when
// the workflow asks for custom task types, through the workflow's own
// function table, and a document runs a task of that type.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "core/class.h"
#include "core/notification.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/task.h"
#include "workflow/workflow.h"

namespace {

using workflow_test::Holds;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// What the host hands the plug-in, in the order the plug-in reads it.
struct Host {
  decltype(&NotificationCenter_AddObserver) add_observer;
  decltype(&NotificationCenter_RemoveObserver) remove_observer;
  decltype(&NotificationCenter_AddInstanceObserver) add_instance_observer;
  decltype(&NotificationCenter_RemoveInstanceObserver) remove_instance_observer;
  decltype(&Class_ConvertFromInstanceId) from_instance_id;
};

TEST(WorkflowPluginTest, APluginRegistersItsTypeThroughTheWorkflowTable) {
  void* library = dlopen(KL_WORKFLOW_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto load = reinterpret_cast<bool (*)(const Host*)>(dlsym(library, "WorkflowPlugin_Load"));
  auto unload = reinterpret_cast<int (*)()>(dlsym(library, "WorkflowPlugin_Unload"));
  ASSERT_NE(load, nullptr);
  ASSERT_NE(unload, nullptr);
  const Host host{NotificationCenter_AddObserver, NotificationCenter_RemoveObserver,
                  NotificationCenter_AddInstanceObserver, NotificationCenter_RemoveInstanceObserver,
                  Class_ConvertFromInstanceId};
  ASSERT_TRUE(load(&host));
  {
    workflow_test::FakeClock clock;
    TestWorkflow w(R"({"hello": {"type": "PluginGreeting", "greeting": "hi from {pluginName}"},
                       "mute": {"type": "PluginGreeting"}})");
    TaskStruct* task = nullptr;
    EXPECT_FALSE(Workflow_CreateTask(w, "hello", nullptr, nullptr, &task));
    EXPECT_TRUE(w.Logged("Cannot find task handler for task type (PluginGreeting)"));
    workflow_test::Notifications seen({"Task"});
    Workflow_RegisterCustomTasks(w, nullptr);
    const ITask* record = nullptr;
    ASSERT_TRUE(Workflow_FindTaskHandler(w, "pluginGREETING", &record));
    EXPECT_TRUE(Holds(RunToEnd(w, "hello"), R"("successful":true)"));
    EXPECT_EQ(seen.Infos("Task", "Status").front(), R"({"status":"hi from greeter"})");
    EXPECT_TRUE(Holds(RunToEnd(w, "mute"), R"("errors":["Plugin_Error_NoGreeting"])"));
  }
  workflow_test::Pump();
  EXPECT_EQ(unload(), 1);
  dlclose(library);
}

}  // namespace
