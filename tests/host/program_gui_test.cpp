// ctest-labels: heavy gui
// The built program on a private X display: a self-update run shows the
// progress window while "selfupdate.yaml" from the skin runs and ends with
// the workflow's code; a second start hands its command line to the first
// instance, a long one dropped argument by argument and still valid JSON,
// and raises the first instance's window; a killed instance does not keep
// later starts out; a page that never answers "Close" does not keep the
// program from ending on SIGTERM.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test_util.h"
#include "tests/gui/gui_harness.h"
#include "tests/host/program_run.h"
#include "tests/test_paths.h"

namespace {

namespace fs = std::filesystem;
using program_run::Contains;
using program_run::Home;
using program_run::ProgramRun;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kRunLimit = 90;
constexpr const char* kChromium = "/usr/lib/chromium/chromium";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

program_run::Options OnDisplay() {
  program_run::Options options;
  options.display = true;
  return options;
}

// The skin: a content domain, its localisation and what the case adds.
void WriteSkin(const Home& home, const std::string& name, const std::string& appExtra = "") {
  home.SkinFile("app.json", R"({"name": ")" + name + R"(", "edge": {"contentDomain": "fixture.invalid"})" +
                                (appExtra.empty() ? "" : ", " + appExtra) + "}");
  home.SkinFile("locale/en.json", R"({"Host": "Fixture Launcher", "Host_SelfUpdating": "Fixture is updating"})");
}

// A skin name no other run on this machine uses: the single-instance guard
// is machine-wide.
std::string UniqueName(const std::string& stem) {
  static int runs = 0;
  return stem + " " + std::to_string(getpid()) + "." + std::to_string(++runs);
}

// The visible top-level windows of a process, by X id.
std::vector<std::string> WindowsOf(pid_t pid) {
  return Lines(test_util::Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
}

// The message boxes a process shows, among its visible windows.
std::vector<std::string> BoxesOf(pid_t pid) {
  std::vector<std::string> boxes;
  for (const std::string& window : WindowsOf(pid))
    if (Contains(test_util::Shell("xprop -id " + window + " _NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE_DIALOG"))
      boxes.push_back(window);
  return boxes;
}

class SelfUpdateWindowTest : public gui_harness::WindowManagerTest {};

TEST_F(SelfUpdateWindowTest, ShowsTheProgressWindowRunsTheSkinsWorkflowAndExitsWithItsCode) {
  Home home;
  ASSERT_TRUE(home.ok());
  const std::string go = home.Path("home") + "/go";
  WriteSkin(home, "SelfUpdate Fixture");
  // The workflow holds until the test has seen the window, then ends with 3.
  home.SkinFile("selfupdate.yaml", "apply: {type: Queue, actions: [hold, end]}\n"
                                   "hold: {type: Launch, path: /bin/sh, waitForExit: true, arguments: ['-c', "
                                   "'while [ ! -e \"" + go + "\" ]; do sleep 0.05; done']}\n"
                                   "end: {type: End, exitCode: 3}\n");
  ProgramRun run(home, {"--wfselfupdate", "--skin=" + home.Skin()}, OnDisplay());

  std::vector<std::string> windows;
  ASSERT_TRUE(program_run::WaitFor([&] { return !(windows = WindowsOf(run.pid())).empty(); }, 60))
      << run.Output() << home.ReadLog();
  ASSERT_EQ(windows.size(), 1u);
  const std::string window = windows[0];
  // Its title is the skin's text for "Host"; the window manager lists it as
  // this process's, and it is on screen.
  EXPECT_EQ(test_util::Shell("xdotool getwindowname " + window), "Fixture Launcher\n");
  const std::string listed = test_util::Shell("wmctrl -lp");
  EXPECT_THAT(listed, HasSubstr(" " + std::to_string(run.pid()) + " ")) << listed;
  EXPECT_THAT(listed, HasSubstr("Fixture Launcher")) << listed;
  EXPECT_THAT(test_util::Shell("xwininfo -id " + window), HasSubstr("Map State: IsViewable"));
  EXPECT_TRUE(run.Running());

  test_util::WriteFile(go, "");
  ASSERT_EQ(run.Wait(kRunLimit), 3) << run.Output() << home.ReadLog();
  const std::string log = home.ReadLog();
  EXPECT_THAT(log, HasSubstr("INFO - Applying self-update"));
  EXPECT_THAT(log, HasSubstr("ERROR - Exit Code - 3")) << log;
  // The content host does not resolve: the workflow came from the skin
  // through the workflow cache.
  EXPECT_THAT(log, HasSubstr("fixture.invalid/selfupdate.yaml")) << log;
  EXPECT_THAT(log, Not(HasSubstr("Cannot add workflow with url")));
}

// A page that shows its window, reports it loaded (it then decides on a
// close itself), logs "Fixture - loaded" and then runs then (a script with
// call and win at hand); it never listens for "Close".
std::string ShowingPage(const std::string& then = "") {
  return R"(<!doctype html><title>fixture</title><p>fixture</p><script>
(async () => {
  const base = new URL('instances/', location.href).href;
  const window = new URLSearchParams(location.search).get('window');
  // With the header the skin's bridge sends.
  const headers = {'X-QVX-Bridge': '1'};
  const create = async (typename) =>
      (await fetch(base, {method: 'POST', headers, body: JSON.stringify({typename, window})})).text();
  const call = (id, method, args = {}) =>
      fetch(base + id, {method: 'POST', headers, body: JSON.stringify(Object.assign({method}, args))});
  const win = await create('QVX.SkinWindow');
  await call(win, 'show');
  await call(win, 'loaded');
  await call(await create('QVX.WorkflowApp'), 'log', {message: 'Fixture - loaded'});
)" + then + R"(
})();
</script>)";
}

// A normal run needs the browser host; until it is built the first
// instance stops at "Native webview failed to load" and the case skips.
class HandOverTest : public gui_harness::WindowManagerTest {
 protected:
  void SetUp() override {
    gui_harness::WindowManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(home_.ok());
    WriteSkin(home_, UniqueName("HandOver Fixture"));
    home_.SkinFile("main.json", R"({"url": "{contentUrl}index.html", "width": 400, "height": 300})");
    home_.SkinFile("index.html", ShowingPage());
    first_ = std::make_unique<ProgramRun>(home_, std::vector<std::string>{"--skin=" + home_.Skin()},
                                          OnDisplay(), "first");
    // Up once its page has shown its window (its guard was taken before); or
    // gone.
    const bool up = program_run::WaitFor(
        [&] { return !first_->Running() || Contains(home_.ReadLog(), "Fixture - loaded"); }, 60);
    const std::string log = home_.ReadLog();
    if (Contains(log, "Native webview failed to load")) GTEST_SKIP() << "no native browser host in this build";
    ASSERT_TRUE(up && first_->Running()) << first_->Output() << log;
  }
  void TearDown() override {
    if (first_) first_->Kill();
  }

  // Starts a second instance with args; it must end soon, having handed over.
  void SecondStart(const std::vector<std::string>& args) {
    // Its boxes answer on the console: a box it shows when it cannot find
    // the first instance's window must not wait for a click.
    std::vector<std::string> all{"--skin=" + home_.Skin(), "--debugdir=" + home_.Path("second"), "--cmdline"};
    all.insert(all.end(), args.begin(), args.end());
    ProgramRun second(home_, all, OnDisplay(), "second");
    ASSERT_TRUE(second.Wait(kRunLimit).has_value()) << second.Output() << SecondLog();
    EXPECT_TRUE(first_->Running());
  }
  std::string SecondLog() const { return test_util::ReadFile(home_.Path("second") + "/host.developer.log"); }
  // The arguments the first instance logged as handed over, in order.
  std::vector<std::string> Received() const {
    std::vector<std::string> args;
    for (const std::string& line : program_run::LinesWith(home_.ReadLog(), "Handed-over argument ")) {
      const size_t colon = line.find(": ", line.find("Handed-over argument "));
      args.push_back(line.substr(colon + 2));
    }
    return args;
  }

  Home home_;
  std::unique_ptr<ProgramRun> first_;
};

TEST_F(HandOverTest, ASecondStartHandsItsArgumentsOver) {
  SecondStart({"--open=fixture://level/2", "plain word"});
  ASSERT_TRUE(program_run::WaitFor([&] { return Received().size() >= 2; }, 30)) << home_.ReadLog();
  EXPECT_EQ(Received(), (std::vector<std::string>{"--open=fixture://level/2", "plain word"}));
  EXPECT_THAT(SecondLog(), HasSubstr("Another instance of this application is open"));
}

// The second start finds the first instance's window and has the window
// manager raise it (here from minimised), so it shows no box.
TEST_F(HandOverTest, ASecondStartRaisesTheRunningWindowInsteadOfABox) {
  std::vector<std::string> windows;
  ASSERT_TRUE(program_run::WaitFor([&] { return !(windows = WindowsOf(first_->pid())).empty(); }, 60))
      << home_.ReadLog();
  const std::string window = windows[0];
  test_util::Shell("xdotool windowminimize --sync " + window);
  ASSERT_THAT(test_util::Shell("xwininfo -id " + window), Not(HasSubstr("Map State: IsViewable")));
  SecondStart({"plain word"});
  const std::string second = SecondLog();
  EXPECT_THAT(second, HasSubstr("INFO - Focus sent to window of opened instance")) << second;
  EXPECT_THAT(second, Not(HasSubstr("Please close all instances"))) << second;
  EXPECT_THAT(second, Not(HasSubstr("Host_SingleInstance"))) << second;
  EXPECT_TRUE(program_run::WaitFor([&] { return test_util::Shell("xdotool getactivewindow") == window + "\n"; }, 30))
      << test_util::Shell("xdotool getactivewindow");
  EXPECT_THAT(test_util::Shell("xwininfo -id " + window), HasSubstr("Map State: IsViewable"));
}

TEST_F(HandOverTest, ALongCommandLineArrivesAsValidJsonWithWholeArguments) {
  // 50 arguments of 100 bytes: 5,000 bytes, more than the channel holds.
  std::vector<std::string> args;
  for (int i = 0; i < 50; ++i) {
    std::string arg = "--item" + std::to_string(100 + i) + "=";
    arg.resize(100, static_cast<char>('a' + i % 26));
    args.push_back(arg);
  }
  SecondStart(args);
  ASSERT_TRUE(program_run::WaitFor([&] { return Contains(home_.ReadLog(), "Handed-over command line ("); }, 30))
      << home_.ReadLog();
  const std::string log = home_.ReadLog();
  EXPECT_THAT(log, Not(HasSubstr("not valid JSON")));
  const std::vector<std::string> received = Received();
  ASSERT_FALSE(received.empty());
  ASSERT_LT(received.size(), args.size());
  // The leading arguments, whole and in order; the rest dropped and counted.
  for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], args[i]) << i;
  EXPECT_THAT(SecondLog(), HasSubstr("Command line too long to hand over: " +
                                     std::to_string(args.size() - received.size()) + " arguments dropped"));
}

