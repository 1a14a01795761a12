#include "core/platform_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/class.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/platform_path.h"
#include "core/platform_pipe.h"
#include "core/platform_thread.h"
#include "core/str.h"
#include "core/posix/errno_keeper.h"

extern char** environ;

namespace {

constexpr int kNoLaunchPath = -3221;

using core::posix::ErrnoKeeper;

void CloseKeepingErrno(int fd) {
  if (fd < 0) return;
  ErrnoKeeper keep;
  close(fd);
}

// Exit code of a wait status: the status, or minus the signal.
std::optional<int> ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return std::nullopt;
}

// Whether the process behind a pidfd has ended (its descriptor is readable).
bool PidfdEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// ---- Reaping children whose records are gone ----

struct Reaper {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<int> pids;
  bool running = false;
};

Reaper& GetReaper() {
  static Reaper* reaper = new Reaper;  // lives as long as the process
  return *reaper;
}

void ReaperLoop() {
  Platform_ThreadSelfSetDescription("ProcessReaper");
  Reaper& r = GetReaper();
  std::unique_lock hold(r.lock);
  for (;;) {
    for (auto it = r.pids.begin(); it != r.pids.end();) {
      int status = 0;
      const pid_t done = waitpid(*it, &status, WNOHANG);
      if (done == *it || (done < 0 && errno != EINTR))
        it = r.pids.erase(it);
      else
        ++it;
    }
    if (r.pids.empty()) {
      r.wake.wait(hold, [&] { return !r.pids.empty(); });
    } else {
      r.wake.wait_for(hold, std::chrono::milliseconds(100));
    }
  }
}

// ---- Process records ----

struct PlatformProcessStruct {
  uint32_t class_id;
  void* task;        // PrivilegedTask or null
  void* application; // no running-application object on this platform
  int32_t pid;
  int32_t status;
  bool collected;
  bool own_child;
  // Held from a lookup by id: it stays bound to that process when the id is
  // reused, so signals never reach a newcomer. -1 when none.
  int pidfd;
};

PlatformProcessStruct* SelfProcess(void* process,
                                   const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(process, kPlatformProcessClassId, where);
  return static_cast<PlatformProcessStruct*>(process);
}

void* NewProcessRecord(int pid, void* task, bool ownChild) {
  auto* record = static_cast<PlatformProcessStruct*>(core::Alloc(sizeof(PlatformProcessStruct)));
  record->class_id = kPlatformProcessClassId;
  record->task = task;
  record->pid = pid;
  record->own_child = ownChild;
  record->pidfd = -1;
  return record;
}

// Through the record's pidfd when it has one, else by id.
bool SignalRecord(PlatformProcessStruct* self, int signal) {
  if (self->task) {
    const int pid = PrivilegedTask_GetPID(self->task);
    return pid > 0 && kill(pid, signal) == 0;
  }
  if (self->pidfd >= 0) return syscall(SYS_pidfd_send_signal, self->pidfd, signal, nullptr, 0) == 0;
  return self->pid > 0 && !self->collected && kill(self->pid, signal) == 0;
}

// ---- Privileged tasks ----

struct PrivilegedTaskStruct {
  ClassStruct header;
  std::vector<std::string> arguments;
  std::string launch_path;
  int32_t pid = 0;
  int32_t exit_code = 0;
  int32_t error_code = 0;
  int stream = -1;  // this process's end of the program's stdin and stdout
  int stderr_fd = -1;
  bool collected = false;
};

PrivilegedTaskStruct* SelfTask(void* task, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(task, kPrivilegedTaskClassId, where);
  return static_cast<PrivilegedTaskStruct*>(task);
}

