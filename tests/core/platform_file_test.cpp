/*
 * Exercises the platform file layer on a real Linux file system and compares its results with what
 * direct system calls report. Tests on files share a fixture that gives each one a fresh folder
 * under /tmp and a fixed creation mask, so exact mode bits can be expected. Errors are read right
 * after the failing call, because they travel through errno. Permission cases run in a forked
 * child without root rights, and cases across volumes use a second folder under /dev/shm. Where a
 * privilege or file system feature is absent, the test skips the rest of its checks.
 */
#include "core/platform_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/time.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;

// System errors are shifted by 100000 to keep them apart from other codes with small or negative
// values. ENOENT is 2 on Linux, so E(ENOENT) is 100002, while a bare 2 translates to "Unknown" in
// the table below.
constexpr int E(int error) { return error + 100000; }
// Serves as both user and group id. The file group test also expects the names "nobody" and
// "nogroup" to resolve to it.
constexpr uid_t kNobody = 65534;

using test_util::ReadFile;

// The temporary stream closes at the end of the statement, so the data is written out before the
// caller's next line. Existing content is truncated.
void WriteAll(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The fixed seed makes the bytes the same in every run, and equal sizes give equal data.
std::string RandomBytes(size_t n) {
  std::mt19937 engine(42);
  std::string data(n, 0);
  for (char& c : data) c = static_cast<char>(engine());
  return data;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission and special bits; a path that cannot be read gives 0.
mode_t ModeOf(const fs::path& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Runs body as the unprivileged "nobody" in a child; its result is the exit
// code. Returns -1 when the switch is not possible here.
template <typename Body>
int AsNobody(Body body) {
  // The switch happens in a child because a process that gives up root with setuid cannot take it
  // back, and later tests still need it.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group must change first: once the user id is dropped, the process may no longer change
    // its group.
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(100);
    // Checked again so that body never runs with root rights, which would pass the permission
    // checks it is meant to fail.
    if (geteuid() == 0) _exit(100);
    // _exit skips the exit handlers and stream buffers inherited from the test runner. Only the
    // low 8 bits of the result reach the parent, and 100 is taken as the sign of a failed switch,
    // so body must not return it.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal also counts as -1, so callers see it as a skip.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
  return WEXITSTATUS(status);
}

// Gives each test its own folder and removes it afterwards. The creation mask belongs to the whole
// process, so it is saved and put back.
class PlatformFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The folder it makes has mode 0700.
    char pattern[] = "/tmp/platform_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Expected modes such as 0644 and 0755 below depend on this mask, whatever the caller's shell
    // had set.
    previousMask_ = umask(022);
  }
  void TearDown() override {
    umask(previousMask_);
    fs::remove_all(dir_);
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  mode_t previousMask_ = 0;
};

// Checks the mapping from codes to names, then the yes/no predicates, then how the last error is
// fetched.
TEST(PlatformErrorTest, TranslationBySymbol) {
  struct Case {
    int code;
    const char* name;
  };
  // Shifted system errors stand next to unshifted codes, and several codes share one name. The
  // last row pins that an unshifted ENOENT is not taken for the shifted one.
  const Case cases[] = {
      {0, "None"},
      {E(ENOENT), "Missing"},
      {E(ESRCH), "Missing"},
      {E(EACCES), "AccessDenied"},
      {E(EPERM), "AccessDenied"},
      {E(EBUSY), "AccessDenied"},
      {E(EROFS), "AccessDenied"},
      {E(EAGAIN), "AccessDenied"},
      {7, "AccessDenied"},
      {-54, "AccessDenied"},
      {E(EEXIST), "AccessInvalid"},
      {E(EISDIR), "AccessInvalid"},
      {E(EMFILE), "AccessInvalid"},
      {E(ENAMETOOLONG), "AccessInvalid"},
      {-43, "AccessInvalid"},
      {E(ENOSPC), "NotEnoughSpace"},
      {28, "NotEnoughSpace"},
      {-34, "NotEnoughSpace"},
      {-1425, "NotEnoughSpace"},
      {E(EDEADLK), "Locked"},
      {-46, "Locked"},
      {E(ENODEV), "NotSupported"},
      {E(EOPNOTSUPP), "NotSupported"},
      {E(EAFNOSUPPORT), "NotSupported"},
      {-2405, "NotSupported"},
      {E(EINTR), "Unknown"},
      {ENOENT, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(Platform_TranslateError(c.code), c.name) << c.code;
  EXPECT_TRUE(Platform_ErrorAlreadyExists(E(EEXIST)));
  EXPECT_FALSE(Platform_ErrorAlreadyExists(EEXIST));
  // The predicates accept more than the matching name: -34 is named "NotEnoughSpace" above yet
  // counts as locked, and E(ENOENT) is named "Missing" yet counts as access invalid.
  EXPECT_TRUE(Platform_ErrorLocked(-34));
  EXPECT_TRUE(Platform_ErrorAccessInvalid(E(ENOENT)));

  // No error stays 0 and does not become 100000, so callers can still compare with zero.
  errno = 0;
  EXPECT_EQ(Platform_GetLastError(), 0);
  errno = ENOENT;
  EXPECT_EQ(Platform_GetLastError(), E(ENOENT));
  // Socket errors come back unshifted, so the same errno gives 2 here and 100002 one line above.
  EXPECT_EQ(Platform_GetLastSocketError(), ENOENT);
}

TEST_F(PlatformFileTest, OpenCreatesWithTheGroupRule) {
  // Owned by this user and not group-writable: no group write.
  int fd = Platform_Open(P("plain").c_str(), O_RDWR | O_CREAT, 0, 0600);
  ASSERT_GE(fd, 0);
  // Close-on-exec is set although the flags did not ask for it.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  // The requested 0600 is not the final mode of a new file. The parent folder is 0700, so group
  // write is left out.
  EXPECT_EQ(ModeOf(P("plain")), 0644u);

  fs::create_directory(P("shared"));
  // An explicit chmod is needed because the 022 mask removes group write when the folder is
  // created.
  chmod(P("shared").c_str(), 0775);
  fd = Platform_Open(P("shared/new").c_str(), O_WRONLY | O_CREAT, 0, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // A plain create under the 022 mask could not yield group write; the 0664 follows from the
  // parent's 0775.
  EXPECT_EQ(ModeOf(P("shared/new")), 0664u);

  // An existing file keeps its mode.
  WriteAll(P("shared/old"), "x");
  chmod(P("shared/old").c_str(), 0600);
  fd = Platform_Open(P("shared/old").c_str(), O_WRONLY | O_CREAT, 0, 0700);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(ModeOf(P("shared/old")), 0600u);

  // An exclusive create never opens what is there.
  errno = 0;
  EXPECT_EQ(Platform_Open(P("plain").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0, 0600), -1);
  // The value is read straight after the failed open, before another call can overwrite errno.
  EXPECT_EQ(Platform_GetLastError(), E(EEXIST));
  EXPECT_EQ(Platform_Open(P("missing").c_str(), O_RDONLY, 0, 0600), -1);
  EXPECT_EQ(Platform_GetLastError(), E(ENOENT));
}

TEST_F(PlatformFileTest, StatusExistenceAndAccess) {
  fs::create_symlink(P("nowhere"), P("dangling"));
  struct stat status;
  // The link itself can be examined, but following it fails because its target does not exist.
  // Existence is judged by the link, so a dangling one counts as present.
  EXPECT_TRUE(Platform_LStat(P("dangling").c_str(), &status));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_FALSE(Platform_Stat(P("dangling").c_str(), &status));
  EXPECT_TRUE(Platform_FileExists(P("dangling").c_str()));
  EXPECT_FALSE(Platform_FileExists(P("nowhere").c_str()));

  EXPECT_FALSE(Platform_Access("", 1, false));
  // With the last argument true, a missing file passes if it could be created, even when several
  // parent folders are missing too. With false, the file itself must exist.
  EXPECT_TRUE(Platform_Access(P("a/b/c.txt").c_str(), 3, true));
  EXPECT_FALSE(Platform_Access(P("a/b/c.txt").c_str(), 1, false));

  WriteAll(P("locked"), "x");
  chmod(P("locked").c_str(), 0444);
  // mkdtemp left the folder at 0700. Without this, the other user could not enter it and even the
  // read check on the locked file would fail.
  chmod(dir_.c_str(), 0755);
  const std::string locked = P("locked"), below = P("sub/file");
  // A missing folder under /tmp: creating it is up to the nearest folder that exists.
  const std::string absent = "/tmp/kl_absent_" + std::to_string(getpid()) + "/y";
  const int code = AsNobody([&] {
    // The locked file may be read (1) but not written (2). A new file in the test folder is
    // refused because others have no write right there, while the absent path falls back to /tmp,
    // which is writable for everyone.
    const bool ok = Platform_Access(locked.c_str(), 1, false) && !Platform_Access(locked.c_str(), 2, false) &&
                    !Platform_Access(below.c_str(), 2, true) && Platform_Access(absent.c_str(), 2, true);
    return ok ? 0 : 1;
  });
  if (code == -1) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  EXPECT_EQ(code, 0);
}

TEST_F(PlatformFileTest, AttributesGetAndAdd) {
  using namespace core::file_attributes;
  WriteAll(P(".hidden"), "x");
  WriteAll(P("plain"), "x");
  chmod(P("plain").c_str(), 0644);
  fs::create_directory(P("dir"));
  fs::create_directory_symlink(P("dir"), P("link"));
  // Starts at a value no check expects, so a call that leaves it untouched is noticed.
  int attributes = -1;
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, P(".hidden").c_str(), &attributes));
  EXPECT_EQ(attributes & kHidden, kHidden);
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, P("plain").c_str(), &attributes));
  EXPECT_EQ(attributes, 0);
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, P("dir/").c_str(), &attributes));
  // A trailing slash is accepted, and the folder's search permission shows up as executable.
  EXPECT_EQ(attributes, kDirectory | kExecutable);
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, P("link").c_str(), &attributes));
  // A link to a folder is reported as a link only, without the directory bit.
  EXPECT_EQ(attributes & (kDirectory | kSymLink), kSymLink);
  EXPECT_FALSE(Platform_GetFileAttributes(nullptr, P("missing").c_str(), &attributes));
  // Failure resets the output to 0 instead of leaving the previous result in it.
  EXPECT_EQ(attributes, 0);

  EXPECT_TRUE(Platform_SetFileAttributes(nullptr, P("plain").c_str(), 0));
  EXPECT_EQ(ModeOf(P("plain")), 0644u);
  EXPECT_TRUE(Platform_SetFileAttributes(nullptr, P("plain").c_str(), kExecutable));
  // Executable adds the three execute bits: 0644 becomes 0755.
  EXPECT_EQ(ModeOf(P("plain")), 0755u);
  EXPECT_TRUE(Platform_SetFileAttributes(nullptr, P("plain").c_str(), kReadOnly | kHidden));
  // Read-only removes the write bits: 0755 becomes 0555. Hidden leaves the mode alone, and since
  // it is read from a leading dot in the name, it is absent from the attributes read back below.
  EXPECT_EQ(ModeOf(P("plain")), 0555u);
  ASSERT_TRUE(Platform_GetFileAttributes(nullptr, P("plain").c_str(), &attributes));
  EXPECT_EQ(attributes, kReadOnly | kExecutable);
  // Setting never clears: executable again leaves read-only in place.
  EXPECT_TRUE(Platform_SetFileAttributes(nullptr, P("plain").c_str(), kExecutable));
  EXPECT_EQ(ModeOf(P("plain")), 0555u);

  // Through a link nothing reaches the target.
  chmod(P("dir").c_str(), 0700);
  EXPECT_FALSE(Platform_SetFileAttributes(nullptr, P("link").c_str(), kReadOnly));
  EXPECT_FALSE(Platform_ChangeMode(nullptr, P("link").c_str(), 0777));
  EXPECT_EQ(ModeOf(P("dir")), 0700u);
  EXPECT_TRUE(Platform_ChangeMode(nullptr, P("dir").c_str(), 0750));
  EXPECT_EQ(ModeOf(P("dir")), 0750u);
}

