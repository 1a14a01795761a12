// The workflow interop provider and the QVX.Workflow, QVX.WorkflowManager
// and QVX.WorkflowApp bindings, called through the interop dispatch as a
// page calls them.

#include "workflow/workflowinterop.h"

#include <gtest/gtest.h>

#include "tests/workflow/workflow_test_util.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmanager.h"
#include "workflow/workflowrun.h"

namespace {

using namespace workflow_test;

// Calls the workflow classes the way a page does, by creating an instance through the interop
// dispatch and then invoking methods on it by name with JSON parameters. The fixture starts the
// application and the manager and registers the provider under "workflow"; Create returns an
// instance id, which Call needs for its first argument. Answers are compared as JSON text, where
// "none" marks a call that was refused as opposed to one that answered false.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

class WorkflowInteropTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog --alpha=one"));
    WorkflowRun_Remove();
    ASSERT_TRUE(WorkflowManager_Init());
    ASSERT_TRUE(Interop_Add("workflow", nullptr, nullptr, WorkflowInterop_CreateInstance, nullptr, nullptr));
  }
  void TearDown() override {
    // The provider goes first, since it hands out instances of the manager and the application
    // removed after it.
    Interop_FreeLibraryByName("workflow");
    WorkflowManager_Remove();
    WorkflowApp_RemoveMinimal();
  }

  // The instance id of a new instance; empty when refused.
  std::string Create(const char* className, const std::string& id = {}) {
    // The buffer serves both ways: it carries the wanted object's id in and the id of the created
    // instance out. It therefore needs the full id size whatever the length of the input.
    char buffer[kInteropIdSize] = {};
    String_CopyLength(buffer, id.c_str(), sizeof(buffer));
    if (!Interop_DispatchCreateInstance(className, buffer, this, this, nullptr)) return {};
    return buffer;
  }
  // The call's answer as JSON ("none" when it failed); the parameters as a
  // JSON object.
  std::string Call(const std::string& instance, const char* method, const std::string& parameters = "{}",
                   std::string* argsAfter = nullptr) {
    test_util::ScriptCall call(method);
    void* params = FromJSON(parameters);
    // The parameters are merged into the arguments that already name the method, so a parameter of
    // the same key would replace what is there.
    Dictionary_Merge(call.args, params, core::merge_flags::kOverwrite);
    Dictionary_Release(&params);
    const bool ok = Interop_DispatchInvoke(instance.c_str(), call.args, call.result);
    // The arguments are copied out after the invoke, because some methods write their results into
    // them.
    if (argsAfter) *argsAfter = ToJSON(call.args);
    // A refused call must leave no answer behind; "bad" makes such a case fail every comparison in
    // these tests.
    if (!ok) return call.HasAnswer() ? "bad" : "none";
    return ToJSON(call.result);
  }
};

TEST_F(WorkflowInteropTest, TheProviderAnswersItsClassesAndRefusesGoneObjects) {
  const std::string app = Create("QVX.App");
  // The application is a single object, so both of its class names have to give the same id and
  // not a new instance each.
  EXPECT_EQ(app, WorkflowApp_GetInstanceId());
  EXPECT_EQ(Create("QVX.WorkflowApp"), app);
  EXPECT_EQ(Call(app, "getCommandFieldByName", "{\"commandField\": \"alpha\"}"), "{\"returnValue\":\"one\"}");
  EXPECT_EQ(Create("QVX.WorkflowManager"), WorkflowManager_GetInstanceId());
  EXPECT_EQ(Create("QVX.Nothing"), "");
  std::string gone;
  {
    TestWorkflow w("a: {type: Log, message: x}\n");
    // The id is kept as text beyond the block, where the workflow it names has been destroyed.
    gone = w.id();
  }
  const std::string log = test_util::CaptureDebugLog([&] { EXPECT_EQ(Create("QVX.Workflow", gone), ""); });
  EXPECT_NE(log.find("Instance " + gone + " is not a type of QVX.Workflow"), std::string::npos) << log;
}

