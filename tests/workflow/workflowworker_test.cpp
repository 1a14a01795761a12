// The elevated workflow worker: runs handed over to a real worker (the
// built program, started through "env" as the elevation command) and its
// report coming back; refused elevation; a hostile local process against
// both end points; and the worker's start-up rules in process (its key on
// standard input, a bare end point URL, the connect time-out).

#include "workflow/workflowworker.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/asyncsocket.h"
#include "core/cmdline.h"
#include "core/platform_process.h"
#include "core/time.h"
#include "tests/core/web_rig.h"
#include "tests/test_paths.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/notificationendpoint.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmanager.h"
#include "workflow/workflowrun.h"

namespace {

using namespace workflow_test;

// googletest takes ownership of the environment and deletes it. Registering from a namespace-scope
// initialiser puts it in place before main runs, so its set-up comes before the first test.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SocketWebEnvironment);

bool Holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The children of this process whose command line holds "--wfworker".
std::vector<int> Workers() {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    // atoi gives 0 for entries that are not processes, such as "self" or "net", so only numeric
    // directories go on.
    if (pid <= 0) continue;
    const std::string stat = test_util::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field of stat is the command name in parentheses, and that name may itself hold
    // spaces or a ')'. Parsing therefore starts after the last ')': "12 (a) b) S 7 ..." gives
    // state S and parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    // The arguments in cmdline are separated by NUL bytes, which std::string::find passes over. A
    // zombie has an empty cmdline, so a worker that has ended but is not yet reaped is not
    // counted.
    if (Holds(test_util::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"), "--wfworker")) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// The loopback TCP ports a process listens on.
std::vector<int> ListeningPorts(int pid) {
  // A process's sockets show up as links under its fd directory, and the kernel's TCP table names
  // the same sockets by inode. Collecting the inodes first lets the table be filtered down to this
  // one process.
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(fds, ignored)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    // For "socket:[12345]", 14 characters long, the number starts at 8 and 14 - 9 = 5 characters
    // are taken, which leaves out the closing bracket.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  std::istringstream table(test_util::ReadFile("/proc/net/tcp"));
  std::string line;
  // The first line of the table holds the column headings.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State 0A is LISTEN. The local column is address and port in hexadecimal, so "0100007F:1F90"
    // gives port 8080.
    if (state == "0A" && inodes.count(inode)) ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

std::string PeerScript() { return test_paths::SourceDir() + "/tests/workflow/endpoint_peer.py"; }

// The user-interface process: this test, counted as not elevated, with
// "env" as its elevation command and the built program as its worker.
class ElevatedRunTest : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is. That is
    // why TearDown asks initialized before it shuts anything down.
    if (geteuid() != 0) GTEST_SKIP() << "the worker must run as root to count as elevated (CI runs as root)";
    // This process really runs as root but reports itself as not elevated, so a run marked
    // "elevated" has to be handed over. The override lives in this process only; the worker is a
    // separate program and sees its true user.
    core::internal::SetElevatedProvider([] { return false; });
    Platform_SetElevationCommand("env");
    workflow::internal::SetWorkerProgram(test_paths::BinaryDir() + "/host/kethralauncher");
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    ASSERT_TRUE(WorkflowManager_Init());
    initialized = true;
  }
  void TearDown() override {
    if (initialized) Shutdown();
    workflow::internal::SetWorkerProgram("");
    Platform_SetElevationCommand("pkexec");
    core::internal::SetElevatedProvider(nullptr);
    // An End task's exit code is kept for the whole process and would otherwise carry over into
    // the next test.
    Debug_SetExitCode(0);
  }
  // Also called from the middle of a test to stop the end point. Clearing initialized keeps
  // TearDown from removing the manager and the app a second time.
  void Shutdown() {
    WorkflowManager_Remove();
    WorkflowApp_RemoveMinimal();
    initialized = false;
  }
  template <typename Condition>
  bool Until(Condition condition, double limit = 30) {
    // The app and the manager are processed inside the condition, so each check first moves both
    // on. Waiting by any means that does not process them would stall the run under test.
    return PumpUntil(
        [&] {
          WorkflowApp_Process();
          WorkflowManager_Process();
          return condition();
        },
        limit);
  }
  // A run is asked for by notification, as the rest of the program would do it. The reference made
  // here is given up once the notification has been fired.
  void StartRun(const std::string& payload) {
    void* info = FromJSON(payload);
    NotificationCenter_Fire("WorkflowRun", "Start", "Global", info);
    Dictionary_Release(&info);
  }
  std::string Report() {
    // The latest report, or an empty string while no run has completed, so it can be streamed into
    // a failure message at any time.
    const auto reports = seen.Infos("WorkflowRun", "Complete");
    return reports.empty() ? std::string() : reports.back();
  }
  std::string WorkerLogs() {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path(), ignored))
      if (entry.is_regular_file()) text += test_util::ReadFile(entry.path().string());
    return text;
  }
  // Runs the peer script as an unprivileged local user: setpriv changes the user and group and
  // drops the supplementary groups that root would otherwise pass on. Returns what the script
  // printed.
  std::string RunAs(const std::vector<std::string>& args) {
    web_rig::Child child;
    // Each call gets its own output file, so a later call cannot be checked against an earlier
    // answer.
    const std::string out = logs.Path("hostile" + std::to_string(hostile++));
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                  test_util::kPython, PeerScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    child.Start(argv, out);
    // The child has to be waited for with Until: the probed end point is served by this very
    // process, and a blocking wait would leave the request unanswered.
    EXPECT_TRUE(Until([&] { return !child.Running(); }, 30));
    return test_util::ReadFile(out);
  }

  bool initialized = false;
  DocServer server;
  test_util::TempDir logs{"kl_worker_logs"};
  Notifications seen{{"WorkflowRun", "Task", "NotificationEndPoint", "WorkflowManager"}};
  int hostile = 0;
};

TEST_F(ElevatedRunTest, ARunIsHandedToARealWorkerAndItsReportComesBack) {
  chmod(logs.path().c_str(), 0755);
  // A worker starts with the skin of the run that launched it.
  test_util::WriteFile(logs.Path("app.json"), "{}");
  const std::string ini = server.Path("out.ini");
  // The ini file shows that the tasks really ran, and 7 differs from the exit code 0 that TearDown
  // leaves behind, so it cannot be mistaken for a default.
  server.Write("wf.yaml", "start: {type: Queue, actions: [w, e]}\n"
                          "w: {type: IniWrite, path: " + ini + ", section: s, key: by, value: worker}\n"
                          "e: {type: End, exitCode: 7}\n"
                          "unload: {type: Log, message: bye}\n");
  // Here "arguments" is one string holding two switches; the refusal test below gives a list
  // instead. --debugdir sends the worker's log into the directory that WorkerLogs reads.
  StartRun(R"({"url": ")" + server.Url("wf.yaml") + R"(", "elevated": true, "authenticate": false, "id": "r1",
              "arguments": "--debugdir=)" + logs.path() + " --skin=" + logs.path() + R"("})");
  // Waiting for the connection separately from the report tells a worker that never started from a
  // run that never finished. The worker's log is added to the message because its failures are not
  // visible here.
  ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "Connected") > 0; }, 60))
      << Report() << "\n" << WorkerLogs();
  ASSERT_TRUE(Until([&] { return seen.Count("WorkflowRun", "Complete") > 0; }, 60));
  const std::string report = Report();
  EXPECT_TRUE(Holds(report, R"("errors":[])")) << report;
  EXPECT_TRUE(Holds(report, R"("id":"r1")")) << report;
  // The End task ran in the worker, so finding its code in this process shows that it was brought
  // back.
  EXPECT_EQ(WorkflowApp_GetExitCode(), 7);
  EXPECT_TRUE(Holds(test_util::ReadFile(ini), "[s]\nby=worker\n")) << test_util::ReadFile(ini);
  // The worker's task events came over, marked as remote.
  bool remoteTask = false;
  for (const auto& one : seen.all())
    if (one.type == "Task" && Holds(one.info, R"("isRemote":true)")) remoteTask = true;
  EXPECT_TRUE(remoteTask);
  bool remoteWorkflow = false;
  for (const auto& one : seen.all())
    if (one.type == "WorkflowManager" && Holds(one.info, "\"remoteWorkflow\"")) remoteWorkflow = true;
  EXPECT_TRUE(remoteWorkflow);

  const std::vector<int> workers = Workers();
  // The worker outlives its run: it is still there after the report, which the checks below depend
  // on.
  ASSERT_EQ(workers.size(), 1u);
  const int worker = workers[0];
  const std::string key = workflow::internal::LastWorkerKey();
  ASSERT_EQ(key.size(), 32u);

  // A hostile local process: no key, a guessed key and the used key are
  // refused, and the URL it offered is never called.
  const std::string cmdline = test_util::ReadFile("/proc/" + std::to_string(worker) + "/cmdline");
  const size_t at = cmdline.find("--wfendpoint=");
  ASSERT_NE(at, std::string::npos);
  std::string base = cmdline.substr(at + 13, cmdline.find('\0', at) - at - 13);
  // The value may stand in quotes on the command line; the probe needs the bare URL.
  if (!base.empty() && base.front() == '"') base = base.substr(1, base.size() - 2);
  // The third target carries the correct key. Its refusal shows that a key is of no further use
  // once the real worker has connected with it.
  for (const std::string& target : {base + "/", base + "/0123456789abcdef0123456789abcdef", base + "/" + key}) {
    const std::string out = RunAs({"probe", target});
    EXPECT_TRUE(Holds(out, "\"status\": 403")) << target << ": " << out;
    EXPECT_TRUE(Holds(out, "\"called_back\": false")) << target << ": " << out;
  }
  // At the worker's end point it is held about a second and let go unanswered.
  const std::vector<int> ports = ListeningPorts(worker);
  ASSERT_FALSE(ports.empty());
  const std::string held = RunAs({"hold", "127.0.0.1", std::to_string(ports[0])});
  EXPECT_TRUE(Holds(held, "\"bytes\": 0")) << held;
  double elapsed = 0;
  // This relies on "elapsed" being the first member the script prints. If the text does not match,
  // elapsed stays 0 and the next check fails instead of passing by accident.
  sscanf(held.c_str(), "{\"elapsed\": %lf", &elapsed);
  // The lower bound sits a little under one second to allow for timer slack; the upper one only
  // shows that the connection is let go in the end.
  EXPECT_GE(elapsed, 0.9) << held;
  EXPECT_LT(elapsed, 10) << held;

  // The key is nowhere a local user could read it.
  for (const int pid : {worker, static_cast<int>(getpid())}) {
    for (const char* file : {"cmdline", "environ"}) {
      EXPECT_FALSE(Holds(test_util::ReadFile("/proc/" + std::to_string(pid) + "/" + file), key)) << pid << " " << file;
    }
  }

  // The user-interface end point stops: the worker ends, and is reaped.
  Shutdown();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The app and the manager are gone, so there is nothing left to process and a plain sleep will
  // do. A process keeps its /proc entry after it exits until its status is collected, so the entry
  // vanishing proves both the exit and the reaping.
  while (std::filesystem::exists("/proc/" + std::to_string(worker)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(worker))) << "worker still there (or a zombie)";
  bool logged = false;
  // The logs are searched only now that the worker should have ended, when its last lines, the
  // exit code among them, have been written.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = test_util::ReadFile(entry.path().string());
    logged = logged || Holds(text, "Exit Code - 7");
    EXPECT_FALSE(Holds(text, key)) << entry.path();
  }
  EXPECT_TRUE(logged) << "the worker's log was not found under " << logs.path();
}