// Normal runs of one skin, each on a name of its own.
class NormalRunTest : public gui_harness::WindowManagerTest {
 protected:
  void SetUp() override {
    gui_harness::WindowManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(home_.ok());
    name_ = UniqueName("Normal Run Fixture");
  }
  // Up once past the browser's start; false when it ended instead.
  bool Up(ProgramRun& run, const std::string& log) {
    const bool up = program_run::WaitFor(
        [&] { return !run.Running() || Contains(test_util::ReadFile(log), "Crash reporting enabled"); }, 60);
    return up && run.Running();
  }
  std::vector<std::string> Args(const std::string& logDir) const {
    return {"--skin=" + home_.Skin(), "--debugdir=" + home_.Path(logDir)};
  }
  std::string LogIn(const std::string& logDir) const { return home_.Path(logDir) + "/host.developer.log"; }

  Home home_;
  std::string name_;
};

// Without "singleInstanceTimeout" the guard waits its 1 s; a holder that was
// killed holds nothing, so the next start runs.
TEST_F(NormalRunTest, AKilledInstanceDoesNotKeepTheNextStartOut) {
  WriteSkin(home_, name_);
  home_.SkinFile("main.json", R"({"url": "{contentUrl}index.html"})");
  home_.SkinFile("index.html", "<!doctype html><title>fixture</title><p>fixture</p>");
  {
    ProgramRun first(home_, Args("first"), OnDisplay(), "first");
    ASSERT_TRUE(Up(first, LogIn("first"))) << first.Output() << test_util::ReadFile(LogIn("first"));
    first.Kill();
  }
  ProgramRun second(home_, Args("second"), OnDisplay(), "second");
  ASSERT_TRUE(Up(second, LogIn("second"))) << second.Output() << test_util::ReadFile(LogIn("second"));
  EXPECT_THAT(test_util::ReadFile(LogIn("second")), Not(HasSubstr("Another instance of this application is open")));
}

