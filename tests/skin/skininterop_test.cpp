// The skin's script-class factory, the registration of its task type with
// the workflows that ask, the task type run by the engine, and the skin's
// switch table.

#include "skin/skininterop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/class.h"
#include "core/log.h"
#include "core/notification.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinswitches.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/tasktype.h"
#include "workflow/workflow.h"

namespace {

namespace fs = std::filesystem;
using workflow_test::Holds;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;

// Registered while globals are initialized, hence before the tests run. googletest takes ownership
// of the environment and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

// Collects what the factory hands back. It frees nothing by itself: a test that gets a context has
// to pass it to release.
struct Made {
  bool answer = false;
  InteropInvokeFunction invoke = nullptr;
  InteropReleaseFunction release = nullptr;
  InteropProcessFunction process = nullptr;
  void* context = nullptr;
  std::string id;
};

// Calls the factory with every output already filled. idSize may be made smaller than the real
// buffer to test how the id is cut.
Made Create(const char* name, int idSize = kInteropIdSize) {
  Made m;
  char buffer[kInteropIdSize] = "requested";
  // Stale values: the factory must clear them.
  m.invoke = reinterpret_cast<InteropInvokeFunction>(1);
  m.release = reinterpret_cast<InteropReleaseFunction>(1);
  m.process = reinterpret_cast<InteropProcessFunction>(1);
  m.context = &m;
  m.answer = SkinInterop_CreateInstance(name, buffer, idSize, nullptr, nullptr, &m.invoke, &m.release, &m.process,
                                        &m.context);
  m.id = buffer;
  return m;
}

TEST(SkinInteropTest, MakesItsClassesByExactNameOnly) {
  struct Case {
    const char* name;
    bool process;
  };
  const Case classes[] = {
      {"QVX.TextFileReader", false},
      {"QVX.TextFileWriter", false},
      {"QVX.SkinFileExtract", true},
      {"QVX.HttpRequest", true},
      {"QVX.DirectorySize", false},
  };
  for (const Case& c : classes) {
    Made m = Create(c.name);
    ASSERT_TRUE(m.answer) << c.name;
    EXPECT_NE(m.invoke, nullptr);
    EXPECT_NE(m.release, nullptr);
    // A class without a process function must give null here, not the stale value that Create put
    // in.
    EXPECT_EQ(m.process != nullptr, c.process) << c.name;
    ASSERT_NE(m.context, nullptr);
    // The id is the instance's own, not the one asked for.
    EXPECT_EQ(m.id, Class_ConvertToInstanceId(m.context)) << c.name;
    // The id leads back to the same instance, so it can stand for the object where a pointer
    // cannot be passed.
    EXPECT_EQ(Class_ConvertFromInstanceId(m.id.c_str()), m.context);
    EXPECT_EQ(m.release(&m.context), 0);
    EXPECT_EQ(m.context, nullptr);
  }
  // The id is cut to the buffer.
  Made cut = Create("QVX.DirectorySize", 9);
  ASSERT_TRUE(cut.answer);
  EXPECT_EQ(cut.id, std::string(Class_ConvertToInstanceId(cut.context)).substr(0, 8));
  cut.release(&cut.context);

  // Near misses in case, a trailing space, an extra letter and a missing prefix are all refused,
  // as is the empty name. On refusal the factory still has to clear the four outputs, so a caller
  // never sees the stale pointers.
  for (const char* name : {"qvx.skinapp", "QVX.SKINAPP", "QVX.textFileReader", "QVX.DirectorySize ",
                           "QVX.DirectorySizeX", "DirectorySize", "QVX.FileSystem", ""}) {
    Made m = Create(name);
    EXPECT_FALSE(m.answer) << name;
    EXPECT_EQ(m.invoke, nullptr) << name;
    EXPECT_EQ(m.release, nullptr);
    EXPECT_EQ(m.process, nullptr);
    EXPECT_EQ(m.context, nullptr);
  }
  EXPECT_DEATH(Create(nullptr), "Pointer is NULL");
}

TEST(SkinInteropTest, TheApplicationClassIsTheApplication) {
  Made m = Create("QVX.SkinApp");
  EXPECT_TRUE(m.answer);
  // No new object is made: the context is the application's own, so two pages asking for this
  // class share it. Release is still called through the same interface and clears the caller's
  // pointer.
  EXPECT_EQ(m.context, SkinApp_GetScriptContext());
  EXPECT_STREQ(Class_ConvertToInstanceId(m.context), SkinApp_GetInstanceId());
  ASSERT_NE(m.release, nullptr);
  void* context = m.context;
  m.release(&context);
  EXPECT_EQ(context, nullptr);
}

// The window class serves only a page inside a skin window.
TEST(SkinInteropTest, NoWindowForARequesterOutsideOne) {
  // Create passes null for the two arguments after the id size, so there is no requester from
  // which a window could be found.
  Made m = Create("QVX.SkinWindow");
  EXPECT_FALSE(m.answer);
  EXPECT_EQ(m.context, nullptr);
}

TEST(SkinInteropTest, TheTaskTypeIsRegisteredWithTheAskingWorkflowOnly) {
  TestWorkflow asking;
  TestWorkflow other;
  const ITask* record = nullptr;
  EXPECT_FALSE(Workflow_FindTaskHandler(asking, "SkinFileExtract", &record));
  ASSERT_TRUE(Workflow_RegisterCustomTasks(asking, nullptr));
  // The queue is pumped before the lookup so that work posted by the registration has been done by
  // then.
  workflow_test::Pump();
  ASSERT_TRUE(Workflow_FindTaskHandler(asking, "SkinFileExtract", &record));
  EXPECT_STREQ(record->name, "SkinFileExtract");
  EXPECT_FALSE(Workflow_FindTaskHandler(other, "SkinFileExtract", &record));

  // Senders that name no workflow change nothing.
  script_test::Requester notAWorkflow;
  // Fires the registration notification by hand, first with the id of a live object that is no
  // workflow, then with an id that belongs to nothing. The observer has to check both the lookup
  // and the type of what it finds.
  NotificationCenter_Fire("Workflow", "RegisterTaskHandlers", Class_ConvertToInstanceId(notAWorkflow.handle), nullptr);
  NotificationCenter_Fire("Workflow", "RegisterTaskHandlers", "no-such-instance", nullptr);
  workflow_test::Pump();
  EXPECT_FALSE(Workflow_FindTaskHandler(other, "SkinFileExtract", &record));

  ASSERT_TRUE(Workflow_UnregisterCustomTasks(asking));
  workflow_test::Pump();
  EXPECT_FALSE(Workflow_FindTaskHandler(asking, "SkinFileExtract", &record));

  // Without the provider's observers nothing is registered.
  SkinInterop_Remove();
  Workflow_RegisterCustomTasks(other, nullptr);
  workflow_test::Pump();
  EXPECT_FALSE(Workflow_FindTaskHandler(other, "SkinFileExtract", &record));
  SkinInterop_Init();
}

TEST(SkinInteropTest, TheTaskExtractsToAFileOrIntoAFolderAndReportsItsErrors) {
  test_util::TempDir temp("kl-extract-task");
  const std::string package = temp.Path("package");
  fs::create_directories(package + "/data");
  const std::string entry = test_util::PseudoRandomBytes(50000, 5);
  test_util::WriteFile(package + "/data/blob.bin", entry);
  ASSERT_TRUE(SkinFile_Attach(package.c_str()));
  const std::string folder = temp.Path("folder");
  fs::create_directories(folder);
  const std::string file = temp.Path("named.bin");
  // The old file is 10000 bytes longer than the entry. Equality afterwards therefore proves that
  // the file was truncated, since plain overwriting would leave a tail of "q".
  test_util::WriteFile(file, std::string(60000, 'q'));

  // One task per outcome. The failing tasks that have an output reuse the same file, so its
  // contents must be checked before they run.
  const std::string document = "{"
      "\"toFile\": {\"type\": \"SkinFileExtract\", \"path\": \"data/blob.bin\", \"outputPath\": \"" + file + "\"},"
      "\"toFolder\": {\"type\": \"SkinFileExtract\", \"path\": \"data/blob.bin\", \"outputPath\": \"" + folder + "\"},"
      "\"noPath\": {\"type\": \"SkinFileExtract\", \"outputPath\": \"" + file + "\"},"
      "\"noOutput\": {\"type\": \"SkinFileExtract\", \"path\": \"data/blob.bin\"},"
      "\"missing\": {\"type\": \"SkinFileExtract\", \"path\": \"data/none.bin\", \"outputPath\": \"" + file + "\"}}";
  TestWorkflow w(document);
  // The task type has to be known to this workflow before a task of that type is run.
  ASSERT_TRUE(Workflow_RegisterCustomTasks(w, nullptr));
  workflow_test::Pump();

  // Created before the first run so that the status notifications sent during it are recorded.
  workflow_test::Notifications seen({"Task"});
  const std::string toFile = RunToEnd(w, "toFile");
  EXPECT_TRUE(Holds(toFile, R"("successful":true)")) << toFile;
  EXPECT_EQ(test_util::ReadFile(file), entry);
  // The status names both paths.
  bool statusPath = false, statusOutput = false;
  // The two flags are gathered over all the statuses, so the paths need not appear in the same
  // one.
  for (const std::string& info : seen.Infos("Task", "Status")) {
    statusPath = statusPath || Holds(info, R"("path":"data/blob.bin")");
    statusOutput = statusOutput || Holds(info, "\"outputPath\":\"" + file + "\"");
  }
  EXPECT_TRUE(statusPath && statusOutput);

  const std::string toFolder = RunToEnd(w, "toFolder");
  EXPECT_TRUE(Holds(toFolder, R"("successful":true)")) << toFolder;
  // Given an existing folder, the task names the file after the last segment of the entry's path
  // and leaves out "data".
  EXPECT_EQ(test_util::ReadFile(folder + "/blob.bin"), entry);

  for (const char* name : {"noPath", "noOutput"}) {
    const std::string result = RunToEnd(w, name);
    EXPECT_TRUE(Holds(result, R"("errors":["Task_Error_MissingArg"])")) << name << " " << result;
  }
  EXPECT_TRUE(w.Logged("\"path\" argument not defined"));
  EXPECT_TRUE(w.Logged("\"outputPath\" argument not defined"));

  const std::string missing = RunToEnd(w, "missing");
  EXPECT_TRUE(Holds(missing, R"("errors":["Platform_Error_AccessInvalid"])")) << missing;
  // The package is process-wide, so it is detached for the tests that follow.
  SkinFile_Remove();
}

TEST(SkinSwitchesTest, OnlyTheSkinsOwnSwitchesStayBehind) {
  for (const char* name : {"cef", "devserver"}) EXPECT_TRUE(skin::ShouldRemoveSwitch(name)) << name;
  // The match is exact and case-sensitive: shorter and longer forms, another case and leading
  // dashes must all fail.
  for (const char* name : {"debug", "Cef", "devserver2", "devserve", "--devserver", "", "ce", "verbose"})
    EXPECT_FALSE(skin::ShouldRemoveSwitch(name)) << name;
}

}  // namespace
