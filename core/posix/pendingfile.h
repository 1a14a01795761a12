#pragma once
// A file being written into a folder that takes its name only once it is
// complete, so that a copy or extraction that fails, or a process that is
// killed midway, leaves nothing behind under any name.
//
// The file is made unnamed (O_TMPFILE) and linked in by Commit. Where the
// file system or the kernel has no unnamed files, it is a hidden temporary
// beside the name, ".<name>.~<pid>-<six characters>", renamed over the name
// by Commit and removed on failure. The first time a process writes into a
// folder it removes such temporaries that a dead process left there (its
// process gone and no lock held on the file).

#include <sys/types.h>

#include <string>
#include <string_view>

namespace core::posix {

class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();  // discards the file unless committed
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // folder: a descriptor of the folder (O_PATH is enough); name: the final
  // name in it. False with errno set.
  bool Open(int folder, std::string_view name, mode_t mode);
  // Writable descriptor of the file, -1 before Open.
  int fd() const { return fd_; }
  // Closes the file and gives it its name. With replace an existing entry
  // is replaced in one step; without, an existing entry fails with EEXIST.
  // False with errno set; the file is then discarded.
  bool Commit(bool replace);
  void Discard();

 private:
  bool OpenNamed(mode_t mode);
  bool LinkUnnamed(const std::string& at);

  int folder_ = -1;  // our own duplicate
  int fd_ = -1;
  std::string name_;
  std::string temporary_;  // the named fallback, empty for an unnamed file
};

}  // namespace core::posix

namespace core::internal {
// Test seam: behave as on a file system without unnamed files.
void PendingFile_ForceNamed(bool on);
// Test seam: forget which folders were already cleaned of stale temporaries.
void PendingFile_ForgetCleanedFolders();
}  // namespace core::internal
