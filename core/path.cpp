#include "core/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/platform_file.h"
#include "core/platform_path.h"
#include "core/str.h"

namespace {

constexpr int kLastErrorBase = 100000;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
bool IsSplitSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

// Position of the last splitting separator, or npos.
size_t LastSplit(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsSplitSeparator(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

// Position of the extension's dot within path, or npos when the path has no
// extension by the rules of Path_ParseExtension.
size_t ExtensionDot(std::string_view path) {
  if (path.empty() || path.back() == '.') return std::string_view::npos;
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '.') return i - 1;
    if (IsSplitSeparator(c)) return std::string_view::npos;
  }
  return std::string_view::npos;
}

std::string Home() { return Platform_GetSpecialPath(6); }

size_t TrimmedLength(std::string_view s) {
  size_t n = s.size();
  while (n > 1 && IsSeparator(s[n - 1])) --n;
  return n;
}

bool CharsMatch(char a, char b, bool ignoreCase) {
  if (a == b) return true;
  if (IsSeparator(a) && IsSeparator(b)) return true;
  return ignoreCase && core::AsciiLower(a) == core::AsciiLower(b);
}

bool ComparePlain(std::string_view a, std::string_view b, bool ignoreCase) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  a = a.substr(0, TrimmedLength(a));
  b = b.substr(0, TrimmedLength(b));
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!CharsMatch(a[i], b[i], ignoreCase)) return false;
  return true;
}

// Splits args at its first ","; false when there is none.
bool SplitFirst(std::string_view args, std::string_view& first, std::string_view& rest) {
  const size_t comma = args.find(',');
  if (comma == std::string_view::npos) return false;
  first = args.substr(0, comma);
  rest = args.substr(comma + 1);
  return true;
}

std::string_view ParsePart(std::string_view part, std::string_view path) {
  const core::StringCaseEqualTo eq;
  if (eq(part, "dir") || eq(part, "directory")) return Path_RemoveFilename(path);
  if (eq(part, "name") || eq(part, "filename")) return Path_ParseFilename(path, false);
  if (eq(part, "title") || eq(part, "nameWithoutExtension") || eq(part, "filenameWithoutExtension"))
    return Path_ParseFilename(path, true);
  if (eq(part, "extension")) return Path_ParseExtension(path, false);
  if (eq(part, "extensionWithDot")) return Path_ParseExtension(path, true);
  return {};
}

std::string Join(std::string_view members) {
  std::string joined;
  for (int i = 0;; ++i) {
    const auto member = String_ListGetMember(members, ',', false, i);
    if (!member) break;
    if (!joined.empty() && !IsSeparator(joined.back()) && !member->empty() && !IsSeparator(member->front()))
      joined += '/';
    joined += *member;
  }
  if (joined.empty()) return joined;
  Path_FixSlash(joined, IsSeparator(joined.back()));
  return joined;
}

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
  // A path folded away entirely stays empty rather than becoming the root.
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
    std::string home = Home();
    // The home folder ends with "/"; a bare "~" keeps it.
    if (path.size() > 1 && !home.empty() && IsSeparator(home.back())) home.pop_back();
    path.replace(0, 1, home);
  }
  if (path.empty()) return;
  Path_Fix(path, IsSeparator(path.back()) ? core::path_flags::kAddTrailing : core::path_flags::kDropTrailing);
}

std::string Path_Resolve(std::string_view path) {
  std::string copy(path);
  Path_Resolve(copy);
  return copy;
}

bool Path_Compare(std::string_view a, std::string_view b, bool ignoreCase) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  const bool tildeA = a[0] == '~';
  const bool tildeB = b[0] == '~';
  if (tildeA && tildeB) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  } else if (tildeA || tildeB) {
    std::string_view& tilde = tildeA ? a : b;
    std::string_view& other = tildeA ? b : a;
    const std::string home = Home();
    if (!ComparePlain(home, other.substr(0, std::min(home.size(), other.size())), ignoreCase)) return false;
    other.remove_prefix(std::min(home.size(), other.size()));
    tilde.remove_prefix(std::min<size_t>(2, tilde.size()));
  }
  return ComparePlain(a, b, ignoreCase);
}

std::string_view Path_ParseFilename(std::string_view path, bool removeExtension) {
  const size_t split = LastSplit(path);
  std::string_view name = split == std::string_view::npos ? path : path.substr(split + 1);
  if (!removeExtension || name.empty() || path.back() == '.') return name;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return name;
  return name.substr(0, dot);
}

std::string_view Path_ParseExtension(std::string_view path, bool includeDot) {
  const size_t dot = ExtensionDot(path);
  if (dot == std::string_view::npos) return {};
  return path.substr(includeDot ? dot : dot + 1);
}

