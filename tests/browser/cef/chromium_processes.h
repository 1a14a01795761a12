#pragma once
// Finding the Chromium processes a test started, and the sockets they
// listen on, so that a test can prove none outlives it: processes are found
// by their program and their parent chain, sockets through `ss`.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/core/test_util.h"

namespace chromium_processes {

constexpr const char* kEngine = "/usr/lib/chromium/chromium";

inline std::string ExeOf(int pid) {
  char target[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string exe(target, static_cast<size_t>(n));
  // A replaced program reads "<path> (deleted)"; it is still that program.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return exe;
}

inline int ParentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

inline bool DescendsFrom(int pid, int ancestor) {
  for (int p = pid, hops = 0; p > 1 && hops < 64; p = ParentOf(p), ++hops)
    if (p == ancestor) return true;
  return false;
}

inline bool IsChromium(int pid) { return ExeOf(pid) == kEngine; }

// Running Chromium processes below ancestor (default: this process).
inline std::set<int> ChromiumBelow(int ancestor = getpid()) {
  std::set<int> pids;
  DIR* dir = opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int pid = std::atoi(entry->d_name);
    if (pid != ancestor && IsChromium(pid) && DescendsFrom(pid, ancestor)) pids.insert(pid);
  }
  closedir(dir);
  return pids;
}

// Those of pids still running Chromium (a reused id runs something else).
inline std::set<int> StillRunning(const std::set<int>& pids) {
  std::set<int> left;
  for (int pid : pids)
    if (IsChromium(pid)) left.insert(pid);
  return left;
}

// The lines of `ss -l<kind>pH` (kind "tn" for TCP, "x" for local sockets)
// naming one of pids.
inline std::string ListenersOf(const std::set<int>& pids, const char* kind) {
  std::string out;
  test_util::RunCommand(std::string("ss -l") + kind + "pH 2>/dev/null", &out);
  std::string found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    for (int pid : pids)
      if (line.find("pid=" + std::to_string(pid) + ",") != std::string::npos) found += line + "\n";
  return found;
}

}  // namespace chromium_processes
