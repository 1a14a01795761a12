/*
 * Reaches files below a root folder by opening one path component at a time with the *at calls, so
 * a link in a folder's place is refused or removed instead of followed. RootFd keeps one
 * descriptor of the root under root_mutex_, and OpenRoot and OpenParent start from it. Collapse
 * goes back through OpenParent for every folder it removes and holds folders_ exclusively
 * meanwhile. The Tree_ functions work without a StorageTree, on a path or descriptor given by the
 * caller.
 */
#include "base/storagetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/filelist.h"
#include "core/path.h"

namespace base {

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so just one of
// the two closes it. Without the self check, an object assigned to itself would close its own
// descriptor and keep the dead number.
TreeFd& TreeFd::operator=(TreeFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

TreeFd::~TreeFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Empty parts are dropped: "a//b/" gives "a" and "b", and an empty name gives no parts.
std::vector<std::string> StorageTree::Split(std::string_view name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = name.find('/', start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

StorageTree::~StorageTree() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

// Dropping the kept descriptor makes the next RootFd open the new path.
void StorageTree::SetRoot(std::string path) {
  std::lock_guard lock(root_mutex_);
  root_ = std::move(path);
  if (root_fd_ >= 0) ::close(root_fd_);
  root_fd_ = -1;
}

TreeFd StorageTree::OpenRoot(bool create, int* error) const {
  const int root = RootFd(create, error);
  if (root < 0) return TreeFd();
  // The copy has its own lifetime: it stays open when SetRoot or RootFd closes the kept one.
  TreeFd copy(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!copy && error) *error = errno;
  return copy;
}

int StorageTree::RootFd(bool create, int* error) const {
  std::lock_guard lock(root_mutex_);
  // A kept root that was removed meanwhile is let go: what is written
  // goes to the folder at the path again, never into one that is gone.
  struct stat kept;
  // fstat still succeeds on a removed folder that is held open, so the link count of 0 is what
  // tells that it is gone.
  if (root_fd_ >= 0 && (::fstat(root_fd_, &kept) != 0 || kept.st_nlink == 0)) {
    ::close(root_fd_);
    root_fd_ = -1;
  }
  if (root_fd_ < 0) {
    TreeFd fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno == ENOENT && create) {
      int failure = 0;
      if (Path_CreateDirectory(root_, false, &failure))
        fd = TreeFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd) {
      if (error) *error = errno;
      return -1;
    }
    root_fd_ = fd.release();
  }
  return root_fd_;
}

// Opens every component but the last: for "a/b/c", a from the root, b from a, and c is returned as
// leaf without being looked at.
TreeFd StorageTree::OpenParent(std::string_view name, bool create, bool removeLinks, std::string* leaf, int* error,
                               bool* removed) const {
  int ignored = 0;
  if (!error) error = &ignored;
  if (!FileList_IsSafeName(name)) {
    *error = EINVAL;
    return TreeFd();
  }
  std::vector<std::string> parts = Split(name);
  // The walk starts at the kept root; a name in the root gets a copy of it.
  if (parts.size() == 1) {
    if (leaf) *leaf = parts.back();
    return OpenRoot(create, error);
  }
  const int root = RootFd(create, error);
  if (root < 0) return TreeFd();
  TreeFd dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    const int at = dir ? dir.get() : root;
    for (int attempt = 0;; ++attempt) {
      // O_DIRECTORY must stay beside O_NOFOLLOW: with O_PATH, O_NOFOLLOW alone would open the link
      // itself and return a descriptor.
      TreeFd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) {
        dir = std::move(next);
        break;
      }
      // Saved before fstatat can overwrite errno. The open's error alone doesn't tell a link from
      // a plain file, hence the second look, which lets a link be reported as ELOOP.
      const int failure = errno;
      struct stat info;
      const bool present = ::fstatat(at, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
      // Two repairs fit before the last try: attempt 0 unlinks a link, attempt 1 finds nothing and
      // makes the folder, attempt 2 opens it. The limit keeps a competing writer from holding the
      // loop forever.
      if (attempt < 2 && present && S_ISLNK(info.st_mode) && removeLinks) {
        if (::unlinkat(at, part.c_str(), 0) != 0) {
          *error = errno;
          return TreeFd();
        }
        if (removed) *removed = true;
        continue;
      }
      // Made by another writer since the open: opened on the next try.
      if (attempt < 2 && present && S_ISDIR(info.st_mode)) continue;
      if (attempt < 2 && !present && failure == ENOENT && create) {
        // EEXIST means another writer made it first; the next open decides what it is.
        if (::mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST) {
          *error = errno;
          return TreeFd();
        }
        continue;
      }
      *error = failure == ENOENT || !present ? failure : (S_ISLNK(info.st_mode) ? ELOOP : failure);
      return TreeFd();
    }
  }
  if (leaf) *leaf = parts.back();
  return dir;
}

void StorageTree::Collapse(std::string_view name, void (*report)(void* context, const std::string& path),
                           void* context) const {
  if (!FileList_IsSafeName(name)) return;
  std::vector<std::string> parts = Split(name);
  parts.pop_back();
  // Waits until everyone holding HoldFolders has let go.
  std::unique_lock hold(folders_);
  while (!parts.empty()) {
    std::string path;
    for (const std::string& part : parts) path += part + "/";
    path.pop_back();
    std::string leaf;
    TreeFd parent = OpenParent(path, false, false, &leaf, nullptr);
    if (!parent) return;
    struct stat info;
    if (::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) return;
    // The kernel refuses to remove a folder that isn't empty, which ends the walk without a
    // separate listing that could be outdated.
    if (::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) != 0) return;
    if (report) report(context, root_ + path);
    parts.pop_back();
  }
}

bool Tree_IsRefusedRoot(const std::string& path) {
  if (path.empty()) return true;
  // "..", "." and repeated slashes, as the text says them.
  int depth = 0;
  // Depth stops at 0 because ".." at the root stays there: "/a/../.." ends at 0 and is refused,
  // "/../b" ends at 1.
  for (const std::string& part : StorageTree::Split(path)) {
    if (part == "..")
      depth = std::max(0, depth - 1);
    else if (part != ".")
      ++depth;
  }
  if (path.front() == '/' && depth == 0) return true;
  char real[PATH_MAX];
  // Catches links and relative paths that lead to "/". realpath fails for a path that doesn't
  // exist, and then the text alone decides.
  return ::realpath(path.c_str(), real) && std::string_view(real) == "/";
}

bool Tree_IsMissingOrEmpty(const std::string& path) {
  DIR* listing = ::opendir(path.c_str());
  // Any other failure, such as a denied open, counts as not empty.
  if (!listing) return errno == ENOENT;
  bool empty = true;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  return empty;
}

// Works depth first. After a failure the remaining entries are still tried, but the first error is
// returned and the folder itself stays.
int Tree_RemoveAll(int dir, const std::string& name) {
  struct stat info;
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
  // Opened for reading, since an O_PATH descriptor can't be listed. Once fdopendir succeeds the
  // listing owns fd, and closedir closes it.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    const int failure = errno;
    ::close(fd);
    return failure;
  }
  int result = 0;
  while (dirent* entry = ::readdir(listing)) {
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (const int failure = Tree_RemoveAll(fd, child); failure != 0 && result == 0) result = failure;
  }
  ::closedir(listing);
  if (result != 0) return result;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Repeats short transfers until size bytes are moved. A read of 100 bytes with 60 left in the file
// returns 0 with *done at 60, so callers must compare *done with size.
int Tree_TransferAt(int fd, bool write, uint8_t* data, int size, int64_t offset, int* done) {
  *done = 0;
  while (*done < size) {
    const ssize_t n = write ? ::pwrite(fd, data + *done, static_cast<size_t>(size - *done), offset + *done)
                            : ::pread(fd, data + *done, static_cast<size_t>(size - *done), offset + *done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    *done += static_cast<int>(n);
  }
  return 0;
}

}  // namespace base
