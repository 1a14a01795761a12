#include "core/platform_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "core/path.h"
#include "core/str.h"
#include "core/time.h"
#include "core/posix/errno_keeper.h"
#include "core/posix/pendingfile.h"

namespace {

constexpr int kErrorBase = 100000;

bool IsAnyErrno(int code, std::initializer_list<int> errnos) {
  return std::any_of(errnos.begin(), errnos.end(), [code](int e) { return code == e + kErrorBase; });
}
bool IsAnyPlain(int code, std::initializer_list<int> values) {
  return std::any_of(values.begin(), values.end(), [code](int v) { return code == v; });
}

using core::posix::ErrnoKeeper;

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) {
      ErrnoKeeper keep;
      ::close(fd_);
    }
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      ScopedFd old(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string Resolved(const char* path) { return Path_Resolve(std::string_view(path)); }

std::string_view ParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// Entries made in a shared directory (another owner, or group-writable) get
// group write, so the group can keep working with them.
void FixGroupPermission(int fd, const std::string& path) {
  const std::string parent(ParentOf(path));
  struct stat parentStatus;
  if (::stat(parent.empty() ? "." : parent.c_str(), &parentStatus) != 0) return;
  struct stat entry;
  if (::fstat(fd, &entry) != 0) return;
  const bool shared = parentStatus.st_uid != ::geteuid() || (parentStatus.st_mode & S_IWGRP);
  if (shared && !(entry.st_mode & S_IWGRP)) ::fchmod(fd, (entry.st_mode & 07777) | S_IWGRP);
}

void ToGmt(const struct timespec& t, struct tm* out) {
  if (!out) return;
  const time_t seconds = t.tv_sec;
  if (!gmtime_r(&seconds, out)) *out = {};
}

struct Times {
  struct timespec birth, access, modification;
};

// Link status with the birth time where the file system keeps one.
bool StatTimes(const std::string& path, struct stat* status, Times* times) {
  struct statx x;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &x) != 0) return false;
  if (status && ::lstat(path.c_str(), status) != 0) return false;
  if (times) {
    times->access = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
    times->modification = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
    times->birth = (x.stx_mask & STATX_BTIME) ? timespec{x.stx_btime.tv_sec, x.stx_btime.tv_nsec} : times->modification;
  }
  return true;
}

int ConvertStatFileAttributes(std::string_view name, const struct stat& status) {
  using namespace core::file_attributes;
  int attributes = 0;
  if (!name.empty() && name[0] == '.') attributes |= kHidden;
  if (!S_ISLNK(status.st_mode) && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= kReadOnly;
  if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == (S_IXUSR | S_IXGRP | S_IXOTH)) attributes |= kExecutable;
  if (S_ISDIR(status.st_mode)) attributes |= kDirectory;
  if (S_ISLNK(status.st_mode)) attributes |= kSymLink;
  return attributes;
}

bool ChangeModeNoFollow(const std::string& path, mode_t mode) {
  // Fails with ENOTSUP on a symbolic link rather than changing its target.
  return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

bool LookUpUser(const char* name, uid_t* uid) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  if (getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
  *uid = result->pw_uid;
  return true;
}

bool LookUpGroup(const char* name, gid_t* gid) {
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* result = nullptr;
  if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
  *gid = result->gr_gid;
  return true;
}

constexpr size_t kCopyChunk = size_t{1} << 20;

bool Report(PlatformProgressCallback progress, void* user, int64_t done, int64_t total) {
  if (!progress || progress(user, done, total)) return true;
  errno = ECANCELED;
  return false;
}

bool CopyReadWrite(int in, int out, int64_t done, int64_t total, void* user, PlatformProgressCallback progress) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, buffer.data() + written, static_cast<size_t>(n - written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      written += w;
    }
    done += n;
    if (!Report(progress, user, done, total)) return false;
  }
}

// Data: a clone where the file system shares extents, else copy_file_range
// chunk by chunk, else plain reads and writes.
bool CopyData(int in, int out, int64_t total, void* user, PlatformProgressCallback progress) {
  if (::ioctl(out, FICLONE, in) == 0) return Report(progress, user, total, total);
  int64_t done = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                        errno == EBADF || errno == ETXTBSY))
        return CopyReadWrite(in, out, 0, total, user, progress);
      return false;
    }
    if (n == 0) break;
    done += n;
    if (!Report(progress, user, done, total)) return false;
  }
  // Files of /proc and the like report no data through copy_file_range.
  if (done == 0 && total > 0) return CopyReadWrite(in, out, 0, total, user, progress);
  if (done == 0) return Report(progress, user, 0, total);
  return true;
}

