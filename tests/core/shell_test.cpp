// ctest-labels: tsan
#include "core/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform_path.h"
#include "core/time.h"

namespace fs = std::filesystem;

namespace {

// Programs that record their arguments, one per line, in a file named after
// themselves, put first on PATH.
class Stubs : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("shell-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = Platform_GetEnvironmentVariable("PATH");
    browser_ = Platform_GetEnvironmentVariable("BROWSER");
    Platform_SetEnvironmentVariable("PATH", (dir_.string() + ":" + path_).c_str());
    Platform_UnsetEnvironmentVariable("BROWSER");
    MakeStub("xdg-open");
  }
  void TearDown() override {
    Platform_SetEnvironmentVariable("PATH", path_.c_str());
    if (browser_.empty())
      Platform_UnsetEnvironmentVariable("BROWSER");
    else
      Platform_SetEnvironmentVariable("BROWSER", browser_.c_str());
    fs::remove_all(dir_);
  }
  std::string MakeStub(const std::string& name) {
    const fs::path stub = dir_ / name;
    std::ofstream(stub) << "#!/bin/sh\nout=\"" << (dir_ / (name + ".args")).string()
                        << "\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n";
    fs::permissions(stub, fs::perms::owner_all);
    return stub.string();
  }
  // The arguments a stub was started with; empty after 10 s without a call.
  std::vector<std::string> ArgsOf(const std::string& name) {
    const fs::path file = dir_ / (name + ".args");
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> args;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  bool Called(const std::string& name) { return fs::exists(dir_ / (name + ".args")); }

  fs::path dir_;
  std::string path_;
  std::string browser_;
};

using ShellOpen = Stubs;

TEST_F(ShellOpen, DocumentsGoToTheDefaultHandlerAsOneArgument) {
  const std::string tricky = (dir_ / "a \"b\" $(touch x) `y`.txt").string();
  std::ofstream(tricky) << "x";
  EXPECT_TRUE(Platform_ShellOpen(tricky.c_str(), nullptr));
  EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{tricky});
}

TEST_F(ShellOpen, HomeIsResolvedAndOptionsAreNotInjected) {
  EXPECT_TRUE(Platform_ShellOpen("~/Documents/x.txt", ""));
  EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{Platform_GetUserHome() + "Documents/x.txt"});
  fs::remove(dir_ / "xdg-open.args");
  EXPECT_TRUE(Platform_ShellOpen("--manual", nullptr));
  EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{"./--manual"});
}

TEST_F(ShellOpen, ApplicationsGetTheirArguments) {
  const std::string app = MakeStub("game");
  EXPECT_TRUE(Platform_ShellOpen(app.c_str(), "--level=2 \"two words\" plain"));
  EXPECT_EQ(ArgsOf("game"), (std::vector<std::string>{"--level=2", "two words", "plain"}));
  EXPECT_FALSE(Called("xdg-open"));
}

TEST_F(ShellOpen, UrlsTryBrowserThenTheDefaultHandler) {
  MakeStub("browser");
  const std::string url = "https://h.example/a b?q=\"x\"&r='y'$(z)";
  Platform_SetEnvironmentVariable("BROWSER", "kl-no-such-browser::browser");
  EXPECT_TRUE(Platform_UrlOpen(url.c_str()));
  EXPECT_EQ(ArgsOf("browser"), std::vector<std::string>{url});
  EXPECT_FALSE(Called("xdg-open"));

  Platform_SetEnvironmentVariable("BROWSER", "kl-no-such-browser");
  EXPECT_TRUE(Platform_UrlOpen("https://h.example/"));
  EXPECT_EQ(ArgsOf("xdg-open"), std::vector<std::string>{"https://h.example/"});
}