bool PrivilegedTask_DeleteInt(void** variable) {
  auto* self = SelfTask(*variable);
  CloseKeepingErrno(self->stream);
  if (self->pid > 0 && !self->collected) Platform_ProcessAbandon(self->pid);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

// ---- Settings and seams ----

std::mutex g_settings_lock;
std::string g_elevation_command = "pkexec";
std::atomic<core::internal::ElevatedProvider> g_elevated_provider{nullptr};

std::optional<uid_t> ConsoleUser() {
  // The paths module keeps the provider; ask it for the one in place.
  const auto provider = core::internal::SetConsoleUserProvider(nullptr);
  core::internal::SetConsoleUserProvider(provider);
  return provider ? provider() : core::internal::DefaultConsoleUser();
}

// ---- Spawning ----

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Moves a descriptor above the standard streams so that arranging them
// cannot overwrite it.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return moved;
}

bool StartsWithInterpreterLine(int fd) {
  char head[2] = {};
  return pread(fd, head, sizeof(head), 0) == 2 && head[0] == '#' && head[1] == '!';
}

[[noreturn]] void ChildFail(int reportFd) {
  const int error = errno;
  ssize_t ignored = write(reportFd, &error, sizeof(error));
  (void)ignored;
  _exit(127);
}

std::string QuoteShellWord(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

void LogLaunchFailure(const char* how, const std::string& application) {
  ErrnoKeeper keep;
  core::LogError("%s failed to execute (%s) [LE: %d]", how, application.c_str(), Platform_GetLastError());
}

int ChildEnd(void* pipe) { return pipe ? Platform_PipeGetSecondNativeHandle(pipe) : -1; }

void ReleaseChildEnds(void* in, void* out, void* err) {
  ErrnoKeeper keep;
  for (void* pipe : {in, out, err})
    if (pipe) Platform_PipeCloseSecondNativeHandle(pipe);
}

std::vector<std::string> ArgumentVector(const std::string& application, const char* arguments) {
  std::vector<std::string> argv{application};
  const core::Arguments fields(arguments);
  for (int i = 0; i < fields.Count(); ++i) argv.emplace_back(fields.Array()[i]);
  return argv;
}

std::string ResolveApplication(const char* application) {
  std::string path(application);
  if (!path.empty() && path[0] == '~') Path_Resolve(path);
  return path;
}

// The environment of a program started as another user: this process's,
// with the identity and per-user folders of that user.
std::vector<std::string> UserEnvironment(const passwd& user) {
  static constexpr std::string_view kDropped[] = {
      "HOME=", "USER=", "LOGNAME=", "SHELL=", "MAIL=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
      "XDG_CACHE_HOME=", "XDG_STATE_HOME=", "SUDO_", "PKEXEC_UID="};
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    bool drop = false;
    for (std::string_view prefix : kDropped) drop = drop || text.starts_with(prefix);
    if (!drop) environment.emplace_back(text);
  }
  environment.push_back(std::string("HOME=") + user.pw_dir);
  environment.push_back(std::string("USER=") + user.pw_name);
  environment.push_back(std::string("LOGNAME=") + user.pw_name);
  environment.push_back(std::string("SHELL=") + (user.pw_shell && *user.pw_shell ? user.pw_shell : "/bin/sh"));
  const std::string runtime = "/run/user/" + std::to_string(user.pw_uid);
  struct stat status {};
  if (stat(runtime.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user.pw_uid)
    environment.push_back("XDG_RUNTIME_DIR=" + runtime);
  return environment;
}

bool ExecuteDowngrade(const std::string& application, const char* arguments, const char* workingDirectory,
                      void* stdinPipe, void* stdoutPipe, void* stderrPipe, void** process, int executable) {
  core::LogDebug("%s", "ExecuteDowngrade");
  const std::optional<uid_t> console = ConsoleUser();
  if (!console || *console == geteuid()) {
    if (!console) core::LogInfo("%s no console user, launching as this user", "ExecuteDowngrade");
    return Platform_ExecuteNormal(application.c_str(), arguments, workingDirectory, 0, stdinPipe, stdoutPipe,
                                  stderrPipe, process, executable);
  }
  passwd entry {};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(*console, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    core::LogDebug("%s failed to retrieve the user currently logged into the system", "ExecuteDowngrade");
    if (errno == 0) errno = ENOENT;
    return false;
  }
  PlatformSpawnOptions options;
  options.runAsUser = true;
  options.uid = entry.pw_uid;
  options.gid = entry.pw_gid;
  int count = 64;
  options.groups.resize(static_cast<size_t>(count));
  if (getgrouplist(entry.pw_name, entry.pw_gid, options.groups.data(), &count) < 0) {
    options.groups.resize(static_cast<size_t>(count));
    getgrouplist(entry.pw_name, entry.pw_gid, options.groups.data(), &count);
  }
  options.groups.resize(static_cast<size_t>(std::max(count, 0)));
  options.newSession = true;
  options.replaceEnvironment = true;
  options.environment = UserEnvironment(entry);
  options.workingDirectory = workingDirectory;
  options.stdinFd = ChildEnd(stdinPipe);
  options.stdoutFd = ChildEnd(stdoutPipe);
  options.stderrFd = ChildEnd(stderrPipe);
  options.executableFd = executable;
  std::vector<std::string> argv = ArgumentVector(application, arguments);
  if (executable < 0) {
    const std::string located = Platform_FindExecutable(application);
    if (located.empty()) {
      ErrnoKeeper keep;
      core::LogDebug("%s failed to locate (%s)", "ExecuteDowngrade", application.c_str());
      return false;
    }
    argv[0] = located;
  }
  int pid = 0;
  if (!Platform_Spawn(argv, options, &pid)) {
    LogLaunchFailure("ExecuteDowngrade", application);
    return false;
  }
  ReleaseChildEnds(stdinPipe, stdoutPipe, stderrPipe);
  *process = NewProcessRecord(pid, nullptr, true);
  return true;
}

bool ExecuteElevated(const std::string& application, const char* arguments, void* stdinPipe, void* stdoutPipe,
                     void* stderrPipe, void** process) {
  std::vector<std::string> list;
  CommandLineToMutableArray(arguments, &list);
  void* task = PrivilegedTask_Create();
  PrivilegedTask_SetLaunchPath(task, application.c_str(), "");
  PrivilegedTask_SetArguments(task, list);
  PrivilegedTask_SetStandardError(task, ChildEnd(stderrPipe));
  if (!PrivilegedTask_Launch(task)) {
    const int error = PrivilegedTask_GetErrorCode(task);
    core::LogError("%s failed to execute (%s) [LE: %d]", "ExecuteElevated", application.c_str(), error);
    PrivilegedTask_Delete(&task);
    if (error > 100000) errno = error - 100000;
    return false;
  }
  const int stream = PrivilegedTask_GetFile(task);
  if (stdinPipe) Platform_PipeDup(stdinPipe, stream);
  if (stdoutPipe) Platform_PipeDup(stdoutPipe, stream);
  ReleaseChildEnds(nullptr, nullptr, stderrPipe);
  *process = NewProcessRecord(PrivilegedTask_GetPID(task), task, false);
  return true;
}

// ---- /proc ----

std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t count = read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  close(fd);
  return text;
}

