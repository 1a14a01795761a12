// Whole start-ups in this process: each runs in a child of its own (a death
// test), because Host_Init brings up and Host_Remove ends every service of
// the process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>

#include "core/cmdline.h"
#include "core/debug.h"
#include "core/eventqueue.h"
#include "host/hostinit.h"
#include "host/hostloop.h"
#include "host/linux/hostplatform.h"
#include "skin/skinapp.h"
#include "skin/webbrowser.h"
#include "tests/core/test_util.h"
#include "workflow/workflowapp.h"

namespace {

// What the recording browser saw, in order.
struct Seen {
  std::vector<std::string> calls;
  bool flushedBeforeRemove = false;
  bool skinUpAtRemove = false;
  bool queued = false;
  bool flushed = false;
  GMainLoop* loop = nullptr;
};
Seen g_seen;

bool Init(const char* path) {
  g_seen.calls.push_back(std::string("init:") + path);
  return true;
}
bool Remove() {
  g_seen.calls.emplace_back("remove");
  g_seen.flushedBeforeRemove = g_seen.flushed;
  g_seen.skinUpAtRemove = SkinApp_IsInit();
  return true;
}
bool Run() {
  g_seen.calls.emplace_back("run");
  g_seen.loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(g_seen.loop);
  g_main_loop_unref(g_seen.loop);
  g_seen.loop = nullptr;
  return true;
}
bool Quit() {
  g_seen.calls.emplace_back("quit");
  if (g_seen.loop) g_main_loop_quit(g_seen.loop);
  return true;
}
void* Create() { return nullptr; }
bool Release(void** handle) {
  *handle = nullptr;
  return true;
}

const WebBrowserInterface kTable = [] {
  WebBrowserInterface t{};
  t.Init = Init;
  t.Remove = Remove;
  t.RunMessagePump = Run;
  t.QuitMessagePump = Quit;
  t.Create = Create;
  t.Release = Release;
  return t;
}();

bool OnFlushed(void*, void*) {
  g_seen.flushed = true;
  return true;
}

// An app.json whose application name is this run's own: the single-instance
// guard is shared by every process of the machine with the same name.
std::string AppJson(const std::string& members = "") {
  return "{\"name\": \"kl-hostrun-" + std::to_string(getpid()) + "\"" + (members.empty() ? "" : ", " + members) +
         "}";
}

// The object's members with the run's name added; anything else (a broken
// document) as it is.
std::string Named(const std::string& json) {
  if (json.size() < 2 || json.front() != '{' || json.back() != '}') return json;
  return AppJson(json.substr(1, json.size() - 2));
}

// A private home for the run: log, runtime folder, data.
std::string PrepareHome(const test_util::TempDir& dir) {
  const std::string home = dir.Path("home");
  const std::string runtime = dir.Path("run");
  mkdir(home.c_str(), 0700);
  mkdir(runtime.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  unsetenv("DISPLAY");
  return home;
}

// The run's log (under the private home's state folder).
std::string LogOf(const std::string& home) {
  std::string log;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home + "/state", error))
    if (entry.path().filename() == "host.developer.log") log += test_util::ReadFile(entry.path().string());
  return log;
}

void StartCommandLine(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"prog"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  CommandLine_Init(static_cast<int>(argv.size()), argv.data());
}

// The normal run of a skin without windows: it starts, the pump runs, the
// first ticks find the application done and quit the pump; then the main
// queue is flushed before the browser goes, and the browser goes before the
// skin application.
[[noreturn]] void NormalRun() {
  test_util::TempDir dir{"kl_hostrun"};
  const std::string home = PrepareHome(dir);
  test_util::WriteFile(dir.Path("app.json"), AppJson());
  StartCommandLine({"--skin=" + dir.path(), "--lang=de de", "--debugfileid=x", "--wfendpoint=http://h/"});
  host::internal::SetNativeBrowserTableForTesting(&kTable);
  // The skin path is empty: the executable's own, which holds no skin, so
  // --skin is used.
  if (!Host_Init("", core::debug_flags::kDebug)) {
    fprintf(stderr, "Host_Init failed\n%s\n", LogOf(home).c_str());
    _exit(2);
  }
  // A restart takes the switches that pass to it, each one argument still.
  const std::string restartText = WorkflowApp_GetRestartArguments();
  const core::Arguments restart(restartText.c_str());
  std::vector<std::string> restartArgs(restart.Array(), restart.Array() + restart.Count());
  const bool restartGood =
      restartArgs == std::vector<std::string>{"--skin=" + dir.path(), "--lang=de de"};
  const bool pumped = Host_RunMessagePump();
  g_seen.queued = EventQueue_AddReal(nullptr, nullptr, nullptr, 0, OnFlushed, __FILE__, __LINE__);
  const int code = Host_GetExitCode();
  Host_Remove();
  CommandLine_Remove();
  std::string calls;
  for (const std::string& c : g_seen.calls) calls += c + " ";
  fprintf(stderr, "calls: %s\n", calls.c_str());
  if (!restartGood) fprintf(stderr, "restart: %s\n", restartText.c_str());
  const bool good = restartGood && pumped && code == 0 && calls == "init: run quit remove " && g_seen.queued &&
                    g_seen.flushedBeforeRemove && g_seen.skinUpAtRemove && !SkinApp_IsInit();
  _exit(good ? 0 : 1);
}