// The page shows its window and reports it loaded but never listens for
// "Close", or the window never loads and its load timeout's box waits for
// the user: the windows close without the page once the pages' time is up,
// or at once on a second signal; nothing of the program is left.
TEST_F(NormalRunTest, APageThatNeverAnswersCloseOrAnOpenBoxDoesNotKeepTheProgramFromEnding) {
  home_.SkinFile("index.html", ShowingPage());
  home_.SkinFile("main.json", R"({"url": "{contentUrl}index.html"})");
  // Never shown: its box comes after a second.
  home_.SkinFile("hidden.json", R"({"url": "{contentUrl}blank.html", "loadTimeout": 1})");
  home_.SkinFile("blank.html", "<!doctype html><title>blank</title>");
  struct Case {
    const char* name;
    const char* window;
    const char* waitFor;
    bool twice;
    double limit;  // seconds from the last signal
  };
  const Case cases[] = {
      {"one SIGTERM", "main.json", "Fixture - loaded", false, 45},
      {"a second SIGTERM", "main.json", "Fixture - loaded", true, 5},
      {"one SIGTERM over the box", "hidden.json", "ERROR - Timeout waiting for window to load", false, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "run" + std::to_string(&c - cases);
    WriteSkin(home_, name_, std::string(R"("startupWindowConfig": ")") + c.window + "\"");
    ProgramRun run(home_, Args(dir), OnDisplay(), dir);
    ASSERT_TRUE(program_run::WaitFor([&] {
      return !run.Running() || Contains(test_util::ReadFile(LogIn(dir)), c.waitFor);
    }, 90)) << run.Output() << test_util::ReadFile(LogIn(dir));
    ASSERT_TRUE(run.Running()) << run.Output() << test_util::ReadFile(LogIn(dir));
    run.Signal(SIGTERM);
    if (c.twice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      run.Signal(SIGTERM);
    }
    const std::optional<int> code = run.Wait(c.limit);
    const std::string log = test_util::ReadFile(LogIn(dir));
    ASSERT_TRUE(code.has_value()) << "still running " << c.limit << " s after the signal\n" << log;
    EXPECT_EQ(*code, 0) << log;
    EXPECT_THAT(log, HasSubstr("WARNING - Emergency close of window")) << log;
    EXPECT_THAT(log, HasSubstr("INFO - Exit Code - 0")) << log;
    // Nothing of its process group is left (the browser's processes too).
    EXPECT_TRUE(program_run::WaitFor([&] { return kill(-run.pid(), 0) != 0 && errno == ESRCH; }, 10))
        << test_util::Shell("ps -o pid,args -g " + std::to_string(run.pid()));
  }
}

// While a box of the first instance waits for the user (its window's load
// timeout, or one its page asked for), the tick that opened it cannot go on,
// yet the single-instance channel is still answered: a second start raises
// the first instance and hands its command line over instead of running
// beside it.
TEST_F(NormalRunTest, ASecondStartWhileABoxIsUpHandsOverInsteadOfRunning) {
  home_.SkinFile("index.html", ShowingPage("  await call(win, 'messageBox', "
                                           "{text: 'Fixture box', caption: 'Host', type: 0, callbackId: 'box'});"));
  home_.SkinFile("main.json", R"({"url": "{contentUrl}index.html"})");
  home_.SkinFile("hidden.json", R"({"url": "{contentUrl}blank.html", "loadTimeout": 1})");
  home_.SkinFile("blank.html", "<!doctype html><title>blank</title>");
  // The Chromium host runs from an install with its helper beside it.
  const fs::path install = home_.Path("install");
  fs::create_directories(install);
  for (const char* built : {"host/kethralauncher", "helper/kethralauncher-helper"})
    fs::copy_file(test_paths::BinaryDir() + "/" + built, install / fs::path(built).filename());
  program_run::Options chromium = OnDisplay();
  chromium.program = (install / "kethralauncher").string();
  struct Case {
    const char* name;
    const char* window;
    const char* waitFor;
    bool chromium;
  };
  const Case cases[] = {
      {"the load timeout's box", "hidden.json", "ERROR - Timeout waiting for window to load", false},
      {"a box the page asked for", "main.json", "Fixture - loaded", false},
      {"the load timeout's box, Chromium host", "hidden.json", "ERROR - Timeout waiting for window to load", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chromium && access(kChromium, X_OK) != 0) continue;
    const std::string dir = "first" + std::to_string(&c - cases);
    const std::string secondDir = "second" + std::to_string(&c - cases);
    WriteSkin(home_, name_,
              std::string(R"("startupWindowConfig": ")") + c.window + "\"" + (c.chromium ? R"(, "cef": {"enabled": true})" : ""));
    const program_run::Options options = c.chromium ? chromium : OnDisplay();
    ProgramRun first(home_, Args(dir), options, dir);
    std::vector<std::string> boxes;
    ASSERT_TRUE(program_run::WaitFor([&] {
      return !first.Running() ||
             (Contains(test_util::ReadFile(LogIn(dir)), c.waitFor) && !(boxes = BoxesOf(first.pid())).empty());
    }, 90)) << first.Output() << test_util::ReadFile(LogIn(dir));
    ASSERT_TRUE(first.Running()) << first.Output() << test_util::ReadFile(LogIn(dir));
    EXPECT_THAT(test_util::ReadFile(LogIn(dir)), HasSubstr(c.chromium ? "INFO - CEF Chromium/" : "INFO - AWK "));

    // Its own boxes answer on the console.
    std::vector<std::string> args = Args(secondDir);
    args.insert(args.end(), {"--cmdline", "plain word"});
    ProgramRun second(home_, args, options, secondDir);
    // Ended, or up as a second instance.
    ASSERT_TRUE(program_run::WaitFor([&] {
      return !second.Running() || Contains(test_util::ReadFile(LogIn(secondDir)), "Crash reporting enabled");
    }, 90));
    const std::string secondLog = test_util::ReadFile(LogIn(secondDir));
    ASSERT_FALSE(second.Running()) << "runs beside the first\n" << secondLog;
    EXPECT_EQ(second.Wait(0), 0) << secondLog;
    EXPECT_THAT(secondLog, HasSubstr("Another instance of this application is open")) << secondLog;
    EXPECT_THAT(secondLog, HasSubstr("INFO - Focus sent to window of opened instance")) << secondLog;
    // The first took the command line with its box still up.
    EXPECT_TRUE(program_run::WaitFor([&] {
      return Contains(test_util::ReadFile(LogIn(dir)), "Handed-over argument 0: plain word");
    }, 30)) << test_util::ReadFile(LogIn(dir));
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(BoxesOf(first.pid()), boxes);
  }
}

}  // namespace
