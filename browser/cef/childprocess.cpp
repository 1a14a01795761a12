/*
 * Builds a child's full command line and then turns this process into the engine. ChildArguments
 * looks for the handed-over switches in the environment first and in the profile folder second;
 * ExecEngine checks the program, marks this process's own descriptors and calls execv. The
 * descriptors that may pass through are recorded in g_inherited during static initialisation, and
 * a caller keeps them open by giving InheritedDescriptors() to ExecEngine. A missing hand-over is
 * not an error: the child then runs with its own arguments alone.
 */
#include "browser/cef/childprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "browser/cef/childswitches.h"
#include "core/cmdline.h"
#include "core/log.h"

namespace browser::cef::childprocess {
namespace {

// Taken while the program loads, before anything of ours opens a file.
const std::vector<int> g_inherited = OpenDescriptors();

// The hand-over as the profile folder holds it, for children that Chromium
// started with an environment of its own.
thread_local std::string t_folder_switches;
thread_local std::string t_folder_counter;
// GetEnv is a plain function pointer and cannot carry captured state, so ChildArguments leaves the
// folder's values in the two thread-local strings and this reads them back. The pointers hold
// until this thread assigns those strings again.
const char* FolderEnv(const char* name) {
  if (std::string_view(name) == childswitches::kSwitchesVariable) return t_folder_switches.c_str();
  if (std::string_view(name) == childswitches::kCounterVariable) return t_folder_counter.c_str();
  return nullptr;
}

// A file of this user that nobody else may have written; none otherwise.
std::optional<std::string> ReadPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat status;
  // The checks run on the open descriptor, so they describe the very file that is read. The mask
  // 022 refuses group or world write access: 0644 passes, 0664 does not. A size of 1 MiB or more
  // is refused too.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
      (status.st_mode & 022) == 0 && status.st_size < (1 << 20)) {
    text.emplace(static_cast<size_t>(status.st_size), '\0');
    if (::read(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) text.reset();
  }
  ::close(fd);
  return text;
}

// Closes at exec every descriptor this process opened itself (libraries do
// not always ask for that), so that the engine gets only the ones its
// parent handed down.
void CloseOwnDescriptorsOnExec(const std::vector<int>& inherited) {
  for (int fd : OpenDescriptors()) {
    if (std::find(inherited.begin(), inherited.end(), fd) != inherited.end()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // Marked rather than closed, so that the descriptors still work for the error log if execv
    // fails.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

const std::vector<int>& InheritedDescriptors() { return g_inherited; }

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      // The listing's own descriptor shows up in it too, and is gone after closedir.
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  return fds;
}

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
  // The folder is consulted only when the switches variable is absent; a variable that is present
  // but malformed does not fall back to it.
  if (!lookup(childswitches::kSwitchesVariable) && !profile.empty()) {
    if (std::optional<std::string> text = ReadPrivateFile(profile + "/child-switches.json")) {
      t_folder_switches = std::move(*text);
      t_folder_counter = profile + "/child-launches";
      source = &FolderEnv;
    }
  }
  if (std::optional<std::vector<std::string>> handed = childswitches::ReadChildArguments(kind, source))
    args.insert(args.end(), handed->begin(), handed->end());
  return args;
}

bool IsRunnable(const char* path) {
  struct stat status;
  return path != nullptr && *path != '\0' && ::stat(path, &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path, X_OK) == 0;
}

int ExecEngine(const char* enginePath, const std::vector<std::string>& args, const std::vector<int>& inherited) {
  if (!IsRunnable(enginePath)) {
    core::LogError("No engine program at %s", enginePath ? enginePath : "(none)");
    return 1;
  }
  std::vector<char*> engineArgs;
  engineArgs.push_back(const_cast<char*>(enginePath));
  // Starts at 1 because the engine's path has taken the place of args[0]. The pointers borrow from
  // args, which outlives the call.
  for (size_t i = 1; i < args.size(); ++i) engineArgs.push_back(const_cast<char*>(args[i].c_str()));
  engineArgs.push_back(nullptr);
  CloseOwnDescriptorsOnExec(inherited);
  ::execv(enginePath, engineArgs.data());
  core::LogError("Unable to run %s (%s)", enginePath, std::strerror(errno));
  return 1;
}

}  // namespace browser::cef::childprocess
