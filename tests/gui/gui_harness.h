#pragma once
// The one harness of every test that needs a display: a private X server
// (Xvfb on a display it picks itself, no TCP), a window manager (openbox)
// where a test asks for one, and a private session bus, with HOME and the
// XDG folders in a fresh temporary folder and the environment GTK and the
// browser engines need (GDK_BACKEND=x11, NO_AT_BRIDGE=1). It starts on first
// use in a test process, serves every later test of that process and goes
// when the process exits; a child of the test (a death test run anew, a
// helper program) finds it through the environment and uses it.
//
// A GUI test file carries the label "gui" (never "tsan"), and its tests
// derive from gui_harness::Test or gui_harness::WindowManagerTest. They skip
// only when Xvfb is not installed; anything else that fails to start fails
// the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace gui_harness {

// Generous: other builds may load the machine.
inline constexpr double kStartTimeout = 60;

struct Options {
  bool window_manager = false;
};

// Waits until condition holds, calling pump (when given) in between; false
// at the time-out.
inline bool WaitFor(const std::function<bool()>& condition, double seconds = 30,
                    const std::function<void()>& pump = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (pump) pump();
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class Harness {
 public:
  static Harness& Get() {
    static Harness harness;
    return harness;
  }

  // Starts what the options need and is not running yet.
  bool Start(const Options& options) {
    if (!reason_.empty()) return false;
    if (!server_ && !Adopt() && !StartServer()) return false;
    if (options.window_manager && !window_manager_ && !StartWindowManager()) return false;
    return true;
  }

  // Xvfb is not installed: the tests skip.
  bool Missing() const { return missing_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Display() const { return display_; }
  const std::string& Home() const { return home_; }
  const std::string& BusAddress() const { return bus_; }
  bool HasWindowManager() const { return window_manager_; }

  ~Harness() {
    if (owner_ == 0 || getpid() != owner_) return;
    Stop(bus_pid_);
    Stop(wm_pid_);
    Stop(x_pid_);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

 private:
  Harness() = default;

  static std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/bin:/bin:/usr/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
      const size_t end = dirs.find(':', start);
      const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return {};
  }

  // Starts a program with its output in log and, when given, fd as its
  // descriptor 3. It ends with this process.
  static pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int fd, const std::string& log) {
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(input, 0);
      dup2(output, 1);
      dup2(output, 2);
      if (fd >= 0) {
        if (fd == 3)
          fcntl(3, F_SETFD, 0);
        else
          dup2(fd, 3);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (output >= 0) close(output);
    if (input >= 0) close(input);
    return pid;
  }

  static void Stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = waitpid(pid, &status, WNOHANG) == pid;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = 0;
  }

  // One line from a pipe, without its line end; empty at the time-out.
  static std::string ReadLine(int fd, double seconds) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      const ssize_t n = read(fd, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return {};
  }

  bool Fail(const std::string& reason) {
    reason_ = reason;
    return false;
  }

  // A harness that the parent process started.
  bool Adopt() {
    const char* adopted = std::getenv("KL_GUI_HARNESS_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    if (!adopted || !display || std::string(adopted) != display) return false;
    display_ = display;
    const char* home = std::getenv("HOME");
    home_ = home ? home : "";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bus_ = bus ? bus : "";
    window_manager_ = std::getenv("KL_GUI_HARNESS_WM") != nullptr;
    // The parent's folder; the parent removes it.
    const char* root = std::getenv("KL_GUI_HARNESS_ROOT");
    root_ = root ? root : "/tmp";
    server_ = true;
    return true;
  }

  bool StartServer() {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) {
      missing_ = true;
      return Fail("Xvfb is not installed (scripts/setup installs xvfb)");
    }
    const std::string daemon = FindProgram("dbus-daemon");
    if (daemon.empty()) return Fail("dbus-daemon is not installed (scripts/setup installs dbus)");
    std::string pattern = "/tmp/kl-gui-XXXXXX";
    if (!mkdtemp(pattern.data())) return Fail("cannot make a temporary folder");
    root_ = pattern;
    owner_ = getpid();
    home_ = root_ + "/home";
    for (const char* sub : {"home", "run", "config", "cache", "data"}) mkdir((root_ + "/" + sub).c_str(), 0700);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("WAYLAND_DISPLAY");

    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return Fail("cannot make a pipe");
    x_pid_ =
        Spawn(xvfb, {"-displayfd", "3", "-screen", "0", "1280x800x24", "-dpi", "96", "-nolisten", "tcp", "-noreset"},
              pipe[1], root_ + "/xvfb.log");
    close(pipe[1]);
    const std::string number = ReadLine(pipe[0], kStartTimeout);
    close(pipe[0]);
    if (number.empty()) return Fail("Xvfb did not start (see " + root_ + "/xvfb.log)");
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("KL_GUI_HARNESS_DISPLAY", display_.c_str(), 1);
    setenv("KL_GUI_HARNESS_ROOT", root_.c_str(), 1);
    server_ = true;

    if (pipe2(pipe, O_CLOEXEC) != 0) return Fail("cannot make a pipe");
    bus_pid_ =
        Spawn(daemon, {"--session", "--nofork", "--nopidfile", "--print-address=3"}, pipe[1], root_ + "/dbus.log");
    close(pipe[1]);
    bus_ = ReadLine(pipe[0], kStartTimeout);
    close(pipe[0]);
    if (bus_.empty()) return Fail("the session bus did not start (see " + root_ + "/dbus.log)");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
    return true;
  }

  bool StartWindowManager() {
    const std::string openbox = FindProgram("openbox");
    if (openbox.empty()) return Fail("openbox is not installed (scripts/setup installs it)");
    // Openbox runs its start-up command once it manages windows; before
    // that a window may be left unmanaged.
    const std::string ready = root_ + "/openbox.ready";
    wm_pid_ = Spawn(openbox, {"--sm-disable", "--startup", "touch " + ready}, -1, root_ + "/openbox.log");
    const bool started = WaitFor([&] { return access(ready.c_str(), F_OK) == 0; }, kStartTimeout);
    if (!started) return Fail("openbox did not take the display (see " + root_ + "/openbox.log)");
    window_manager_ = true;
    setenv("KL_GUI_HARNESS_WM", "1", 1);
    return true;
  }

  bool server_ = false;
  bool window_manager_ = false;
  bool missing_ = false;
  std::string reason_;
  std::string root_;
  std::string home_;
  std::string display_;
  std::string bus_;
  pid_t owner_ = 0;
  pid_t x_pid_ = 0;
  pid_t wm_pid_ = 0;
  pid_t bus_pid_ = 0;
};

// The base of every GUI test.
class Test : public testing::Test {
 protected:
  virtual Options HarnessOptions() const { return {}; }
  void SetUp() override {
    Harness& harness = Harness::Get();
    if (harness.Start(HarnessOptions())) return;
    if (harness.Missing()) GTEST_SKIP() << harness.Reason();
    FAIL() << harness.Reason();
  }
};

// For tests of frames, positions, minimising and focus.
class WindowManagerTest : public Test {
 protected:
  Options HarnessOptions() const override { return {.window_manager = true}; }
};

}  // namespace gui_harness
