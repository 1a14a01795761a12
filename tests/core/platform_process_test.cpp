// ctest-labels: tsan
#include "tests/test_paths.h"
#include "core/platform_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/platform_file.h"
#include "core/platform_path.h"
#include "core/platform_pipe.h"
#include "tests/core/test_util.h"

namespace {

const char* const kHelper = KL_PROCESS_HELPER;

bool ProcExists(int pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

// Waits for the pid to vanish from /proc: gone means it was reaped.
bool GoneWithin(int pid, int milliseconds) {
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (!ProcExists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !ProcExists(pid);
}

// Runs to the end; answers the exit code (or -1000 when none came).
int WaitExit(void* process) {
  int code = -1000;
  for (int i = 0; i < 5000; ++i) {
    if (Platform_ProcessGetExitCode(process, &code)) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1000;
}

// Reads what a child that has ended left in the pipe.
std::string Drain(void* pipe) {
  std::string text;
  char buffer[4096];
  int read = 0;
  while (Platform_PipeRead(pipe, buffer, sizeof(buffer), &read) && read > 0)
    text.append(buffer, static_cast<size_t>(read));
  return text;
}

struct ChildRun {
  bool started = false;
  int exit = -1000;
  std::string out;
  int pid = 0;
};

// Starts the helper with flags and collects stdout and the exit code.
ChildRun RunHelper(const std::string& application, const std::string& arguments, int flags = core::launch_flags::kAsInvoker,
              const std::string& directory = "") {
  ChildRun run;
  void* out = nullptr;
  EXPECT_TRUE(Platform_PipeOpen(&out, "", 0, core::pipe_flags::kIn));
  void* process = nullptr;
  run.started = Platform_Execute(application.c_str(), arguments.c_str(), directory.c_str(), flags, nullptr, out, nullptr,
                                 &process);
  if (run.started) {
    run.pid = Platform_ProcessGetId(process);
    run.exit = WaitExit(process);
    run.out = Drain(out);
    Platform_ProcessDelete(&process);
  }
  Platform_PipeClose(&out);
  return run;
}

class PlatformProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_console_ = core::internal::SetConsoleUserProvider([] { return std::optional<uid_t>(geteuid()); });
    Platform_SetElevationCommand("pkexec");
  }
  void TearDown() override {
    core::internal::SetConsoleUserProvider(previous_console_);
    core::internal::SetElevatedProvider(nullptr);
    Platform_SetElevationCommand("pkexec");
  }
  core::internal::ConsoleUserProvider previous_console_ = nullptr;
};

TEST_F(PlatformProcessTest, OutputAndExitCodeOfAChild) {
  const ChildRun echo = RunHelper(kHelper, "echo one two");
  ASSERT_TRUE(echo.started);
  EXPECT_EQ(echo.out, "one\ntwo\n");
  EXPECT_EQ(echo.exit, 0);
  EXPECT_EQ(RunHelper(kHelper, "exit 3").exit, 3);
  EXPECT_EQ(RunHelper(kHelper, "kill").exit, -9);
}

TEST_F(PlatformProcessTest, ArgumentWordsArriveIntactWithBlanksInThePath) {
  char pattern[] = "/tmp/kl proc XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string copy = std::string(pattern) + "/helper with blanks";
  std::filesystem::copy_file(kHelper, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  const ChildRun run = RunHelper(copy, R"(echo "a b" 'c"d' $HOME ; x\y)");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.out, "a b\nc\"d\n$HOME\n;\nx\\y\n");
  std::filesystem::remove_all(pattern);
}

TEST_F(PlatformProcessTest, MissingOrBrokenProgramIsALaunchFailure) {
  void* process = reinterpret_cast<void*>(1);
  errno = 0;
  EXPECT_FALSE(Platform_Execute("/nonexistent/program", "", "", core::launch_flags::kAsInvoker, nullptr, nullptr,
                                nullptr, &process));
  EXPECT_EQ(process, nullptr);
  EXPECT_EQ(Platform_GetLastError(), ENOENT + 100000);
  EXPECT_FALSE(Platform_Execute("kl-no-such-program-anywhere", "", "", 0, nullptr, nullptr, nullptr, &process));
  EXPECT_EQ(Platform_GetLastError(), ENOENT + 100000);
  // The exec itself fails in the child: an executable file the kernel cannot run.
  char pattern[] = "/tmp/kl-proc-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string bogus = std::string(pattern) + "/bogus";
  { FILE* f = std::fopen(bogus.c_str(), "w"); std::fputs("\x7f" "ELFnot really", f); std::fclose(f); }
  chmod(bogus.c_str(), 0700);
  EXPECT_FALSE(Platform_Execute(bogus.c_str(), "", "", core::launch_flags::kAsInvoker, nullptr, nullptr, nullptr,
                                &process));
  EXPECT_EQ(Platform_GetLastError(), ENOEXEC + 100000);
  // A working directory that does not exist is reported too.
  EXPECT_FALSE(Platform_Execute(kHelper, "cwd", "/nonexistent/dir/", core::launch_flags::kAsInvoker, nullptr, nullptr,
                                nullptr, &process));
  EXPECT_EQ(Platform_GetLastError(), ENOENT + 100000);
  std::filesystem::remove_all(pattern);
}

TEST_F(PlatformProcessTest, WorkingDirectoryIsHonoured) {
  char pattern[] = "/tmp/kl-cwd-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  EXPECT_EQ(RunHelper(kHelper, "cwd", core::launch_flags::kAsInvoker, std::string(pattern) + "/").out,
            std::string(pattern) + "\n");
  EXPECT_EQ(RunHelper(kHelper, "cwd", 0, pattern).out, std::string(pattern) + "\n");
  std::filesystem::remove_all(pattern);
}

TEST_F(PlatformProcessTest, ChildGetsOnlyItsStandardStreams) {
  // Descriptors of this process, inheritable or not, and another child's pipe.
  const int plain = open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(plain, 0);
  void* other = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&other, "", 0, core::pipe_flags::kIn));
  EXPECT_EQ(RunHelper(kHelper, "fds").out, "0 1 2\n");
  Platform_PipeClose(&other);
  close(plain);
}

TEST_F(PlatformProcessTest, EveryChildIsReaped) {
  const ChildRun run = RunHelper(kHelper, "exit 0");
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(GoneWithin(run.pid, 100));
  // A record deleted while its program runs still has the program reaped.
  void* process = nullptr;
  ASSERT_TRUE(Platform_Execute(kHelper, "sleep 100", "", core::launch_flags::kAsInvoker, nullptr, nullptr, nullptr,
                               &process));
  const int pid = Platform_ProcessGetId(process);
  EXPECT_TRUE(Platform_ProcessIsRunning(process));
  Platform_ProcessDelete(&process);
  EXPECT_EQ(process, nullptr);
  EXPECT_TRUE(GoneWithin(pid, 3000));
}

TEST_F(PlatformProcessTest, StdinPipeReachesTheChild) {
  void* in = nullptr;
  void* out = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&in, "", 0, 0));
  ASSERT_TRUE(Platform_PipeOpen(&out, "", 0, core::pipe_flags::kIn));
  void* process = nullptr;
  ASSERT_TRUE(Platform_Execute(kHelper, "cat", "", core::launch_flags::kAsInvoker, in, out, nullptr, &process));
  int written = 0;
  EXPECT_TRUE(Platform_PipeWrite(in, "round trip", 10, &written));
  EXPECT_EQ(written, 10);
  Platform_PipeClose(&in);  // end of input
  EXPECT_EQ(WaitExit(process), 0);
  EXPECT_EQ(Drain(out), "round trip");
  Platform_ProcessDelete(&process);
  Platform_PipeClose(&out);
}

