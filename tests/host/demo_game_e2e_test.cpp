// ctest-labels: heavy gui
// The demo game end to end, on the path the run script takes: the demo
// content server (scripts/demo-content) serves the generated game on
// loopback, the built program starts with its bundled skin and
// --democontent, a click on the demo page's link opens the game page, and
// the page lists the game, installs version 1, updates it to version 2,
// verifies it and launches it. The installed tree is checked against the
// producer's manifest and pieces by content_checker.py, the update is seen
// fetching deltas, and the game's own line reaches the log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/base/content_rig.h"
#include "tests/core/test_util.h"
#include "tests/gui/gui_harness.h"
#include "tests/host/demo_screen.h"
#include "tests/test_paths.h"

namespace {

namespace fs = std::filesystem;

const std::string kBuilt = test_paths::BinaryDir() + "/host/kethralauncher";
constexpr const char* kTitle = "Kethra Demo";
// Generous: installs and page loads share the machine with builds.
constexpr double kTimeout = 240;

// A program in a process group of its own, its output in a file, or with
// its first line of output read through a pipe; the whole group is killed
// when it goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& output, const std::vector<std::string>& env = {},
        bool pipeFirstLine = false) {
    int fds[2] = {-1, -1};
    if (pipeFirstLine && pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 2);
      dup2(pipeFirstLine ? fds[1] : out, 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    if (pipeFirstLine) {
      close(fds[1]);
      read_ = fds[0];
    }
  }
  ~Child() {
    if (read_ >= 0) close(read_);
    Stop();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line of output, without its line end; empty at the time-out.
  std::string FirstLine(double seconds) {
    std::string line;
    char c = 0;
    while (read_ >= 0) {
      pollfd p{read_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0 || read(read_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  // Ends the group: SIGTERM, then SIGKILL; true once no process of it is left.
  bool Stop() {
    if (pid_ <= 0) return true;
    kill(-pid_, SIGTERM);
    if (!gui_harness::WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 20)) {
      killed_ = true;
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    const bool gone = gui_harness::WaitFor([&] {
      if (kill(-pid_, 0) != 0 && errno == ESRCH) return true;
      kill(-pid_, SIGKILL);
      return false;
    }, 20);
    pid_ = -1;
    return gone;
  }
  // Whether Stop had to kill the program: it did not end on SIGTERM.
  bool killed() const { return killed_; }

 private:
  pid_t pid_ = -1;
  bool killed_ = false;
  int read_ = -1;
};

class DemoGameE2ETest : public gui_harness::WindowManagerTest {
 protected:
  void SetUp() override {
    gui_harness::WindowManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!test_util::HavePython() || access("/usr/bin/xdelta3", X_OK) != 0) GTEST_SKIP() << "python3 and xdelta3";
    ASSERT_TRUE(fs::exists(kBuilt)) << kBuilt;
    // A private install: the single-instance guard is named after the
    // skin's "name" machine-wide, so this run meets no other one.
    const fs::path install = dir_.Path("install");
    fs::create_directories(install);
    fs::copy_file(kBuilt, install / "kethralauncher");
    fs::copy(fs::path(kBuilt).parent_path() / "resources", install / "resources", fs::copy_options::recursive);
    const fs::path app = install / "resources" / "app.bundle" / "app.json";
    std::string config = test_util::ReadFile(app);
    const std::string name = "\"name\": \"Kethra Demo\"";
    ASSERT_NE(config.find(name), std::string::npos) << config;
    config.replace(config.find(name), name.size(), "\"name\": \"Kethra Demo game " + std::to_string(getpid()) + "\"");
    test_util::WriteFile(app, config);
    program_ = (install / "kethralauncher").string();
    fs::create_directories(dir_.Path("state"));
    fs::create_directories(dir_.Path("data"));
  }

  std::string Log() const {
    std::string log;
    for (const auto& e : fs::directory_iterator(dir_.Path("state")))
      if (fs::exists(e.path() / "host.developer.log")) log += test_util::ReadFile(e.path() / "host.developer.log");
    return log;
  }
  std::string Diagnostics() const {
    return "--- log\n" + Log() + "\n--- output\n" + test_util::ReadFile(dir_.Path("program.txt")) +
           "\n--- content server\n" + test_util::ReadFile(dir_.Path("content.txt"));
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // The X id of the program's visible window with that title.
  static std::string FindWindow() {
    std::string id;
    gui_harness::WaitFor([&] {
      std::string out;
      test_util::RunCommand(std::string("xdotool search --onlyvisible --name '^") + kTitle + "$'", &out);
      const size_t end = out.find('\n');
      id = out.substr(0, end);
      return !id.empty() && std::isdigit(static_cast<unsigned char>(id[0]));
    }, kTimeout);
    return id;
  }

  // The absolute position of the window's content (the page's origin).
  static std::pair<int, int> Origin(const std::string& window) {
    const std::string out = test_util::Shell("xwininfo -id " + window);
    std::smatch x, y;
    std::regex_search(out, x, std::regex("Absolute upper-left X:\\s+(-?\\d+)"));
    std::regex_search(out, y, std::regex("Absolute upper-left Y:\\s+(-?\\d+)"));
    return {x.empty() ? -1 : std::stoi(x[1]), y.empty() ? -1 : std::stoi(y[1])};
  }

  test_util::TempDir dir_{"kl_demo_game"};
  std::string program_;
};

TEST_F(DemoGameE2ETest, ThePageInstallsUpdatesVerifiesAndLaunchesTheGame) {
  const std::string work = dir_.Path("content");
  Child server({test_util::kPython, test_paths::SourceDir() + "/scripts/demo-content", work}, dir_.Path("content.txt"),
               {}, true);
  const std::string url = server.FirstLine(kTimeout);
  ASSERT_TRUE(std::regex_match(url, std::regex("http://127\\.0\\.0\\.1:\\d+/"))) << url << "\n" << Diagnostics();

  // Local storage (the game's install folder) under a data folder of this test.
  Child program({program_, "--democontent=" + url}, dir_.Path("program.txt"),
                {"XDG_STATE_HOME=" + dir_.Path("state"), "XDG_DATA_HOME=" + dir_.Path("data"),
                 "WEBKIT_DISABLE_DMABUF_RENDERER=1"});
  const std::string window = FindWindow();
  ASSERT_FALSE(window.empty()) << Diagnostics();
  // The demo page's steps end with the picture of its window; by then its
  // window has its size.
  ASSERT_TRUE(gui_harness::WaitFor([&] { return Logged("Demo - Window image"); }, kTimeout))
      << Diagnostics();
  const auto [x, y] = Origin(window);
  std::string out;
  ASSERT_EQ(test_util::RunCommand("xdotool mousemove --sync " + std::to_string(x + demo_screen::kGameLink.x) + " " +
                                      std::to_string(y + demo_screen::kGameLink.y) + " click 1",
                                  &out),
            0)
      << out;
  ASSERT_TRUE(gui_harness::WaitFor([&] { return Logged("Game - done") || Logged("Game - FAILED"); }, kTimeout))
      << Diagnostics();

  const std::string log = Log();
  for (const char* line : {"Game - list: ok (v1 then v2)", "Game - install: ok (progress 100 %)",
                           "Game - update: ok (progress 100 %)", "Game - verify: ok (progress 100 %)",
                           "Game - launch: ok (Demo game version 2 is running)"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << Diagnostics();

  std::smatch folder;
  ASSERT_TRUE(std::regex_search(log, folder, std::regex("Game - Install folder: ([^\n]+)"))) << Diagnostics();
  const std::string tree = folder[1].str();
  EXPECT_EQ(tree.rfind(dir_.Path("data"), 0), 0u) << tree;
  std::string verdict;
  // Byte for byte the tree the demo content was made from.
  content_rig::Check("verdict '" + tree + "' --version '" + work + "/srv/v2' --build '" + work + "/tree-v2' 2>&1",
                     &verdict);
  EXPECT_NE(verdict.find("\"problems\": []"), std::string::npos) << verdict;
  EXPECT_NE(verdict.find("\"extra\": []"), std::string::npos) << verdict;
  // The installed game program is the one version 2 ships, runnable.
  EXPECT_EQ(test_util::Shell("'" + tree + "/bin/demo-game'"), "Demo game version 2 is running\n");

  // The update went through deltas against version 1.
  const std::string served = test_util::ReadFile(work + "/server.log");
  EXPECT_NE(served.find("/v2/delta/v2/v1/"), std::string::npos) << served.substr(0, 2000);

  EXPECT_TRUE(program.Stop()) << "a process of the program outlived it";
  EXPECT_FALSE(program.killed()) << "the program did not end on SIGTERM\n" << Diagnostics();
  EXPECT_TRUE(Logged("Exit Code - 0")) << Diagnostics();
  EXPECT_EQ(demo_screen::NoiseIn(Log()), std::vector<std::string>{}) << Diagnostics();
  EXPECT_TRUE(server.Stop()) << "a process of the content server outlived it";
}

}  // namespace
