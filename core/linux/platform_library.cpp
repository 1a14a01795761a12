#include "core/platform_library.h"

#include <dlfcn.h>

#include <string>

#include "core/debug.h"
#include "core/log.h"
#include "core/platform_path.h"

void* Platform_LoadLibrary(const char* path, bool logFailure) {
  core::CheckPointer(path);
  std::string resolved = path;
  if (resolved.starts_with("~/")) {
    std::string home = Platform_GetUserHome();
    if (!home.ends_with('/')) home.push_back('/');
    resolved = home + resolved.substr(2);
  }
  void* module = dlopen(resolved.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module && logFailure) {
    const char* error = dlerror();
    core::LogDebug("Unable to load library (%s) (%s)", path, error ? error : "");
  }
  return module;
}

void* Platform_GetProcAddress(void* module, const char* symbol) {
  if (!module || !symbol) return nullptr;
  return dlsym(module, symbol);
}

bool Platform_FreeLibrary(void* module) {
  if (!module) return false;
  return dlclose(module) == 0;
}