// An elevation command that records what it was given, then refuses as a
// dismissed prompt does.
TEST_F(ElevatedRunTest, ARefusedElevationEndsTheRunAtOnce) {
  // Two of these switches, --skin and --verbose, are also given by the run with other values,
  // while --debug is given only here. That covers both an overridden switch and an inherited one.
  const char* const ownArgs[] = {"ui", "--skin=theirs", "--verbose=1", "--debug"};
  CommandLine_Init(4, ownArgs);
  const std::string script = logs.Path("refuse.sh");
  // Each argument goes on a line of its own, so arguments with spaces stay whole when read back.
  // 126 is the status pkexec returns when the user dismisses the prompt.
  test_util::WriteFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + logs.Path("args") + "\nexit 126\n");
  chmod(script.c_str(), 0755);
  Platform_SetElevationCommand(script.c_str());
  server.Write("wf.yaml", "start: {type: Log, message: never}\n");
  const double start = Time_GetCurrent();
  StartRun(R"({"url": ")" + server.Url("wf.yaml") + R"(", "elevated": true, "authenticate": false,
              "arguments": ["--verbose=3", "--skin=mine"]})");
  ASSERT_TRUE(Until([&] { return seen.Count("WorkflowRun", "Complete") > 0; }, 30));
  // Ending well inside the 30 seconds waited for shows that the command's exit ended the run, not
  // a time-out.
  EXPECT_LT(Time_GetCurrent() - start, 5);
  EXPECT_TRUE(Holds(Report(), "Launch_Error_RunElevated")) << Report();
  EXPECT_EQ(seen.Count("NotificationEndPoint", "Connected"), 0u);

  // The worker's command line: the program, the run's switches once each,
  // and the end point without its key.
  std::vector<std::string> args;
  std::istringstream lines(test_util::ReadFile(logs.Path("args")));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[0], test_paths::BinaryDir() + "/host/kethralauncher");
  // Matches by prefix, so "--verbose" counts "--verbose=3" and "--verbose=1" alike. A count of 1
  // therefore means that only one value was passed on.
  auto count = [&](const std::string& prefix) {
    return std::count_if(args.begin(), args.end(), [&](const std::string& a) { return a.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("--wfworker"), 1);
  EXPECT_EQ(count("--wfendpoint="), 1);
  EXPECT_EQ(count("--verbose"), 1);
  EXPECT_EQ(count("--skin"), 1);
  EXPECT_EQ(count("--debugfileid=elevated"), 1);
  EXPECT_EQ(count("--session="), 1);
  const std::string key = workflow::internal::LastWorkerKey();
  ASSERT_EQ(key.size(), 32u);
  for (const std::string& a : args) {
    EXPECT_FALSE(Holds(a, key)) << a;
    if (a.rfind("--wfendpoint=", 0) == 0) {
      EXPECT_TRUE(workflow::worker::EndPointIsBare(a.substr(13))) << a;
    }
  }
  // Switches of this process that the run did not give are passed on.
  EXPECT_EQ(count("--skin=mine"), 1);
  EXPECT_EQ(count("--verbose=3"), 1);
  EXPECT_EQ(count("--debug"), 2);  // --debug and --debugfileid
  CommandLine_Remove();
}

// ---------------------------------------------------------------------------
// The worker's start-up, in process

class WorkerStartTest : public testing::Test {
 protected:
  // Only one test here replaces the clock, but dropping the override in TearDown covers an
  // assertion that leaves that test early.
  void TearDown() override { Time_CurrentOverride(nullptr); }
  // Runs the worker with fd 0 read from a pipe that holds text (closed
  // after it when close is true); standard input and output come back.
  int RunWithInput(const std::string& commandLine, const std::string& text) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The text is written before anyone reads, which works because it fits in the pipe's buffer.
    // The write end is then closed in every case, so the worker meets end of file after the text
    // instead of waiting for more.
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    // dup keeps the original streams open under other numbers while 0 is replaced, so that they
    // can be put back after the run.
    const int savedIn = dup(0);
    const int savedOut = dup(1);
    // Buffered test output is sent out while descriptor 1 is still known to be the original
    // stream.
    fflush(stdout);
    dup2(fds[0], 0);
    close(fds[0]);
    const int code = WorkflowWorker_Run(commandLine.c_str());
    dup2(savedIn, 0);
    dup2(savedOut, 1);
    close(savedIn);
    close(savedOut);
    return code;
  }
};