TEST_F(WorkflowInteropTest, WorkflowMethodsAnswerBooleansAndExpandStringText) {
  TestWorkflow w("a: {type: Log, message: x}\n");
  Workflow_AddMacro(w, "who", "world");
  const std::string id = Create("QVX.Workflow", w.id());
  ASSERT_EQ(id, w.id());
  EXPECT_EQ(Call(id, "expandString", "{\"expand\": \"hello {who}\"}"), "{\"returnValue\":\"hello world\"}");
  EXPECT_EQ(Call(id, "canCreateTask", "{\"name\": \"a\"}"), "{\"returnValue\":true}");
  EXPECT_EQ(Call(id, "isGlobal"), "{\"returnValue\":false}");
  // A missing "name" refuses the call, which differs from answering false.
  EXPECT_EQ(Call(id, "canCreateTask"), "none");
  EXPECT_EQ(Call(id, "noSuchMethod"), "none");
}

TEST_F(WorkflowInteropTest, ManagerMethodsTakeWorkflowIdsAndSettings) {
  const std::string manager = Create("QVX.WorkflowManager");
  EXPECT_EQ(Call(manager, "setStateInterval", "{\"stateInterval\": 10}"), "{\"returnValue\":true}");
  // The setter accepted 10, yet the interval reads 30. A true answer does not mean that the value
  // was taken as given.
  EXPECT_EQ(Call(manager, "getStateInterval"), "{\"returnValue\":30}");
  EXPECT_EQ(Call(manager, "getMaximumActiveStateTasks"), "{\"returnValue\":4}");
  EXPECT_EQ(Call(manager, "queueTask", "{\"workflow\": \"not-a-workflow\", \"name\": \"a\"}"), "none");
  EXPECT_EQ(Call(manager, "launchEverything"), "none");
  TestWorkflow w("install: {type: Log, message: x}\n");
  EXPECT_EQ(Call(manager, "setTaskAvailability",
                 std::string("{\"workflow\": \"") + w.id() + "\", \"name\": \"install\", \"available\": true}"),
            "{\"returnValue\":true}");
  // The task was made available as "install" and is queued as "INSTALL", so the lookup has to
  // ignore case.
  EXPECT_EQ(Call(manager, "queueAvailableTasksByWorkflow",
                 std::string("{\"workflow\": \"") + w.id() + "\", \"name\": \"INSTALL\"}"),
            "{\"returnValue\":true}");
  EXPECT_TRUE(Workflow_IsTaskQueued(w, "install"));
  EXPECT_EQ(Call(manager, "addDependency", "{\"id\": \"game\", \"dependencyId\": \"runtime\"}"), "{\"returnValue\":true}");
  // With game already depending on runtime, the reverse link would close a circle, so it is
  // answered with false.
  EXPECT_EQ(Call(manager, "addDependency", "{\"id\": \"runtime\", \"dependencyId\": \"game\"}"), "{\"returnValue\":false}");
}

TEST_F(WorkflowInteropTest, AppConfigNeedsItsDefaultAndCrashEventsFillThePagesDictionary) {
  const std::string app = Create("QVX.WorkflowApp");
  EXPECT_EQ(Call(app, "getConfig", "{\"key\": \"no.such.key\"}"), "none");
  // With a default the same absent key becomes a normal answer.
  EXPECT_EQ(Call(app, "getConfig", "{\"key\": \"no.such.key\", \"defaultValue\": \"\"}"), "{\"returnValue\":\"\"}");
  EXPECT_EQ(Call(app, "getCommandField", "{\"index\": 99}"), "{\"returnValue\":\"\"}");
  std::string args;
  // The event is written into the page's own dictionary, so the test looks at the arguments after
  // the call and not at the answer.
  Call(app, "sendCrashEvent", "{\"format\": \"json\", \"info\": {}}", &args);
  EXPECT_NE(args.find("\"event\":\"CrashDump\""), std::string::npos) << args;
  EXPECT_NE(args.find("\"appVersion\""), std::string::npos) << args;
}

TEST_F(WorkflowInteropTest, CrashAborts) {
  const std::string app = Create("QVX.WorkflowApp");
  // The call runs in a child process, so the abort ends only that one and the teardown still runs
  // here.
  EXPECT_DEATH(Call(app, "crash"), "");
}

}  // namespace
