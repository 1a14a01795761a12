/*
 * Builds the text of a desktop entry from the URL schemes and the program's path, and installs it
 * in the user's applications folder. Input that could break the line format is dropped, replaced
 * or refused before any file is touched. The finished text is compared with the installed file, so
 * an unchanged entry causes no write.
 */
#include "host/linux/desktopentry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.h"

namespace host {
namespace {

// A fixed name lets a later run find and replace its own entry instead of adding another.
constexpr const char* kFileName = "kethralauncher.desktop";

// A letter first, then letters, digits, plus, minus or dot: "my-app" passes, "1app", "a;b" and an
// empty text fail. This also keeps the list separator and line breaks out of MimeType.
bool ValidScheme(const std::string& scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (const char c : scheme) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// A line break inside a value would begin a new line of the entry, and so a new key.
bool HasControl(const std::string& text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// The program as one Exec argument: quoted when it holds a reserved
// character, then escaped once more as a string value.
std::string ExecArgument(const std::string& path) {
  // For /opt/a$b the first pass gives "/opt/a\$b" with its quotes, and the second doubles the
  // backslash to "/opt/a\\$b". Reading the entry undoes the two layers in reverse order.
  static constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`%";
  std::string quoted;
  if (path.find_first_of(kReserved) == std::string::npos) {
    quoted = path;
  } else {
    quoted = "\"";
    for (const char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';  // a field code otherwise
    value += c;
  }
  return value;
}

// A relative or empty variable is passed over; with neither usable the result is empty and the
// caller gives up.
std::string ApplicationsFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data == '/') return std::string(data) + "/applications";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/share/applications";
  return {};
}

// A file that cannot be read gives an empty text, which cannot equal an entry and so leads to a
// write.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace internal {

std::string DesktopEntryText(const std::vector<std::string>& schemes, const std::string& executable,
                             const std::string& name) {
  std::string types;
  for (const std::string& scheme : schemes)
    if (ValidScheme(scheme)) types += "x-scheme-handler/" + scheme + ";";
  if (types.empty() || executable.empty() || executable[0] != '/' || HasControl(executable)) return {};
  // An unusable name is only cosmetic, so it falls back to a default instead of refusing the
  // entry.
  const std::string shown = name.empty() || HasControl(name) ? "kethralauncher" : name;
  // The %u is added after the escaping; passed through ExecArgument its percent sign would be
  // doubled and no URL handed over.
  return "[Desktop Entry]\nType=Application\nName=" + shown + "\nExec=" + ExecArgument(executable) +
         " %u\nNoDisplay=true\nMimeType=" + types + "\n";
}

}  // namespace internal

bool RegisterUrlSchemes(const std::vector<std::string>& schemes, const std::string& executable,
                        const std::string& name, std::string applications) {
  const std::string text = internal::DesktopEntryText(schemes, executable, name);
  if (text.empty()) return false;
  if (applications.empty()) applications = ApplicationsFolder();
  if (applications.empty()) return false;
  const std::string path = applications + "/" + kFileName;
  if (ReadAll(path) == text) return true;
  std::error_code error;
  // The error is not looked at here, since a folder that is still missing makes the open below
  // fail.
  std::filesystem::create_directories(applications, error);
  // Written beside and renamed over, so a reader never sees half an entry.
  const std::string temporary = path + ".new";
  // Truncation clears what an interrupted run left behind, and a symbolic link at this name makes
  // the open fail instead of being followed.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    core::LogWarning("Cannot register the URL schemes (%s): %d", path.c_str(), errno);
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    core::LogWarning("Cannot register the URL schemes (%s)", path.c_str());
    return false;
  }
  core::LogInfo("Registered the URL schemes in %s", path.c_str());
  return true;
}

}  // namespace host
