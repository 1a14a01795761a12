// ctest-labels: heavy gui
// The built program end to end with its bundled demo skin, on a private X
// server with a window manager: the main window opens with the configured
// title, the page drives the native classes and paints one square per step,
// and a capture of the screen reads every square back green at its place;
// the run's log holds no warning of a growing event queue and no unfreed
// memory.
// Everything is read from outside the program, as a user's tools see it
// (xprop, wmctrl, xwininfo, ImageMagick's import, ss, curl).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/test_util.h"
#include "tests/gui/gui_harness.h"
#include "tests/host/demo_screen.h"
#include "tests/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace demo_screen;

const std::string kBuilt = test_paths::BinaryDir() + "/host/kethralauncher";
constexpr const char* kTitle = "Kethra Demo";
constexpr int kWidth = 720;
constexpr int kHeight = 480;
// Generous: page loads and workflow runs share the machine with builds.
constexpr double kRunTimeout = 120;

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The program started in a process group of its own, so that every process
// it leaves behind can be found; stopped with SIGKILL when the test ends
// early.
class Program {
 public:
  Program(const std::string& program, const std::string& state, const std::vector<std::string>& args = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      setenv("XDG_STATE_HOME", state.c_str(), 1);
      setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
      const std::string out = state + "/stdout.txt";
      if (!freopen(out.c_str(), "a", stdout) || !freopen(out.c_str(), "a", stderr)) _exit(126);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    started_ = std::chrono::system_clock::now();
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pid_ > 0) kill(-pid_, SIGKILL);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::chrono::system_clock::time_point started() const { return started_; }

  // The exit code, or nullopt when it did not exit normally in time.
  std::optional<int> Wait(double seconds) {
    int status = 0;
    const bool gone = gui_harness::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
    if (!gone) return std::nullopt;
    exited_ = true;
    if (!WIFEXITED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
  }

  // True once no process of its group is left.
  bool GroupGone(double seconds) const {
    return gui_harness::WaitFor([&] { return kill(-pid_, 0) != 0 && errno == ESRCH; }, seconds);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::chrono::system_clock::time_point started_;
};

class DemoE2ETest : public gui_harness::WindowManagerTest {
 protected:
  void SetUp() override {
    gui_harness::WindowManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(kBuilt)) << kBuilt;
    const fs::path resources = fs::path(kBuilt).parent_path() / "resources";
    ASSERT_TRUE(fs::exists(resources / "app.bundle" / "index.html")) << resources;
    ASSERT_FALSE(state_.path().empty());
    // A private install: the single-instance guard is named after the
    // skin's "name" machine-wide, so each run gets a name of its own and
    // meets no other run of the program on this machine.
    const fs::path install = state_.Path("install");
    fs::create_directories(install);
    fs::copy_file(kBuilt, install / "kethralauncher");
    fs::copy(resources, install / "resources", fs::copy_options::recursive);
    const fs::path app = install / "resources" / "app.bundle" / "app.json";
    std::string config = test_util::ReadFile(app);
    const std::string name = "\"name\": \"Kethra Demo\"";
    ASSERT_NE(config.find(name), std::string::npos) << config;
    static int runs = 0;
    config.replace(config.find(name), name.size(),
                   "\"name\": \"Kethra Demo e2e " + std::to_string(getpid()) + "-" + std::to_string(++runs) + "\"");
    test_util::WriteFile(app, config);
    program_ = (install / "kethralauncher").string();
    fs::create_directories(state_.Path("state"));
    fs::create_directories(state_.Path("second"));
  }

  std::string Log() const { return test_util::ReadFile(state_.Path("state/Tallowmere Host/host.developer.log")); }
  std::string Output() const { return test_util::ReadFile(state_.Path("state/stdout.txt")); }
  std::string Diagnostics() const { return "--- log\n" + Log() + "\n--- output\n" + Output(); }

  std::string FindWindow(const std::string& title) { return demo_screen::FindWindow(title, kRunTimeout); }

  // The window's width and height as the window manager lists them.
  static std::optional<std::pair<int, int>> ListedSize(const std::string& window) {
    std::istringstream lines(test_util::Shell("wmctrl -lG"));
    std::string line;
    const unsigned long wanted = std::stoul(window);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string id;
      int desktop = 0, x = 0, y = 0, w = 0, h = 0;
      if (fields >> id >> desktop >> x >> y >> w >> h && std::stoul(id, nullptr, 16) == wanted)
        return std::make_pair(w, h);
    }
    return std::nullopt;
  }