struct ProcStat {
  char state = 0;
  int ppid = 0;
};

std::optional<ProcStat> ReadProcStat(int pid) {
  const auto text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (comm) S ppid ...": the name may itself hold ")".
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcStat stat;
  stat.state = (*text)[close + 2];
  stat.ppid = std::atoi(text->c_str() + close + 3);
  return stat;
}

std::vector<int> ListProcessIds() {
  std::vector<int> pids;
  DIR* directory = opendir("/proc");
  if (!directory) return pids;
  while (const dirent* entry = readdir(directory)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    bool digits = true;
    for (const char* c = name; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (digits) pids.push_back(std::atoi(name));
  }
  closedir(directory);
  return pids;
}

struct ProcessCursor {
  uint32_t class_id = kProcessCursorClassId;
  int32_t count = 0;
  int32_t index = 0;
  std::vector<int> pids;
};

ProcessCursor* SelfCursor(void* cursor, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(cursor, kProcessCursorClassId, where);
  return static_cast<ProcessCursor*>(cursor);
}

bool FillFind(int pid, PlatformFind* find) {
  *find = PlatformFind{};
  find->processId = -1;
  find->parentProcessId = -1;
  const auto stat = ReadProcStat(pid);
  if (!stat) return false;
  find->processId = pid;
  auto comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm").value_or("");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
  if (comm.size() > 32) comm.resize(32);
  find->processName = comm;
  if (!comm.empty()) find->name = Platform_ProcessGetPathById(pid);
  if (!find->name.empty()) {
    find->parentProcessId = stat->ppid;
    return true;
  }
  find->processName.clear();
  return false;
}

// ---- Spawning ----

// A file found from this process's folder, as a path that still leads to
// it from any other folder (a child may start elsewhere).
std::string FromHere(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof(buffer))) return {};
  std::string full(buffer);
  if (full.back() != '/') full += '/';
  return full + path;
}

}  // namespace