TEST_F(PlatformProcessTest, ElevatedLaunchRunsThroughTheElevationCommand) {
  core::internal::SetElevatedProvider([] { return false; });
  // env replaces itself with the program as pkexec does.
  Platform_SetElevationCommand("env KL_ELEVATED=1");
  void* out = nullptr;
  void* err = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&out, "", 0, core::pipe_flags::kIn));
  ASSERT_TRUE(Platform_PipeOpen(&err, "", 0, core::pipe_flags::kIn));
  void* process = nullptr;
  ASSERT_TRUE(Platform_Execute(kHelper, "echo up", "", core::launch_flags::kElevated, nullptr, out, nullptr, &process));
  const int pid = Platform_ProcessGetId(process);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(WaitExit(process), 0);
  EXPECT_EQ(Drain(out), "up\n");
  Platform_ProcessDelete(&process);
  EXPECT_TRUE(GoneWithin(pid, 100));

  // Standard error goes straight to its pipe; the reported id is the program's.
  ASSERT_TRUE(Platform_Execute(kHelper, "stderr oops", "", core::launch_flags::kElevated, nullptr, nullptr, err,
                               &process));
  EXPECT_EQ(WaitExit(process), 0);
  EXPECT_EQ(Drain(err), "oops\n");
  Platform_ProcessDelete(&process);

  ASSERT_TRUE(Platform_Execute(kHelper, "sleep 2000", "", core::launch_flags::kElevated, nullptr, nullptr, nullptr,
                               &process));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Platform_ProcessGetPathById(Platform_ProcessGetId(process)), std::filesystem::canonical(kHelper).string());
  EXPECT_TRUE(Platform_ProcessIsRunning(process));
  EXPECT_TRUE(Platform_ProcessForceTerminateById(Platform_ProcessGetId(process), 0));
  EXPECT_EQ(WaitExit(process), -9);
  Platform_ProcessDelete(&process);

  Platform_SetElevationCommand("/nonexistent/elevate");
  EXPECT_FALSE(Platform_Execute(kHelper, "exit 0", "", core::launch_flags::kElevated, nullptr, out, nullptr, &process));
  EXPECT_EQ(process, nullptr);
  Platform_PipeClose(&out);
  Platform_PipeClose(&err);
}