  std::vector<Square> WaitForSquares(const std::string& window) {
    return demo_screen::WaitForSquares(window, state_.Path("screen.ppm"), kRunTimeout);
  }

  // The TCP ports the program's process group listens on, with addresses.
  std::vector<std::string> Listening(pid_t pid) const {
    std::vector<std::string> found;
    std::istringstream lines(test_util::Shell("ss -ltnpH"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string state, receive, send, local;
      if (fields >> state >> receive >> send >> local) found.push_back(local);
    }
    return found;
  }

  test_util::TempDir state_{"kl_demo_e2e"};
  std::string program_;
};

// The whole demo: window, title, size, squares, the loopback server closed
// to strangers, and a SIGTERM that shuts the program down cleanly.
TEST_F(DemoE2ETest, TheDemoPagePaintsEveryStepGreenAndTheProgramShutsDownOnSigterm) {
  Program program(program_, state_.Path("state"));
  const std::string window = FindWindow(kTitle);
  ASSERT_FALSE(window.empty()) << "no window titled " << kTitle << "\n" << Diagnostics();
  EXPECT_EQ(Title(window), kTitle);

  const std::vector<Square> squares = WaitForSquares(window);
  EXPECT_EQ(Describe(squares), std::string(kSquares, 'G')) << Diagnostics();
  EXPECT_EQ(ListedSize(window), std::make_pair(kWidth, kHeight)) << test_util::Shell("wmctrl -lG");

  // The page's own picture of its window, taken once every square was on
  // the screen: the very pixels the screen shows.
  ASSERT_TRUE(gui_harness::WaitFor([&] { return Log().find("Demo - Window image") != std::string::npos; }, 60))
      << Diagnostics();
  std::smatch saved;
  const std::string logged = Log();
  ASSERT_TRUE(std::regex_search(logged, saved, std::regex("Demo - Window image: ([^\n]+)"))) << Diagnostics();
  Screen image;
  ASSERT_TRUE(image.Convert(saved[1].str())) << saved[1].str();
  EXPECT_EQ(Describe(ReadSquares(image, 0, 0, kSquares)), std::string(kSquares, 'G'));
  {
    Screen screen;
    ASSERT_TRUE(screen.Capture(state_.Path("screen.ppm")));
    const auto [x, y] = Origin(window);
    int differing = 0;
    for (int py = 0; py < 96; ++py)
      for (int px = 0; px < 72 * kSquares; ++px) {
        const Rgb a = image.At(px, py), b = screen.At(x + px, y + py);
        differing += a.r != b.r || a.g != b.g || a.b != b.b;
      }
    EXPECT_EQ(differing, 0) << "of the band of saved squares";
  }

  // The figures the page measured: start to the first frame of the shown
  // page, and the mean round trip of a page-to-native call.
  const std::string log = Log();
  const auto painted = LoggedAt(log, "Demo - First paint");
  ASSERT_TRUE(painted.has_value()) << Diagnostics();
  const double paint = std::chrono::duration<double, std::milli>(*painted - program.started()).count();
  std::smatch trip;
  ASSERT_TRUE(std::regex_search(log, trip, std::regex("Round trip of a native call: ([0-9.]+) ms \\(mean of ([0-9]+)\\)([^\\n]*)")))
      << Diagnostics();
  std::printf("[ figures  ] WebKit host: start to first page paint %.0f ms; page-to-native round trip %s ms "
              "(mean of %s)%s\n", paint, trip[1].str().c_str(), trip[2].str().c_str(), trip[3].str().c_str());
  RecordProperty("start_to_first_paint_ms", static_cast<int>(paint));
  RecordProperty("round_trip_ms", trip[1].str());

  // A page of another origin, opened by a click on the page's button, is
  // refused the script interface; its window goes when the page closes it.
  {
    const auto [x, y] = Origin(window);
    std::string out;
    EXPECT_EQ(test_util::RunCommand("xdotool mousemove --sync " + std::to_string(x + kPopupButton.x) + " " +
                                        std::to_string(y + kPopupButton.y) + " click 1", &out), 0) << out;
    EXPECT_TRUE(gui_harness::WaitFor([&] { return Log().find("Demo - Popup: ") != std::string::npos; }, 60))
        << Diagnostics();
    EXPECT_NE(Log().find("Demo - Popup: A page of another origin was refused (403)"), std::string::npos)
        << Diagnostics();
    EXPECT_NE(Log().find("Script request refused: not from the skin's pages [http://localhost:"), std::string::npos);
    // The popup's window is the program's only other one.
    EXPECT_TRUE(gui_harness::WaitFor([&] {
      std::istringstream ids(test_util::Shell("xdotool search --onlyvisible --pid " + std::to_string(program.pid())));
      int windows = 0;
      for (std::string id; std::getline(ids, id);) windows += !id.empty();
      return windows == 1;
    }, 30)) << "the popup's window stayed\n" << test_util::Shell("wmctrl -lGp");
    EXPECT_EQ(Describe(WaitForSquares(window)), std::string(kSquares, 'G'));
  }

  // Only the loopback address. The demo skin opens no path to other local
  // processes: this test's curl, outside the program's tree, has its
  // connection closed unanswered, for pages and the script interface alike.
  const std::vector<std::string> listening = Listening(program.pid());
  ASSERT_FALSE(listening.empty()) << test_util::Shell("ss -ltnpH");
  for (const std::string& local : listening) {
    EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
    const std::string base = "http://" + local + "/";
    EXPECT_EQ(Trim(test_util::Shell("curl -s -o /dev/null -w '%{http_code}' " + base + "index.html")), "000");
    EXPECT_EQ(Trim(test_util::Shell("curl -s -o /dev/null -w '%{http_code}' -X POST -d "
                                    "'{\"typename\":\"QVX.Platform\",\"window\":\"x\"}' " + base + "instances/")),
              "000");
  }
  // The page's own refused create, and nothing else, was answered 400.
  EXPECT_NE(Log().find("Demo - ok      refuse"), std::string::npos) << Diagnostics();

  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  const std::optional<int> code = program.Wait(60);
  ASSERT_TRUE(code.has_value()) << "still running after SIGTERM\n" << Diagnostics();
  EXPECT_EQ(*code, 0) << Diagnostics();
  EXPECT_NE(Log().find("Exit Code - 0"), std::string::npos) << Diagnostics();
  EXPECT_EQ(NoiseIn(Log()), std::vector<std::string>{}) << Diagnostics();
  EXPECT_TRUE(program.GroupGone(30)) << test_util::Shell("ps -o pid,pgid,args -g " + std::to_string(program.pid()));
}

// The demo page's link opens the game page in the same window; SIGTERM
// then ends the program at once. Instances left behind by the first page
// would hold the window's close for its whole 30 s wait for them.
TEST_F(DemoE2ETest, SigtermEndsTheProgramPromptlyAfterASecondPageInTheWindow) {
  Program program(program_, state_.Path("state"));
  const std::string window = FindWindow(kTitle);
  ASSERT_FALSE(window.empty()) << "no window titled " << kTitle << "\n" << Diagnostics();
  ASSERT_TRUE(gui_harness::WaitFor([&] { return Log().find("Demo - Window image") != std::string::npos; }, kRunTimeout))
      << Diagnostics();
  const auto [x, y] = Origin(window);
  std::string out;
  ASSERT_EQ(test_util::RunCommand("xdotool mousemove --sync " + std::to_string(x + kGameLink.x) + " " +
                                      std::to_string(y + kGameLink.y) + " click 1", &out), 0) << out;
  // Without a content server the game page stops at its first step, by
  // when it has shown its window and asked to hear "Close".
  ASSERT_TRUE(gui_harness::WaitFor([&] { return Log().find("Game - FAILED  No demo content server") != std::string::npos; },
                                   kRunTimeout))
      << Diagnostics();

  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  const std::optional<int> code = program.Wait(15);
  ASSERT_TRUE(code.has_value()) << "still running 15 s after SIGTERM\n" << Diagnostics();
  EXPECT_EQ(*code, 0) << Diagnostics();
  const std::string log = Log();
  EXPECT_NE(log.find("Exit Code - 0"), std::string::npos) << Diagnostics();
  // Every instance was given back by a page, none taken away at the end.
  EXPECT_EQ(log.find("native instance(s) leaked"), std::string::npos) << Diagnostics();
  EXPECT_EQ(log.find("forcibly removed"), std::string::npos) << Diagnostics();
  EXPECT_EQ(NoiseIn(log), std::vector<std::string>{}) << Diagnostics();
  EXPECT_TRUE(program.GroupGone(30)) << test_util::Shell("ps -o pid,pgid,args -g " + std::to_string(program.pid()));
}

// A second start hands its command line to the first, whose page shows it
// in the title; closing the window asks the page, which closes it, and the
// program ends with the last window.
TEST_F(DemoE2ETest, ASecondStartHandsOverAndClosingTheWindowAsksThePage) {
  Program program(program_, state_.Path("state"));
  const std::string window = FindWindow(kTitle);
  ASSERT_FALSE(window.empty()) << "no window titled " << kTitle << "\n" << Diagnostics();
  const std::vector<Square> squares = WaitForSquares(window);
  ASSERT_EQ(Describe(squares), std::string(kSquares, 'G')) << Diagnostics();

  {
    Program second(program_, state_.Path("second"), {"--demo-handover=yes"});
    // The second start tells the user that the program is open already
    // (a message box) before it hands over: the user closes the box.
    std::optional<int> code;
    gui_harness::WaitFor([&] {
      code = second.Wait(0.5);
      if (code) return true;
      std::istringstream boxes(test_util::Shell("xdotool search --onlyvisible --pid " + std::to_string(second.pid())));
      for (std::string box; std::getline(boxes, box);)
        if (!box.empty()) test_util::Shell("wmctrl -i -c " + box);
      return false;
    }, 60);
    ASSERT_TRUE(code.has_value()) << "the second start kept running\n" << Diagnostics();
    EXPECT_TRUE(second.GroupGone(30));
  }
  const std::string handed = std::string(kTitle) + " - --demo-handover=yes";
  EXPECT_TRUE(gui_harness::WaitFor([&] { return Title(window) == handed; }, 60)) << Title(window);

  // canClose is false: the close reaches the page as "Close", and the page
  // closes its window itself.
  std::string out;
  EXPECT_EQ(test_util::RunCommand("wmctrl -i -c " + window, &out), 0) << out;
  const std::optional<int> code = program.Wait(90);
  ASSERT_TRUE(code.has_value()) << "still running after the close\n" << Diagnostics();
  EXPECT_EQ(*code, 0) << Diagnostics();
  EXPECT_NE(Log().find("Exit Code - 0"), std::string::npos) << Diagnostics();
  EXPECT_EQ(NoiseIn(Log()), std::vector<std::string>{}) << Diagnostics();
  EXPECT_TRUE(program.GroupGone(30));
}

}  // namespace
