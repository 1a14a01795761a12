// The built program as the elevated workflow worker, with a directory skin:
// this test is the user-interface process ("env" as its elevation command),
// hands it a run that would sleep for a minute, and ends its own end point
// while that run is in progress; the worker must end once disconnected, its
// workflow unfinished, and remove itself in order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/platform_process.h"
#include "tests/host/program_run.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmanager.h"
#include "workflow/workflowrun.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace workflow_test;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SocketWebEnvironment);

// The process ids of this process's children that run as a worker.
std::vector<int> Workers() {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const int pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    const std::string stat = test_util::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != getpid()) continue;
    if (program_run::Contains(test_util::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"), "--wfworker"))
      found.push_back(pid);
  }
  return found;
}

// Whether a worker has ended; its wait status is kept when this process
// reaps it.
bool Gone(int pid, int* status) {
  if (waitpid(pid, status, WNOHANG) == pid) return true;
  return !fs::exists("/proc/" + std::to_string(pid));
}

class WorkerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the worker must run as root to count as elevated (CI runs as root)";
    ASSERT_TRUE(home_.ok());
    // The worker inherits this environment: a private home for it.
    for (const auto& entry : home_.Environment(false)) {
      const size_t equals = entry.find('=');
      const std::string key = entry.substr(0, equals);
      if (key == "HOME" || key.rfind("XDG_", 0) == 0) setenv(key.c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    home_.SkinFile("app.json", R"({"name": "Worker Fixture", "edge": {"contentDomain": "fixture.invalid"}})");
    core::internal::SetElevatedProvider([] { return false; });
    Platform_SetElevationCommand("env");
    workflow::internal::SetWorkerProgram(program_run::Program());
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    ASSERT_TRUE(WorkflowManager_Init());
    initialized_ = true;
  }
  void TearDown() override {
    if (initialized_) Shutdown();
    for (const int pid : Workers()) kill(pid, SIGKILL);
    workflow::internal::SetWorkerProgram("");
    Platform_SetElevationCommand("pkexec");
    core::internal::SetElevatedProvider(nullptr);
    Debug_SetExitCode(0);
  }
  void Shutdown() {
    WorkflowManager_Remove();
    WorkflowApp_RemoveMinimal();
    initialized_ = false;
  }
  template <typename Condition>
  bool Until(Condition condition, double limit) {
    return PumpUntil(
        [&] {
          WorkflowApp_Process();
          WorkflowManager_Process();
          return condition();
        },
        limit);
  }
  // The worker's logs (its file name carries the id the run gives it).
  std::string WorkerLog() const {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(home_.Path("out")))
      if (entry.is_regular_file() && entry.path().extension() == ".log")
        text += test_util::ReadFile(entry.path().string());
    return text;
  }

  program_run::Home home_;
  DocServer server_;
  Notifications seen_{{"NotificationEndPoint", "Task"}};
  bool initialized_ = false;
};

TEST_F(WorkerProgramTest, EndsOnceDisconnectedWithItsWorkflowUnfinished) {
  const std::string marker = home_.Path("home") + "/started";
  server_.Write("wf.yaml", "start: {type: Queue, actions: [mark, wait, end]}\n"
                           "mark: {type: IniWrite, path: '" + marker + "', section: s, key: k, value: v}\n"
                           "wait: {type: Sleep, seconds: 60}\n"
                           "end: {type: End, exitCode: 7}\n");
  void* info = FromJSON(R"({"url": ")" + server_.Url("wf.yaml") + R"(", "elevated": true, "authenticate": false,
      "id": "w1", "arguments": "--debug --debugdir=\")" + home_.Path("out") + R"(\" --skin=\")" + home_.Skin() + R"(\""})");
  NotificationCenter_Fire("WorkflowRun", "Start", "Global", info);
  Dictionary_Release(&info);

  ASSERT_TRUE(Until([&] { return seen_.Count("NotificationEndPoint", "Connected") > 0; }, 60)) << WorkerLog();
  ASSERT_TRUE(Until([&] { return fs::exists(marker); }, 60)) << WorkerLog();
  const std::vector<int> workers = Workers();
  ASSERT_EQ(workers.size(), 1u);
  const int worker = workers[0];

  // The user-interface side goes away mid-run.
  const auto stopped = std::chrono::steady_clock::now();
  Shutdown();
  int status = -1;
  ASSERT_TRUE(program_run::WaitFor([&] { return Gone(worker, &status); }, 40))
      << "the worker is still there (or a zombie)\n" << WorkerLog();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(45));

  const std::string log = WorkerLog();
  // Ended of its own, not by a signal.
  if (status != -1) {
    EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << log;
  }
  // It ran with the skin, as the worker, and removed itself in order.
  EXPECT_THAT(log, Not(HasSubstr("Unable to load skin")));
  EXPECT_THAT(log, Not(HasSubstr("Failed to load the embedded skin resources")));
  EXPECT_THAT(log, Not(HasSubstr("Applying self-update")));
  EXPECT_THAT(log, HasSubstr("Exit Code - ")) << log;
  // The sleeping workflow never reached its end.
  EXPECT_THAT(log, Not(HasSubstr("Exit Code - 7")));
}

}  // namespace
