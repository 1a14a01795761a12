#include "core/posix/pendingfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "core/posix/errno_keeper.h"
#include "core/str.h"

namespace {

using core::posix::ErrnoKeeper;

constexpr std::string_view kMarker = ".~";
constexpr size_t kRandomLength = 6;
constexpr size_t kMaxNamePart = 200;  // with the marker, well inside NAME_MAX
constexpr int kCreateAttempts = 100;
constexpr size_t kMaxRememberedFolders = 4096;

std::atomic<bool> g_force_named{false};

std::mutex g_cleaned_mutex;
std::set<std::pair<dev_t, ino_t>> g_cleaned;

void CloseKeepingErrno(int fd) {
  if (fd < 0) return;
  ErrnoKeeper keep;
  ::close(fd);
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ".<name>.~<pid>-<six characters>": the process that wrote it.
bool IsOurTemporary(std::string_view entry, pid_t* pid) {
  if (entry.size() < 2 || entry[0] != '.') return false;
  const size_t marker = entry.rfind(kMarker);
  if (marker == std::string_view::npos || marker < 2) return false;
  std::string_view rest = entry.substr(marker + kMarker.size());
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return false;
  const std::string_view random = rest.substr(dash + 1);
  if (random.size() != kRandomLength) return false;
  for (char c : random)
    if (!IsAlnum(c)) return false;
  long long value = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > INT32_MAX) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the temporaries that dead writers left in the folder, once per
// folder and process: a name of our pattern whose process is gone and on
// which no writer holds its lock.
void CleanStaleOnce(int folder) {
  struct stat status;
  if (::fstat(folder, &status) != 0) return;
  {
    const std::lock_guard<std::mutex> lock(g_cleaned_mutex);
    if (g_cleaned.size() >= kMaxRememberedFolders) g_cleaned.clear();
    if (!g_cleaned.insert({status.st_dev, status.st_ino}).second) return;
  }
  ErrnoKeeper keep;
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!IsOurTemporary(entry->d_name, &pid) || ProcessAlive(pid)) continue;
    const int fd = ::openat(listing, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat file;
    if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(listing, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

bool HaveProcFds() {
  static const bool have = ::access("/proc/self/fd", X_OK) == 0;
  return have;
}

}  // namespace

namespace core::posix {

PendingFile::~PendingFile() { Discard(); }

bool PendingFile::Open(int folder, std::string_view name, mode_t mode) {
  Discard();
  if (name.empty() || name.find('/') != std::string_view::npos) {
    errno = EINVAL;
    return false;
  }
  folder_ = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (folder_ < 0) return false;
  name_ = std::string(name);
  CleanStaleOnce(folder_);
  // Linking an unnamed file needs /proc, or the right to link by
  // descriptor (root).
  if (!g_force_named.load() && (HaveProcFds() || ::geteuid() == 0)) {
    fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      // Marks the file as in use once it has a temporary name (Commit).
      ::flock(fd_, LOCK_EX);
      return true;
    }
    // The file system or the kernel has no unnamed files.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      Discard();
      return false;
    }
  }
  return OpenNamed(mode);
}

bool PendingFile::OpenNamed(mode_t mode) {
  const std::string prefix =
      "." + name_.substr(0, kMaxNamePart) + std::string(kMarker) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string candidate = prefix + String_Random(static_cast<int>(kRandomLength));
    fd_ = ::openat(folder_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      temporary_ = std::move(candidate);
      ::flock(fd_, LOCK_EX);
      return true;
    }
    if (errno != EEXIST) break;
  }
  Discard();
  return false;
}

bool PendingFile::LinkUnnamed(const std::string& at) {
  if (HaveProcFds()) {
    char path[40];
    std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd_);
    return ::linkat(AT_FDCWD, path, folder_, at.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  return ::linkat(fd_, "", folder_, at.c_str(), AT_EMPTY_PATH) == 0;
}

bool PendingFile::Commit(bool replace) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (!temporary_.empty()) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      Discard();
      return false;
    }
    const int rc = replace ? ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str())
                           : ::renameat2(folder_, temporary_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
      Discard();
      return false;
    }
    temporary_.clear();
    Discard();
    return true;
  }
  bool linked = LinkUnnamed(name_);
  if (!linked && errno == EEXIST && replace) {
    // A name cannot be replaced by a link: link beside it and rename over.
    for (int attempt = 0; attempt < kCreateAttempts && !linked; ++attempt) {
      const std::string beside = "." + name_.substr(0, kMaxNamePart) + std::string(kMarker) +
                                 std::to_string(::getpid()) + "-" + String_Random(static_cast<int>(kRandomLength));
      if (!LinkUnnamed(beside)) {
        if (errno == EEXIST) continue;
        break;
      }
      if (::renameat(folder_, beside.c_str(), folder_, name_.c_str()) != 0) {
        ErrnoKeeper keep;
        ::unlinkat(folder_, beside.c_str(), 0);
        break;
      }
      linked = true;
    }
  }
  if (!linked) {
    Discard();
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  const bool closed = ::close(fd) == 0;
  if (!closed && !replace) {
    // A file whose last writes failed must not keep the name it just took.
    ErrnoKeeper keep;
    ::unlinkat(folder_, name_.c_str(), 0);
  }
  Discard();
  return closed;
}

void PendingFile::Discard() {
  CloseKeepingErrno(fd_);
  fd_ = -1;
  if (!temporary_.empty() && folder_ >= 0) {
    ErrnoKeeper keep;
    ::unlinkat(folder_, temporary_.c_str(), 0);
  }
  temporary_.clear();
  CloseKeepingErrno(folder_);
  folder_ = -1;
}

}  // namespace core::posix

void core::internal::PendingFile_ForceNamed(bool on) { g_force_named.store(on); }

void core::internal::PendingFile_ForgetCleanedFolders() {
  const std::lock_guard<std::mutex> lock(g_cleaned_mutex);
  g_cleaned.clear();
}
