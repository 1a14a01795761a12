// Stand-in for the platform path layer: the folders debug start-up needs,
// following the XDG base and user directories.
#include "core/platform_path.h"

#include <dlfcn.h>
#include <link.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <vector>

#include "core/debug.h"
#include "core/executable.h"
#include "core/path.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string EffectiveUserHome() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir)
    return {};
  return result->pw_dir;
}

// A base folder from an XDG variable (absolute values only) or its default
// under the home folder.
std::string XdgBase(const char* variable, std::string_view fallback) {
  std::string value = Env(variable);
  if (value.empty() || value[0] != '/') value = Platform_GetUserHome() + std::string(fallback);
  Path_FixSlash(value, true);
  return value;
}

// XDG user directory ("DESKTOP", "DOCUMENTS", ...) from user-dirs.dirs.
std::string UserDirectory(std::string_view key, std::string_view fallback) {
  const std::string home = Platform_GetUserHome();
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
  Path_FixSlash(found, true);
  return found;
}

std::string GetAppLogDirectoryBase() {
  std::string name;
  if (auto product = Executable_GetProductName(); product && !product->empty()) {
    name = *product;
  } else {
    const std::string executable = Platform_GetModuleFilename(nullptr);
    const std::string_view file = Path_RemoveDirectory(executable);
    const size_t dot = file.rfind('.');
    name = std::string(dot == std::string_view::npos || dot == 0 ? file : file.substr(0, dot));
  }
  return Path_FixSlash(XdgBase("XDG_STATE_HOME", ".local/state/") + name, true);
}

AppLogDirectoryGetter g_get_app_log_directory = GetAppLogDirectoryBase;

}  // namespace

std::string Platform_GetUserHome() {
  std::string home = Env("HOME");
  if (home.empty()) home = EffectiveUserHome();
  if (home.empty()) return {};
  Path_FixSlash(home, true);
  return home;
}

std::string Platform_GetSpecialPath(SpecialPathType type) {
  switch (type) {
    case 6: return Platform_GetUserHome();
    case 8:
    case 9: return UserDirectory("DESKTOP", "Desktop/");
    case 18: return Platform_GetModuleFilename(nullptr);
    case 19: return Platform_GetModuleDirectory(nullptr);
    default:
      if (type < 1 || type > 27) Debug_AbortInt(__FILE__, __LINE__, "Unsupported directory [type: %d]", type);
      return {};
  }
}

std::string Platform_GetModuleFilename(void* module) {
  void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (self) dlclose(self);
  if (module == nullptr) return Path_FixSlash(core::internal::OwnExecutablePath(), false);
  if (module == self) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&Platform_GetModuleFilename), &info) && info.dli_fname)
      return info.dli_fname;
    return {};
  }
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return map->l_name;
}

std::string Platform_GetModuleDirectory(void* module) {
  const std::string path = Platform_GetModuleFilename(module);
  if (path.empty()) return {};
  return Path_FixSlash(Path_RemoveFilename(path), true);
}

std::string Platform_GetModuleLogDirectory(void* module) {
  if (module == nullptr) return g_get_app_log_directory();
  const std::string path = Platform_GetModuleFilename(module);
  const auto company = Executable_GetCompanyName(path);
  const auto product = Executable_GetProductName(path);
  if (company && product) return Path_FixSlash(XdgBase("XDG_DATA_HOME", ".local/share/") + *company + "/" + *product, true);
  return Platform_GetModuleDirectory(module);
}

AppLogDirectoryGetter Platform_SetAppLogDirectoryOverride(AppLogDirectoryGetter getter) {
  AppLogDirectoryGetter previous = g_get_app_log_directory;
  if (getter) g_get_app_log_directory = getter;
  return previous;
}
