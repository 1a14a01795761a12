// ctest-labels: heavy gui
// The built program on a private X display: a self-update run shows the
// progress window while "selfupdate.yaml" from the skin runs and ends with
// the workflow's code; a second start hands its command line to the first
// instance, a long one dropped argument by argument and still valid JSON.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test_util.h"
#include "tests/gui/gui_harness.h"
#include "tests/host/program_run.h"

namespace {

namespace fs = std::filesystem;
using program_run::Contains;
using program_run::Home;
using program_run::ProgramRun;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr double kRunLimit = 90;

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

// The visible top-level windows of a process, by X id.
std::vector<std::string> WindowsOf(pid_t pid) {
  return Lines(test_util::Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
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

// A normal run needs the browser host; until it is built the first
// instance stops at "Native webview failed to load" and the case skips.
class HandOverTest : public gui_harness::WindowManagerTest {
 protected:
  void SetUp() override {
    gui_harness::WindowManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(home_.ok());
    // A name of its own: the single-instance guard is machine-wide.
    static int runs = 0;
    WriteSkin(home_, "HandOver Fixture " + std::to_string(getpid()) + "." + std::to_string(++runs));
    home_.SkinFile("main.json", R"({"url": "{contentUrl}index.html", "width": 400, "height": 300})");
    home_.SkinFile("index.html", "<!doctype html><title>fixture</title><p>fixture</p>");
    first_ = std::make_unique<ProgramRun>(home_, std::vector<std::string>{"--skin=" + home_.Skin()},
                                          OnDisplay(), "first");
    // Up once past the browser's start (its guard was taken before); or gone.
    const bool up = program_run::WaitFor(
        [&] { return !first_->Running() || Contains(home_.ReadLog(), "Crash reporting enabled"); }, 60);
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

}  // namespace
