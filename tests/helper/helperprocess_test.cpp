#include "helper/helperprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "browser/cef/childswitches.h"
#include "tests/core/test_util.h"
#include "tests/test_paths.h"

namespace {

using helper::MapLogDirectory;

// The ending that gets cut is a space, "helper" in any case, an optional part in parentheses, and
// a closing slash, which stays. Without the space ("NameHelper/"), with more letters ("Helpers/")
// or without the final slash, the path comes back unchanged.
TEST(HelperLogDirectory, MapsHelperFoldersToTheMainOne) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/s/Name Helper (GPU)/", "/s/Name/"},
      {"/s/Name Helper (Renderer)/", "/s/Name/"},
      {"/s/Name helper/", "/s/Name/"},
      {"/s/Name HELPER/", "/s/Name/"},
      {"/s/Name helper (plugin)/", "/s/Name/"},
      // The last occurrence decides.
      {"/s/A Helper (x)/B Helper (y)/", "/s/A Helper (x)/B/"},
      {"/s/Helpers/", "/s/Helpers/"},
      {"/s/Name/", "/s/Name/"},
      {"/s/NameHelper/", "/s/NameHelper/"},
      {"/s/Name Helper", "/s/Name Helper"},
      {" Helper/", "/"},
      {"Helper/", "Helper/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MapLogDirectory(c.in), c.out) << c.in;
}

// The hand-over the tests give the children, by variable.
std::string g_switches;
std::string g_counter;
// Stands in for getenv, with null for any other name. The pointers lead into the two globals, so a
// test sets the strings before the call and leaves them alone while it runs.
const char* FakeEnv(const char* name) {
  if (std::string_view(name) == browser::cef::childswitches::kSwitchesVariable) return g_switches.c_str();
  if (std::string_view(name) == browser::cef::childswitches::kCounterVariable) return g_counter.c_str();
  return nullptr;
}

// The cases run in order over one counter file: the first takes 3 and yields "cef.03.renderer",
// the second takes 4. The second has no --type, so its log id ends at the number, "main.cef.04".
// Switches other than --debugfileid are appended as they are.
TEST(HelperChildArguments, AppendTheHandedSwitchesWithTheChildsNumberedLogId) {
  test_util::TempDir dir;
  g_counter = dir.Path("counter");
  // The length is given because the text holds zero bytes; without it the string would end after
  // the first byte.
  test_util::WriteFile(g_counter, std::string("\x03\0\0\0", 4));
  const struct {
    std::vector<const char*> argv;
    std::string switches;
    std::vector<std::string> out;
  } cases[] = {
      {{"h", "--type=renderer", "--lang=en"},
       R"(["--debugfileid=cef"])",
       {"h", "--type=renderer", "--lang=en", "--debugfileid=cef.03.renderer"}},
      {{"h"}, R"(["--debugfileid=main.cef", "--verbose=3", "--no-sandbox"])",
       {"h", "--debugfileid=main.cef.04", "--verbose=3", "--no-sandbox"}},
      {{"h", "--type=gpu-process"}, R"(["--skin=x"])", {"h", "--type=gpu-process", "--skin=x"}},
      // A hand-over that is no list of texts adds nothing.
      {{"h", "--type=utility"}, R"({"a": 1})", {"h", "--type=utility"}},
  };
  for (const auto& c : cases) {
    g_switches = c.switches;
    EXPECT_EQ(helper::internal::ChildArguments(static_cast<int>(c.argv.size()), c.argv.data(), &FakeEnv), c.out)
        << c.switches;
  }
  // Without a readable counter the whole hand-over is dropped, even a switch such as --skin that
  // needs no number.
  g_counter = dir.Path("missing");
  g_switches = R"(["--skin=x"])";
  const char* argv[] = {"h"};
  EXPECT_EQ(helper::internal::ChildArguments(1, argv, &FakeEnv), (std::vector<std::string>{"h"}));
}

// With both variables unset, the folder named by --user-data-dir supplies the switches and the
// counter, here starting at 7.
TEST(HelperChildArguments, WithoutTheEnvironmentTheProfileFolderHoldsTheHandOver) {
  test_util::TempDir dir;
  test_util::WriteFile(dir.Path("child-switches.json"), R"(["--skin=x", "--debugfileid=main.cef"])");
  test_util::WriteFile(dir.Path("child-launches"), std::string("\x07\0\0\0", 4));
  g_switches.clear();
  const std::string profile = "--user-data-dir=" + dir.path();
  const char* argv[] = {"h", "--type=renderer", profile.c_str()};
  auto noEnv = [](const char*) -> const char* { return nullptr; };
  EXPECT_EQ(helper::internal::ChildArguments(3, argv, noEnv),
            (std::vector<std::string>{"h", "--type=renderer", profile, "--skin=x", "--debugfileid=main.cef.07.renderer"}));
  // The environment's hand-over comes first.
  g_switches = R"(["--from-env"])";
  g_counter = dir.Path("child-launches");
  // The two sources are not merged: --skin=x from the profile's file is absent once the
  // environment supplies a list.
  EXPECT_EQ(helper::internal::ChildArguments(3, argv, &FakeEnv),
            (std::vector<std::string>{"h", "--type=renderer", profile, "--from-env"}));
  // A hand-over others could have written is not taken.
  ASSERT_EQ(chmod(dir.Path("child-switches.json").c_str(), 0666), 0);
  // Mode 0666 lets group and others write the file, so the child keeps just the three arguments it
  // was started with.
  EXPECT_EQ(helper::internal::ChildArguments(3, argv, noEnv), (std::vector<std::string>(argv, argv + 3)));
}

// Runs the helper's main over an engine program in a private home, with a
// pipe on descriptor 7; answers the exit code (-1 when it had to be killed).
struct HelperRun {
  // Also stays -1 when the pipe or the spawn fails, or when a signal ended the helper.
  int code = -1;
  std::string report;   // what the stand-in engine wrote
  std::string greeting; // what arrived on descriptor 7
};

// The descriptors a child of this process inherits besides the ones a test
// hands it, as the stand-in reports them.
std::string ExpectedDescriptors() {
  // A set of numbers drops duplicates and sorts 7 before 10, giving the order the report is
  // compared in.
  std::set<int> fds = {0, 1, 2, 7};
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = fcntl(fd, F_GETFD);
    // Descriptors marked close-on-exec vanish at the exec, so only the unmarked ones count. A
    // negative answer means the descriptor is no longer open.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  std::string text;
  for (int fd : fds) text += "fd " + std::to_string(fd) + "\n";
  return text;
}

class HelperProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    test_util::WriteFile(home_.Path("counter"), std::string("\x05\0\0\0", 4));
  }

  HelperRun Run(const std::string& engine, const std::vector<std::string>& args, int exitCode,
                const std::string& switchesJson = "[]") {
    HelperRun run;
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on descriptor
    // 7 lacks the flag and survives.
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    const std::string report = home_.Path("report");
    // A report left by an earlier run in the same test would otherwise pass for this one's when
    // the engine never starts.
    std::filesystem::remove(report);
    // This is the child's entire environment. Nothing of the test's own comes along, and the home
    // and XDG folders all lie in the temporary one.
    std::vector<std::string> env = {
        "HOME=" + home_.path(),
        "XDG_STATE_HOME=" + home_.Path("state"),
        "XDG_CONFIG_HOME=" + home_.Path("config"),
        "XDG_DATA_HOME=" + home_.Path("data"),
        "XDG_CACHE_HOME=" + home_.Path("cache"),
        "PATH=/usr/bin:/bin",
        "KL_TEST_ENGINE=" + engine,
        "KL_STANDIN_REPORT=" + report,
        "KL_STANDIN_EXIT=" + std::to_string(exitCode),
        "KL_STANDIN_MARK=passed",
        std::string(browser::cef::childswitches::kSwitchesVariable) + "=" + switchesJson,
        std::string(browser::cef::childswitches::kCounterVariable) + "=" + home_.Path("counter"),
    };
    std::vector<std::string> argv = {test_paths::Built("kl_test_helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into the strings of argv and env, so neither vector may change until the
    // spawn returns. Both arrays must end in null.
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 7);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the read below meets end of file instead of blocking
    // when nothing was sent.
    close(fds[1]);
    if (spawned != 0) {
      close(fds[0]);
      return run;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Zero means still running. Polling, unlike a blocking wait, leaves room for the 60-second
    // limit, after which the child is killed and reaped.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        close(fds[0]);
        return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char buffer[64];
    // The child has ended by now, but the pipe still holds what it wrote; a short greeting arrives
    // in one read.
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) run.greeting.assign(buffer, static_cast<size_t>(n));
    close(fds[0]);
    if (WIFEXITED(status)) run.code = WEXITSTATUS(status);
    if (std::filesystem::exists(report)) run.report = test_util::ReadFile(report);
    return run;
  }

  // Every log file the helper wrote below the main program's log folder.
  std::string MainLogs() {
    std::string text;
    const std::string folder = home_.Path("state/Tallowmere Host");
    // With an error code the iterator over a missing folder is simply empty, so a run that logged
    // nothing gives "" rather than an exception.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored))
      if (entry.is_regular_file() && entry.path().extension() == ".log") text += test_util::ReadFile(entry.path());
    return text;
  }

  test_util::TempDir home_{"kl_helper"};
};