// Sets times through the library, checks them with a direct stat, then reads them back through the
// library, so an error made equally in both directions cannot hide.
TEST_F(PlatformFileTest, FileTimes) {
  WriteAll(P("f"), "x");
  struct tm access {}, modification {};
  ASSERT_TRUE(Time_ConvertEncodedToGMTTm(1000000000.0, &access));
  ASSERT_TRUE(Time_ConvertEncodedToGMTTm(1234567890.0, &modification));
  struct tm creation = modification;
  // A creation time is passed on purpose: the call must still succeed although that value is not
  // applied.
  ASSERT_TRUE(Platform_SetFileTime(P("f").c_str(), nullptr, false, &creation, &access, &modification));
  struct stat status;
  ASSERT_EQ(stat(P("f").c_str(), &status), 0);
  EXPECT_EQ(status.st_atime, 1000000000);
  EXPECT_EQ(status.st_mtime, 1234567890);

  struct tm gotAccess {}, gotModification {}, gotCreation {};
  ASSERT_TRUE(Platform_GetFileTime(P("f").c_str(), nullptr, false, &gotCreation, &gotAccess, &gotModification));
  EXPECT_EQ(Time_ConvertGMTTmToEncoded(&gotAccess), 1000000000.0);
  EXPECT_EQ(Time_ConvertGMTTmToEncoded(&gotModification), 1234567890.0);
  // The birth time cannot be set: it stays when the file was made.
  EXPECT_GT(Time_ConvertGMTTmToEncoded(&gotCreation), 1234567890.0);
  EXPECT_FALSE(Platform_GetFileTime(P("missing").c_str(), nullptr, false, nullptr, nullptr, &gotAccess));

  // A link's own times change, not its target's.
  fs::create_symlink(P("f"), P("l"));
  // Times passed as null are skipped. The link gets 1000000000 while its target must keep
  // 1234567890.
  ASSERT_TRUE(Platform_SetFileTime(P("l").c_str(), nullptr, false, nullptr, nullptr, &access));
  ASSERT_EQ(stat(P("f").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1234567890);
}

TEST_F(PlatformFileTest, FreeSpaceNeedsADirectoryWithSlash) {
  // The same folder gives -1 without its final slash and a real figure with it.
  EXPECT_EQ(Platform_GetFreeDiskSpace(dir_.c_str()), -1);
  EXPECT_EQ(Platform_GetFreeDiskSpace(""), -1);
  EXPECT_EQ(Platform_GetFreeDiskSpace(P("missing/").c_str()), -1);
  const int64_t free = Platform_GetFreeDiskSpace((dir_.string() + "/").c_str());
  EXPECT_GT(free, 0);
  // Other processes may use the disk between the two readings, so a difference of up to 64 MiB is
  // accepted.
  EXPECT_NEAR(static_cast<double>(free), static_cast<double>(fs::space(dir_).available), 64.0 * 1024 * 1024);
}

TEST_F(PlatformFileTest, SymbolicLinks) {
  // Missing parent folders are created on the way. The target text is stored as given and need not
  // lead anywhere.
  ASSERT_TRUE(Platform_CreateSymLink(P("made/on/demand/link").c_str(), "../target", 0));
  EXPECT_EQ(fs::read_symlink(P("made/on/demand/link")).string(), "../target");
  // The trailing slash has to be dropped before reading, since the system would otherwise follow
  // the link.
  EXPECT_EQ(Platform_GetSymLink(P("made/on/demand/link/").c_str()), "../target");
  EXPECT_EQ(Platform_GetSymLink(P("missing").c_str()), "");
  EXPECT_FALSE(Platform_CreateSymLink(P("made/on/demand/link").c_str(), "again", 0));
  WriteAll(P("file"), "x");
  // A regular file stands where a parent folder would be needed, so creating the path fails.
  EXPECT_FALSE(Platform_CreateSymLink(P("file/below").c_str(), "x", 0));
}

TEST_F(PlatformFileTest, FileGroup) {
  WriteAll(P("f"), "x");
  // For this name the result is a mode of 0775 and not 0777.
  EXPECT_TRUE(Platform_SetFileGroup(P("f").c_str(), "Everyone"));
  // Never world-writable.
  EXPECT_EQ(ModeOf(P("f")), 0775u);
  chmod(P("f").c_str(), 0600);
  // The mode was put back to 0600 first, so this 0775 cannot be left over from the previous call.
  // The name matches in lower case.
  EXPECT_TRUE(Platform_SetFileGroup(P("f").c_str(), "authenticated users"));
  EXPECT_EQ(ModeOf(P("f")), 0775u);
  EXPECT_FALSE(Platform_SetFileGroup(P("f").c_str(), "no-such-account-or-group"));
  // Placed after the mode checks so that those still run for ordinary users.
  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  EXPECT_TRUE(Platform_SetFileGroup(P("f").c_str(), "nobody"));
  EXPECT_TRUE(Platform_SetFileGroup(P("f").c_str(), "nogroup"));
  struct stat status;
  ASSERT_EQ(stat(P("f").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
  EXPECT_EQ(status.st_gid, kNobody);
}

// Reads the flags, changes one bit and writes them back, so the file's other flags survive.
// Returns false when the file cannot be opened, the file system has no such flags or the caller
// lacks the right.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // Skipped when reading failed: flags would then still start from 0, and writing it would wipe
  // the others.
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

TEST_F(PlatformFileTest, EnsurePathMutableClearsTheFlagButNeverThroughALink) {
  WriteAll(P("target"), "x");
  // A file without the flag is already mutable and counts as success; a missing one does not.
  EXPECT_TRUE(Platform_EnsurePathMutable(P("target").c_str()));
  EXPECT_FALSE(Platform_EnsurePathMutable(P("missing").c_str()));
  if (!SetImmutable(P("target"), true)) GTEST_SKIP() << "cannot set the immutable flag here (needs root on ext4)";
  fs::create_symlink(P("target"), P("link"));
  EXPECT_TRUE(Platform_EnsurePathMutable(P("link").c_str()));
  // An immutable file cannot be unlinked even by root, so a failing unlink proves that the call
  // through the link left the flag in place.
  EXPECT_NE(unlink(P("target").c_str()), 0) << "the link's target lost its flag";
  EXPECT_TRUE(Platform_EnsurePathMutable(P("target").c_str()));
  EXPECT_EQ(unlink(P("target").c_str()), 0);
  // Matters when an expectation above failed and the file is still there: with the flag set, the
  // fixture could not remove its folder.
  SetImmutable(P("target"), false);
}

// Records the progress reports of a copy or move and can cancel it. The object is passed as the
// user pointer and must outlive the call.
struct Progress {
  std::vector<std::pair<int64_t, int64_t>> calls;
  int64_t stopAfter = -1;
  static bool Record(void* user, int64_t done, int64_t total) {
    auto* self = static_cast<Progress*>(user);
    self->calls.emplace_back(done, total);
    // A negative stopAfter never cancels. Otherwise the report with that number returns false:
    // with 1, the first has size 1, and 1 < 1 is false. The calls are not cleared, so a reused
    // object cancels the next copy at its first report too.
    return self->stopAfter < 0 || static_cast<int64_t>(self->calls.size()) < self->stopAfter;
  }
};

// The report expected at the end of a transfer, where the bytes done equal the total.
std::pair<int64_t, int64_t> Done(size_t n) { return {static_cast<int64_t>(n), static_cast<int64_t>(n)}; }

// Takes a leading dot as the mark of a temporary file, so the folder must hold no hidden files of
// the test's own. Subfolders are not searched.
bool NoTemporaryLeft(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".")) return false;
  return true;
}

TEST_F(PlatformFileTest, CopyCarriesDataModeTimesAndAttributes) {
  // The extra 17 bytes (3145745 in all) leave an odd remainder, so a copy that works in round
  // blocks has to handle a short last one.
  const std::string data = RandomBytes(3 * 1024 * 1024 + 17);
  WriteAll(P("src"), data);
  chmod(P("src").c_str(), 0751);
  // utimensat takes the access time first, then the modification time.
  struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  utimensat(AT_FDCWD, P("src").c_str(), times, 0);
  // Not every file system accepts user attributes, so the later check runs only if this one was
  // stored.
  const bool xattr = setxattr(P("src").c_str(), "user.kind", "game", 4, 0) == 0;

  // /dev/shm is normally a separate memory file system, so the second round copies across volumes
  // while the first stays within one.
  char shmPattern[] = "/dev/shm/platform_file_test.XXXXXX";
  ASSERT_NE(mkdtemp(shmPattern), nullptr);
  const fs::path shm = shmPattern;
  for (const fs::path& destination : {fs::path(P("dst")), shm / "dst"}) {
    SCOPED_TRACE(destination.string());
    Progress progress;
    ASSERT_TRUE(Platform_CopyFileWithProgress(P("src").c_str(), destination.c_str(), true, &progress,
                                              Progress::Record));
    EXPECT_EQ(ReadFile(destination), data);
    EXPECT_EQ(ModeOf(destination), 0751u);
    struct stat status;
    ASSERT_EQ(stat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1234567890);
    ASSERT_FALSE(progress.calls.empty());
    // Only the last report is fixed; how many come before it is left open.
    EXPECT_EQ(progress.calls.back(), Done(data.size()));
    if (xattr) {
      // The stored value is 4 bytes without a terminator. The zeroed buffer supplies it for the
      // string comparison.
      char value[16] = {};
      EXPECT_EQ(getxattr(destination.c_str(), "user.kind", value, sizeof(value)), 4);
      EXPECT_STREQ(value, "game");
    }
    EXPECT_EQ(std::system(("cmp -s " + P("src") + " " + destination.string()).c_str()), 0);
  }
  fs::remove_all(shm);
}

TEST_F(PlatformFileTest, CopyRefusalsAndCancellation) {
  WriteAll(P("src"), RandomBytes(3 * 1024 * 1024));
  WriteAll(P("existing"), "keep");
  // The third argument is failIfExists: true refuses, and the old content must survive.
  EXPECT_FALSE(Platform_CopyFileWithProgress(P("src").c_str(), P("existing").c_str(), true, nullptr, nullptr));
  EXPECT_EQ(ReadFile(P("existing")), "keep");
  EXPECT_FALSE(Platform_CopyFileWithProgress(nullptr, P("x").c_str(), false, nullptr, nullptr));
  EXPECT_FALSE(Platform_CopyFileWithProgress(P("missing").c_str(), P("x").c_str(), false, nullptr, nullptr));
  EXPECT_EQ(Platform_GetLastError(), E(ENOENT));

  // A cancelled copy leaves neither a partial file nor a temporary one, and
  // an existing destination as it was.
  Progress stop;
  stop.stopAfter = 1;
  EXPECT_FALSE(Platform_CopyFileWithProgress(P("src").c_str(), P("existing").c_str(), false, &stop, Progress::Record));
  EXPECT_EQ(ReadFile(P("existing")), "keep");
  // The second cancelled copy has no destination to begin with, so any file left under that name
  // would be a partial one.
  EXPECT_FALSE(Platform_CopyFileWithProgress(P("src").c_str(), P("new").c_str(), false, &stop, Progress::Record));
  EXPECT_FALSE(fs::exists(P("new")));
  EXPECT_TRUE(NoTemporaryLeft(dir_));

  // Without failIfExists the destination is replaced, also when it is a
  // link: the link's target is left alone.
  WriteAll(P("victim"), "safe");
  fs::create_symlink(P("victim"), P("link"));
  EXPECT_TRUE(Platform_CopyFileWithProgress(P("existing").c_str(), P("link").c_str(), false, nullptr, nullptr));
  EXPECT_EQ(ReadFile(P("victim")), "safe");
  // The link was replaced by a regular file; had it been followed, the victim would now hold
  // "keep".
  EXPECT_FALSE(fs::is_symlink(P("link")));
  EXPECT_EQ(ReadFile(P("link")), "keep");
}

TEST_F(PlatformFileTest, MoveWithinAndAcrossVolumes) {
  using namespace core::move_flags;
  WriteAll(P("a"), "alpha");
  WriteAll(P("b"), "beta");
  // Without the replace flag an existing destination stops the move.
  EXPECT_FALSE(Platform_MoveFile(nullptr, P("a").c_str(), P("b").c_str(), 0));
  EXPECT_EQ(ReadFile(P("b")), "beta");
  EXPECT_TRUE(Platform_MoveFile(nullptr, P("a").c_str(), P("b").c_str(), kReplace | kFlush));
  EXPECT_EQ(ReadFile(P("b")), "alpha");
  EXPECT_FALSE(fs::exists(P("a")));
  Progress same;
  EXPECT_TRUE(Platform_MoveFileWithProgress(P("b").c_str(), P("c").c_str(), 0, &same, Progress::Record));
  // Within one volume there is a single report, already complete: "alpha" is 5 bytes, so it is 5
  // of 5.
  ASSERT_EQ(same.calls.size(), 1u);
  EXPECT_EQ(same.calls[0], Done(5));
  EXPECT_FALSE(Platform_MoveFile(nullptr, P("missing").c_str(), P("d").c_str(), 0));

  char shmPattern[] = "/dev/shm/platform_file_test.XXXXXX";
  ASSERT_NE(mkdtemp(shmPattern), nullptr);
  const fs::path shm = shmPattern;
  const std::string data = RandomBytes(2 * 1024 * 1024 + 5);
  WriteAll(P("big"), data);
  EXPECT_FALSE(Platform_MoveFile(nullptr, P("big").c_str(), (shm / "big").c_str(), 0));
  // Crossing volumes has to be requested. Without the flag the system's EXDEV is passed on, and
  // nothing is copied or removed.
  EXPECT_EQ(Platform_GetLastError(), E(EXDEV));
  EXPECT_TRUE(fs::exists(P("big")));
  EXPECT_FALSE(fs::exists(shm / "big"));
  Progress across;
  EXPECT_TRUE(
      Platform_MoveFileWithProgress(P("big").c_str(), (shm / "big").c_str(), kCrossVolume, &across, Progress::Record));
  EXPECT_FALSE(fs::exists(P("big")));
  EXPECT_EQ(ReadFile(shm / "big"), data);
  ASSERT_FALSE(across.calls.empty());
  EXPECT_EQ(across.calls.back(), Done(data.size()));

  // Into a folder that does not exist yet on the other volume: refused.
  EXPECT_FALSE(Platform_MoveFile(nullptr, (shm / "big").c_str(), P("none/big").c_str(), kCrossVolume));
  EXPECT_TRUE(fs::exists(shm / "big"));

  // A link moves as a link.
  fs::create_symlink("relative/target", P("link"));
  EXPECT_TRUE(Platform_MoveFile(nullptr, P("link").c_str(), (shm / "link").c_str(), kCrossVolume));
  EXPECT_EQ(fs::read_symlink(shm / "link").string(), "relative/target");
  EXPECT_FALSE(fs::is_symlink(P("link")));

  // A source that cannot be removed leaves everything as it was.
  fs::create_directory(P("ro"));
  WriteAll(P("ro/f"), "f");
  // The folder stays readable but takes no changes: its file can be copied, yet not unlinked by
  // the other user.
  chmod(P("ro").c_str(), 0555);
  // Opens the way into the test folder for the other user; the destination folder is made writable
  // below for the same reason.
  chmod(dir_.c_str(), 0755);
  const std::string from = P("ro/f"), to = (shm / "f").string();
  chmod(shm.c_str(), 0777);
  const int code = AsNobody([&] {
    // This copy proves that the source can be read and the destination written. The refusal that
    // follows can then only come from removing the source; code 2 tells a failed setup from a
    // failed check.
    if (!Platform_CopyFileWithProgress(from.c_str(), (to + ".readable").c_str(), true, nullptr, nullptr)) return 2;
    const bool moved = Platform_MoveFile(nullptr, from.c_str(), to.c_str(), kCrossVolume);
    // Saved before fs::exists runs, since that makes system calls of its own and may change errno.
    const int error = Platform_GetLastError();
    return !moved && error == E(EACCES) && !fs::exists(to) ? 0 : 1;
  });
  // Write permission must return before the fixture deletes the tree. This and the removal below
  // come before the skip, which leaves the function.
  chmod(P("ro").c_str(), 0755);
  fs::remove_all(shm);
  if (code == -1) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  EXPECT_EQ(code, 0);
}

TEST_F(PlatformFileTest, DeleteAndDirectories) {
  WriteAll(P("f"), "x");
  EXPECT_TRUE(Platform_DeleteFile(nullptr, P("f").c_str()));
  EXPECT_FALSE(Platform_DeleteFile(nullptr, P("f").c_str()));
  EXPECT_EQ(Platform_GetLastError(), E(ENOENT));
  WriteAll(P("g"), "x");
  // The file is gone as soon as the call returns; no restart is involved.
  EXPECT_TRUE(Platform_DeleteFileOnReboot(P("g").c_str()));
  EXPECT_FALSE(fs::exists(P("g")));

  // A null path is an ordinary failure here, unlike the calls that abort in the last test.
  EXPECT_FALSE(Platform_CreateDirectory(nullptr));
  EXPECT_TRUE(Platform_CreateDirectory(P("d").c_str()));
  EXPECT_EQ(ModeOf(P("d")), 0755u);
  EXPECT_FALSE(Platform_CreateDirectory(P("d").c_str()));
  EXPECT_TRUE(Platform_ErrorAlreadyExists(Platform_GetLastError()));
  chmod(P("d").c_str(), 0775);
  EXPECT_TRUE(Platform_CreateDirectory(P("d/shared/").c_str()));
  // New folders follow the same group rule as new files: under a 0775 parent the result is 0775,
  // while "d" itself got 0755 under the private test folder.
  EXPECT_EQ(ModeOf(P("d/shared")), 0775u);
  // Removal is not recursive: "d" still holds "shared", so the inner folder has to go first.
  EXPECT_FALSE(Platform_RemoveDirectory(P("d").c_str()));
  EXPECT_TRUE(Platform_RemoveDirectory(P("d/shared").c_str()));
  EXPECT_TRUE(Platform_RemoveDirectory(P("d").c_str()));
}

TEST_F(PlatformFileTest, FindByWildcard) {
  WriteAll(P("a.txt"), "12345");
  WriteAll(P("b.log"), "x");
  WriteAll(P(".c.TXT"), "");
  PlatformFind find;
  // A non-null start value shows that the call itself stores the handle.
  void* handle = reinterpret_cast<void*>(1);
  // Upper and lower case match each other, and the star also covers a name that starts with a dot.
  ASSERT_TRUE(Platform_FindFirstFile(P("*.TXT").c_str(), &find, &handle));
  ASSERT_NE(handle, nullptr);
  std::vector<std::string> names;
  // The first call already delivers a match, so it has to be handled before asking for the next.
  do {
    names.push_back(find.name);
    if (find.name == "a.txt") {
      EXPECT_EQ(find.size, 5);
      EXPECT_EQ(find.attributes, 0);
      EXPECT_EQ(find.processId, -1);
      struct stat status;
      ASSERT_EQ(stat(P("a.txt").c_str(), &status), 0);
      // st_blocks counts units of 512 bytes, whatever block size the file system uses.
      EXPECT_EQ(find.allocatedSize, status.st_blocks * 512);
      EXPECT_EQ(Time_ConvertGMTTmToEncoded(&find.modificationTime), static_cast<double>(status.st_mtime));
    } else {
      EXPECT_EQ(find.attributes, core::file_attributes::kHidden);
    }
  } while (Platform_FindNextFile(handle, &find));
  // Folder entries come in no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".c.TXT", "a.txt"}));
  EXPECT_TRUE(Platform_FindClose(&handle));
  EXPECT_EQ(handle, nullptr);
  // Closing clears the handle, and closing a cleared one succeeds. A null pointer to the handle is
  // refused instead.
  EXPECT_TRUE(Platform_FindClose(&handle));
  EXPECT_FALSE(Platform_FindClose(nullptr));
  EXPECT_FALSE(Platform_FindNextFile(nullptr, &find));

  // "." and ".." come like any other match.
  ASSERT_TRUE(Platform_FindFirstFile(P("*").c_str(), &find, &handle));
  names.clear();
  do names.push_back(find.name);
  while (Platform_FindNextFile(handle, &find));
  Platform_FindClose(&handle);
  // Three files plus the two dot entries.
  EXPECT_EQ(names.size(), 5u);

  EXPECT_FALSE(Platform_FindFirstFile(P("*.none").c_str(), &find, &handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(Platform_FindFirstFile(P("missing/*").c_str(), &find, &handle));
  EXPECT_EQ(Platform_GetLastError(), E(ENOENT));
}

// Each statement runs in a child process that must die with this text on its error output, so the
// test process carries on. The suite name ends in DeathTest, which makes GoogleTest run it ahead
// of the other suites.
TEST(PlatformFileDeathTest, NullPointersAbort) {
  struct stat status;
  EXPECT_DEATH(Platform_LStat(nullptr, &status), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetFileAttributes(nullptr, "/tmp", nullptr), "Pointer is NULL");
  PlatformFind find;
  EXPECT_DEATH(Platform_FindFirstFile("/tmp/*", &find, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_SetFileGroup("/tmp/x", nullptr), "Pointer is NULL");
}

}  // namespace
