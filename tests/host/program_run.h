#pragma once
// Runs of the built program as a user starts it: a directory skin written
// by the test, a private home with its own XDG folders, the output in files,
// a time-out, and a process group of its own that the run kills on its way
// out so that nothing the program started outlives the test.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/test_util.h"
#include "tests/test_paths.h"

namespace program_run {

// A copy of the built program in a folder of its own. The build puts the
// demo skin beside the program, and start-up attaches that skin before it
// looks at --skin, so runs with a skin of their own use the copy.
class ProgramCopy {
 public:
  ProgramCopy() {
    char pattern[] = "/tmp/kl_program.XXXXXX";
    if (!mkdtemp(pattern)) return;
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);  // some runs are another user's
    path_ = dir_ + "/kethralauncher";
    std::filesystem::copy_file(test_paths::BinaryDir() + "/host/kethralauncher", path_);
  }
  ~ProgramCopy() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

inline const std::string& Program() {
  static const ProgramCopy copy;
  return copy.path();
}

// The product's folder name under the state, runtime and data folders.
inline constexpr const char* kProduct = "Tallowmere Host";

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Polls until condition holds; false at the time-out.
inline bool WaitFor(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A private home: HOME and every XDG folder below one temporary folder.
// owner, when given, gets the folders (for a run as another user).
class Home {
 public:
  explicit Home(std::optional<uid_t> owner = std::nullopt, gid_t group = 0) {
    for (const char* sub : {"home", "state", "config", "cache", "data", "run", "skin", "out"}) {
      const std::string path = dir_.Path(sub);
      mkdir(path.c_str(), 0700);
      if (owner && chown(path.c_str(), *owner, group) != 0) ok_ = false;
    }
    if (owner) chmod(dir_.path().c_str(), 0755);
  }
  bool ok() const { return ok_ && !dir_.path().empty(); }
  std::string Path(std::string_view name) const { return dir_.Path(name); }
  std::string Skin() const { return dir_.Path("skin"); }
  std::string Log() const { return dir_.Path("state") + "/" + kProduct + "/host.developer.log"; }
  std::string CrashFolder() const { return dir_.Path("state") + "/" + kProduct + "/crashdumps"; }
  std::string ReadLog() const { return test_util::ReadFile(Log()); }

  // The environment of a run: this process's, with the home's folders and
  // no display unless one is asked for.
  std::vector<std::string> Environment(bool display) const {
    std::map<std::string, std::string> values;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const size_t equals = entry.find('=');
      if (equals != std::string::npos) values[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    values["HOME"] = Path("home");
    values["XDG_STATE_HOME"] = Path("state");
    values["XDG_CONFIG_HOME"] = Path("config");
    values["XDG_CACHE_HOME"] = Path("cache");
    values["XDG_DATA_HOME"] = Path("data");
    values["XDG_RUNTIME_DIR"] = Path("run");
    values["NO_AT_BRIDGE"] = "1";
    values["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    if (!display) {
      values.erase("DISPLAY");
      values.erase("WAYLAND_DISPLAY");
    }
    for (const auto& [key, value] : extra_) values[key] = value;
    std::vector<std::string> out;
    for (const auto& [key, value] : values) out.push_back(key + "=" + value);
    return out;
  }
  void SetEnv(const std::string& key, const std::string& value) { extra_[key] = value; }

  // Writes one file of the skin (folders as needed).
  void SkinFile(const std::string& name, std::string_view text) const {
    const std::filesystem::path path = std::filesystem::path(Skin()) / name;
    std::filesystem::create_directories(path.parent_path());
    test_util::WriteFile(path.string(), text);
  }

 private:
  test_util::TempDir dir_{"kl_program"};
  std::map<std::string, std::string> extra_;
  bool ok_ = true;
};

struct Options {
  bool display = false;
  // Text given on standard input (else /dev/null).
  std::optional<std::string> input;
  // A user to run as (through setpriv), with the group.
  std::optional<std::string> user;
  std::optional<std::string> group;
  // Another install of the program (else the shared copy).
  std::optional<std::string> program;
};

// One run of the program, with --debug so that its log file is written at
// every level. The destructor kills what is left of its group.
class ProgramRun {
 public:
  ProgramRun(const Home& home, const std::vector<std::string>& args, const Options& options = {},
             const std::string& name = "run")
      : out_(home.Path("out") + "/" + name) {
    std::vector<std::string> argv;
    if (options.user) {
      argv = {"/usr/bin/setpriv", "--reuid=" + *options.user, "--regid=" + options.group.value_or(*options.user),
              "--clear-groups", "--"};
    }
    argv.push_back(options.program ? *options.program : Program());
    argv.push_back("--debug");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = home.Environment(options.display);
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (options.input) test_util::WriteFile(out_ + ".in", *options.input);
    const std::string in = options.input ? out_ + ".in" : "/dev/null";
    const std::string out = out_ + ".out";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int i = open(in.c_str(), O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (i < 0 || o < 0) _exit(126);
      dup2(i, 0);
      dup2(o, 1);
      dup2(o, 2);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~ProgramRun() { Kill(); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code, or minus the signal; nothing at the time-out.
  std::optional<int> Wait(double seconds) {
    if (code_) return code_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
    if (!ended) return std::nullopt;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return code_;
  }
  bool Running() {
    if (code_ || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return false;
  }
  void Signal(int signal) {
    if (pid_ > 0 && !code_) kill(pid_, signal);
  }
  void Kill() {
    if (pid_ <= 0) return;
    if (!code_) {
      kill(-pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      code_ = -SIGKILL;
    }
    Reap();
  }
  std::string Output() const { return test_util::ReadFile(out_ + ".out"); }

 private:
  // What the program left running in its group goes with it.
  void Reap() {
    if (reaped_) return;
    reaped_ = true;
    kill(-pid_, SIGKILL);
  }

  std::string out_;
  pid_t pid_ = -1;
  std::optional<int> code_;
  bool reaped_ = false;
};

// The lines of a log that hold text.
inline std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (Contains(line, text)) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace program_run