TEST_F(HelperProcessTest, EngineRunsInItsPlaceWithArgumentsDescriptorsAndExitCode) {
  // The engine's path is also the first argument expected in the report: it takes the place of the
  // helper's own argv[0].
  const std::string engine = test_paths::Built("kl_engine_standin");
  // The three runs share the fixture's counter, so the last one, with i = 2, expects
  // "main.cef.07.renderer".
  const int codes[] = {0, 5, 77};
  for (int i = 0; i < 3; ++i) {
    const int code = codes[i];
    const HelperRun run = Run(engine, {"--type=renderer", "--renderer-client-id=4", "plain arg"}, code,
                              R"(["--debugfileid=main.cef", "--skin=demo", "--no-sandbox"])");
    EXPECT_EQ(run.code, code);
    EXPECT_EQ(run.greeting, "hello");
    // The launch number continues the shared counter (5 at the start).
    const std::string expected = "arg " + engine +
                                 "\narg --type=renderer\narg --renderer-client-id=4\narg plain arg\n"
                                 "arg --debugfileid=main.cef.0" +
                                 std::to_string(5 + i) + ".renderer\narg --skin=demo\narg --no-sandbox\n";
    // Only what the helper was given: nothing of its own leaks.
    EXPECT_EQ(run.report, expected + ExpectedDescriptors() + "mark passed\n");
  }
}

