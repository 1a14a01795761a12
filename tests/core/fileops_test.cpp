/*
 * Runs the Path_ calls against real files, links and folders in a temporary folder and checks
 * their results, the error numbers they hand back, the text they log and what is left on disk. The
 * fixture gives each test its own folder and swaps the wait between attempts for a recorder, so
 * retry tests can count the waits without sitting through them. Tests on whole trees build one
 * fixed tree, turn it into a map of text and compare maps after the call. The kill tests run the
 * copy in a forked child, and cases that need a second file system or inode flags skip themselves
 * when the machine lacks them.
 */
#include "core/fileops.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "core/path.h"
#include "core/posix/pendingfile.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Errors come back as errno plus 100000. ENOENT is 2 on Linux, so E(ENOENT) is 100002, the same
// number the log prints as "[LE: 100002]".
constexpr int E(int error) { return error + 100000; }

using test_util::CaptureDebugLog;
using test_util::ReadFile;

// Makes the missing parent folders first, so a test can name a nested path such as
// "tree/sub/deeper/c" without preparing it.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test_util::WriteFile(path, text);
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The sleep hook is a plain function with no user pointer, so the delays it receives have to be
// kept in a global. SetUp empties it for each test.
std::vector<int> g_sleeps;
// Returns at once instead of waiting. The length of g_sleeps is therefore the number of waits
// asked for.
void RecordSleep(int milliseconds) { g_sleeps.push_back(milliseconds); }

void SetTime(const fs::path& path, time_t seconds) {
  // Access and modification time get the same whole second with zero nanoseconds, so a test can
  // compare the time read back exactly.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // The flag stamps a link itself instead of its target. A failed ASSERT here leaves only this
  // helper; the calling test carries on, already marked as failed.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Everything about a tree that a copy or move should keep: kind, mode,
// contents or link text, and the modification time.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // Keyed by the path relative to the root, so two trees in different places compare equal and the
  // order in which the folder is read does not matter.
  std::map<std::string, std::string> out;
  // The iterator does not descend into links to folders by default, so a link shows up as one
  // entry. The root itself is not an entry, and its own mode and time go unchecked.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    struct stat st;
    // lstat keeps a link a link; stat would describe the target and fail on a dangling one.
    lstat(p.c_str(), &st);
    std::ostringstream s;
    // A file "a.txt" with mode 0755 holding "alpha" becomes "755 1500000000 file:alpha". Only
    // whole seconds are compared.
    s << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_mtim.tv_sec << " ";
    if (S_ISLNK(st.st_mode)) {
      s << "link:" << fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      s << "dir";
    } else {
      s << "file:" << ReadFile(p);
    }
    out[p.lexically_relative(root).string()] = s.str();
  }
  return out;
}

// GoogleTest builds a new object of this class for each test, so tests share no folder. What they
// do share is process-wide: g_sleeps, the sleep hook and the debug flags, which SetUp and TearDown
// put in order.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty folder path P("x") would be the relative path "x", and tests would write into
    // the working directory. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(temp_.path().empty());
    g_sleeps.clear();
    core::internal::FileOps_SetRetrySleep(RecordSleep);
  }
  // Undoes what outlives the fixture object. The folder in /dev/shm lies outside temp_, so it has
  // to be removed here; the error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    core::internal::FileOps_SetRetrySleep(nullptr);
    Debug_SetFlags(0);
    std::error_code ignored;
    if (!shm_.empty()) fs::remove_all(shm_, ignored);
  }
  // The name must be relative: joining with a path that starts with "/" would drop dir_
  // altogether.
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  // A folder on another file system (/dev/shm is tmpfs here).
  std::string OtherVolume() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/dev/shm/fileops_test.XXXXXX";
    if (!mkdtemp(pattern)) return {};
    // Stored before the device check, so TearDown removes the folder even when the check below
    // turns it down.
    shm_ = pattern;
    struct stat a, b;
    // Two folders on one device could be served by a plain rename, and the cross-volume tests
    // would prove nothing. The empty result tells the caller to skip.
    if (stat(dir_.c_str(), &a) != 0 || stat(shm_.c_str(), &b) != 0 || a.st_dev == b.st_dev) return {};
    return shm_;
  }

  // A small tree with a read-only file, a link and a nested folder.
  void MakeTree(const fs::path& root) {
    Write(root / "a.txt", "alpha");
    // The length is given because the text holds a zero byte; without it the string would end
    // after the first "b".
    Write(root / "sub/b.bin", std::string("b\0b", 3));
    Write(root / "sub/deeper/c.txt", "gamma");
    fs::create_directories(root / "empty");
    // The link text is relative, so a copied tree has the same text and its link points inside the
    // copy.
    fs::create_symlink("sub/b.bin", root / "link");
    chmod((root / "sub/b.bin").c_str(), 0444);
    chmod((root / "a.txt").c_str(), 0755);
    chmod((root / "sub/deeper").c_str(), 0750);
    // The times are set last, because adding an entry to a folder changes that folder's
    // modification time.
    for (const char* p : {"a.txt", "sub/b.bin", "sub/deeper/c.txt", "link", "sub/deeper", "sub", "empty"})
      SetTime(root / p, 1500000000);
  }

  // Must stay above dir_: members are initialised in the order they are declared, and dir_ takes
  // its value from temp_.
  test_util::TempDir temp_{"fileops_test"};
  fs::path dir_{temp_.path()};
  // Stays empty unless a test calls OtherVolume, which is how TearDown knows whether there is
  // anything to remove.
  fs::path shm_;
};

