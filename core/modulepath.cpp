#include "core/modulepath.h"

#include <unistd.h>

#include <climits>
#include <mutex>
#include <string_view>

#include "core/debug.h"

namespace {

struct State {
  std::mutex lock;
  bool set = false;
  std::string path;
};

State& TheState() {
  static State* state = new State();
  return *state;
}

}  // namespace

namespace core::internal {

const std::string& OwnExecutablePath() {
  static const std::string* path = [] {
    std::string result;
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n > 0) {
      result.assign(buffer, static_cast<size_t>(n));
      // An executable replaced while running is reported with this suffix.
      constexpr std::string_view kDeleted = " (deleted)";
      if (result.size() > kDeleted.size() && result.ends_with(kDeleted)) result.resize(result.size() - kDeleted.size());
    }
    return new std::string(std::move(result));
  }();
  return *path;
}

}  // namespace core::internal

std::string ModulePath_Get() {
  State& state = TheState();
  std::lock_guard guard(state.lock);
  return state.set ? state.path : core::internal::OwnExecutablePath();
}

bool ModulePath_Set(const char* path) {
  core::CheckPointer(path);
  State& state = TheState();
  std::lock_guard guard(state.lock);
  const std::string& current = state.set ? state.path : core::internal::OwnExecutablePath();
  if (current == path) return false;
  state.path = path;
  state.set = true;
  return true;
}
