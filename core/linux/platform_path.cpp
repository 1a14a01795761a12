#include "core/platform_path.h"

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/debug.h"
#include "core/executable.h"
#include "core/log.h"
#include "core/modulepath.h"
#include "core/path.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string AccountHome(uid_t uid) {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir) return {};
  return result->pw_dir;
}

std::optional<uid_t> AccountId(const char* name) {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
  return result->pw_uid;
}

std::string WithSlash(std::string path) {
  if (path.empty()) return path;
  Path_FixSlash(path, true);
  return path;
}

// The home of the account the process runs as: $HOME, else its account entry.
std::string EffectiveHome() {
  std::string home = Env("HOME");
  if (home.empty() || home[0] != '/') home = AccountHome(geteuid());
  return WithSlash(home);
}

// An XDG base folder of the process's own user: the variable when it holds an
// absolute path, else its default under the home folder.
std::string XdgBase(const char* variable, std::string_view fallback) {
  std::string value = Env(variable);
  if (value.empty() || value[0] != '/') value = EffectiveHome() + std::string(fallback);
  return WithSlash(value);
}

// An XDG user directory ("DESKTOP", "DOCUMENTS", "DOWNLOAD") from
// user-dirs.dirs, else its default under the home folder.
std::string UserDirectory(std::string_view key, std::string_view fallback) {
  const std::string home = EffectiveHome();
  std::ifstream file(XdgBase("XDG_CONFIG_HOME", ".config/") + "user-dirs.dirs");
  const std::string prefix = "XDG_" + std::string(key) + "_DIR=";
  std::string line;
  std::string found;
  while (std::getline(file, line)) {
    if (!line.starts_with(prefix)) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      value = home + value.substr(value.size() > 5 && value[5] == '/' ? 6 : 5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    found = value;
  }
  if (found.empty()) found = home + std::string(fallback);
  return WithSlash(found);
}

std::atomic<core::internal::ConsoleUserProvider> g_console_user{nullptr};

std::optional<uid_t> ConsoleUser() {
  const auto provider = g_console_user.load();
  return provider ? provider() : core::internal::DefaultConsoleUser();
}

std::optional<uid_t> UidFromEnv(const char* name) {
  const std::string value = Env(name);
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return uid;
}

bool IsLocalSession(const struct utmpx& entry) {
  const std::string_view line(entry.ut_line, strnlen(entry.ut_line, sizeof(entry.ut_line)));
  const std::string_view host(entry.ut_host, strnlen(entry.ut_host, sizeof(entry.ut_host)));
  if (line.starts_with(':') || host.starts_with(':')) return true;  // a display
  return line.size() > 3 && line.starts_with("tty") && line[3] >= '0' && line[3] <= '9';
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The installed executable's name for folders: the product name, else the
// executable's file name without extension.
std::string ApplicationName() {
  if (auto product = Executable_GetProductName(); product && !product->empty()) {
    for (char& c : *product)
      if (c == '/' || c == '\\') c = '_';
    return *product;
  }
  const std::string executable = Platform_GetModuleFilename(nullptr);
  return std::string(Path_RemoveExtension(Path_RemoveDirectory(executable)));
}

// The install folder plays the part of the application bundle.
std::string GetAppFilename() {
  const std::string executable = Platform_GetModuleFilename(nullptr);
  if (executable.empty()) return {};
  return Path_FixSlash(Path_RemoveFilename(executable), false);
}

std::string GetAppLogDirectoryBase() {
  const auto console = ConsoleUser();
  // Logs go to the console user's state folder even when running as root.
  std::string state = (!console || *console == geteuid()) ? XdgBase("XDG_STATE_HOME", ".local/state/")
                                                          : Platform_GetUserHome() + ".local/state/";
  return Path_FixSlash(state + ApplicationName(), true);
}

AppLogDirectoryGetter g_get_app_log_directory = GetAppLogDirectoryBase;

// Makes or checks a folder that only this user may enter.
bool EnsurePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return false;
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

std::string OwnImagePath() {
  Dl_info info;
  struct link_map* map = nullptr;
  if (!dladdr1(reinterpret_cast<void*>(&Platform_GetModuleFilename), &info, reinterpret_cast<void**>(&map),
               RTLD_DL_LINKMAP))
    return {};
  // The main program has no name of its own in the loader's list.
  if (!map || !map->l_name || !map->l_name[0]) return core::internal::OwnExecutablePath();
  return info.dli_fname ? info.dli_fname : map->l_name;
}

int CollectImageName(struct dl_phdr_info* info, size_t, void* data) {
  if (info->dlpi_name && info->dlpi_name[0]) static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
  return 0;
}

}  // namespace

namespace core::internal {

ConsoleUserProvider SetConsoleUserProvider(ConsoleUserProvider provider) { return g_console_user.exchange(provider); }

std::optional<uid_t> ConsoleUserFromLoginRecords(const char* file) {
  // The login-record calls share one cursor per process.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (file && utmpxname(file) != 0) return std::nullopt;
  std::optional<uid_t> found;
  setutxent();
  while (const struct utmpx* entry = getutxent()) {
    if (entry->ut_type != USER_PROCESS || !IsLocalSession(*entry) || !ProcessAlive(entry->ut_pid)) continue;
    const std::string name(entry->ut_user, strnlen(entry->ut_user, sizeof(entry->ut_user)));
    if ((found = AccountId(name.c_str()))) break;
  }
  endutxent();
  if (file) utmpxname(_PATH_UTMPX);
  return found;
}

std::optional<uid_t> DefaultConsoleUser() {
  const uid_t self = geteuid();
  if (self != 0) return self;
  if (auto user = ConsoleUserFromLoginRecords(nullptr)) return user;
  if (auto user = UidFromEnv("PKEXEC_UID")) return user;
  if (auto user = UidFromEnv("SUDO_UID")) return user;
  return self;
}

}  // namespace core::internal

std::string Platform_GetUserHome() {
  const auto console = ConsoleUser();
  std::string home;
  if (console && *console == geteuid()) {
    home = EffectiveHome();
  } else if (console) {
    home = WithSlash(AccountHome(*console));
  }
  // Never let "~/x" become "/x": fall back to this process's own home.
  if (home.empty()) home = EffectiveHome();
  return home;
}

std::string Platform_GetTempDirectory() {
  std::string temp = Env("TMPDIR");
  if (temp.empty() || temp[0] != '/') temp = "/tmp/";
  return WithSlash(temp);
}

std::string Platform_GetPipeDirectory() {
  std::string directory;
  if (const std::string runtime = Env("XDG_RUNTIME_DIR"); !runtime.empty() && runtime[0] == '/') {
    directory = Path_FixSlash(runtime + "/" + ApplicationName(), false);
  } else {
    directory = "/tmp/" + ApplicationName() + "-" + std::to_string(geteuid());
  }
  if (!EnsurePrivateDirectory(directory)) {
    core::LogError("Pipe directory is not private (%s)", directory.c_str());
    return {};
  }
  return directory + "/";
}

std::string Platform_GetCurrentDirectory() {
  char buffer[1025];
  if (!getcwd(buffer, sizeof(buffer))) return {};
  return WithSlash(buffer);
}

std::string Platform_GetSpecialPath(SpecialPathType type) {
  using namespace core::special_path;
  switch (type) {
    case kUserStartMenu:
    case kCommonStartMenu:
    case kProgramFiles:
    case kProgramFiles32:
    case kProgramFiles64:
      return "/opt/";
    case kUserHome:
      return Platform_GetUserHome();
    case kUserDocuments:
      return UserDirectory("DOCUMENTS", "Documents/");
    case kUserDesktop:
    case kCommonDesktop:
      return UserDirectory("DESKTOP", "Desktop/");
    case kUserAppData:
    case kUserAppDataRoaming:
    case kUserAppDataLow:
      return XdgBase("XDG_DATA_HOME", ".local/share/");
    case kCommonAppData:
      return "/var/lib/";
    case kTemp:
      return Platform_GetTempDirectory();
    case kAdminTemp:
      return "/run/";
    case kSystemDirectory:
    case kSystemDirectory64:
      return "/usr/lib/";
    case kSystemDrive: {
      const std::string system = Platform_GetSpecialPath(kSystemDirectory);
      return system.substr(0, system.find('/'));
    }
    case kModulePath:
      return Platform_GetModuleFilename(nullptr);
    case kModuleDirectory:
      return Platform_GetModuleDirectory(nullptr);
    case kModuleAppPath:
      return GetAppFilename();
    case kModuleAppDirectory:
      return WithSlash(GetAppFilename());
    case kModuleDllPath: {
      void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
      if (self) dlclose(self);
      return Platform_GetModuleFilename(self);
    }
    case kModuleDllDirectory: {
      void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
      if (self) dlclose(self);
      return Platform_GetModuleDirectory(self);
    }
    case kPipePath:
      return Platform_GetPipeDirectory();
    case kWorkingDirectory:
      return Platform_GetCurrentDirectory();
    case kUserDownloads:
      return UserDirectory("DOWNLOAD", "Downloads/");
    default:
      Debug_AbortInt(__FILE__, __LINE__, "Unsupported directory [type: %d]", type);
  }
}

std::string Platform_GetModuleFilename(void* module) {
  void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (self) dlclose(self);
  if (module == nullptr) return Path_FixSlash(core::internal::OwnExecutablePath(), false);
  if (module == self) return OwnImagePath();
  std::vector<std::string> names;
  dl_iterate_phdr(CollectImageName, &names);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    void* handle = dlopen(it->c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) continue;
    dlclose(handle);
    if (handle == module) return *it;
  }
  return {};
}

std::string Platform_GetModuleDirectory(void* module) {
  const std::string path = Platform_GetModuleFilename(module);
  if (path.empty()) return {};
  return WithSlash(std::string(Path_RemoveFilename(path)));
}

std::string Platform_GetModuleLogDirectory(void* module) {
  if (module == nullptr) return g_get_app_log_directory();
  const std::string path = Platform_GetModuleFilename(module);
  if (path.empty()) return {};
  const auto company = Executable_GetCompanyName(path.c_str());
  const auto product = Executable_GetProductName(path.c_str());
  if (company && product) return WithSlash(XdgBase("XDG_DATA_HOME", ".local/share/") + *company + "/" + *product);
  return Platform_GetModuleDirectory(module);
}

AppLogDirectoryGetter Platform_SetAppLogDirectoryOverride(AppLogDirectoryGetter getter) {
  AppLogDirectoryGetter previous = g_get_app_log_directory;
  if (getter) g_get_app_log_directory = getter;
  return previous;
}