std::string Platform_FindExecutable(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? FromHere(name) : std::string();
  const char* pathList = getenv("PATH");
  const std::string list = pathList && *pathList ? pathList : "/usr/local/bin:/usr/bin:/bin";
  for (std::string_view directory : StringSplit(list, ':')) {
    std::string candidate(directory.empty() ? "." : directory);
    candidate += "/";
    candidate += name;
    if (IsExecutableFile(candidate)) return FromHere(candidate);
  }
  return {};
}

bool Platform_Spawn(const std::vector<std::string>& argv, const PlatformSpawnOptions& options, int* pid) {
  core::CheckPointer(pid);
  *pid = 0;
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return false;
  }
  // Everything the child needs is prepared here: after fork it only
  // rearranges descriptors, changes identity and folder, and executes.
  std::string program;
  if (options.executableFd < 0) {
    program = argv[0].find('/') != std::string::npos ? argv[0] : Platform_FindExecutable(argv[0]);
    if (program.empty()) {
      errno = ENOENT;
      return false;
    }
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envs;
  if (options.replaceEnvironment) {
    for (const std::string& e : options.environment) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
  }
  char* const* envp = options.replaceEnvironment ? envs.data() : environ;
  const bool keepExecutable = options.executableFd >= 0 && StartsWithInterpreterLine(options.executableFd);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  int sources[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
  int moved[3] = {-1, -1, -1};
  int executable = options.executableFd;
  int movedExecutable = -1;
  bool prepared = true;
  for (int i = 0; i < 3; ++i) {
    if (sources[i] >= 0 && sources[i] <= 2) {
      moved[i] = sources[i] = AboveStandardStreams(sources[i]);
      prepared = prepared && sources[i] >= 0;
    }
  }
  if (executable >= 0 && executable <= 2) {
    movedExecutable = executable = AboveStandardStreams(executable);
    prepared = prepared && executable >= 0;
  }
  if (report[1] <= 2) {
    const int high = AboveStandardStreams(report[1]);
    CloseKeepingErrno(report[1]);
    report[1] = high;
    prepared = prepared && high >= 0;
  }
  const auto cleanUp = [&] {
    ErrnoKeeper keep;
    for (int fd : moved) CloseKeepingErrno(fd);
    CloseKeepingErrno(movedExecutable);
  };
  if (!prepared) {
    cleanUp();
    CloseKeepingErrno(report[0]);
    CloseKeepingErrno(report[1]);
    return false;
  }
  const int openMax = static_cast<int>(std::min<long>(sysconf(_SC_OPEN_MAX) > 0 ? sysconf(_SC_OPEN_MAX) : 1024, 65536));
  const char* directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

  const pid_t child = fork();
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, nullptr);
    if (options.newSession) setsid();
    if (options.runAsUser) {
      if (setgroups(options.groups.size(), options.groups.data()) != 0) ChildFail(report[1]);
      if (setgid(options.gid) != 0) ChildFail(report[1]);
      if (setuid(options.uid) != 0) ChildFail(report[1]);
    }
    for (int i = 0; i < 3; ++i) {
      if (sources[i] < 0) continue;
      if (dup2(sources[i], i) < 0) ChildFail(report[1]);
    }
    if (directory && chdir(directory) != 0) ChildFail(report[1]);
    // Only the standard streams go to the program.
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < openMax; ++fd) {
        const int fdFlags = fcntl(fd, F_GETFD);
        if (fdFlags >= 0) fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
      }
    }
    if (executable >= 0) {
      // A script's interpreter opens the file again through /dev/fd.
      if (keepExecutable) fcntl(executable, F_SETFD, 0);
      fexecve(executable, args.data(), envp);
    } else {
      execve(program.c_str(), args.data(), envp);
    }
    ChildFail(report[1]);
  }
  const int forkError = errno;
  cleanUp();
  CloseKeepingErrno(report[1]);
  if (child < 0) {
    CloseKeepingErrno(report[0]);
    errno = forkError;
    return false;
  }
  int childError = 0;
  ssize_t got;
  do {
    got = read(report[0], &childError, sizeof(childError));
  } while (got < 0 && errno == EINTR);
  CloseKeepingErrno(report[0]);
  if (got == static_cast<ssize_t>(sizeof(childError))) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    errno = childError;
    return false;
  }
  *pid = child;
  return true;
}

