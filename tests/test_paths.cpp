/*
 * Turns two folder macros set at build time into strings and hands out lasting C-string paths
 * under the build folder's tests directory.
 */
#include "tests/test_paths.h"

#include <map>
#include <mutex>

namespace test_paths {

const std::string& SourceDir() {
  static const std::string dir = KL_SOURCE_DIR;
  return dir;
}

const std::string& BinaryDir() {
  static const std::string dir = KL_BINARY_DIR;
  return dir;
}

const char* Built(const char* name) {
  static std::mutex lock;
  static std::map<std::string, std::string> paths;  // nodes never move
  std::lock_guard<std::mutex> hold(lock);
  auto [it, added] = paths.try_emplace(name);
  // Filled only on first insertion, so pointers returned earlier keep their text.
  if (added) it->second = BinaryDir() + "/tests/" + name;
  return it->second.c_str();
}

}  // namespace test_paths
