#include "core/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cmdline.h"
#include "core/executable.h"
#include "core/log.h"
#include "core/path.h"
#include "core/str.h"
#include "core/time.h"
#include "core/url.h"

extern char** environ;

namespace {

// Guards the environment: getenv beside setenv is not safe in glibc.
std::mutex g_environment_mutex;

// Starts a program by argument vector (looked up on PATH), with only the
// standard descriptors and default signal handling; a thread reaps it.
bool Spawn(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.front().empty()) return false;
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int result = 0;
  {
    std::lock_guard lock(g_environment_mutex);
    result = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    errno = result;
    return false;
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

// The desktop's default handler for a file, folder or URL.
bool OpenWithDefault(std::string target) {
  // Never let a name be taken for an option of the opener.
  if (!target.empty() && target.front() == '-') target.insert(0, "./");
  return Spawn({"xdg-open", target});
}

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Keep-awake state: one logind inhibitor, held until the deadline passes.
struct Power {
  std::mutex mutex;
  std::condition_variable wake;
  const core::internal::PowerBackend* backend = nullptr;
  bool connected = false;
  int descriptor = -1;
  bool hasDeadline = false;
  double deadline = 0;  // monotonic seconds (Time_GetCurrent)
  std::thread timer;
  bool stop = false;
};

Power& PowerState() {
  static Power power;
  return power;
}

constexpr double kKeepAwakeSeconds = 300;

sd_bus* g_system_bus = nullptr;

bool LogindConnect() { return sd_bus_open_system(&g_system_bus) >= 0; }

int LogindInhibit(const char* why) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string who = Executable_GetProductName().value_or("kethralauncher");
  int descriptor = -1;
  if (sd_bus_call_method(g_system_bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep:idle", who.c_str(),
                         why, "block") >= 0) {
    int received = -1;
    // The message owns the descriptor it carries.
    if (sd_bus_message_read(reply, "h", &received) > 0) descriptor = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return descriptor;
}

void LogindRelease(int descriptor) { ::close(descriptor); }

void LogindDisconnect() { g_system_bus = sd_bus_flush_close_unref(g_system_bus); }

const core::internal::PowerBackend kLogind = {LogindConnect, LogindInhibit, LogindRelease, LogindDisconnect};

void ReleaseLocked(Power& p) {
  if (p.descriptor < 0) return;
  p.backend->release(p.descriptor);
  p.descriptor = -1;
}

void CheckDeadlineLocked(Power& p) {
  if (p.descriptor >= 0 && (!p.hasDeadline || Time_GetCurrent() > p.deadline)) ReleaseLocked(p);
}

void TimerLoop() {
  Power& p = PowerState();
  std::unique_lock lock(p.mutex);
  while (!p.stop) {
    if (p.descriptor >= 0 && p.hasDeadline) {
      const double left = std::clamp(p.deadline - Time_GetCurrent(), 0.0, kKeepAwakeSeconds) + 0.01;
      p.wake.wait_for(lock, std::chrono::duration<double>(left));
      CheckDeadlineLocked(p);
    } else {
      p.wake.wait(lock);
    }
  }
}

bool LogindReboot() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // logind shuts the system down in order, file systems synced.
  const int result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "Reboot", &error, nullptr, "b", 0);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return result >= 0;
}

std::atomic<core::internal::RebootFunction> g_reboot{LogindReboot};

std::atomic<DebugConsoleControl> g_console_override{nullptr};

void ConsoleControlHandler(int signal) {
  const int saved = errno;
  if (const DebugConsoleControl callback = g_console_override.load()) callback(signal);
  errno = saved;
}

}  // namespace

bool Platform_ShellOpen(const char* path, const char* arguments) {
  core::CheckPointer(path);
  std::string target = path;
  if (!target.empty() && target.front() == '~') Path_Resolve(target);
  // An application is started itself, so that it gets its arguments.
  if (IsExecutableFile(target)) {
    std::vector<std::string> argv{target.find('/') == std::string::npos ? "./" + target : target};
    if (arguments && *arguments) {
      const core::Arguments fields(arguments);
      for (int i = 0; i < fields.Count(); ++i) argv.emplace_back(fields.Array()[i]);
    }
    return Spawn(argv);
  }
  return OpenWithDefault(target);
}

bool Platform_UrlOpen(const char* url) {
  core::CheckPointer(url);
  if (URL_ParseProtocol(url).empty()) {
    core::LogDebug("Cannot open URL without protocol: %s", url);
    return false;
  }
  const std::string browsers = Platform_GetEnvironmentVariable("BROWSER");
  for (const std::string_view program : StringSplit(browsers, ':')) {
    if (!program.empty() && Spawn({std::string(program), url})) return true;
  }
  return OpenWithDefault(url);
}