// Looks at the same few entries through every query, to pin down which calls describe a link
// itself and which describe what it points to.
TEST_F(FileOpsTest, ExaminingEntriesAndLinks) {
  Write(P("file.txt"), "12345");
  fs::create_directories(P("dir"));
  fs::create_symlink(P("dir"), P("dirlink"));
  fs::create_symlink(P("nowhere"), P("dangling"));

  EXPECT_TRUE(Path_Exists(P("file.txt").c_str()));
  // The link itself is what exists here; its target does not.
  EXPECT_TRUE(Path_Exists(P("dangling").c_str()));
  EXPECT_FALSE(Path_Exists(P("missing").c_str()));

  EXPECT_TRUE(Path_IsDirectory(P("dir").c_str()));
  EXPECT_TRUE(Path_IsDirectory((P("dir") + "/").c_str()));
  EXPECT_FALSE(Path_IsDirectory(P("dirlink").c_str()));
  // For a path with a trailing slash the system's lstat would resolve the link and report a
  // folder. The answer has to stay the one given without the slash.
  EXPECT_FALSE(Path_IsDirectory((P("dirlink") + "/").c_str()));
  EXPECT_TRUE(Path_DirectoryExists(P("dirlink").c_str()));
  EXPECT_FALSE(Path_DirectoryExists(P("file.txt").c_str()));

  EXPECT_TRUE(Path_IsSymLink(P("dirlink").c_str()));
  EXPECT_TRUE(Path_IsSymLink((P("dirlink") + "/").c_str()));
  EXPECT_FALSE(Path_IsSymLink(P("dir").c_str()));
  EXPECT_EQ(Path_ReadLink(P("dangling").c_str()), P("nowhere"));

  EXPECT_EQ(Path_GetFileSize(P("file.txt").c_str()), 5);
  // A missing file gives -1, so it can be told from an empty one.
  EXPECT_EQ(Path_GetFileSize(P("missing").c_str()), -1);

  struct stat status;
  EXPECT_TRUE(Path_Stat(P("dirlink").c_str(), false, &status));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_TRUE(Path_Stat(P("dirlink").c_str(), true, &status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));

  int attributes = 0;
  EXPECT_TRUE(Path_GetAttributes(P("dirlink").c_str(), &attributes, nullptr));
  // The mask keeps bits 0x10 and 0x20. A link to a folder gives only 0x20, a real folder only
  // 0x10, so the two bits do not occur together in either case.
  EXPECT_EQ(attributes & 0x30, 0x20);
  EXPECT_TRUE(Path_GetAttributes(P("dir").c_str(), &attributes, nullptr));
  EXPECT_EQ(attributes & 0x30, 0x10);
  int error = 0;
  // With an error pointer the failure is handed back there and nothing is logged. The call below
  // passes null instead, and then the log line appears.
  std::string log = CaptureDebugLog([&] { EXPECT_FALSE(Path_GetAttributes(P("missing").c_str(), &attributes, &error)); });
  EXPECT_EQ(error, E(ENOENT));
  EXPECT_EQ(log, "");
  log = CaptureDebugLog([&] { EXPECT_FALSE(Path_GetAttributes(P("missing").c_str(), &attributes, nullptr)); });
  EXPECT_THAT(log, HasSubstr("GetAttributes(" + P("missing") + ") failed [LE: 100002]"));
}

TEST_F(FileOpsTest, TimesModesAndAttributes) {
  Write(P("f"), "x");
  SetTime(P("f"), 1234567890);
  double time = 0;
  // Starts at a value no call should leave behind, so the check for 0 shows that success writes
  // the error too.
  int error = -1;
  EXPECT_TRUE(Path_GetModifiedTime(P("f").c_str(), &time, &error));
  EXPECT_EQ(time, 1234567890.0);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(Path_GetCreationTime(P("f").c_str(), &time, &error));
  // The test has no way to choose a creation time, so it can only ask for a positive one.
  EXPECT_GT(time, 0);

  EXPECT_TRUE(Path_SetModifiedTime(P("f").c_str(), 1000000000.0, &error));
  struct stat st;
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

  // Unlike Path_GetAttributes, this call logs even when it is given an error pointer. It also
  // resets the time to 0 instead of leaving the earlier value.
  std::string log = CaptureDebugLog([&] { EXPECT_FALSE(Path_GetModifiedTime(P("gone").c_str(), &time, &error)); });
  EXPECT_EQ(time, 0);
  EXPECT_EQ(error, E(ENOENT));
  EXPECT_THAT(log, HasSubstr("GetModifiedTime(" + P("gone") + ") failed [LE: 100002]"));
  log = CaptureDebugLog([&] { EXPECT_FALSE(Path_GetCreationTime(P("gone").c_str(), &time, &error)); });
  EXPECT_THAT(log, HasSubstr("GetCreationTime(" + P("gone") + ") failed [LE: 100002]"));
  log = CaptureDebugLog([&] { EXPECT_FALSE(Path_SetModifiedTime(P("gone").c_str(), 1.0, &error)); });
  EXPECT_THAT(log, HasSubstr("SetModifiedTime(" + P("gone") + ") failed [LE: 100002]"));
  log = CaptureDebugLog([&] { EXPECT_FALSE(Path_SetMode(P("gone").c_str(), 0644, &error)); });
  EXPECT_THAT(log, HasSubstr("SetMode(" + P("gone") + ") failed [LE: 100002]"));
  EXPECT_EQ(error, E(ENOENT));

  EXPECT_TRUE(Path_SetMode(P("f").c_str(), 0640, &error));
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Attributes are only ever added.
  EXPECT_TRUE(Path_SetAttributes(P("f").c_str(), 0x08, &error));
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  // The mode was 0640, and attribute 0x08 adds the three execute bits: 0640 | 0111 is 0751.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_TRUE(Path_SetAttributes(P("f").c_str(), 0x01, &error));
  int attributes = 0;
  EXPECT_TRUE(Path_GetAttributes(P("f").c_str(), &attributes, &error));
  // Adding 0x01 kept the 0x08 set earlier, so both read back.
  EXPECT_EQ(attributes, 0x01 | 0x08);

  // Making it writable again gives the owner write and clears read-only.
  EXPECT_TRUE(Path_EnsureWritable(P("f").c_str()));
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  // 0751 already contains S_IWUSR (0200), so the expected mode is exactly 0751: group and others
  // must not gain write access.
  EXPECT_EQ(st.st_mode & 07777, 0751u | S_IWUSR);
  EXPECT_FALSE(Path_EnsureWritable(P("gone").c_str()));
}

