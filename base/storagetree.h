#pragma once
// A folder tree reached only through a descriptor of its root: names are
// walked one component at a time without following links, so that nothing
// a document names, and no link planted in the tree, leads a write, rename
// or erase out of it. Reads resolve beneath the root and may follow links
// that stay inside it.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A descriptor closed at the end of scope.
class TreeFd {
 public:
  TreeFd() = default;
  explicit TreeFd(int fd) : fd_(fd) {}
  TreeFd(TreeFd&& other) noexcept : fd_(other.release()) {}
  TreeFd& operator=(TreeFd&& other) noexcept;
  TreeFd(const TreeFd&) = delete;
  TreeFd& operator=(const TreeFd&) = delete;
  ~TreeFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class StorageTree {
 public:
  StorageTree() = default;
  ~StorageTree();
  StorageTree(const StorageTree&) = delete;
  StorageTree& operator=(const StorageTree&) = delete;

  // path: the resolved root, ending with a separator.
  void SetRoot(std::string path);
  const std::string& Root() const { return root_; }

  // The root (created when asked); errors are errno values. Once it
  // exists its descriptor is kept until the next SetRoot, and each call
  // gets a copy.
  TreeFd OpenRoot(bool create, int* error) const;
  // The folder that holds name's last component, and that component.
  // create: missing folders are made; removeLinks: a link in place of a
  // folder is unlinked (itself, never its target). The last component is
  // left as it is. A name that could leave the tree
  // fails with EINVAL.
  TreeFd OpenParent(std::string_view name, bool create, bool removeLinks, std::string* leaf, int* error,
                    bool* removed = nullptr) const;
  // Removes empty folders from name's folder upward, never the root; the
  // walk stops at the first folder that is missing, a link or not empty.
  // Each removed folder is reported.
  void Collapse(std::string_view name, void (*report)(void* context, const std::string& path), void* context) const;
  // Held from making a file's folders until the file exists in them, so
  // that a collapse of an empty folder cannot pull it away in between.
  std::shared_lock<std::shared_mutex> HoldFolders() const { return std::shared_lock(folders_); }

  static std::vector<std::string> Split(std::string_view name);

 private:
  // The kept root descriptor (opened, and made when asked, at first use);
  // -1 with *error set when there is none.
  int RootFd(bool create, int* error) const;

  std::string root_;
  mutable std::shared_mutex folders_;
  mutable std::mutex root_mutex_;
  mutable int root_fd_ = -1;
};

// Whether a configured root may not be used: empty, or the root of the
// file system, by its text or, when it exists, by where it leads.
bool Tree_IsRefusedRoot(const std::string& path);

// Whether the folder at path does not exist or holds nothing.
bool Tree_IsMissingOrEmpty(const std::string& path);

// Removes name below the folder dir with everything inside it, following
// no link. 0 or an errno value.
int Tree_RemoveAll(int dir, const std::string& name);

// Transfers this small are made on the storage's own thread that asks for
// them: handing them to the file engine and back costs more than the copy.
inline constexpr int kDirectTransferMax = 256 * 1024;
// A positioned read or write of size bytes (a read stops at the file's
// end); *done is the bytes moved. 0 or an errno value.
int Tree_TransferAt(int fd, bool write, uint8_t* data, int size, int64_t offset, int* done);

}  // namespace base