bool Platform_CreateShortcut(const char*, const char*, int, const char*, const char*, const char*, int) {
  return false;
}

bool Platform_RemoveShortcut(const char*, const char*) { return false; }

bool Platform_Reboot() { return g_reboot.load()(); }

bool Platform_EnablePrivilege(const char*) { return true; }

bool Platform_PreventSystemSleep(bool prevent) {
  Power& p = PowerState();
  std::lock_guard lock(p.mutex);
  if (!p.backend) p.backend = &kLogind;
  if (!prevent) {
    p.hasDeadline = false;
    ReleaseLocked(p);
    p.wake.notify_all();
    return true;
  }
  bool result = true;
  if (!p.connected) {
    if (!p.backend->connect()) return false;
    p.connected = true;
    p.descriptor = p.backend->inhibit(String_Print("System Activity (PID: %d)", static_cast<int>(::getpid())).c_str());
    result = p.descriptor >= 0;
  } else if (p.descriptor < 0) {
    p.descriptor = p.backend->inhibit(String_Print("System Activity (PID: %d)", static_cast<int>(::getpid())).c_str());
  }
  p.hasDeadline = true;
  p.deadline = Time_GetCurrent() + kKeepAwakeSeconds;
  if (!p.timer.joinable()) {
    p.stop = false;
    p.timer = std::thread(TimerLoop);
  }
  p.wake.notify_all();
  return result;
}

namespace core::internal {

void SetPowerBackend(const PowerBackend* backend) {
  PowerRemove();
  Power& p = PowerState();
  std::lock_guard lock(p.mutex);
  p.backend = backend ? backend : &kLogind;
}

bool PowerRefusesSleep() {
  Power& p = PowerState();
  std::lock_guard lock(p.mutex);
  return p.hasDeadline && p.deadline >= Time_GetCurrent();
}

void PowerCheckDeadline() {
  Power& p = PowerState();
  std::lock_guard lock(p.mutex);
  CheckDeadlineLocked(p);
}

void PowerRemove() {
  Power& p = PowerState();
  std::thread timer;
  {
    std::lock_guard lock(p.mutex);
    p.stop = true;
    p.wake.notify_all();
    timer = std::move(p.timer);
  }
  if (timer.joinable()) timer.join();
  std::lock_guard lock(p.mutex);
  ReleaseLocked(p);
  if (p.connected) p.backend->disconnect();
  p.connected = false;
  p.hasDeadline = false;
  p.stop = false;
}

RebootFunction SetRebootFunction(RebootFunction function) {
  return g_reboot.exchange(function ? function : LogindReboot);
}

}  // namespace core::internal

std::string Platform_GetEnvironmentVariable(const char* name) {
  core::CheckPointer(name);
  std::lock_guard lock(g_environment_mutex);
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool Platform_SetEnvironmentVariable(const char* name, const char* value) {
  core::CheckPointer(name);
  core::CheckPointer(value);
  std::lock_guard lock(g_environment_mutex);
  return ::setenv(name, value, 1) == 0;
}

bool Platform_UnsetEnvironmentVariable(const char* name) {
  core::CheckPointer(name);
  std::lock_guard lock(g_environment_mutex);
  return ::unsetenv(name) == 0;
}

bool Platform_AllocConsole() { return true; }

bool Platform_FreeConsole() { return true; }

bool Platform_SetConsoleTitle(const char*) { return true; }

FILE* Platform_GetStdHandle(int which) {
  switch (which) {
    case 0:
      return stdin;
    case 1:
      return stdout;
    case 2:
      return stderr;
    default:
      return nullptr;
  }
}

bool Platform_WriteStd(FILE* stream, const void* data, size_t length, int* written) {
  core::CheckPointer(written);
  *written = 0;
  if (!stream) return false;
  if (length == 0) return true;
  core::CheckPointer(data);
  const size_t n = std::fwrite(data, 1, length, stream);
  std::fflush(stream);
  *written = static_cast<int>(std::min<size_t>(n, INT32_MAX));
  return n == length;
}

bool Platform_SetupConsoleControl() {
  // A bus error is left to its default action: returning from a real fault
  // would run the faulting instruction again, forever.
  struct sigaction action {};
  action.sa_handler = ConsoleControlHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGPIPE, SIGTSTP}) ::sigaction(signal, &action, nullptr);
  return true;
}

bool Platform_SetConsoleControlOverride(DebugConsoleControl callback) {
  g_console_override.store(callback);
  return true;
}