// The elevation command gets the full path of a program that exists: a raw
// name could be taken for an option of its own ("env -u NAME PROGRAM...").
TEST_F(PlatformProcessTest, ElevatedLaunchRefusesOptionLikeOrMissingPrograms) {
  core::internal::SetElevatedProvider([] { return false; });
  Platform_SetElevationCommand("env");
  const std::string helper = std::filesystem::canonical(kHelper).string();
  void* out = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&out, "", 0, core::pipe_flags::kIn));
  struct Case {
    const char* application;
    std::string arguments;
    int error;
  };
  for (const Case& c : {Case{"-u", "KL_X " + helper + " echo injected", EINVAL},
                        Case{"-i", helper + " echo injected", EINVAL},
                        Case{"/nonexistent/program", "", ENOENT},
                        Case{"kl-no-such-program-anywhere", "", ENOENT}}) {
    SCOPED_TRACE(c.application);
    void* process = nullptr;
    EXPECT_FALSE(Platform_Execute(c.application, c.arguments.c_str(), "", core::launch_flags::kElevated, nullptr, out,
                                  nullptr, &process));
    EXPECT_EQ(Platform_GetLastError(), c.error + 100000);
    if (process) {
      WaitExit(process);
      Platform_ProcessDelete(&process);
    }
    EXPECT_EQ(Drain(out), "");
  }
  // A task given such a path itself refuses it as well.
  void* task = PrivilegedTask_Create();
  PrivilegedTask_SetLaunchPath(task, "-i", "");
  PrivilegedTask_SetArguments(task, {helper, "echo", "injected"});
  EXPECT_FALSE(PrivilegedTask_Launch(task));
  EXPECT_EQ(PrivilegedTask_GetErrorCode(task), EINVAL + 100000);
  EXPECT_EQ(PrivilegedTask_GetFile(task), -1);
  PrivilegedTask_Delete(&task);
  Platform_PipeClose(&out);
}

// A relative program is looked for from this process's folder; the program
// run must be that one, also when the child starts from another folder (the
// elevation command's, or the working directory).
TEST_F(PlatformProcessTest, ARelativeProgramRunsTheFileThatWasFound) {
  test_util::TempDir here("kl-here");
  test_util::TempDir elsewhere("kl-elsewhere");
  std::filesystem::create_directories(here.Path("bin"));
  std::filesystem::create_directories(elsewhere.Path("bin"));
  std::filesystem::copy_file(kHelper, here.Path("bin/tool"));
  test_util::WriteFile(elsewhere.Path("bin/tool"), "#!/bin/sh\necho wrong\n");
  ASSERT_EQ(chmod(elsewhere.Path("bin/tool").c_str(), 0755), 0);
  const std::string previousDirectory = std::filesystem::current_path();
  const std::string previousPath = getenv("PATH") ? getenv("PATH") : "";
  ASSERT_EQ(chdir(here.path().c_str()), 0);

  core::internal::SetElevatedProvider([] { return false; });
  Platform_SetElevationCommand(("env -C " + elsewhere.path()).c_str());
  EXPECT_EQ(RunHelper("bin/tool", "echo right", core::launch_flags::kElevated).out, "right\n");
  setenv("PATH", ("bin:" + previousPath).c_str(), 1);
  EXPECT_EQ(RunHelper("tool", "echo right", core::launch_flags::kElevated).out, "right\n");
  EXPECT_EQ(RunHelper("tool", "echo right", core::launch_flags::kAsInvoker, elsewhere.path()).out, "right\n");

  setenv("PATH", previousPath.c_str(), 1);
  ASSERT_EQ(chdir(previousDirectory.c_str()), 0);
}