TEST_F(ShellOpen, UrlWithoutSchemeIsRefused) {
  MakeStub("browser");
  Platform_SetEnvironmentVariable("BROWSER", "browser");
  EXPECT_FALSE(Platform_UrlOpen("h.example/x"));
  EXPECT_FALSE(Platform_UrlOpen("x.json?u=http://a/"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Called("browser"));
  EXPECT_FALSE(Called("xdg-open"));
}

TEST_F(ShellOpen, MissingOpenerFails) {
  Platform_SetEnvironmentVariable("PATH", "/nonexistent");
  EXPECT_FALSE(Platform_ShellOpen("/tmp", nullptr));
  EXPECT_FALSE(Platform_UrlOpen("https://h.example/"));
}

TEST(Shell, NoOpServices) {
  EXPECT_FALSE(Platform_CreateShortcut("/x", "", 0, "desktop", "d", "", 0));
  EXPECT_FALSE(Platform_RemoveShortcut("desktop", "d"));
  EXPECT_TRUE(Platform_EnablePrivilege("x"));
  EXPECT_TRUE(Platform_AllocConsole());
  EXPECT_TRUE(Platform_FreeConsole());
  EXPECT_TRUE(Platform_SetConsoleTitle("t"));
}

bool FakeReboot() { return true; }

TEST(Shell, RebootGoesThroughTheSeam) {
  const auto previous = core::internal::SetRebootFunction(FakeReboot);
  EXPECT_TRUE(Platform_Reboot());
  core::internal::SetRebootFunction(previous);
}

TEST(Shell, Environment) {
  EXPECT_EQ(Platform_GetEnvironmentVariable("KL_SHELL_TEST_UNSET"), "");
  EXPECT_TRUE(Platform_SetEnvironmentVariable("KL_SHELL_TEST", "a=b c"));
  EXPECT_EQ(Platform_GetEnvironmentVariable("KL_SHELL_TEST"), "a=b c");
  EXPECT_TRUE(Platform_SetEnvironmentVariable("KL_SHELL_TEST", ""));
  EXPECT_EQ(Platform_GetEnvironmentVariable("KL_SHELL_TEST"), "");
  EXPECT_TRUE(Platform_UnsetEnvironmentVariable("KL_SHELL_TEST"));
  EXPECT_EQ(getenv("KL_SHELL_TEST"), nullptr);
  EXPECT_FALSE(Platform_SetEnvironmentVariable("BAD=NAME", "x"));
  EXPECT_FALSE(Platform_SetEnvironmentVariable("", "x"));
}

TEST(Shell, EnvironmentFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string name = "KL_SHELL_THREAD_" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        Platform_SetEnvironmentVariable(name.c_str(), std::to_string(i).c_str());
        EXPECT_EQ(Platform_GetEnvironmentVariable(name.c_str()), std::to_string(i));
      }
      Platform_UnsetEnvironmentVariable(name.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(Shell, StandardStreams) {
  EXPECT_EQ(Platform_GetStdHandle(0), stdin);
  EXPECT_EQ(Platform_GetStdHandle(1), stdout);
  EXPECT_EQ(Platform_GetStdHandle(2), stderr);
  EXPECT_EQ(Platform_GetStdHandle(3), nullptr);
  EXPECT_EQ(Platform_GetStdHandle(-1), nullptr);

  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  int written = -1;
  EXPECT_TRUE(Platform_WriteStd(file, "hello", 5, &written));
  EXPECT_EQ(written, 5);
  rewind(file);
  char buffer[8] = {};
  EXPECT_EQ(fread(buffer, 1, sizeof buffer, file), 5u);
  EXPECT_STREQ(buffer, "hello");
  fclose(file);
  EXPECT_FALSE(Platform_WriteStd(nullptr, "x", 1, &written));
  EXPECT_EQ(written, 0);
}

volatile sig_atomic_t g_signal = 0;
bool RecordSignal(int signal) {
  g_signal = signal;
  return true;
}

TEST(Shell, ConsoleSignalsReachTheOverride) {
  const int signals[] = {SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGPIPE, SIGTSTP, SIGBUS};
  struct sigaction saved[7];
  for (int i = 0; i < 7; ++i) sigaction(signals[i], nullptr, &saved[i]);

  EXPECT_TRUE(Platform_SetupConsoleControl());
  EXPECT_TRUE(Platform_SetConsoleControlOverride(RecordSignal));
  raise(SIGHUP);
  EXPECT_EQ(g_signal, SIGHUP);
  raise(SIGPIPE);
  EXPECT_EQ(g_signal, SIGPIPE);
  // Without an override the signals are ignored.
  EXPECT_TRUE(Platform_SetConsoleControlOverride(nullptr));
  g_signal = 0;
  raise(SIGINT);
  EXPECT_EQ(g_signal, 0);
  // A bus error keeps its default action.
  struct sigaction bus {};
  sigaction(SIGBUS, nullptr, &bus);
  EXPECT_EQ(bus.sa_handler, saved[6].sa_handler);

  for (int i = 0; i < 7; ++i) sigaction(signals[i], &saved[i], nullptr);
}

// A keep-awake backend that counts, and a clock the test moves.
// The timer thread may read the clock and release, hence atomics.
struct FakePower {
  static inline std::atomic<int> connects = 0;
  static inline std::atomic<int> inhibits = 0;
  static inline std::atomic<int> releases = 0;
  static inline std::atomic<int> disconnects = 0;
  static inline std::atomic<int> held = -1;
  static inline bool reachable = true;
  static inline std::string why;
  static inline std::atomic<double> now = 1000;
};
const core::internal::PowerBackend kFakePower = {
    [] {
      ++FakePower::connects;
      return FakePower::reachable;
    },
    [](const char* why) {
      FakePower::why = why;
      ++FakePower::inhibits;
      FakePower::held = 42;
      return 42;
    },
    [](int descriptor) {
      EXPECT_EQ(descriptor, 42);
      ++FakePower::releases;
      FakePower::held = -1;
    },
    [] { ++FakePower::disconnects; },
};

class KeepAwake : public testing::Test {
 protected:
  void SetUp() override {
    FakePower::connects = 0;
    FakePower::inhibits = 0;
    FakePower::releases = 0;
    FakePower::disconnects = 0;
    FakePower::held = -1;
    FakePower::reachable = true;
    FakePower::now = 1000;
    Time_CurrentOverride([]() -> double { return FakePower::now.load(); });
    core::internal::SetPowerBackend(&kFakePower);
  }
  void TearDown() override {
    core::internal::SetPowerBackend(nullptr);
    Time_CurrentOverride(nullptr);
  }
};

TEST_F(KeepAwake, DeadlineFollowsTheLastCall) {
  EXPECT_TRUE(Platform_PreventSystemSleep(true));
  EXPECT_EQ(FakePower::why, "System Activity (PID: " + std::to_string(getpid()) + ")");
  FakePower::now = FakePower::now + 100;
  EXPECT_TRUE(Platform_PreventSystemSleep(true));
  EXPECT_EQ(FakePower::inhibits, 1);
  EXPECT_EQ(FakePower::connects, 1);

  FakePower::now = FakePower::now + 240;  // four minutes after the second call
  EXPECT_TRUE(core::internal::PowerRefusesSleep());
  core::internal::PowerCheckDeadline();
  EXPECT_EQ(FakePower::held, 42);
  FakePower::now = FakePower::now + 120;  // six minutes after it
  EXPECT_FALSE(core::internal::PowerRefusesSleep());
  core::internal::PowerCheckDeadline();
  EXPECT_EQ(FakePower::held, -1);
  EXPECT_EQ(FakePower::releases, 1);

  // New work takes a new inhibitor.
  EXPECT_TRUE(Platform_PreventSystemSleep(true));
  EXPECT_EQ(FakePower::inhibits, 2);
  EXPECT_TRUE(core::internal::PowerRefusesSleep());
}

TEST_F(KeepAwake, FalseReleasesAtOnce) {
  EXPECT_TRUE(Platform_PreventSystemSleep(true));
  EXPECT_EQ(FakePower::held, 42);
  EXPECT_TRUE(Platform_PreventSystemSleep(false));
  EXPECT_EQ(FakePower::held, -1);
  EXPECT_FALSE(core::internal::PowerRefusesSleep());
  EXPECT_TRUE(Platform_PreventSystemSleep(false));
  EXPECT_EQ(FakePower::releases, 1);
  core::internal::PowerRemove();
  EXPECT_EQ(FakePower::disconnects, 1);
}

TEST_F(KeepAwake, UnreachableServiceFails) {
  FakePower::reachable = false;
  EXPECT_FALSE(Platform_PreventSystemSleep(true));
  EXPECT_EQ(FakePower::inhibits, 0);
  EXPECT_FALSE(core::internal::PowerRefusesSleep());
}

TEST(ShellDeathTest, NullArguments) {
  EXPECT_DEATH(Platform_ShellOpen(nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_SetEnvironmentVariable(nullptr, "x"), "Pointer is NULL");
  EXPECT_DEATH(Platform_SetEnvironmentVariable("x", nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_UnsetEnvironmentVariable(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_WriteStd(stdout, "x", 1, nullptr), "Pointer is NULL");
}

}  // namespace
