#include "base/localtrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/str.h"

namespace base {

namespace {

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The deepest existing part of path, with links resolved.
std::string RealExisting(std::string path) {
  while (!path.empty() && path.size() > 1 && path.back() == '/') path.pop_back();
  for (;;) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return buffer;
    if (path == "/" || path == ".") return {};
    path = Parent(path);
  }
}

bool Foreign(const struct stat& info, bool leaf) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return true;
  mode_t writable = S_IWGRP | S_IWOTH;
  // Others may add entries to a sticky folder but not replace ours.
  if (!leaf && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) writable = 0;
  return (info.st_mode & writable) != 0;
}

// Walks from path up to the root; every entry that exists must pass. A link
// is not judged itself (its mode means nothing), only the folder holding it.
// Only the named path itself is a leaf; a missing one is judged by the
// folders above it.
bool ChainForeign(std::string current, bool leaf, std::string* why) {
  for (;;) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0) {
      if (!S_ISLNK(info.st_mode) && Foreign(info, leaf)) {
        if (why)
          *why = String_Print("%s (owner %u, mode %04o)", current.c_str(), static_cast<unsigned>(info.st_uid),
                              static_cast<unsigned>(info.st_mode & 07777));
        return true;
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      if (why) *why = String_Print("%s (%s)", current.c_str(), std::strerror(errno));
      return true;
    }
    if (current == "/") return false;
    current = Parent(current);
    leaf = false;
  }
}

}  // namespace

bool LocalTrust_IsWritableByOthers(const std::string& path, std::string* why) {
  if (path.empty()) return false;
  std::string absolute = path;
  if (absolute.front() != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) return true;
    absolute = std::string(cwd) + "/" + absolute;
  }
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  if (ChainForeign(absolute, true, why)) return true;
  // Where links lead, judged the same way.
  const std::string real = RealExisting(absolute);
  if (real.empty()) return true;
  struct stat info {};
  return real != absolute && ChainForeign(real, ::lstat(absolute.c_str(), &info) == 0, why);
}

}  // namespace base