TEST_F(PlatformProcessTest, PrivilegedTaskWithoutPathFails) {
  void* task = PrivilegedTask_Create();
  EXPECT_FALSE(PrivilegedTask_Launch(task));
  EXPECT_EQ(PrivilegedTask_GetErrorCode(task), -3221);
  EXPECT_EQ(PrivilegedTask_GetFile(task), -1);
  EXPECT_TRUE(PrivilegedTask_Delete(&task));
  EXPECT_EQ(task, nullptr);
}

TEST_F(PlatformProcessTest, RootLaunchesAsTheConsoleUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  const std::string helper = std::filesystem::canonical(kHelper).string();
  // Everyone must reach the helper for another user to run it.
  for (std::filesystem::path p = helper; p != p.root_path(); p = p.parent_path()) {
    struct stat s {};
    if (stat(p.c_str(), &s) != 0 || !(s.st_mode & S_IXOTH))
      GTEST_SKIP() << "the helper is not reachable by other users";
  }
  core::internal::SetConsoleUserProvider([] { return std::optional<uid_t>(65534); });
  const ChildRun run = RunHelper(helper, "uid", 0);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.out, "65534 1\n");  // that user, in a session of its own
  // Without a console user a root launcher starts the program as itself.
  core::internal::SetConsoleUserProvider([] { return std::optional<uid_t>(); });
  EXPECT_EQ(RunHelper(helper, "uid", 0).out, "0 0\n");
  // Elevation asked by root: a plain launch.
  EXPECT_EQ(RunHelper(helper, "uid", core::launch_flags::kElevated).out, "0 0\n");
}

TEST_F(PlatformProcessTest, ExecutableDescriptorIsWhatRuns) {
  const int fd = open(kHelper, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* out = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&out, "", 0, core::pipe_flags::kIn));
  void* process = nullptr;
  // The path given is not looked at: the open file runs.
  ASSERT_TRUE(Platform_Execute("/nonexistent/name", "fds", "", core::launch_flags::kAsInvoker, nullptr, out, nullptr,
                               &process, fd));
  EXPECT_EQ(WaitExit(process), 0);
  EXPECT_EQ(Drain(out), "0 1 2\n");
  Platform_ProcessDelete(&process);
  Platform_PipeClose(&out);
  close(fd);
}

TEST_F(PlatformProcessTest, FindingAndEnumeratingProcesses) {
  void* process = nullptr;
  ASSERT_TRUE(Platform_Execute(kHelper, "sleep 3000", "", core::launch_flags::kAsInvoker, nullptr, nullptr, nullptr,
                               &process));
  const int pid = Platform_ProcessGetId(process);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string path = std::filesystem::canonical(kHelper).string();
  EXPECT_EQ(Platform_ProcessGetPathById(pid), path);
  // Other tests may run the helper at the same time: any of them will do.
  int found = -1;
  EXPECT_TRUE(Platform_FindProcess("KL_PROCESS_HELPER", &found));  // the file name, any case
  EXPECT_EQ(Platform_ProcessGetPathById(found), path);
  found = -1;
  EXPECT_TRUE(Platform_FindProcess("*/KL_process_helper", &found));  // a pattern on the full path
  EXPECT_EQ(Platform_ProcessGetPathById(found), path);
  EXPECT_FALSE(Platform_FindProcess("kl-nothing-by-this-name", &found));
  EXPECT_EQ(found, -1);

  PlatformFind find;
  void* cursor = nullptr;
  bool sawChild = false;
  bool sawSelf = false;
  for (bool more = Platform_ProcessFindFirst(&find, &cursor); more; more = Platform_ProcessFindNext(cursor, &find)) {
    if (find.processId == pid) {
      sawChild = true;
      EXPECT_EQ(find.name, path);
      EXPECT_EQ(find.parentProcessId, getpid());
      EXPECT_EQ(find.processName, std::string("kl_process_help"));  // the kernel keeps 15 bytes
    }
    sawSelf = sawSelf || find.processId == getpid();
  }
  EXPECT_TRUE(sawChild);
  EXPECT_TRUE(sawSelf);
  EXPECT_TRUE(Platform_ProcessFindClose(&cursor));
  EXPECT_EQ(cursor, nullptr);

  void* byId = nullptr;
  ASSERT_TRUE(Platform_ProcessGetById(pid, &byId));
  EXPECT_TRUE(Platform_ProcessIsRunning(byId));
  EXPECT_EQ(Platform_ProcessGetId(byId), pid);
  EXPECT_TRUE(Platform_ProcessTerminateById(pid));
  EXPECT_EQ(WaitExit(process), -15);
  EXPECT_FALSE(Platform_ProcessIsRunning(process));
  Platform_ProcessDelete(&byId);
  Platform_ProcessDelete(&process);
  EXPECT_FALSE(Platform_ProcessGetById(pid, &byId));
  EXPECT_EQ(Platform_ProcessGetPathById(pid), "");
}