TEST_F(WorkerStartTest, AKeyIsOneLineOfThirtyTwoHexDigits) {
  struct Case {
    std::string input;
    bool taken;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", true},
      {"0123456789abcdef0123456789abcdef\r\n", true},
      {"0123456789abcdef0123456789abcdef", false},  // no end of line
      {"0123456789abcdef0123456789abcde\n", false},
      {"0123456789abcdef0123456789abcdef0\n", false},
      {"0123456789ABCDEF0123456789abcdef\n", false},
      {"\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(fds[1]);
    // ReadKey gets the raw descriptor and a limit in seconds. The write end is already closed, so
    // the short inputs end at once and do not use up the two seconds.
    const auto key = workflow::worker::ReadKey(fds[0], 2);
    close(fds[0]);
    EXPECT_EQ(key.has_value(), c.taken) << c.input;
    if (key) {
      // The line ending is not part of the key, whether it was "\n" or "\r\n".
      EXPECT_EQ(*key, "0123456789abcdef0123456789abcdef");
    }
  }
  // An input that stays open and silent times out.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const double start = Time_GetCurrent();
  // The write end stays open here, so there is no end of file and only the limit can end the read.
  // The check below allows 0.05 seconds of slack.
  EXPECT_FALSE(workflow::worker::ReadKey(fds[0], 0.3).has_value());
  EXPECT_GE(Time_GetCurrent() - start, 0.25);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(WorkerStartTest, AWorkerWithoutItsKeyOrWithAKeyOnItsCommandLineExits) {
  // The end point is acceptable here, so the empty input alone decides the exit code.
  EXPECT_EQ(RunWithInput("prog --wfworker --wfendpoint=http://127.0.0.1:1", ""), workflow::worker::kExitNoKey);
  // The key on standard input is valid, yet the same key in the URL's path makes the worker exit.
  // The next call shows that leaving the end point out altogether ends with the same code.
  EXPECT_EQ(RunWithInput("prog --wfworker --wfendpoint=http://127.0.0.1:1/0123456789abcdef0123456789abcdef",
                         "0123456789abcdef0123456789abcdef\n"),
            workflow::worker::kExitBadEndPoint);
  EXPECT_EQ(RunWithInput("prog --wfworker", "0123456789abcdef0123456789abcdef\n"), workflow::worker::kExitBadEndPoint);
  EXPECT_TRUE(workflow::worker::EndPointIsBare("http://127.0.0.1:5"));
  EXPECT_TRUE(workflow::worker::EndPointIsBare("http://127.0.0.1:5/"));
  EXPECT_FALSE(workflow::worker::EndPointIsBare("http://127.0.0.1:5/k"));
}

// At namespace scope so that the clock lambda can read it without a capture.
double g_now = 1000;

TEST_F(WorkerStartTest, AWorkerNeverConnectedEndsItsLoopAfterTheTimeOut) {
  Time_CurrentOverride([] { return g_now; });
  // Port 1 never answers: the worker is never connected.
  ASSERT_TRUE(WorkflowApp_InitMinimal("prog --wfworker --wfendpoint=http://127.0.0.1:1"));
  // The clock stands still during these passes, so failed connection attempts alone, however many,
  // do not count as a disconnection.
  for (int i = 0; i < 20; ++i) {
    WorkflowApp_Process();
    Pump();
  }
  EXPECT_FALSE(WorkflowApp_IsDisconnected());
  // The clock moves to one second before the limit, then by two more to one second past it, so the
  // two checks stand on either side of the time-out without testing the exact moment.
  g_now += kWorkflowAppConnectTimeout - 1;
  WorkflowApp_Process();
  EXPECT_FALSE(WorkflowApp_IsDisconnected());
  g_now += 2;
  WorkflowApp_Process();
  EXPECT_TRUE(WorkflowApp_IsDisconnected());
  WorkflowApp_RemoveMinimal();
}

TEST_F(WorkerStartTest, AWorkerWithoutElevationNeverHandsARunOn) {
  // The run below asks for elevation, which this process says it lacks. An ordinary process would
  // launch a worker; one that is itself a worker must report an error, or workers could start
  // workers without end.
  core::internal::SetElevatedProvider([] { return false; });
  DocServer server;
  server.Write("wf.yaml", "start: {type: Log, message: never}\n");
  ASSERT_TRUE(WorkflowApp_InitMinimal("prog --wfworker"));
  Notifications seen{{"WorkflowRun"}};
  void* info = FromJSON(R"({"url": ")" + server.Url("wf.yaml") + R"(", "elevated": true, "authenticate": false})");
  NotificationCenter_Fire("WorkflowRun", "Start", "Global", info);
  Dictionary_Release(&info);
  EXPECT_TRUE(PumpUntil([&] {
    WorkflowApp_Process();
    return seen.Count("WorkflowRun", "Complete") > 0;
  }, 30));
  const auto reports = seen.Infos("WorkflowRun", "Complete");
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(Holds(reports[0], "Launch_Error_RunElevated")) << reports[0];
  // The one Start counted is the notification fired by this test.
  EXPECT_EQ(seen.Count("WorkflowRun", "Start"), 1u) << "handed on";
  WorkflowApp_RemoveMinimal();
  core::internal::SetElevatedProvider(nullptr);
}

}  // namespace