void Platform_ProcessAbandon(int pid) {
  if (pid <= 0) return;
  Reaper& r = GetReaper();
  std::lock_guard hold(r.lock);
  r.pids.push_back(pid);
  if (!r.running) {
    r.running = true;
    // Lives for the rest of the process; never joined.
    std::thread(ReaperLoop).detach();
  }
  r.wake.notify_one();
}

// ---- Launching ----

bool CommandLineToMutableArray(const char* text, std::vector<std::string>* list) {
  core::CheckPointer(text);
  core::CheckPointer(list);
  const core::Arguments fields(text);
  for (int i = 0; i < fields.Count(); ++i) {
    const char* field = fields.Array()[i];
    if (field && *field) list->emplace_back(field);
  }
  return true;
}

bool Platform_SetElevationCommand(const char* command) {
  core::CheckPointer(command);
  std::lock_guard hold(g_settings_lock);
  g_elevation_command = command;
  return true;
}

std::string Platform_GetElevationCommand() {
  std::lock_guard hold(g_settings_lock);
  return g_elevation_command;
}

bool Platform_ExecuteNormal(const char* application, const char* arguments, const char* workingDirectory, int,
                            void* stdinPipe, void* stdoutPipe, void* stderrPipe, void** process, int executable) {
  core::CheckPointer(application);
  core::CheckPointer(arguments);
  core::CheckPointer(workingDirectory);
  core::CheckPointer(process);
  *process = nullptr;
  const std::string path = ResolveApplication(application);
  PlatformSpawnOptions options;
  options.workingDirectory = workingDirectory;
  options.stdinFd = ChildEnd(stdinPipe);
  options.stdoutFd = ChildEnd(stdoutPipe);
  options.stderrFd = ChildEnd(stderrPipe);
  options.executableFd = executable;
  int pid = 0;
  if (!Platform_Spawn(ArgumentVector(path, arguments), options, &pid)) {
    LogLaunchFailure("Platform_ExecuteNormal", path);
    return false;
  }
  ReleaseChildEnds(stdinPipe, stdoutPipe, stderrPipe);
  *process = NewProcessRecord(pid, nullptr, true);
  return true;
}

