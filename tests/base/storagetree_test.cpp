// ctest-labels: tsan
// The tree's folders and a concurrent collapse: a writer that holds the
// folders while it makes a file's folders and the file keeps a collapse of
// the (still empty) folder waiting until the file is there; writers that
// make the same new folders at once; a root removed while it is kept open;
// the roots a storage refuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// Each new folder is made by one writer while the others find it made
// between their open and their look: every one of them opens it.
TEST(StorageTree, WritersMakingTheSameFoldersAllGetThem) {
  test_util::TempDir dir("kl_stree");
  base::StorageTree tree;
  tree.SetRoot(dir.path() + "/");
  constexpr int kThreads = 8, kFolders = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int f = 0; f < kFolders; ++f) {
        std::string leaf;
        int error = 0;
        const base::TreeFd parent =
            tree.OpenParent("d" + std::to_string(f) + "/e/w" + std::to_string(t), true, true, &leaf, &error);
        if (!parent) ++failures;
      }
    });
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

// The root's descriptor is kept between opens; once the folder is removed
// the next open makes it again at its path, and nothing goes to the one
// that is gone.
TEST(StorageTree, ARemovedRootIsMadeAgainAtItsPath) {
  test_util::TempDir dir("kl_stree");
  base::StorageTree tree;
  tree.SetRoot(dir.Path("root") + "/");
  std::string leaf;
  int error = 0;
  ASSERT_TRUE(tree.OpenParent("a/one.bin", true, true, &leaf, &error)) << error;
  ASSERT_EQ(rmdir(dir.Path("root/a").c_str()), 0);
  ASSERT_EQ(rmdir(dir.Path("root").c_str()), 0);
  for (const char* name : {"a/two.bin", "three.bin"}) {
    const base::TreeFd parent = tree.OpenParent(name, true, true, &leaf, &error);
    ASSERT_TRUE(parent) << error;
    const int fd = openat(parent.get(), leaf.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << errno;
    close(fd);
    EXPECT_EQ(access(dir.Path(std::string("root/") + name).c_str(), F_OK), 0) << name;
  }
}

TEST(StorageTree, RootsThatAreNoneOrTheFileSystemsAreRefused) {
  test_util::TempDir dir("kl_stree");
  ASSERT_EQ(symlink("/", dir.Path("top").c_str()), 0);
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {"", true},
      {"/", true},
      {"//", true},
      {"/./", true},
      {"/tmp/..", true},
      {"/tmp/../../", true},
      {dir.Path("top"), true},  // a link to it
      {dir.Path("top") + "/", true},
      {dir.path(), false},
      {dir.Path("missing/new"), false},
      {"/tmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::Tree_IsRefusedRoot(c.path), c.refused) << "[" << c.path << "]";
}

}  // namespace