void CopyExtendedAttributes(int in, int out) {
  const ssize_t size = ::flistxattr(in, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<size_t>(size));
  const ssize_t got = ::flistxattr(in, names.data(), names.size());
  if (got <= 0) return;
  std::vector<char> value;
  for (size_t at = 0; at < static_cast<size_t>(got); at += std::strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    const ssize_t length = ::fgetxattr(in, name, nullptr, 0);
    if (length < 0) continue;
    value.resize(static_cast<size_t>(length));
    const ssize_t read = ::fgetxattr(in, name, value.data(), value.size());
    if (read < 0) continue;
    // Best effort: a target file system may refuse a name space.
    ::fsetxattr(out, name, value.data(), static_cast<size_t>(read), 0);
  }
}

void CopyMetadata(int in, int out, const struct stat& status) {
  if (::geteuid() == 0) ::fchown(out, status.st_uid, status.st_gid);
  ::fchmod(out, status.st_mode & 07777);
  CopyExtendedAttributes(in, out);
  const struct timespec times[2] = {status.st_atim, status.st_mtim};
  ::futimens(out, times);
}

// Copies the contents of source (following a link) into a file that takes
// the destination's name only when complete: a failed, cancelled or killed
// copy leaves nothing, and an existing destination is kept unless replace
// is allowed, and then replaced in one step (its old file is not touched).
bool CopyFile(const std::string& source, const std::string& destination, bool replace, void* user,
              PlatformProgressCallback progress) {
  ScopedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return false;
  struct stat status;
  if (::fstat(in.get(), &status) != 0) return false;
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return false;
  }
  const std::string_view parent = ParentOf(destination);
  ScopedFd folder(::open(parent.empty() ? "." : std::string(parent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return false;
  core::posix::PendingFile out;
  if (!out.Open(folder.get(), Path_RemoveDirectory(destination), 0600)) return false;
  if (!CopyData(in.get(), out.fd(), status.st_size, user, progress)) {
    ErrnoKeeper keep;
    out.Discard();
    return false;
  }
  CopyMetadata(in.get(), out.fd(), status);
  return out.Commit(replace);
}

bool CopySymLink(const std::string& source, const std::string& destination, bool replace) {
  char target[4096];
  const ssize_t n = ::readlink(source.c_str(), target, sizeof(target) - 1);
  if (n < 0) return false;
  target[n] = 0;
  if (::symlink(target, destination.c_str()) == 0) return true;
  if (errno != EEXIST || !replace) return false;
  // Replace atomically through a link made beside the destination.
  const std::string temporary = destination + "." + String_Random(8);
  if (::symlink(target, temporary.c_str()) != 0) return false;
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    ErrnoKeeper keep;
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The device of the path, or of its nearest existing parent directory.
bool VolumeOf(std::string path, dev_t* device) {
  if (path.size() > 1024) path.resize(1024);
  for (;;) {
    struct stat status;
    if (::stat(path.empty() ? "." : path.c_str(), &status) == 0) {
      *device = status.st_dev;
      return true;
    }
    if (path.empty() || path == "/") return false;
    path = std::string(ParentOf(path));
  }
}

void FlushToDisk(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() >= 0) ::fsync(fd.get());
  const std::string parent(ParentOf(path));
  ScopedFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

std::string_view PatternDirectory(std::string_view pattern) {
  const size_t slash = pattern.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : pattern.substr(0, slash + 1);
}

std::string_view PatternName(std::string_view pattern) {
  return pattern.substr(PatternDirectory(pattern).size());
}

}  // namespace

int Platform_GetLastError() { return errno == 0 ? 0 : errno + kErrorBase; }
int Platform_GetLastSocketError() { return errno; }

bool Platform_ErrorNone(int code) { return code == 0; }
bool Platform_ErrorMissing(int code) { return IsAnyErrno(code, {ENOENT, ESRCH}); }
bool Platform_ErrorAccessDenied(int code) {
  return IsAnyErrno(code, {EPERM, EACCES, EBUSY, EROFS, EAGAIN}) || IsAnyPlain(code, {7, -61, -54});
}
bool Platform_ErrorAccessInvalid(int code) {
  return IsAnyErrno(code, {ENOENT, EBADF, EEXIST, EISDIR, ENFILE, EMFILE, EFBIG, ESPIPE, EMLINK, ENETDOWN,
                           ENETUNREACH, ENAMETOOLONG}) ||
         IsAnyPlain(code, {-1410, -1407, -1301, -925, -120, -43, -42, -38, -37, -23});
}
bool Platform_ErrorNotEnoughSpace(int code) {
  return IsAnyErrno(code, {ENOSPC}) || IsAnyPlain(code, {28, -1429, -1425, -34, -33});
}
bool Platform_ErrorLocked(int code) { return IsAnyErrno(code, {EDEADLK}) || IsAnyPlain(code, {-1425, -46, -45, -34}); }
bool Platform_ErrorNotSupported(int code) {
  return IsAnyErrno(code, {ENODEV, EPROTONOSUPPORT, ESOCKTNOSUPPORT, EOPNOTSUPP, EPFNOSUPPORT, EAFNOSUPPORT}) ||
         IsAnyPlain(code, {-2405, -1858, -1426, -1424});
}
bool Platform_ErrorAlreadyExists(int code) { return IsAnyErrno(code, {EEXIST}); }

const char* Platform_TranslateError(int code) {
  if (Platform_ErrorNone(code)) return "None";
  if (Platform_ErrorMissing(code)) return "Missing";
  if (Platform_ErrorAccessDenied(code)) return "AccessDenied";
  if (Platform_ErrorAccessInvalid(code)) return "AccessInvalid";
  if (Platform_ErrorNotEnoughSpace(code)) return "NotEnoughSpace";
  if (Platform_ErrorLocked(code)) return "Locked";
  if (Platform_ErrorNotSupported(code)) return "NotSupported";
  return "Unknown";
}

int Platform_Open(const char* path, int flags, int /*share*/, int permission) {
  core::CheckPointer(path);
  const std::string resolved = Resolved(path);
  const mode_t mode = static_cast<mode_t>(((permission & 0700) >> 6) * 0111);
  flags |= O_CLOEXEC;
  // An exclusive create must never open an existing file.
  if (!(flags & O_EXCL) || !(flags & O_CREAT)) {
    const int fd = ::open(resolved.c_str(), flags & ~O_CREAT);
    if (fd >= 0 || !(flags & O_CREAT) || errno != ENOENT) return fd;
  }
  const int fd = ::open(resolved.c_str(), flags | O_EXCL, mode);
  if (fd >= 0) {
    ErrnoKeeper keep;
    FixGroupPermission(fd, resolved);
    return fd;
  }
  // Made by someone else between the two opens: open it as it is.
  if (errno == EEXIST && !(flags & O_EXCL)) return ::open(resolved.c_str(), flags & ~O_CREAT);
  return -1;
}

bool Platform_LStat(const char* path, struct stat* status) {
  core::CheckPointer(path);
  core::CheckPointer(status);
  std::memset(status, 0, sizeof(*status));
  return ::lstat(Resolved(path).c_str(), status) == 0;
}

bool Platform_Stat(const char* path, struct stat* status) {
  core::CheckPointer(path);
  core::CheckPointer(status);
  std::memset(status, 0, sizeof(*status));
  return ::stat(Resolved(path).c_str(), status) == 0;
}

bool Platform_FileExists(const char* path) {
  struct stat status;
  return Platform_LStat(path, &status);
}

bool Platform_Access(const char* path, int access, bool climb) {
  if (!path || !*path) return false;
  std::string target = Path_FixSlash(Resolved(path), false);
  if (climb) {
    struct stat status;
    while (!(::stat(target.c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
      const size_t slash = target.rfind('/');
      if (slash == std::string::npos) return false;
      target.resize(slash == 0 ? 1 : slash);
      if (slash == 0 && ::stat(target.c_str(), &status) != 0) return false;
    }
  }
  int mode = 0;
  if (access & 1) mode |= R_OK;
  if (access & 2) mode |= W_OK;
  return ::faccessat(AT_FDCWD, target.c_str(), mode == 0 ? F_OK : mode, AT_EACCESS) == 0;
}

bool Platform_GetFileAttributes(void*, const char* path, int* attributes) {
  core::CheckPointer(path);
  core::CheckPointer(attributes);
  *attributes = 0;
  struct stat status;
  if (!Platform_LStat(path, &status)) return false;
  const std::string resolved = Path_FixSlash(Resolved(path), false);
  *attributes = ConvertStatFileAttributes(Path_RemoveDirectory(resolved), status);
  return true;
}

bool Platform_GetFileTime(const char* path, void*, bool, struct tm* creation, struct tm* access,
                          struct tm* modification) {
  core::CheckPointer(path);
  Times times;
  if (!StatTimes(Resolved(path), nullptr, &times)) return false;
  ToGmt(times.birth, creation);
  ToGmt(times.access, access);
  ToGmt(times.modification, modification);
  return true;
}

int64_t Platform_GetFreeDiskSpace(const char* directory) {
  core::CheckPointer(directory);
  const std::string resolved = Resolved(directory);
  if (resolved.empty() || resolved.back() != '/') {
    core::LogDebug("path is invalid (%s)", resolved.c_str());
    return -1;
  }
  struct statvfs volume;
  if (::statvfs((resolved + ".").c_str(), &volume) != 0) return -1;
  return static_cast<int64_t>(volume.f_bavail) * static_cast<int64_t>(volume.f_frsize);
}

std::string Platform_GetSymLink(const char* path) {
  core::CheckPointer(path);
  std::string resolved = Resolved(path);
  if (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  // Grow until the whole target fits: readlink cuts long targets silently.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(resolved.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      core::LogError("Unable to read symbolic link [%s][%d]", path, errno);
      return {};
    }
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool Platform_ChangeMode(void*, const char* path, int mode) {
  core::CheckPointer(path);
  return ChangeModeNoFollow(path, static_cast<mode_t>(mode));
}

bool Platform_SetFileAttributes(void*, const char* path, int attributes) {
  using namespace core::file_attributes;
  core::CheckPointer(path);
  const std::string resolved = Resolved(path);
  struct stat status;
  if (::lstat(resolved.c_str(), &status) != 0) return false;
  mode_t mode = status.st_mode & 07777;
  const mode_t allExecute = S_IXUSR | S_IXGRP | S_IXOTH;
  if ((attributes & kExecutable) && (mode & allExecute) != allExecute) mode |= allExecute;
  if (attributes & kReadOnly) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  if (attributes & kHidden) core::LogDebug("Hidden is the leading dot of a name; not set on (%s)", path);
  if (mode == (status.st_mode & 07777)) return true;
  return ChangeModeNoFollow(resolved, mode);
}

bool Platform_SetFileTime(const char* path, void*, bool, const struct tm* /*creation*/, const struct tm* access,
                          const struct tm* modification) {
  core::CheckPointer(path);
  const auto toSpec = [](const struct tm* fields) {
    if (!fields) return timespec{0, UTIME_OMIT};
    return timespec{static_cast<time_t>(Time_ConvertGMTTmToEncoded(fields)), 0};
  };
  const struct timespec times[2] = {toSpec(access), toSpec(modification)};
  if (!access && !modification) return true;
  return ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Platform_SetFileGroup(const char* path, const char* name) {
  core::CheckPointer(path);
  core::CheckPointer(name);
  const std::string resolved = Resolved(path);
  // Everyone gets read and the group write: a world-writable entry would let
  // any local account replace what others (or root) run.
  if (String_CompareBeginningWithoutCase(name, "Everyone") || String_CompareBeginningWithoutCase(name, "Users") ||
      String_CompareBeginningWithoutCase(name, "Authenticated"))
    return ChangeModeNoFollow(resolved, 0775);
  uid_t uid;
  if (LookUpUser(name, &uid)) return ::fchownat(AT_FDCWD, resolved.c_str(), uid, -1, AT_SYMLINK_NOFOLLOW) == 0;
  gid_t gid;
  if (LookUpGroup(name, &gid)) return ::fchownat(AT_FDCWD, resolved.c_str(), -1, gid, AT_SYMLINK_NOFOLLOW) == 0;
  errno = EINVAL;
  return false;
}

bool Platform_EnsurePathMutable(const char* path) {
  core::CheckPointer(path);
  return Platform_EnsureMutableAt(AT_FDCWD, Path_FixSlash(Resolved(path), false).c_str(), false);
}

bool Platform_EnsureMutableAt(int folder, const char* name, bool ownerWrite) {
  core::CheckPointer(name);
  // One descriptor of the entry itself: nothing below is looked up by name
  // again, so the entry checked is the entry changed.
  ScopedFd entry(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.get() < 0) return false;
  struct stat status;
  if (::fstat(entry.get(), &status) != 0) return false;
  // Links carry no flags and no mode of their own; other kinds are not
  // opened (a device may act on open).
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return true;
  // A file with other names is those files too: nothing is changed on it.
  const bool shared = S_ISREG(status.st_mode) && status.st_nlink > 1;
  char self[40];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", entry.get());
  const int locked = FS_IMMUTABLE_FL | FS_APPEND_FL;
  ScopedFd readable(::open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (readable.get() < 0 && errno == ENOENT) {
    // No /proc: open by name, and use it only when it is the same entry.
    readable = ScopedFd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat again;
    if (readable.get() >= 0 &&
        (::fstat(readable.get(), &again) != 0 || again.st_dev != status.st_dev || again.st_ino != status.st_ino))
      readable = ScopedFd();
  }
  int flags = 0;
  // Unreadable (not the owner's to read) or without flags on this file
  // system: nothing to clear that this process could clear.
  if (readable.get() >= 0 && ::ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & locked)) {
    if (shared) {
      core::LogDebug("Not clearing the flags of (%s): the file has other names", name);
      errno = EMLINK;
      return false;
    }
    flags &= ~locked;
    if (::ioctl(readable.get(), FS_IOC_SETFLAGS, &flags) != 0) return false;
  }
  if (!ownerWrite || (status.st_mode & S_IWUSR)) return true;
  if (shared) {
    core::LogDebug("Not making (%s) writable: the file has other names", name);
    errno = EMLINK;
    return false;
  }
  const mode_t mode = (status.st_mode & 07777) | S_IWUSR;
  if (readable.get() >= 0) return ::fchmod(readable.get(), mode) == 0;
  return ::chmod(self, mode) == 0;
}

bool Platform_CreateSymLink(const char* linkPath, const char* target, int) {
  core::CheckPointer(linkPath);
  core::CheckPointer(target);
  const std::string resolved = Path_FixSlash(Resolved(linkPath), false);
  int error = 0;
  if (!Path_CreateDirectory(resolved, true, &error)) {
    core::LogError("Unable to create symlink parent directory [%s (%d)]", resolved.c_str(), error);
    return false;
  }
  if (::symlink(target, resolved.c_str()) != 0) {
    ErrnoKeeper keep;
    core::LogError("Unable to create symbolic link [%s][%d]", resolved.c_str(), errno);
    return false;
  }
  return true;
}

bool Platform_CopyFileWithProgress(const char* source, const char* destination, bool failIfExists, void* user,
                                   PlatformProgressCallback progress) {
  if (!source || !destination) return false;
  const std::string from = Path_FixSlash(Resolved(source), false);
  const std::string to = Path_FixSlash(Resolved(destination), false);
  struct stat status;
  if (failIfExists && ::lstat(to.c_str(), &status) == 0) {
    errno = EEXIST;
    return false;
  }
  if (::lstat(from.c_str(), &status) != 0) return false;
  return CopyFile(from, to, !failIfExists, user, progress);
}

bool Platform_MoveFileWithProgress(const char* source, const char* destination, int flags, void* user,
                                   PlatformProgressCallback progress) {
  using namespace core::move_flags;
  if (!source || !destination) return false;
  const std::string from = Path_FixSlash(Resolved(source), false);
  const std::string to = Path_FixSlash(Resolved(destination), false);
  const bool replace = (flags & kReplace) != 0;
  struct stat status;
  if (!replace && ::lstat(to.c_str(), &status) == 0) {
    errno = EEXIST;
    return false;
  }
  if (::lstat(from.c_str(), &status) != 0) return false;
  dev_t sourceVolume = status.st_dev, destinationVolume = 0;
  if (!VolumeOf(to, &destinationVolume)) return false;
  bool copy = sourceVolume != destinationVolume;
  if (!copy) {
    const int rc = replace ? ::rename(from.c_str(), to.c_str())
                           : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
      // Bind mounts of one file system share a device yet refuse a rename.
      if (errno != EXDEV) return false;
      copy = true;
    } else if (progress) {
      progress(user, status.st_size, status.st_size);
    }
  }
  if (copy) {
    if (!(flags & kCrossVolume)) {
      errno = EXDEV;
      return false;
    }
    const bool copied = S_ISLNK(status.st_mode) ? CopySymLink(from, to, replace)
                                                : CopyFile(from, to, replace, user, progress);
    if (!copied) return false;
    if (::unlink(from.c_str()) != 0) {
      // A move that leaves its source behind is no move: take the copy back.
      ErrnoKeeper keep;
      ::unlink(to.c_str());
      return false;
    }
  }
  if (flags & kFlush) FlushToDisk(to);
  return true;
}

bool Platform_MoveFile(void*, const char* source, const char* destination, int flags) {
  return Platform_MoveFileWithProgress(source, destination, flags, nullptr, nullptr);
}

bool Platform_DeleteFile(void*, const char* path) {
  core::CheckPointer(path);
  return ::unlink(Path_FixSlash(Resolved(path), false).c_str()) == 0;
}

bool Platform_DeleteFileOnReboot(const char* path) { return Platform_DeleteFile(nullptr, path); }

bool Platform_CreateDirectory(const char* path) {
  if (!path) return false;
  const std::string resolved = Path_FixSlash(Resolved(path), false);
  if (::mkdir(resolved.c_str(), 0777) != 0) return false;
  ErrnoKeeper keep;
  ScopedFd fd(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0) FixGroupPermission(fd.get(), resolved);
  return true;
}

bool Platform_RemoveDirectory(const char* path) {
  core::CheckPointer(path);
  return ::rmdir(Path_FixSlash(Resolved(path), false).c_str()) == 0;
}

bool Platform_FindFirstFile(const char* pattern, PlatformFind* find, void** handle) {
  core::CheckPointer(handle);
  core::CheckPointer(pattern);
  core::CheckPointer(find);
  *handle = nullptr;
  const std::string resolved = Resolved(pattern);
  const std::string directory(PatternDirectory(resolved));
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (!dir) return false;
  String_CopyLength(find->pattern, resolved.c_str(), sizeof(find->pattern));
  if (Platform_FindNextFile(dir, find)) {
    *handle = dir;
    return true;
  }
  ErrnoKeeper keep;
  ::closedir(dir);
  return false;
}

bool Platform_FindNextFile(void* handle, PlatformFind* find) {
  if (!handle) return false;
  core::CheckPointer(find);
  const std::string_view pattern = find->pattern;
  const std::string name(PatternName(pattern));
  if (name.empty()) return false;
  const std::string directory(PatternDirectory(pattern));
  DIR* dir = static_cast<DIR*>(handle);
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (!entry) return false;
    if (!String_CompareWildcardWithoutCase(entry->d_name, name.c_str())) continue;
    find->processId = -1;
    find->parentProcessId = 0;
    find->attributes = 0;
    find->creationTime = find->accessTime = find->modificationTime = {};
    find->size = find->allocatedSize = 0;
    find->name = entry->d_name;
    find->processName.clear();
    find->reserved = 0;
    struct stat status;
    Times times;
    if (StatTimes(directory + entry->d_name, &status, &times)) {
      ToGmt(times.birth, &find->creationTime);
      ToGmt(times.access, &find->accessTime);
      ToGmt(times.modification, &find->modificationTime);
      find->size = status.st_size;
      find->allocatedSize = static_cast<int64_t>(status.st_blocks) * 512;
      find->attributes = ConvertStatFileAttributes(find->name, status);
    }
    return true;
  }
}

bool Platform_FindClose(void** handle) {
  if (!handle) return false;
  if (*handle) {
    if (::closedir(static_cast<DIR*>(*handle)) != 0) return false;
    *handle = nullptr;
  }
  return true;
}