TEST(HostRunDeathTest, NormalRunQuitsThroughTheBrowserPumpAndEndsInOrder) {
  EXPECT_EXIT(NormalRun(), ::testing::ExitedWithCode(0), "calls: init: run quit remove ");
}

// Runs that end in Host_Init: its result and the log's reason.
[[noreturn]] void EndingRun(std::vector<std::string> args, bool withSkin, const char* appJson,
                            const char* expected) {
  test_util::TempDir dir{"kl_hostrun"};
  const std::string home = PrepareHome(dir);
  test_util::WriteFile(dir.Path("app.json"), Named(appJson));
  if (withSkin) args.push_back("--skin=" + dir.path());
  // No Chromium: its host refuses to start.
  setenv(host::internal::kEngineFolderVariable, dir.Path("no-engine").c_str(), 1);
  StartCommandLine(args);
  host::internal::SetNativeBrowserTableForTesting(nullptr);
  const bool pump = Host_Init("", core::debug_flags::kDebug);
  const int code = Host_GetExitCode();
  Host_Remove();
  CommandLine_Remove();
  const std::string log = LogOf(home);
  const bool found = log.find(expected) != std::string::npos;
  fprintf(stderr, "pump=%d found=%d code=%d\n", pump, found, code);
  if (!found) fprintf(stderr, "%s\n", log.c_str());
  _exit(!pump && found ? 0 : 1);
}

TEST(HostRunDeathTest, StartUpsThatEndEarly) {
  struct Case {
    std::vector<std::string> args;
    bool withSkin;
    const char* appJson;
    const char* log;
    int code;  // -1: not checked
  };
  // A browser host that cannot start is a failed start: exit code 1.
  const Case cases[] = {
      {{}, false, "{}", "ERROR - Failed to load the embedded skin resources", -1},
      // An engine sub-process only becomes the engine's child; there is none.
      {{"--type=renderer", "--no-sandbox"}, false, "{}", "ERROR - Wrong CEF version (0.0.0 / 112.0.0)", 1},
      {{"--crashreport"}, true, "{}", "ERROR - Crash report id not specified", -1},
      {{}, true, "{", "ERROR - ", -1},
      // Neither browser host answers a table (the native one through the seam).
      {{}, true, "{}", "ERROR - Native webview failed to load", 1},
      {{"--cef"}, true, "{}", "ERROR - Wrong CEF version (0.0.0 / 112.0.0)", 1},
      {{"--cef"}, true, R"({"cef": {"nativeFallback": true}})", "ERROR - Native webview failed to load", 1},
      {{}, true, R"({"cef": {"enabled": true}})", "ERROR - Wrong CEF version (0.0.0 / 112.0.0)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const std::string ending =
        "pump=0 found=1" + (c.code < 0 ? std::string() : " code=" + std::to_string(c.code) + "\n");
    EXPECT_EXIT(EndingRun(c.args, c.withSkin, c.appJson, c.log), ::testing::ExitedWithCode(0), ending);
  }
}

// A self-update run: the workflow named by the configuration (or
// "selfupdate.yaml") comes from the skin through the workflow cache, and its
// exit code is the run's.
[[noreturn]] void SelfUpdateRun(const char* appJson, const char* workflowFile) {
  test_util::TempDir dir{"kl_hostrun"};
  const std::string home = PrepareHome(dir);
  test_util::WriteFile(dir.Path("app.json"), Named(appJson));
  if (*workflowFile) {
    std::filesystem::create_directories(std::filesystem::path(dir.Path(workflowFile)).parent_path());
    test_util::WriteFile(dir.Path(workflowFile), "apply: {type: End, exitCode: 5}\n");
  }
  StartCommandLine({"--wfselfupdate", "--skin=" + dir.path()});
  const bool pump = Host_Init("", core::debug_flags::kDebug);
  if (pump) Host_RunMessagePump();
  const int code = Host_GetExitCode();
  Host_Remove();
  CommandLine_Remove();
  const std::string log = LogOf(home);
  const bool applied = log.find("INFO - Applying self-update") != std::string::npos;
  fprintf(stderr, "pump=%d code=%d applied=%d\n", pump, code, applied);
  _exit(0);
}

TEST(HostRunDeathTest, SelfUpdateRunsTheSkinsWorkflow) {
  EXPECT_EXIT(SelfUpdateRun("{}", "selfupdate.yaml"), ::testing::ExitedWithCode(0), "pump=1 code=5 applied=1");
  EXPECT_EXIT(SelfUpdateRun(R"({"selfUpdateWorkflow": "flows/su.yaml"})", "flows/su.yaml"),
              ::testing::ExitedWithCode(0), "pump=1 code=5 applied=1");
  // Without the workflow the run ends at once, failed.
  EXPECT_EXIT(SelfUpdateRun("{}", ""), ::testing::ExitedWithCode(0), "pump=0 code=1 applied=1");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
