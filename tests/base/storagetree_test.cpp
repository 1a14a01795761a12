// ctest-labels: tsan
// The tree's folders and a concurrent collapse: a writer that holds the
// folders while it makes a file's folders and the file keeps a collapse of
// the (still empty) folder waiting until the file is there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/storagetree.h"
#include "tests/core/test_util.h"

namespace {

bool IsFolder(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(StorageTree, ACollapseWaitsForAWriterThatHoldsTheFolders) {
  test_util::TempDir dir("kl_stree");
  base::StorageTree tree;
  tree.SetRoot(dir.path() + "/");
  std::atomic<bool> collapsed{false};
  std::thread eraser;
  {
    const auto folders = tree.HoldFolders();
    std::string leaf;
    int error = 0;
    base::TreeFd parent = tree.OpenParent("d/e/new.bin", true, true, &leaf, &error);
    ASSERT_TRUE(parent) << error;
    ASSERT_TRUE(IsFolder(dir.Path("d/e")));
    // Another file of the folder was erased: its collapse must wait.
    eraser = std::thread([&] {
      tree.Collapse("d/e/old.bin", nullptr, nullptr);
      collapsed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(collapsed.load());
    const int fd = openat(parent.get(), leaf.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << errno;
    if (fd >= 0) close(fd);
  }
  eraser.join();
  EXPECT_TRUE(collapsed.load());
  EXPECT_TRUE(IsFolder(dir.Path("d/e")));
  EXPECT_EQ(access(dir.Path("d/e/new.bin").c_str(), F_OK), 0);
  // Once the file goes too, the folders collapse as before.
  ASSERT_EQ(unlink(dir.Path("d/e/new.bin").c_str()), 0);
  tree.Collapse("d/e/new.bin", nullptr, nullptr);
  EXPECT_FALSE(IsFolder(dir.Path("d")));
}

}  // namespace