TEST_F(FileOpsTest, EnsureWritableClearsTheImmutableFlag) {
  Write(P("locked"), "x");
  const int fd = open(P("locked").c_str(), O_RDONLY);
  int flags = 0;
  // FS_IOC_SETFLAGS replaces the whole set of flags, so the current set is read first and one bit
  // is added to it. If either ioctl fails, the result is false and the test skips.
  const bool set =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  close(fd);
  if (!set) GTEST_SKIP() << "cannot set the immutable flag here (needs root and a file system with flags)";
  // Shows that the flag really blocks a plain unlink, so the erase below succeeds only if it
  // clears the flag first.
  EXPECT_NE(unlink(P("locked").c_str()), 0);
  int error = 0;
  EXPECT_TRUE(Path_EraseFile(P("locked").c_str(), 1, &error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(fs::exists(P("locked")));
}

TEST_F(FileOpsTest, EraseFile) {
  int error = -1;
  // Erasing a file that is not there counts as success and logs nothing.
  std::string log = CaptureDebugLog([&] { EXPECT_TRUE(Path_EraseFile(P("missing").c_str(), 3, &error)); });
  EXPECT_EQ(error, 0);
  EXPECT_EQ(log, "");

  fs::create_directories(P("dir"));
  log = CaptureDebugLog([&] { EXPECT_FALSE(Path_EraseFile(P("dir").c_str(), 3, &error)); });
  // Refusing a folder sets no error number, so a caller can learn of it only from the return value
  // and the log.
  EXPECT_EQ(error, 0);
  EXPECT_THAT(log, HasSubstr("Unable to erase path that is not a file (" + P("dir") + ")"));
  EXPECT_TRUE(fs::is_directory(P("dir")));

  // A read-only file and a link to a directory (the link goes, not the target).
  Write(P("ro"), "x");
  chmod(P("ro").c_str(), 0444);
  EXPECT_TRUE(Path_EraseFile(P("ro").c_str(), 1, &error));
  EXPECT_FALSE(fs::exists(P("ro")));
  fs::create_symlink(P("dir"), P("dirlink"));
  EXPECT_TRUE(Path_EraseFile(P("dirlink").c_str(), 1, &error));
  EXPECT_FALSE(fs::is_symlink(P("dirlink")));
  EXPECT_TRUE(fs::is_directory(P("dir")));
  // None of the calls waited, not even the refused folder with its three attempts: a path of the
  // wrong kind is not tried again.
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(FileOpsTest, EraseFileRetriesOneSecondApart) {
  // A kernel file that exists and cannot be unlinked, even by root.
  const char* stuck = "/proc/self/status";
  int error = 0;
  const std::string log = CaptureDebugLog([&] { EXPECT_FALSE(Path_EraseFile(stuck, 3, &error)); });
  EXPECT_NE(error, 0);
  // Waits come between attempts, not after the last one, so three attempts give two waits.
  EXPECT_EQ(g_sleeps, (std::vector<int>{1000, 1000}));
  const std::string prefix = std::string("Retrying EraseFile(") + stuck + ") [LE: " + std::to_string(error);
  EXPECT_THAT(log, HasSubstr(prefix + " Try: 1/3]"));
  EXPECT_THAT(log, HasSubstr(prefix + " Try: 2/3]"));
  EXPECT_THAT(log, Not(HasSubstr("Try: 3/3")));
  // Retry lines have no "failed" before "[LE:", so this counts only the closing line, which must
  // appear once.
  EXPECT_EQ(CountOf(log, std::string("EraseFile(") + stuck + ") failed [LE: " + std::to_string(error) + "]"), 1);
}

TEST_F(FileOpsTest, EraseDirectoryTree) {
  MakeTree(P("tree"));
  int error = -1;
  EXPECT_TRUE(Path_EraseDirectory(P("tree").c_str(), 2, &error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(fs::exists(P("tree")));
  // A tree that is already gone is a success as well, without retries or log lines.
  const std::string log = CaptureDebugLog([&] { EXPECT_TRUE(Path_EraseDirectory(P("tree").c_str(), 2, &error)); });
  EXPECT_EQ(error, 0);
  EXPECT_THAT(log, Not(HasSubstr("ErasePath")));
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(FileOpsTest, EraseDirectoryNeverEntersALink) {
  Write(P("precious/keep.txt"), "keep");
  // The root is a link to a directory, and a link inside the tree too.
  fs::create_symlink(P("precious"), P("rootlink"));
  Write(P("tree/own.txt"), "own");
  fs::create_directory_symlink(P("precious"), P("tree/inner"));
  int error = 0;
  EXPECT_TRUE(Path_EraseDirectory(P("rootlink").c_str(), 1, &error));
  EXPECT_FALSE(fs::is_symlink(P("rootlink")));
  // The trailing slash must not change the outcome: the tree goes, and its inner link is removed
  // as an entry.
  EXPECT_TRUE(Path_EraseDirectory((P("tree") + "/").c_str(), 1, &error));
  EXPECT_FALSE(fs::exists(P("tree")));
  // Both links pointed at this folder, so the file would be lost if either erase had followed its
  // link.
  EXPECT_EQ(ReadFile(P("precious/keep.txt")), "keep");
}

TEST_F(FileOpsTest, EraseDirectoryRetriesWhatItCannotRemove) {
  // A file, not a directory: removing the root fails on every attempt.
  Write(P("plain"), "x");
  int error = 0;
  const std::string log = CaptureDebugLog([&] { EXPECT_FALSE(Path_EraseDirectory(P("plain").c_str(), 2, &error)); });
  // ENOTDIR is 20, hence 100020 in the log lines below. Two attempts leave room for one wait.
  EXPECT_EQ(error, E(ENOTDIR));
  EXPECT_EQ(g_sleeps, (std::vector<int>{1000}));
  EXPECT_THAT(log, HasSubstr("Retrying ErasePath(" + P("plain") + ") [LE: 100020 Try: 1/2]"));
  EXPECT_THAT(log, HasSubstr("ErasePath(" + P("plain") + ") failed [LE: 100020]"));
}

TEST_F(FileOpsTest, MoveFile) {
  Write(P("src"), "new");
  Write(P("dst"), "old");
  int error = 0;
  // Without replace an existing destination fails after every attempt.
  std::string log = CaptureDebugLog(
      [&] { EXPECT_FALSE(Path_MoveFile(P("src").c_str(), P("dst").c_str(), false, 2, &error, nullptr, nullptr)); });
  EXPECT_EQ(error, E(EEXIST));
  EXPECT_EQ(g_sleeps, (std::vector<int>{1000}));
  // EEXIST is 17, hence 100017. Moves number their attempts from 0, so the first of two is "0/2",
  // while EraseFile and ErasePath start at 1.
  EXPECT_THAT(log, HasSubstr("Retrying MoveFile(" + P("src") + ", " + P("dst") + ") [LE: 100017 Try: 0/2]"));
  EXPECT_THAT(log, HasSubstr("MoveFile(" + P("src") + ", " + P("dst") + ") failed [LE: 100017]"));
  EXPECT_EQ(ReadFile(P("dst")), "old");

  // With replace a read-only destination is replaced.
  chmod(P("dst").c_str(), 0444);
  EXPECT_TRUE(Path_MoveFile(P("src").c_str(), P("dst").c_str(), true, 1, &error, nullptr, nullptr));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ReadFile(P("dst")), "new");
  EXPECT_FALSE(fs::exists(P("src")));

  // Destination folders are made; a missing source fails at once.
  EXPECT_TRUE(Path_RenameFile(P("dst").c_str(), P("a/b/c").c_str(), 1, &error));
  EXPECT_EQ(ReadFile(P("a/b/c")), "new");
  log =
      CaptureDebugLog([&] { EXPECT_FALSE(Path_MoveFile(P("src").c_str(), P("x").c_str(), true, 3, &error, nullptr, nullptr)); });
  EXPECT_EQ(error, E(ENOENT));
  EXPECT_THAT(log, HasSubstr("MoveFile(" + P("src") + ", " + P("x") + ") source does not exist"));
  // Still the one wait from the first move. The missing source added none although three attempts
  // were allowed.
  EXPECT_EQ(g_sleeps.size(), 1u);
}

TEST_F(FileOpsTest, FailedReplacingMoveKeepsTheDestination) {
  // A directory cannot replace a file: the move fails, and the file it
  // would have replaced is still there.
  fs::create_directories(P("srcdir/inner"));
  Write(P("dst"), "keep me");
  int error = 0;
  // The source is a folder and replacing is allowed, so the call may not clear the destination
  // away before it knows that the move can work.
  EXPECT_FALSE(Path_MoveFile(P("srcdir").c_str(), P("dst").c_str(), true, 1, &error, nullptr, nullptr));
  EXPECT_NE(error, 0);
  EXPECT_EQ(ReadFile(P("dst")), "keep me");
  EXPECT_TRUE(fs::is_directory(P("srcdir/inner")));
}

// A save replaces the file whole, keeping its mode and, for a link, the
// link; one that fails keeps the old file and leaves no temporary.
TEST_F(FileOpsTest, SaveBesideReplacesWholeOrNotAtAll) {
  // The text comes in through the user pointer. The callback writes to the path it is handed, not
  // to the final one, and returns whether the stream took the text.
  const auto writes = [](void* text, const char* temporary) {
    return static_cast<bool>(std::ofstream(temporary) << *static_cast<std::string*>(text));
  };
  std::string text = "new";
  Write(P("keep"), "old");
  chmod(P("keep").c_str(), 0640);
  fs::create_symlink("keep", P("link"));
  // Saves through the link. The new text must land in "keep" while "link" stays a link; replacing
  // the name that was passed in would turn it into a regular file.
  EXPECT_TRUE(Path_SaveBeside(P("link").c_str(), writes, &text));
  EXPECT_TRUE(fs::is_symlink(P("link")));
  EXPECT_EQ(ReadFile(P("keep")), "new");
  struct stat st {};
  ASSERT_EQ(stat(P("keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The comma operator writes "half" and then returns false, so the save is abandoned with a
  // temporary that already has content to clean up.
  EXPECT_FALSE(Path_SaveBeside(
      P("keep").c_str(), [](void*, const char* temporary) { return std::ofstream(temporary) << "half", false; },
      nullptr));
  EXPECT_EQ(ReadFile(P("keep")), "new");
  // The two entries are "keep" and "link"; a forgotten temporary would be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2);
  // A new file, in a folder that exists.
  EXPECT_TRUE(Path_SaveBeside(P("fresh").c_str(), writes, &text));
  EXPECT_EQ(ReadFile(P("fresh")), "new");
  // The folder is not made here, unlike with Path_MoveFile and Path_CopyFile, which create missing
  // parents.
  EXPECT_FALSE(Path_SaveBeside(P("missing/fresh").c_str(), writes, &text));
}

// Collects progress reports and can stop the work. The object travels as the user pointer, so it
// must outlive the call it is passed to.
struct Progress {
  std::vector<std::pair<int64_t, int64_t>> calls;
  // A negative value means the work is not stopped.
  int stopAfter = -1;
  static bool Record(void* user, int64_t done, int64_t total) {
    auto* self = static_cast<Progress*>(user);
    self->calls.emplace_back(done, total);
    // The report is stored before the decision, so the one that stops the work is counted. With
    // stopAfter 1 the first call gives 1 < 1, which is false, and the work ends there.
    return self->stopAfter < 0 || static_cast<int>(self->calls.size()) < self->stopAfter;
  }
};

TEST_F(FileOpsTest, MoveFileAcrossFileSystems) {
  const std::string other = OtherVolume();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const std::string data(3 << 20, 'z');
  Write(P("big"), data);
  chmod(P("big").c_str(), 0640);
  SetTime(P("big"), 1400000000);
  Progress progress;
  int error = 0;
  // The folder "in" does not exist yet, so the move has to create it on the other file system.
  const std::string target = other + "/in/big";
  EXPECT_TRUE(Path_MoveFile(P("big").c_str(), target.c_str(), false, 1, &error, &progress, Progress::Record));
  EXPECT_FALSE(fs::exists(P("big")));
  EXPECT_EQ(ReadFile(target), data);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // A rename cannot cross file systems, so the target is a new file, and mode and time are there
  // only if the move carried them over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  ASSERT_FALSE(progress.calls.empty());
  // The last report has done equal to total: 3 << 20 is 3145728 bytes.
  EXPECT_EQ(progress.calls.back(), (std::pair<int64_t, int64_t>{3 << 20, 3 << 20}));
}

TEST_F(FileOpsTest, CopyFile) {
  Write(P("src"), "data");
  chmod(P("src").c_str(), 0751);
  int error = 0;
  EXPECT_TRUE(Path_CopyFile(P("src").c_str(), P("new/dir/copy").c_str(), true, 1, &error, nullptr, nullptr));
  EXPECT_EQ(ReadFile(P("new/dir/copy")), "data");
  struct stat st;
  ASSERT_EQ(stat(P("new/dir/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  Write(P("src"), "other");
  const std::string log = CaptureDebugLog([&] {
    // The flag here means "fail if the destination exists", the reverse of the flag in the same
    // place in Path_MoveFile, where true allows replacing.
    EXPECT_FALSE(Path_CopyFile(P("src").c_str(), P("new/dir/copy").c_str(), true, 2, &error, nullptr, nullptr));
  });
  EXPECT_EQ(error, E(EEXIST));
  EXPECT_EQ(ReadFile(P("new/dir/copy")), "data");
  EXPECT_THAT(log, HasSubstr("Retrying CopyFile(" + P("src") + ", " + P("new/dir/copy") + ") [LE: 100017 Try: 0/2]"));
  EXPECT_TRUE(Path_CopyFile(P("src").c_str(), P("new/dir/copy").c_str(), false, 1, &error, nullptr, nullptr));
  EXPECT_EQ(ReadFile(P("new/dir/copy")), "other");

  // A copy stopped by its progress callback is not tried again and leaves nothing.
  Write(P("large"), std::string(3 << 20, 'q'));
  Progress stop;
  stop.stopAfter = 1;
  // Drops what the retried copy above recorded, so the check below covers the stopped copy alone.
  g_sleeps.clear();
  EXPECT_FALSE(Path_CopyFile(P("large").c_str(), P("stopped").c_str(), false, 3, &error, &stop, Progress::Record));
  EXPECT_EQ(error, E(ECANCELED));
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_FALSE(fs::exists(P("stopped")));
}

TEST_F(FileOpsTest, CopyFileNeedsAnAttempt) {
  // EXPECT_DEATH runs the call in a child process, so the assertion does not end the test program.
  // Zero attempts is a caller's mistake and is not reported as a failed copy.
  EXPECT_DEATH(Path_CopyFile(P("a").c_str(), P("b").c_str(), false, 0, nullptr, nullptr, nullptr),
               "Assertion failed \\(attempts > 0\\) Number of attempts must be at least 1");
}

TEST_F(FileOpsTest, CompareFiles) {
  const std::string base(300000, 'a');
  std::string last = base;
  // Only the final byte differs, so a comparison that stops early or skips the last partial block
  // would call the files equal.
  last.back() = 'b';
  Write(P("a"), base);
  Write(P("same"), base);
  Write(P("last"), last);
  Write(P("short"), base.substr(1));
  Write(P("empty1"), "");
  Write(P("empty2"), "");
  int error = -1;
  EXPECT_TRUE(Path_CompareFiles(P("a").c_str(), P("same").c_str(), &error, nullptr, nullptr));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(Path_CompareFiles(P("a").c_str(), P("last").c_str(), &error, nullptr, nullptr));
  // Files that differ are an ordinary answer: the result is false but the error stays 0. Callers
  // need the error to tell this from a failed read.
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(Path_CompareFiles(P("a").c_str(), P("short").c_str(), &error, nullptr, nullptr));
  EXPECT_TRUE(Path_CompareFiles(P("empty1").c_str(), P("empty2").c_str(), &error, nullptr, nullptr));

  Progress progress;
  EXPECT_TRUE(Path_CompareFiles(P("a").c_str(), P("same").c_str(), &error, &progress, Progress::Record));
  // Reports come after blocks of 131072 bytes: 300000 is two full blocks and a last one of 37856,
  // so three calls.
  ASSERT_EQ(progress.calls.size(), 3u);
  EXPECT_EQ(progress.calls[0], (std::pair<int64_t, int64_t>{131072, 300000}));
  EXPECT_EQ(progress.calls[2], (std::pair<int64_t, int64_t>{300000, 300000}));

  // Stopped before the end: not known to be equal.
  Progress stop;
  stop.stopAfter = 1;
  EXPECT_FALSE(Path_CompareFiles(P("a").c_str(), P("same").c_str(), &error, &stop, Progress::Record));
  EXPECT_EQ(error, E(ECANCELED));

  std::string log =
      CaptureDebugLog([&] { EXPECT_FALSE(Path_CompareFiles(P("missing").c_str(), P("a").c_str(), &error, nullptr, nullptr)); });
  EXPECT_EQ(error, E(ENOENT));
  EXPECT_THAT(log,
              HasSubstr("CompareFiles(" + P("missing") + ", " + P("a") + ") unable to open source file [LE: 100002]"));
  log =
      CaptureDebugLog([&] { EXPECT_FALSE(Path_CompareFiles(P("a").c_str(), P("missing").c_str(), &error, nullptr, nullptr)); });
  EXPECT_THAT(log, HasSubstr("unable to open target file [LE: 100002]"));
}

TEST_F(FileOpsTest, DirectoryEmptiness) {
  fs::create_directories(P("empty"));
  Write(P("meta/.DS_Store"), "x");
  Write(P("meta/Thumbs.db"), "x");
  Write(P("full/file"), "x");
  // One row per question. A missing folder counts as empty, and the two metadata files count as
  // content unless the caller asks to ignore them.
  struct Case {
    const char* path;
    bool ignoreMetadata;
    bool empty;
  } cases[] = {
      {"empty", false, true}, {"meta", false, false},   {"meta", true, true},
      {"full", true, false},  {"missing", false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Path_IsDirectoryEmpty(P(c.path).c_str(), c.ignoreMetadata), c.empty) << c.path << c.ignoreMetadata;
}

TEST_F(FileOpsTest, FollowLink) {
  Write(P("target"), "x");
  fs::create_symlink("target", P("rel"));
  fs::create_symlink(P("rel"), P("abs"));
  // "abs" leads to "rel", whose text is just "target". That text is resolved against the folder of
  // the link, so the result is a full path.
  EXPECT_EQ(Path_FollowLink(P("abs").c_str()), P("target"));
  EXPECT_EQ(Path_FollowLink(P("target").c_str()), P("target"));
  // 25 links are followed, a 26th is too many.
  fs::create_symlink("target", P("l25"));
  // Builds the chain l0 to l1 and so on to l25, which points at the target. Starting from l1
  // passes 25 links, starting from l0 passes 26, and that one yields an empty string.
  for (int i = 24; i >= 0; --i) fs::create_symlink("l" + std::to_string(i + 1), P("l" + std::to_string(i)));
  EXPECT_EQ(Path_FollowLink(P("l1").c_str()), P("target"));
  EXPECT_EQ(Path_FollowLink(P("l0").c_str()), "");
}

TEST_F(FileOpsTest, DirectorySize) {
  Write(P("tree/a"), std::string(10, 'a'));
  Write(P("tree/sub/b"), std::string(200, 'b'));
  Write(P("tree/sub/deeper/c"), std::string(3000, 'c'));
  fs::create_directory_symlink(P("tree/sub"), P("tree/link"));
  // A link counts with the length of its text, as lstat reports it.
  const int64_t linkSize = static_cast<int64_t>(fs::read_symlink(P("tree/link")).string().size());
  volatile int cancel = 0;
  int64_t size = -1;
  EXPECT_TRUE(Path_GetDirectorySize(P("tree").c_str(), &cancel, &size));
  // 10 + 200 + 3000 is 3210. Following the link into tree/sub would count another 3200 bytes.
  EXPECT_EQ(size, 3210 + linkSize);
  cancel = 1;
  EXPECT_FALSE(Path_GetDirectorySize(P("tree").c_str(), &cancel, &size));
  // A cancelled count gives 0 and not a partial sum.
  EXPECT_EQ(size, 0);
  cancel = 0;
  EXPECT_FALSE(Path_GetDirectorySize(P("missing").c_str(), &cancel, &size));
}

TEST_F(FileOpsTest, CopyDirectoryKeepsTreeModesAndTimes) {
  MakeTree(P("src"));
  const auto expected = Snapshot(P("src"));
  EXPECT_TRUE(Path_CopyDirectory(P("src").c_str(), P("dst").c_str(), false, true));
  EXPECT_EQ(Snapshot(P("dst")), expected);

  // Without overwrite existing entries stay; with it they are replaced.
  Write(P("dst/a.txt"), "changed");
  fs::remove(P("dst/link"));
  // The replaced link has a target that does not exist, so the overwriting copy must deal with the
  // link itself and not with what it names.
  fs::create_symlink("elsewhere", P("dst/link"));
  EXPECT_TRUE(Path_CopyDirectory(P("src").c_str(), P("dst").c_str(), false, true));
  EXPECT_EQ(ReadFile(P("dst/a.txt")), "changed");
  EXPECT_TRUE(Path_CopyDirectory(P("src").c_str(), P("dst").c_str(), true, true));
  EXPECT_EQ(Snapshot(P("dst")), expected);

  // Not recursive: only the files at the top.
  EXPECT_TRUE(Path_CopyDirectory(P("src").c_str(), P("flat").c_str(), false, false));
  EXPECT_TRUE(fs::is_regular_file(P("flat/a.txt")));
  // Links at the top are copied as links, even though this one points into "sub", which a flat
  // copy leaves out.
  EXPECT_TRUE(fs::is_symlink(P("flat/link")));
  EXPECT_FALSE(fs::exists(P("flat/sub")));
  EXPECT_FALSE(fs::exists(P("flat/empty")));

  // Never into itself.
  EXPECT_FALSE(Path_CopyDirectory(P("src").c_str(), P("src/sub/inside").c_str(), false, true));
  // The refusal has to come before any folder is made, or the source would be left changed.
  EXPECT_FALSE(fs::exists(P("src/sub/inside")));
}

TEST_F(FileOpsTest, CopyDirectoryFailsOnAnUnreadableFolder) {
  MakeTree(P("src"));
  chmod(P("src/sub/deeper").c_str(), 0);
  // Root reads every folder: the check runs as an unprivileged user.
  const uid_t nobody = 65534;
  // The files go to the user the child will become, so the only thing that user cannot read is the
  // folder with mode 0. lchown changes links themselves, not their targets.
  if (geteuid() == 0) {
    for (auto it = fs::recursive_directory_iterator(dir_); it != fs::recursive_directory_iterator(); ++it)
      lchown(it->path().c_str(), nobody, nobody);
    lchown(dir_.c_str(), nobody, nobody);
  }
  // The child drops groups, then group, then user, since after setuid it could no longer change
  // the others. Exit code 0 means the copy reported failure and still brought over a.txt; 1 means
  // it claimed success, 2 that a.txt is missing, 3 that the user could not be changed, 4 that the
  // folder was still readable.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) std::_Exit(3);
        if (access(P("src/sub/deeper/.").c_str(), R_OK) == 0) std::_Exit(4);
        const bool copied = Path_CopyDirectory(P("src").c_str(), P("dst").c_str(), false, true);
        std::_Exit(copied ? 1 : (fs::exists(P("dst/a.txt")) ? 0 : 2));
      },
      ::testing::ExitedWithCode(0), "");
}

// A name inside a folder that is a hard link to a file outside it: erasing,
// replacing or copying over the name must leave that file as it was.
struct Outside {
  std::string path;
  std::string text;
  mode_t mode;
};

Outside MakeOutside(const std::string& path, const std::string& text, mode_t mode) {
  Write(path, text);
  // Set after writing, because a file without write permission could not be opened for writing by
  // an ordinary user.
  chmod(path.c_str(), mode);
  return {path, text, mode};
}

// Hard links share one inode, so a chmod or a write through the other name would show up here as a
// changed mode or text.
void ExpectUnchanged(const Outside& outside) {
  struct stat st;
  ASSERT_EQ(lstat(outside.path.c_str(), &st), 0) << outside.path;
  EXPECT_EQ(st.st_mode & 07777, outside.mode) << outside.path;
  EXPECT_EQ(ReadFile(outside.path), outside.text) << outside.path;
}

TEST_F(FileOpsTest, HardLinkedNamesLeaveTheirOtherFilesAlone) {
  // None of the four modes has owner write. That invites a chmod before erasing or replacing,
  // which would change the outside file too.
  const Outside erased = MakeOutside(P("outside/erased"), "erased", 0444);
  const Outside inTree = MakeOutside(P("outside/in-tree"), "in tree", 0400);
  const Outside copiedOver = MakeOutside(P("outside/copied-over"), "copied over", 0444);
  const Outside moved = MakeOutside(P("outside/moved-over"), "moved over", 0440);

  fs::create_directories(P("folder"));
  ASSERT_EQ(link(erased.path.c_str(), P("folder/erased").c_str()), 0);
  int error = 0;
  EXPECT_TRUE(Path_EraseFile(P("folder/erased").c_str(), 1, &error));
  EXPECT_FALSE(fs::exists(P("folder/erased")));
  ExpectUnchanged(erased);

  MakeTree(P("tree"));
  ASSERT_EQ(link(inTree.path.c_str(), P("tree/sub/linked").c_str()), 0);
  EXPECT_TRUE(Path_EraseDirectory(P("tree").c_str(), 1, &error));
  EXPECT_FALSE(fs::exists(P("tree")));
  ExpectUnchanged(inTree);

  // An overwriting copy replaces the name with a new file.
  MakeTree(P("src"));
  EXPECT_TRUE(Path_CopyDirectory(P("src").c_str(), P("dst").c_str(), false, true));
  fs::remove(P("dst/sub/b.bin"));
  ASSERT_EQ(link(copiedOver.path.c_str(), P("dst/sub/b.bin").c_str()), 0);
  EXPECT_TRUE(Path_CopyDirectory(P("src").c_str(), P("dst").c_str(), true, true));
  // The name now holds the source's content while the outside file keeps its own, so the copy made
  // a new file; opening the name for writing would have overwritten both.
  EXPECT_EQ(Snapshot(P("dst")), Snapshot(P("src")));
  ExpectUnchanged(copiedOver);

  Write(P("new"), "new");
  ASSERT_EQ(link(moved.path.c_str(), P("folder/moved").c_str()), 0);
  // Same rule for a move: the name is pointed at another file, and the old one lives on under its
  // outside name.
  EXPECT_TRUE(Path_MoveFile(P("new").c_str(), P("folder/moved").c_str(), true, 1, &error, nullptr, nullptr));
  EXPECT_EQ(ReadFile(P("folder/moved")), "new");
  ExpectUnchanged(moved);

  // Making such a name writable would make the other file writable too.
  ASSERT_EQ(link(erased.path.c_str(), P("folder/again").c_str()), 0);
  EXPECT_FALSE(Path_EnsureWritable(P("folder/again").c_str()));
  ExpectUnchanged(erased);
}

TEST_F(FileOpsTest, AnImmutableHardLinkedFileKeepsItsFlag) {
  const Outside locked = MakeOutside(P("outside/locked"), "locked", 0644);
  MakeTree(P("src"));
  EXPECT_TRUE(Path_CopyDirectory(P("src").c_str(), P("dst").c_str(), false, true));
  fs::remove(P("dst/a.txt"));
  // Both extra names are made before the flag is set, since Linux refuses a new hard link to an
  // immutable file.
  ASSERT_EQ(link(locked.path.c_str(), P("dst/a.txt").c_str()), 0);
  ASSERT_EQ(link(locked.path.c_str(), P("linked").c_str()), 0);
  if (!test_util::SetImmutable(locked.path, true))
    GTEST_SKIP() << "cannot set the immutable flag here (needs root and a file system with flags)";
  // Clearing the flag of the name would clear it on the other file: the
  // name cannot be erased or replaced, and the file keeps its flag.
  int error = 0;
  CaptureDebugLog([&] { EXPECT_FALSE(Path_EraseFile(P("linked").c_str(), 1, &error)); });
  EXPECT_EQ(error, E(EPERM));
  EXPECT_TRUE(test_util::IsImmutable(locked.path));
  CaptureDebugLog([&] { EXPECT_FALSE(Path_CopyDirectory(P("src").c_str(), P("dst").c_str(), true, true)); });
  EXPECT_TRUE(test_util::IsImmutable(locked.path));
  // Cleared so that the names can be removed below and the temporary folder can be deleted at the
  // end.
  test_util::SetImmutable(locked.path, false);
  ExpectUnchanged(locked);
  // A file with no other name is freed and replaced.
  EXPECT_TRUE(test_util::SetImmutable(P("dst/sub/deeper/c.txt"), true));
  fs::remove(P("dst/a.txt"));
  fs::remove(P("linked"));
  EXPECT_TRUE(Path_CopyDirectory(P("src").c_str(), P("dst").c_str(), true, true));
  EXPECT_EQ(Snapshot(P("dst")), Snapshot(P("src")));
}

// A copy that is killed midway leaves nothing in the destination folder.
// The child stops in its progress callback until it is killed.
bool Hang(void* user, int64_t, int64_t) {
  const int fd = *static_cast<int*>(user);
  // The byte tells the parent that the copy is under way.
  if (write(fd, "x", 1) != 1) std::_Exit(5);
  // pause returns after a handled signal, so it is called in a loop. The function does not return,
  // which is why it has no return value.
  for (;;) pause();
}

// Forks a child that copies and stops in Hang, waits for its byte, then kills it. The source has
// to be big enough for progress to be reported at least once.
void CopyKilledMidway(const std::string& source, const std::string& destination) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    int error = 0;
    // Hang receives the address of the pipe's write end. The exit with 6 below is reached only if
    // the copy finishes without having been held there.
    Path_CopyFile(source.c_str(), destination.c_str(), false, 1, &error, &ready[1], Hang);
    std::_Exit(6);
  }
  // The parent closes its own write end; otherwise, with a child that ended early, the read below
  // would block forever instead of returning 0.
  close(ready[1]);
  char byte = 0;
  EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the copy never got under way";
  close(ready[0]);
  // SIGKILL cannot be caught, so no destructor or handler in the child gets to tidy up.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Rules out a child that ended by itself, such as through the exits with 5 or 6.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Sorted, because a folder is read in no particular order and the tests compare the whole list.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileOpsTest, ACopyKilledMidwayLeavesNoFile) {
  Write(P("big"), std::string(3 << 20, 'b'));
  fs::create_directories(P("to"));
  CopyKilledMidway(P("big"), P("to/big"));
  // Hidden names are listed as well, so a temporary starting with a dot would show here.
  EXPECT_EQ(Names(P("to")), std::vector<std::string>{});
  // Over an existing file the old one stays whole.
  Write(P("to/big"), "old");
  CopyKilledMidway(P("big"), P("to/big"));
  EXPECT_EQ(Names(P("to")), std::vector<std::string>{"big"});
  EXPECT_EQ(ReadFile(P("to/big")), "old");
}

TEST_F(FileOpsTest, WithoutUnnamedFilesAKilledCopyIsCleanedUpLater) {
  // Set and reset by an object because a failed ASSERT returns early; the destructor still
  // switches the setting off for the tests that follow.
  struct Named {
    Named() {
      core::internal::PendingFile_ForceNamed(true);
      core::internal::PendingFile_ForgetCleanedFolders();
    }
    ~Named() { core::internal::PendingFile_ForceNamed(false); }
  } named;
  Write(P("big"), std::string(3 << 20, 'b'));
  fs::create_directories(P("to"));
  CopyKilledMidway(P("big"), P("to/big"));
  const std::vector<std::string> left = Names(P("to"));
  // The killed child could not remove its named temporary, so exactly one file stays behind.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".big.~")) << left[0];
  // A temporary of a live writer (this process, holding its lock) stays.
  const std::string live = ".other.~" + std::to_string(getpid()) + "-aBcD12";
  Write(P("to/" + live), "in use");
  // A file that only looks similar is not ours.
  Write(P("to/.notes.~12-abc"), "mine");
  int error = 0;
  EXPECT_TRUE(Path_CopyFile(P("big").c_str(), P("to/small").c_str(), false, 1, &error, nullptr, nullptr));
  // The leftover of "big" is gone although the new copy was to "small", so the clean-up looks at
  // the folder and not just at names for the same target. Dots sort before letters, which gives
  // this order.
  EXPECT_EQ(Names(P("to")), (std::vector<std::string>{".notes.~12-abc", live, "small"}));
  EXPECT_EQ(ReadFile(P("to/small")), ReadFile(P("big")));
}

TEST_F(FileOpsTest, MoveDirectory) {
  MakeTree(P("src"));
  const auto expected = Snapshot(P("src"));
  EXPECT_TRUE(Path_MoveDirectory(P("src").c_str(), P("moved").c_str()));
  EXPECT_FALSE(fs::exists(P("src")));
  EXPECT_EQ(Snapshot(P("moved")), expected);
  // No replace: an existing destination stays as it is.
  fs::create_directories(P("occupied"));
  // The destination is an empty folder, which a plain rename would silently replace; the call has
  // to refuse it with EEXIST.
  const std::string log = CaptureDebugLog([&] { EXPECT_FALSE(Path_MoveDirectory(P("moved").c_str(), P("occupied").c_str())); });
  EXPECT_THAT(log, HasSubstr("MoveDirectory(" + P("moved") + ", " + P("occupied") + ") failed [LE: 100017]"));
  EXPECT_EQ(Snapshot(P("moved")), expected);
}

TEST_F(FileOpsTest, MoveDirectoryAcrossFileSystems) {
  const std::string other = OtherVolume();
  if (other.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  MakeTree(P("src"));
  const auto expected = Snapshot(P("src"));
  const std::string target = other + "/moved";
  EXPECT_TRUE(Path_MoveDirectory(P("src").c_str(), target.c_str()));
  EXPECT_FALSE(fs::exists(P("src")));
  // The tree had to be rebuilt on the other file system, so matching modes, links and times show
  // that each was carried over.
  EXPECT_EQ(Snapshot(target), expected);

  // An occupied destination is refused, and nothing is lost on either side.
  MakeTree(P("again"));
  EXPECT_FALSE(Path_MoveDirectory(P("again").c_str(), target.c_str()));
  // MakeTree gives the same entries, modes and times on each call, so the first snapshot serves
  // for the second source as well.
  EXPECT_EQ(Snapshot(P("again")), expected);
  EXPECT_EQ(Snapshot(target), expected);
}

}  // namespace