// A record looked up by id stays with its process: once that process has
// ended it neither runs nor takes signals, whoever holds the id next.
TEST_F(PlatformProcessTest, RecordByIdStaysWithItsProcess) {
  void* process = nullptr;
  ASSERT_TRUE(Platform_Execute(kHelper, "sleep 3000", "", core::launch_flags::kAsInvoker, nullptr, nullptr, nullptr,
                               &process));
  const int pid = Platform_ProcessGetId(process);
  void* byId = nullptr;
  ASSERT_TRUE(Platform_ProcessGetById(pid, &byId));
  void* second = nullptr;
  ASSERT_TRUE(Platform_ProcessGetById(pid, &second));
  EXPECT_TRUE(Platform_ProcessTerminate(byId));
  EXPECT_EQ(WaitExit(process), -15);
  EXPECT_FALSE(Platform_ProcessIsRunning(byId));
  EXPECT_FALSE(Platform_ProcessTerminate(byId));
  EXPECT_FALSE(Platform_ProcessForceTerminate(second, 0));
  Platform_ProcessDelete(&second);
  Platform_ProcessDelete(&byId);
  Platform_ProcessDelete(&process);

  ASSERT_TRUE(Platform_Execute(kHelper, "sleep 3000", "", core::launch_flags::kAsInvoker, nullptr, nullptr, nullptr,
                               &process));
  ASSERT_TRUE(Platform_ProcessGetById(Platform_ProcessGetId(process), &byId));
  EXPECT_TRUE(Platform_ProcessForceTerminate(byId, 0));
  EXPECT_EQ(WaitExit(process), -9);
  Platform_ProcessDelete(&byId);
  Platform_ProcessDelete(&process);
}

TEST_F(PlatformProcessTest, CommandLineFieldsAndPipeNames) {
  std::vector<std::string> list;
  EXPECT_TRUE(CommandLineToMutableArray(R"(a "" "b c")", &list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b c"}));

  EXPECT_EQ(Platform_ExecuteGetPipes(nullptr, nullptr, nullptr, -1), "");
  void* in = nullptr;
  void* err = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&in, "", 0, 0));
  ASSERT_TRUE(Platform_PipeOpen(&err, "", 0, core::pipe_flags::kIn));
  const std::string text = Platform_ExecuteGetPipes(in, nullptr, err, -1);
  const std::string inPath = Platform_PipeGetPath(in);
  const std::string errPath = Platform_PipeGetPath(err);
  EXPECT_EQ(inPath.rfind(Platform_GetPipeDirectory(), 0), 0u);
  EXPECT_TRUE(inPath.ends_with("-0"));
  EXPECT_TRUE(errPath.ends_with("-2"));
  EXPECT_EQ(text, "<'" + inPath + "' 2>'" + errPath + "'");
  Platform_PipeClose(&in);
  Platform_PipeClose(&err);
  EXPECT_NE(access(inPath.c_str(), F_OK), 0);
}

TEST(PlatformProcessDeathTest, NullArgumentsAndWrongRecordsAbort) {
  void* process = nullptr;
  EXPECT_DEATH(Platform_Execute(nullptr, "", "", 0, nullptr, nullptr, nullptr, &process), "Pointer is NULL");
  EXPECT_DEATH(Platform_Execute(kHelper, nullptr, "", 0, nullptr, nullptr, nullptr, &process), "Pointer is NULL");
  EXPECT_DEATH(Platform_Execute(kHelper, "", "", 0, nullptr, nullptr, nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(CommandLineToMutableArray(nullptr, nullptr), "Pointer is NULL");
  uint32_t wrong[8] = {0x11111111};
  EXPECT_DEATH(Platform_ProcessGetId(wrong), "Class mismatch pointer .*expected 0x574a8ebc");
  void* cursor = wrong;
  EXPECT_DEATH(Platform_ProcessFindClose(&cursor), "Class mismatch pointer .*expected 0x9424d5cd");
}

}  // namespace