bool Platform_Execute(const char* application, const char* arguments, const char* workingDirectory, int flags,
                      void* stdinPipe, void* stdoutPipe, void* stderrPipe, void** process, int executable) {
  core::CheckPointer(application);
  core::CheckPointer(arguments);
  core::CheckPointer(workingDirectory);
  core::CheckPointer(process);
  *process = nullptr;
  const std::string path = ResolveApplication(application);
  if (flags & core::launch_flags::kAsInvoker)
    return Platform_ExecuteNormal(path.c_str(), arguments, workingDirectory, flags, stdinPipe, stdoutPipe,
                                  stderrPipe, process, executable);
  if (workingDirectory[0]) core::LogDebug("Working path is not respected for this platform");
  const bool elevated = core::internal::IsElevated();
  const bool wantElevated = (flags & core::launch_flags::kElevated) != 0;
  // The elevation command takes a path; the checked descriptor cannot be
  // handed through it.
  if (wantElevated && !elevated) return ExecuteElevated(path, arguments, stdinPipe, stdoutPipe, stderrPipe, process);
  if (!wantElevated && elevated)
    return ExecuteDowngrade(path, arguments, workingDirectory, stdinPipe, stdoutPipe, stderrPipe, process,
                            executable);
  return Platform_ExecuteNormal(path.c_str(), arguments, workingDirectory, flags, stdinPipe, stdoutPipe, stderrPipe,
                                process, executable);
}

std::string Platform_ExecuteGetPipes(void* stdinPipe, void* stdoutPipe, void* stderrPipe, int owner) {
  void* pipes[3] = {stdinPipe, stdoutPipe, stderrPipe};
  if (!stdinPipe && !stdoutPipe && !stderrPipe) return {};
  const std::string directory = Platform_GetPipeDirectory();
  if (directory.empty()) {
    core::LogError("Unable to set up process pipes");
    return {};
  }
  const std::string module(Path_ParseFilename(Platform_GetModuleFilename(nullptr), false));
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string base = directory + module + "-" + String_Guid() + "-";
    std::vector<std::string> made;
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      if (!pipes[i]) continue;
      const bool hadPath = Platform_PipeGetPath(pipes[i])[0] != 0;
      const std::string name = base + std::to_string(i);
      ok = Platform_PipeEnsureIsFifo(pipes[i], name.c_str(), owner);
      if (ok && !hadPath) made.push_back(name);
    }
    if (!ok) {
      for (const std::string& name : made) unlink(name.c_str());
      continue;
    }
    std::string text;
    const auto add = [&](const char* operation, void* pipe) {
      if (!pipe) return;
      if (!text.empty()) text += " ";
      text += operation;
      text += QuoteShellWord(Platform_PipeGetPath(pipe));
    };
    add("<", stdinPipe);
    add(">", stdoutPipe);
    add("2>", stderrPipe);
    return text;
  }
  core::LogError("Unable to set up process pipes");
  return {};
}

// ---- Process records ----

int Platform_ProcessGetId(void* process) {
  PlatformProcessStruct* self = SelfProcess(process);
  return self->task ? PrivilegedTask_GetPID(self->task) : self->pid;
}

bool Platform_ProcessIsRunning(void* process) {
  PlatformProcessStruct* self = SelfProcess(process);
  if (self->task) return PrivilegedTask_IsRunning(self->task);
  if (self->pid == 0 || self->collected) return false;
  if (self->pidfd >= 0 && PidfdEnded(self->pidfd)) return false;
  const auto stat = ReadProcStat(self->pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

bool Platform_ProcessGetExitCode(void* process, int* exitCode) {
  PlatformProcessStruct* self = SelfProcess(process);
  core::CheckPointer(exitCode);
  *exitCode = 0;
  errno = 0;
  if (self->task) {
    if (PrivilegedTask_IsRunning(self->task)) return false;
    *exitCode = PrivilegedTask_GetExitCode(self->task);
    return SelfTask(self->task)->collected;
  }
  if (self->pid == 0) return true;
  if (!self->collected) {
    for (int pass = 0;; ++pass) {
      int status = 0;
      const pid_t done = waitpid(self->pid, &status, WNOHANG);
      if (done == self->pid) {
        self->status = status;
        self->collected = true;
        break;
      }
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) {
        Platform_SleepMS(1);
        return false;
      }
      if (Platform_ProcessIsRunning(self) || pass >= 1000) return false;
      Platform_SleepMS(1);
    }
  }
  const auto code = ExitCodeOf(self->status);
  if (!code) return false;
  *exitCode = *code;
  return true;
}

bool Platform_ProcessDelete(void** process) {
  core::CheckPointer(process);
  PlatformProcessStruct* self = SelfProcess(*process);
  if (self->task) PrivilegedTask_Delete(&self->task);
  if (self->own_child && self->pid > 0 && !self->collected) Platform_ProcessAbandon(self->pid);
  CloseKeepingErrno(self->pidfd);
  self->class_id = 0;
  core::Free(self);
  *process = nullptr;
  return true;
}

bool Platform_ProcessGetById(int pid, void** process) {
  core::CheckPointer(process);
  *process = nullptr;
  if (pid <= 0) return false;
  // The descriptor first: what it names is then checked to be alive.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const auto stat = ReadProcStat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X' || (pidfd >= 0 && PidfdEnded(pidfd))) {
    CloseKeepingErrno(pidfd);
    return false;
  }
  auto* record = static_cast<PlatformProcessStruct*>(NewProcessRecord(pid, nullptr, false));
  record->pidfd = pidfd;
  *process = record;
  return true;
}