std::string_view Path_RemoveExtension(std::string_view path) {
  const size_t dot = ExtensionDot(path);
  return dot == std::string_view::npos ? path : path.substr(0, dot);
}

void Path_RemoveExtension(std::string& path) { path.resize(Path_RemoveExtension(std::string_view(path)).size()); }

std::string_view Path_RemoveFilename(std::string_view path) {
  const size_t split = LastSplit(path);
  return split == std::string_view::npos ? std::string_view() : path.substr(0, split + 1);
}

void Path_RemoveFilename(std::string& path) { path.resize(Path_RemoveFilename(std::string_view(path)).size()); }

std::string_view Path_RemoveDirectory(std::string_view path) {
  return path.substr(Path_RemoveFilename(path).size());
}

bool Path_IsAbsolute(std::string_view path) { return !path.empty() && IsSeparator(path[0]); }

std::string Path_ConvertToURL(std::string_view path) {
  std::string url;
  if (path.size() >= 2 && IsSeparator(path[0]) && path[1] == path[0]) {
    url = "file:" + std::string(path);
  } else if (Path_IsAbsolute(path)) {
    url = "file://" + std::string(path);
  } else {
    std::string joined = Platform_GetCurrentDirectory() + std::string(path);
    url = "file://" + Path_Fix(joined, 0);
  }
  for (char& c : url)
    if (c == '\\') c = '/';
  return url;
}

std::string Path_ConvertFromURL(std::string_view url) {
  if (!String_CompareBeginningWithoutCase(std::string(url).c_str(), "file:")) return {};
  std::string_view rest = url.substr(5);
  if (!rest.empty() && rest[0] == '.') return std::string(rest);
  if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return {};
  rest.remove_prefix(2);
  if (rest.empty()) return {};
  if (rest[0] == '/') {
    while (rest.size() > 1 && rest[1] == '/') rest.remove_prefix(1);
    return std::string(rest);
  }
  for (std::string_view host : {"localhost/", "127.0.0.1/"}) {
    if (rest.size() >= host.size() && core::StringCaseEqualTo()(rest.substr(0, host.size()), host))
      return "/" + std::string(rest.substr(host.size()));
  }
  return "//" + std::string(rest);
}

bool Path_ExpandKey(const char* key, const char* args, std::ostream& out) {
  if (!key) return false;
  const core::StringCaseEqualTo eq;
  const std::string_view k = key;
  const std::string_view a = args ? args : "";
  if (eq(k, "pathSlash")) {
    out << '/';
    return true;
  }
  // The other keys count only with arguments.
  if (a.empty()) return false;
  if (eq(k, "pathParse")) {
    std::string_view part, path;
    if (SplitFirst(a, part, path)) out << ParsePart(part, path);
    return true;
  }
  if (eq(k, "PathToUrl")) {
    out << Path_ConvertToURL(a);
    return true;
  }
  if (eq(k, "PathFromUrl")) {
    out << Path_ConvertFromURL(a);
    return true;
  }
  if (eq(k, "pathJoin")) {
    out << Join(a);
    return true;
  }
  if (eq(k, "pathFix")) {
    std::string_view path = a, flag;
    bool trailing = true;
    if (SplitFirst(a, path, flag)) trailing = String_DecodeBoolean(flag).value_or(true);
    std::string fixed(path);
    out << Path_Fix(fixed, trailing ? core::path_flags::kAddTrailing : core::path_flags::kDropTrailing);
    return true;
  }
  return false;
}

// Kept free of logging: debug start-up creates the log folder with it.
bool Path_CreateDirectory(std::string_view path, bool isFilePath, int* error) {
  if (error) *error = 0;
  std::string target = Path_Resolve(path);
  if (isFilePath) Path_RemoveFilename(target);
  Path_FixSlash(target, false);
  if (target.empty()) return true;
  // Walk down from the top, creating each missing level.
  size_t pos = (target[0] == '/') ? 1 : 0;
  for (;;) {
    const size_t slash = target.find('/', pos);
    const std::string level = target.substr(0, slash);
    if (!level.empty() && level != "/") {
      struct stat st;
      if (::stat(level.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          if (error) *error = ENOTDIR + kLastErrorBase;
          return false;
        }
      } else if (!Platform_CreateDirectory(level.c_str())) {
        const int saved = errno;
        if (!(saved == EEXIST && ::stat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
          if (error) *error = saved + kLastErrorBase;
          errno = saved;
          return false;
        }
      }
    }
    if (slash == std::string::npos) return true;
    pos = slash + 1;
  }
}
