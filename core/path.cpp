// Stand-in for the path module: normalisation and a log-free recursive
// directory creation, enough for debug start-up.
#include "core/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/platform_path.h"

namespace {
constexpr int kLastErrorBase = 100000;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsSplitSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }
}  // namespace

std::string& Path_Fix(std::string& path, int flags, size_t offset) {
  using namespace core::path_flags;
  if (path.empty() || offset > path.size()) return path;
  const bool keep = (flags & kKeepSeparators) != 0;
  const char separator = (!keep && (flags & kSeparatorMask) != 0) ? static_cast<char>(flags & kSeparatorMask) : '/';
  const auto written = [&](char found) { return keep ? found : separator; };
  const auto endsWithSeparator = [&](const std::string& s) {
    return !s.empty() && (IsSeparator(s.back()) || s.back() == separator);
  };

  std::string out = path.substr(0, offset);
  size_t i = offset;
  const size_t n = path.size();
  bool rooted = false;
  if (i < n && IsSeparator(path[i])) {
    out += written(path[i]);
    rooted = true;
    while (i < n && IsSeparator(path[i])) ++i;
  }
  const size_t root = out.size();
  std::vector<size_t> removable;  // start of each component a ".." may take back
  bool first = true;
  while (i < n) {
    size_t j = i;
    while (j < n && !IsSeparator(path[j])) ++j;
    const std::string_view component(path.data() + i, j - i);
    const bool hasSeparator = j < n;
    const char found = hasSeparator ? path[j] : '/';
    size_t next = j;
    while (next < n && IsSeparator(path[next])) ++next;
    if (component == ".") {
      if (first && !rooted) {
        out += '.';
        if (hasSeparator) out += written(found);
      }
    } else if (component == "..") {
      if (!removable.empty()) {
        out.resize(removable.back());
        removable.pop_back();
      } else if (!rooted) {
        out += "..";
        if (hasSeparator) out += written(found);
      }
    } else {
      removable.push_back(out.size());
      out += component;
      if (hasSeparator) out += written(found);
    }
    first = false;
    i = next;
  }
  if ((flags & kDropTrailing) && endsWithSeparator(out) && out.size() > root) out.pop_back();
  if ((flags & kAddTrailing) && !out.empty() && !endsWithSeparator(out)) out += separator;
  path = std::move(out);
  return path;
}

void Path_FixSlash(std::string& path, bool trailingSlash) {
  Path_Fix(path, trailingSlash ? core::path_flags::kAddTrailing : core::path_flags::kDropTrailing);
}

std::string Path_FixSlash(std::string_view path, bool trailingSlash) {
  std::string copy(path);
  Path_FixSlash(copy, trailingSlash);
  return copy;
}

void Path_Resolve(std::string& path) {
  if (path.empty()) return;
  if (path[0] == '~' && (path.size() == 1 || IsSeparator(path[1]))) {
    std::string home = Platform_GetSpecialPath(6);
    if (!home.empty() && IsSeparator(home.back())) home.pop_back();
    path.replace(0, 1, home);
  }
  Path_Fix(path, IsSeparator(path.back()) ? core::path_flags::kAddTrailing : core::path_flags::kDropTrailing);
}

std::string Path_Resolve(std::string_view path) {
  std::string copy(path);
  Path_Resolve(copy);
  return copy;
}

std::string_view Path_RemoveFilename(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (IsSplitSeparator(path[i - 1])) return path.substr(0, i);
  }
  return {};
}

std::string_view Path_RemoveDirectory(std::string_view path) {
  return path.substr(Path_RemoveFilename(path).size());
}

bool Path_IsAbsolute(std::string_view path) { return !path.empty() && IsSeparator(path[0]); }

bool Path_CreateDirectory(std::string_view path, bool isFilePath, int* error) {
  if (error) *error = 0;
  std::string target = Path_Resolve(path);
  if (isFilePath) target = std::string(Path_RemoveFilename(target));
  Path_FixSlash(target, false);
  if (target.empty()) return true;
  // Walk down from the top, creating each missing level.
  size_t pos = (target[0] == '/') ? 1 : 0;
  for (;;) {
    const size_t slash = target.find('/', pos);
    const std::string level = target.substr(0, slash);
    if (!level.empty() && level != "/") {
      struct stat st;
      if (::stat(level.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (error) *error = ENOTDIR + kLastErrorBase;
        return false;
      }
      if (::stat(level.c_str(), &st) != 0) {
        if (::mkdir(level.c_str(), 0777) != 0) {
          const int saved = errno;
          if (!(saved == EEXIST && ::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            if (error) *error = saved + kLastErrorBase;
            return false;
          }
        }
      }
    }
    if (slash == std::string::npos) return true;
    pos = slash + 1;
  }
}