bool Platform_ProcessTerminate(void* process) { return SignalRecord(SelfProcess(process), SIGTERM); }

bool Platform_ProcessForceTerminate(void* process, int) { return SignalRecord(SelfProcess(process), SIGKILL); }

bool Platform_ProcessTerminateById(int pid) { return pid > 0 && kill(pid, SIGTERM) == 0; }

bool Platform_ProcessForceTerminateById(int pid, int) { return pid > 0 && kill(pid, SIGKILL) == 0; }

std::string Platform_ProcessGetPathById(int pid) {
  if (pid <= 0) return {};
  char buffer[4097];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (length <= 0) return {};
  std::string path(buffer, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool Platform_ProcessFindFirst(PlatformFind* find, void** cursor) {
  core::CheckPointer(find);
  core::CheckPointer(cursor);
  *cursor = nullptr;
  std::vector<int> pids = ListProcessIds();
  if (pids.empty()) {
    core::LogDebug("Error getting pid list size: %d", Platform_GetLastError());
    return false;
  }
  auto* self = core::NewHandle<ProcessCursor>();
  self->class_id = kProcessCursorClassId;
  self->pids = std::move(pids);
  self->count = static_cast<int32_t>(self->pids.size());
  self->index = 0;
  *cursor = self;
  if (FillFind(self->pids[0], find) || Platform_ProcessFindNext(self, find)) return true;
  Platform_ProcessFindClose(cursor);
  return false;
}

bool Platform_ProcessFindNext(void* cursor, PlatformFind* find) {
  ProcessCursor* self = SelfCursor(cursor);
  core::CheckPointer(find);
  while (self->index + 1 < self->count) {
    ++self->index;
    if (FillFind(self->pids[static_cast<size_t>(self->index)], find)) return true;
  }
  return false;
}

bool Platform_ProcessFindClose(void** cursor) {
  core::CheckPointer(cursor);
  ProcessCursor* self = SelfCursor(*cursor);
  self->class_id = 0;
  core::DeleteHandle(self);
  *cursor = nullptr;
  return true;
}

bool Platform_FindProcess(const char* name, int* pid) {
  core::CheckPointer(name);
  core::CheckPointer(pid);
  *pid = -1;
  const std::vector<int> pids = ListProcessIds();
  if (pids.empty()) {
    core::LogDebug("Error getting pid list size: %d", Platform_GetLastError());
    return false;
  }
  for (int candidate : pids) {
    const std::string path = Platform_ProcessGetPathById(candidate);
    if (path.empty()) continue;
    const std::string file(Path_ParseFilename(path, false));
    if (String_CompareWildcardWithoutCase(path, name) || String_CompareWithoutCase(file.c_str(), name)) {
      *pid = candidate;
      return true;
    }
  }
  return false;
}

// ---- Privileged tasks ----

void* PrivilegedTask_Create() {
  auto* self = core::NewHandle<PrivilegedTaskStruct>();
  self->header.Init(kPrivilegedTaskClassId, PrivilegedTask_DeleteInt);
  return self;
}

bool PrivilegedTask_SetLaunchPath(void* task, const char* path, const char*) {
  PrivilegedTaskStruct* self = SelfTask(task);
  core::CheckPointer(path);
  self->launch_path = path;
  return true;
}

bool PrivilegedTask_SetArguments(void* task, const std::vector<std::string>& list) {
  SelfTask(task)->arguments = list;
  return true;
}

bool PrivilegedTask_SetStandardError(void* task, int descriptor) {
  SelfTask(task)->stderr_fd = descriptor;
  return true;
}

bool PrivilegedTask_Launch(void* task) {
  PrivilegedTaskStruct* self = SelfTask(task);
  self->error_code = 0;
  if (self->launch_path.empty()) {
    self->error_code = kNoLaunchPath;
    return false;
  }
  if (self->stream >= 0) {
    close(self->stream);
    self->stream = -1;
  }
  // The elevation command gets the full path of a program that exists: a
  // name it looked up itself could be another program, one that begins with
  // "-" an option of its own, and a relative path would be taken from the
  // folder it changes to.
  if (self->launch_path[0] == '-') {
    errno = EINVAL;
    self->error_code = Platform_GetLastError();
    return false;
  }
  const std::string program = Platform_FindExecutable(self->launch_path);
  if (program.empty()) {
    errno = ENOENT;
    self->error_code = Platform_GetLastError();
    return false;
  }
  // The elevation command replaces itself with the program, so the child's
  // id is the program's and no shell wrapper is needed.
  std::vector<std::string> argv;
  const core::Arguments command(Platform_GetElevationCommand().c_str());
  for (int i = 0; i < command.Count(); ++i) argv.emplace_back(command.Array()[i]);
  argv.push_back(program);
  argv.insert(argv.end(), self->arguments.begin(), self->arguments.end());
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    self->error_code = Platform_GetLastError();
    return false;
  }
  PlatformSpawnOptions options;
  options.stdinFd = pair[1];
  options.stdoutFd = pair[1];
  options.stderrFd = self->stderr_fd;
  int pid = 0;
  const bool started = Platform_Spawn(argv, options, &pid);
  if (!started) self->error_code = Platform_GetLastError();
  CloseKeepingErrno(pair[1]);
  if (!started) {
    CloseKeepingErrno(pair[0]);
    return false;
  }
  self->stream = pair[0];
  self->pid = pid;
  self->collected = false;
  self->exit_code = 0;
  return self->error_code == 0;
}

bool PrivilegedTask_IsRunning(void* task) {
  PrivilegedTaskStruct* self = SelfTask(task);
  if (self->pid <= 0 || self->collected) return false;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(self->pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return true;
  if (done == self->pid) {
    if (const auto code = ExitCodeOf(status)) {
      self->exit_code = *code;
      self->collected = true;
      return false;
    }
    return true;
  }
  return false;
}

int PrivilegedTask_GetPID(void* task) { return SelfTask(task)->pid; }
int PrivilegedTask_GetExitCode(void* task) { return SelfTask(task)->exit_code; }
int PrivilegedTask_GetErrorCode(void* task) { return SelfTask(task)->error_code; }
int PrivilegedTask_GetFile(void* task) { return SelfTask(task)->stream; }

bool PrivilegedTask_Delete(void** task) {
  core::CheckPointer(task);
  SelfTask(*task);
  Class_Release(task);
  *task = nullptr;
  return true;
}

// ---- Seams ----

namespace core::internal {

ElevatedProvider SetElevatedProvider(ElevatedProvider provider) { return g_elevated_provider.exchange(provider); }
bool HasElevatedProvider() { return g_elevated_provider.load() != nullptr; }

bool IsElevated() {
  const auto provider = g_elevated_provider.load();
  return provider ? provider() : geteuid() == 0;
}

}  // namespace core::internal