TEST_F(HelperProcessTest, AScriptEngineExitCodePassesThrough) {
  const std::string script = home_.Path("engine.sh");
  test_util::WriteFile(script, "#!/bin/sh\nexit 5\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  EXPECT_EQ(Run(script, {"--type=gpu-process"}, 0).code, 5);
}

TEST_F(HelperProcessTest, WithoutARunnableEngineItExitsOne) {
  const std::string notExecutable = home_.Path("plain");
  test_util::WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
  // In turn: no such file, a file without the execute bit, a directory, and a variable that is set
  // but empty, which getenv returns as "" and not as null.
  for (const std::string& engine : {home_.Path("missing"), notExecutable, home_.path(), std::string()}) {
    const HelperRun run = Run(engine, {"--type=renderer"}, 0);
    EXPECT_EQ(run.code, 1) << engine;
    EXPECT_TRUE(run.report.empty()) << engine;
  }
}

TEST_F(HelperProcessTest, LogsIntoTheMainFolderOnlyWhenUnsandboxed) {
  const std::string engine = test_paths::Built("kl_engine_standin");
  // Sandboxed: no log file of its own, whatever --debug says.
  ASSERT_EQ(Run(engine, {"--type=renderer", "--debug"}, 0, R"(["--debugfileid=cef"])").code, 0);
  // The exit code was asserted first, since a helper that never ran would leave no logs either.
  EXPECT_EQ(MainLogs(), "");
  ASSERT_EQ(Run(engine, {"--type=renderer", "--debug", "--no-sandbox"}, 0, R"(["--debugfileid=cef"])").code, 0);
  const std::string logs = MainLogs();
  // The sandboxed run took number 5, so this one has 6. The log lines must lie in the main
  // program's folder; one named after the helper must not appear.
  EXPECT_NE(logs.find("--debugfileid=cef.06.renderer"), std::string::npos) << logs;
  EXPECT_FALSE(std::filesystem::exists(home_.Path("state/Tallowmere Host Helper")));
}

// Runs the real helper, not the test build. "env -i" clears the environment, so no switches are
// handed over, and "timeout" bounds a start that hangs.
TEST_F(HelperProcessTest, TheProgramRunsTheSystemEngine) {
  if (access(helper::kEnginePath, X_OK) != 0) GTEST_SKIP() << "no engine installed";
  std::string out;
  const std::string program = test_paths::BinaryDir() + "/helper/kethralauncher-helper";
  const int code = test_util::RunCommand("env -i HOME=" + home_.path() + " XDG_STATE_HOME=" + home_.Path("state") +
                                             " timeout 60 " + program + " --version",
                                         &out);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Chromium "), std::string::npos) << out;
}

}  // namespace
