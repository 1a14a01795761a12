/*
 * Exercises the end of a run: AppRemove must log the exit code, launch the configured restart
 * program and take the skin application down. The fixture brings up a skin and a workflow
 * application, and each test sets the restart values on the workflow application before calling
 * AppRemove. Results come back two ways, through the captured log and through a file written by a
 * shell script standing in for the restarted program. A separate test checks the running state
 * around Host_Shutdown.
 */
#include "host/hostloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/asyncsocket.h"
#include "core/dictionary.h"
#include "core/sysinfo.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"
#include "workflow/workflowapp.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A skin application and a workflow application, as a run has them before
// its end.
class AppRemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SkinFile_Attach(dir_.path().c_str()));
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    SkinApp_Init();
    ASSERT_TRUE(SkinApp_LoadConfig(config_.d));
  }
  void TearDown() override {
    // The tests call AppRemove themselves, so this covers only a test that stopped or skipped
    // before doing so.
    if (SkinApp_IsInit()) AppRemove();
    SkinFile_Remove();
  }

  // A restart program that records its arguments.
  std::string Recorder() {
    const std::string script = dir_.Path("restart.sh");
    // echo joins the arguments with single spaces and adds a newline, so the file shows their text
    // and order but not where one argument ends.
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << dir_.Path("args.txt") << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }
  bool WaitForArgs() {
    // The script is a process of its own and may finish after AppRemove returns; this polls for
    // about 30 s. It tests for content because the shell creates the file empty before echo
    // writes.
    for (int i = 0; i < 3000 && ReadText(dir_.Path("args.txt")).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !ReadText(dir_.Path("args.txt")).empty();
  }

  test_util::TempDir dir_{"kl_appremove"};
  test_util::Root config_;
};

TEST_F(AppRemoveTest, ElevatedRestartAddsElevatedOnce) {
  if (!Platform_IsElevated()) GTEST_SKIP() << "an elevated restart would ask for rights";
  struct Case {
    const char* arguments;
    const char* expected;
  };
  const Case cases[] = {
      {"--skin=/s", "--skin=/s --elevated"},
      {"--elevated --skin=/s", "--elevated --skin=/s"},
  };
  bool first = true;
  for (const Case& c : cases) {
    // SetUp prepared the first case; the previous AppRemove ended the applications, so later cases
    // build them again.
    if (!first) {
      ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
      SkinApp_Init();
      ASSERT_TRUE(SkinApp_LoadConfig(config_.d));
    }
    first = false;
    // A file left by the previous case would satisfy WaitForArgs before the new script has
    // written.
    std::filesystem::remove(dir_.Path("args.txt"));
    WorkflowApp_SetRestartPath(Recorder().c_str());
    WorkflowApp_SetRestartArguments(c.arguments);
    WorkflowApp_SetRestartElevated(true);
    const std::string log = test_util::CaptureLog([] { AppRemove(); });
    EXPECT_NE(log.find("Restart as elevated"), std::string::npos) << log;
    ASSERT_TRUE(WaitForArgs());
    EXPECT_EQ(ReadText(dir_.Path("args.txt")), std::string(c.expected) + "\n");
    EXPECT_FALSE(SkinApp_IsInit());
  }
}

TEST_F(AppRemoveTest, ExitCodeLevelAndPlainRestart) {
  WorkflowApp_SetExitCode(3);
  WorkflowApp_SetRestart(true);
  WorkflowApp_SetRestartPath(Recorder().c_str());
  WorkflowApp_SetRestartArguments("--a=1");
  const std::string log = test_util::CaptureLog([] { AppRemove(); });
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("Exit Code - 3"), std::string::npos) << log;
  EXPECT_NE(log.find("Restart as invoker"), std::string::npos) << log;
  ASSERT_TRUE(WaitForArgs());
  EXPECT_EQ(ReadText(dir_.Path("args.txt")), "--a=1\n");

  // Exit code 0: information, no restart.
  ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
  WorkflowApp_SetExitCode(0);
  WorkflowApp_SetRestart(false);
  SkinApp_Init();
  // This call also leaves the skin application uninitialised, which the last check depends on.
  const std::string clean = test_util::CaptureLog([] { AppRemove(); });
  EXPECT_NE(clean.find("Exit Code - 0"), std::string::npos) << clean;
  EXPECT_EQ(clean.find("ERROR"), std::string::npos) << clean;
  EXPECT_EQ(clean.find("Restart as"), std::string::npos) << clean;
  // Without an initialised skin application it does nothing.
  EXPECT_EQ(test_util::CaptureLog([] { AppRemove(); }).find("Exit Code"), std::string::npos);
}

TEST(HostLoopTest, ShutdownAsksTheSkinApplication) {
  SkinApp_Init();
  ASSERT_TRUE(SkinApp_Start("1"));
  EXPECT_TRUE(Host_IsRunning());
  EXPECT_TRUE(Host_Shutdown());
  SkinApp_Remove();
  EXPECT_FALSE(Host_IsRunning());
}

}  // namespace

// GoogleTest takes ownership of the environment, which must be registered before the tests run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new script_test::SocketSkinInteropEnvironment);
  return RUN_ALL_TESTS();
}
