#include "helper/helperprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "browser/cef/childswitches.h"
#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/executable.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/platform_path.h"
#include "core/str.h"
#include "core/thread.h"
#include "host/crashreport.h"

#ifndef KL_APP_VERSION
#define KL_APP_VERSION "0.0.0"
#endif

namespace helper {
namespace {

AppLogDirectoryGetter g_previous_log_directory = nullptr;

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// The descriptors open in this process.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

// Closes at exec every descriptor this process opened itself (libraries do
// not always ask for that), so that the engine gets only the ones its
// parent handed down.
void CloseOwnDescriptorsOnExec(const std::vector<int>& inherited) {
  for (int fd : OpenDescriptors()) {
    if (std::find(inherited.begin(), inherited.end(), fd) != inherited.end()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

std::string MapLogDirectory(std::string_view directory) {
  const std::string lower = AsciiLower(directory);
  if (const size_t at = lower.rfind(" helper ("); at != std::string::npos)
    return std::string(directory.substr(0, at)) + "/";
  constexpr std::string_view kSuffix = " helper/";
  if (lower.size() >= kSuffix.size() && lower.ends_with(kSuffix))
    return std::string(directory.substr(0, directory.size() - kSuffix.size())) + "/";
  return std::string(directory);
}

std::string GetAppLogDirectory() {
  return MapLogDirectory(g_previous_log_directory ? g_previous_log_directory() : std::string());
}

namespace internal {

namespace {

// The hand-over as the profile folder holds it, for children that Chromium
// started with an environment of its own.
thread_local std::string t_folder_switches;
thread_local std::string t_folder_counter;
const char* FolderEnv(const char* name) {
  if (std::string_view(name) == browser::cef::childswitches::kSwitchesVariable) return t_folder_switches.c_str();
  if (std::string_view(name) == browser::cef::childswitches::kCounterVariable) return t_folder_counter.c_str();
  return nullptr;
}

// A file of this user that nobody else may have written; none otherwise.
std::optional<std::string> ReadPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
      (status.st_mode & 022) == 0 && status.st_size < (1 << 20)) {
    text.emplace(static_cast<size_t>(status.st_size), '\0');
    if (::read(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) text.reset();
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<std::string> ChildArguments(int argc, const char* const* argv, GetEnv getenv) {
  std::vector<std::string> args(argv, argv + argc);
  std::string kind, profile;
  for (int i = 1; i < argc; ++i) {
    const std::string name = CommandLine_GetFieldName(argv[i]);
    if (name == "type") kind = CommandLine_GetFieldValue(argv[i]);
    if (name == "user-data-dir") profile = CommandLine_GetFieldValue(argv[i]);
  }
  const GetEnv lookup = getenv ? getenv : [](const char* name) -> const char* { return std::getenv(name); };
  GetEnv source = lookup;
  if (!lookup(browser::cef::childswitches::kSwitchesVariable) && !profile.empty()) {
    if (std::optional<std::string> text = ReadPrivateFile(profile + "/child-switches.json")) {
      t_folder_switches = std::move(*text);
      t_folder_counter = profile + "/child-launches";
      source = &FolderEnv;
    }
  }
  if (std::optional<std::vector<std::string>> handed = browser::cef::childswitches::ReadChildArguments(kind, source))
    args.insert(args.end(), handed->begin(), handed->end());
  return args;
}

bool IsRunnable(const char* path) {
  struct stat status;
  return path != nullptr && *path != '\0' && ::stat(path, &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path, X_OK) == 0;
}

}  // namespace internal

int Run(int argc, char** argv, const char* enginePath) {
  const std::vector<int> inherited = OpenDescriptors();
  // The browser process hands every child its switches; they join the
  // command line before the log starts, so that it carries the child's id.
  const std::vector<std::string> args = internal::ChildArguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& a : args) pointers.push_back(a.c_str());
  pointers.push_back(nullptr);

  CommandLine_Init(static_cast<int>(args.size()), pointers.data());
  if (const std::optional<std::string> embedded = Executable_GetCommandLine(); embedded && !embedded->empty())
    CommandLine_Append(embedded->c_str());
  g_previous_log_directory = Platform_SetAppLogDirectoryOverride(GetAppLogDirectory);

  // A sandboxed child cannot open files of its own: it never logs to one.
  uint32_t flags = Debug_BuildInitFlags(nullptr) | core::debug_flags::kCmdline;
  if (!CommandLine_IsFieldSet(nullptr, "no-sandbox")) flags &= ~core::debug_flags::kDebug;
  Debug_Init("host.developer.log", KL_APP_VERSION, flags);
  Thread_Init();
  core::Meter::Init();
  Analytics_Init();
  Analytics_SetEnabled(false);
  host::CrashReport::Init(nullptr, false);

  if (!internal::IsRunnable(enginePath)) return 1;
  // The engine's program becomes this process: its exit code is ours.
  std::vector<char*> engineArgs;
  engineArgs.push_back(const_cast<char*>(enginePath));
  for (size_t i = 1; i < args.size(); ++i) engineArgs.push_back(const_cast<char*>(args[i].c_str()));
  engineArgs.push_back(nullptr);
  CloseOwnDescriptorsOnExec(inherited);
  ::execv(enginePath, engineArgs.data());
  core::LogError("Unable to run %s (%s)", enginePath, std::strerror(errno));
  return 1;
}

}  // namespace helper
