// ctest-labels: gui
// The Launch task's wait for its program's window, under a private X server
// with a window manager: a program that maps a window after a second ends
// the wait then; one that never does ends it at the time-out.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "tests/gui/gui_harness.h"
#include "tests/test_paths.h"
#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

class LaunchWindowTest : public gui_harness::WindowManagerTest {};

struct Waited {
  std::string result;
  double seconds = 0;
  int pid = 0;
};

Waited LaunchAndWait(const char* mode, const char* delay, double timeout) {
  Notifications n({"Task"});
  TestWorkflow w("t:\n  type: Launch\n  path: " + std::string(KL_TASK_CHILD) + "\n  arguments: [" + mode + ", '" +
                 delay + "']\n  waitForVisible: true\n  waitForVisibleTimeout: " + std::to_string(timeout) + "\n");
  const auto start = std::chrono::steady_clock::now();
  Waited waited;
  waited.result = RunToEnd(w, "t", timeout + 30);
  waited.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const std::string& info : n.Infos("Task", "Status")) {
    const size_t at = info.find("\"processId\":");
    if (at != std::string::npos) waited.pid = std::atoi(info.c_str() + at + 12);
  }
  EXPECT_TRUE(w.Logged("Waiting for process window"));
  return waited;
}

void KillAndReap(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST_F(LaunchWindowTest, WaitEndsWhenTheWindowShows) {
  const Waited waited = LaunchAndWait("window", "1000", 60);
  EXPECT_TRUE(Holds(waited.result, "\"successful\":true")) << waited.result;
  EXPECT_GE(waited.seconds, 1.0);
  EXPECT_LT(waited.seconds, 50.0);
  KillAndReap(waited.pid);
}

TEST_F(LaunchWindowTest, WaitWithoutAWindowEndsAtTheTimeOut) {
  const Waited waited = LaunchAndWait("sleep", "60000", 2);
  EXPECT_TRUE(Holds(waited.result, "\"successful\":true")) << waited.result;
  EXPECT_GE(waited.seconds, 2.0);
  KillAndReap(waited.pid);
}

}  // namespace
