#include "core/platform_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/platform_file.h"
#include "tests/core/test_util.h"

namespace {

class PlatformPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static bool IsFifo(const std::string& path) {
    struct stat s {};
    return lstat(path.c_str(), &s) == 0 && S_ISFIFO(s.st_mode);
  }
  test_util::TempDir temp_{"kl-pipe"};
  std::string dir_;
};

int AccessMode(int fd) { return fcntl(fd, F_GETFL) & O_ACCMODE; }

TEST_F(PlatformPipeTest, AnonymousPipeCarriesBytesAndGivesTheChildItsEnd) {
  void* pipe = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&pipe, "", 0, core::pipe_flags::kIn));
  EXPECT_STREQ(Platform_PipeGetPath(pipe), "");
  // This process reads, so the child's end is the write side.
  const int child = Platform_PipeGetSecondNativeHandle(pipe);
  ASSERT_GE(child, 0);
  EXPECT_EQ(AccessMode(child), O_WRONLY);
  EXPECT_TRUE(fcntl(child, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(child, F_GETFL) & O_NONBLOCK);
  char buffer[16];
  int read = -1;
  EXPECT_TRUE(Platform_PipeRead(pipe, buffer, sizeof(buffer), &read));  // empty, non-blocking
  EXPECT_EQ(read, 0);
  ASSERT_EQ(write(child, "hello", 5), 5);
  EXPECT_TRUE(Platform_PipeRead(pipe, buffer, sizeof(buffer), &read));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(read)), "hello");
  // After the child got its copy the parent's goes, so the reader sees the end.
  EXPECT_TRUE(Platform_PipeCloseSecondNativeHandle(pipe));
  EXPECT_EQ(Platform_PipeGetSecondNativeHandle(pipe), -1);
  EXPECT_TRUE(Platform_PipeRead(pipe, buffer, sizeof(buffer), &read));
  EXPECT_EQ(read, 0);
  EXPECT_TRUE(Platform_PipeClose(&pipe));
  EXPECT_EQ(pipe, nullptr);
}

TEST_F(PlatformPipeTest, WritingPipeGivesTheChildTheReadSide) {
  void* pipe = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&pipe, "", 0, 0));
  const int child = Platform_PipeGetSecondNativeHandle(pipe);
  EXPECT_EQ(AccessMode(child), O_RDONLY);
  // The child reads with blocking reads; only this process's end polls.
  EXPECT_FALSE(fcntl(child, F_GETFL) & O_NONBLOCK);
  int written = 0;
  EXPECT_TRUE(Platform_PipeWrite(pipe, "abc", 3, &written));
  EXPECT_EQ(written, 3);
  // Once the child has its end there is nothing left to read here.
  Platform_PipeCloseSecondNativeHandle(pipe);
  char buffer[4];
  int read = 0;
  EXPECT_FALSE(Platform_PipeRead(pipe, buffer, sizeof(buffer), &read));
  Platform_PipeClose(&pipe);
}

TEST_F(PlatformPipeTest, WriteWithoutReaderFailsInsteadOfEndingTheProcess) {
  void* pipe = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&pipe, "", 0, 0));
  Platform_PipeCloseSecondNativeHandle(pipe);  // the reader is gone
  int written = 0;
  errno = 0;
  EXPECT_FALSE(Platform_PipeWrite(pipe, "abc", 3, &written));
  EXPECT_EQ(Platform_GetLastError(), EPIPE + 100000);
  EXPECT_EQ(written, 0);
  Platform_PipeClose(&pipe);
}

TEST_F(PlatformPipeTest, NamedPipeReplacesLeftoverAndIsRemovedOnClose) {
  const std::string path = Path("p");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // left over from an earlier run
  void* pipe = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&pipe, path.c_str(), 0, core::pipe_flags::kIn));
  EXPECT_TRUE(IsFifo(path));
  EXPECT_EQ(std::string(Platform_PipeGetPath(pipe)), path);
  struct stat s {};
  ASSERT_EQ(stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // Another process writes through the file.
  const int peer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "ping", 4), 4);
  close(peer);
  char buffer[8];
  int read = 0;
  EXPECT_TRUE(Platform_PipeRead(pipe, buffer, sizeof(buffer), &read));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(read)), "ping");
  // Both ends are the one descriptor; the child end is not closed for it.
  EXPECT_EQ(Platform_PipeGetSecondNativeHandle(pipe), Platform_PipeGetSecondNativeHandle(pipe));
  Platform_PipeCloseSecondNativeHandle(pipe);
  EXPECT_GE(Platform_PipeGetSecondNativeHandle(pipe), 0);
  Platform_PipeClose(&pipe);
  EXPECT_FALSE(IsFifo(path));
}

TEST_F(PlatformPipeTest, OpenExistingNeedsAFifo) {
  void* pipe = nullptr;
  EXPECT_FALSE(Platform_PipeOpen(&pipe, Path("none").c_str(), 0, core::pipe_flags::kOpenExisting));
  EXPECT_EQ(pipe, nullptr);
  EXPECT_TRUE(Platform_ErrorMissing(Platform_GetLastError()));
  // A regular file is not opened as a pipe.
  const std::string file = Path("file");
  std::ofstream(file) << "data";
  EXPECT_FALSE(Platform_PipeOpen(&pipe, file.c_str(), 0, core::pipe_flags::kOpenExisting));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(Platform_PipeOpen(&pipe, Path("fifo").c_str(), 0, core::pipe_flags::kOpenExisting));
  Platform_PipeClose(&pipe);
}

TEST_F(PlatformPipeTest, SomethingElseAtTheNameIsNeverRemoved) {
  const std::string file = Path("precious");
  std::ofstream(file) << "keep me";
  void* pipe = nullptr;
  EXPECT_FALSE(Platform_PipeOpen(&pipe, file.c_str(), 0, 0));
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  // A symbolic link at the name is not followed or replaced either.
  const std::string link = Path("link");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_FALSE(Platform_PipeOpen(&pipe, link.c_str(), 0, 0));
  struct stat s {};
  EXPECT_EQ(lstat(link.c_str(), &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
}

TEST_F(PlatformPipeTest, EnsureIsFifoAndDup) {
  void* pipe = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&pipe, "", 0, core::pipe_flags::kIn));
  const std::string path = Path("f");
  ASSERT_TRUE(Platform_PipeEnsureIsFifo(pipe, path.c_str(), -1));
  EXPECT_TRUE(IsFifo(path));
  EXPECT_EQ(std::string(Platform_PipeGetPath(pipe)), path);
  // Already named: only the owner may change.
  EXPECT_TRUE(Platform_PipeEnsureIsFifo(pipe, Path("other").c_str(), -1));
  EXPECT_FALSE(IsFifo(Path("other")));

  // Switching to another descriptor drops the FIFO.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int dup = Platform_PipeDup(pipe, pair[0]);
  ASSERT_GE(dup, 0);
  EXPECT_NE(dup, pair[0]);
  EXPECT_FALSE(IsFifo(path));
  EXPECT_STREQ(Platform_PipeGetPath(pipe), "");
  ASSERT_EQ(write(pair[1], "via", 3), 3);
  char buffer[8];
  int read = 0;
  EXPECT_TRUE(Platform_PipeRead(pipe, buffer, sizeof(buffer), &read));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(read)), "via");
  EXPECT_TRUE(Platform_PipeRead(pipe, buffer, sizeof(buffer), &read));  // non-blocking
  EXPECT_EQ(read, 0);
  Platform_PipeClose(&pipe);
  close(pair[0]);
  close(pair[1]);
}

// The record holds 319 characters of path: a longer path would be made in
// full but removed cut at close (another name, and the FIFO left behind).
// It is refused before anything is made.
TEST_F(PlatformPipeTest, PathsLongerThanTheRecordAreRefusedBeforeAnythingIsMade) {
  // Folders that bring the path to the limit.
  std::string folder = dir_;
  while (folder.size() < 250) folder += "/" + std::string(40, 'd');
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  const std::string base = folder + "/";
  const std::string fits = base + std::string(319 - base.size(), 'f');
  const std::string tooLong = base + std::string(320 - base.size(), 'g');
  const std::string wayTooLong = base + std::string(250, 'h');

  void* pipe = nullptr;
  ASSERT_TRUE(Platform_PipeOpen(&pipe, fits.c_str(), 0, core::pipe_flags::kIn));
  EXPECT_EQ(std::string(Platform_PipeGetPath(pipe)), fits);
  Platform_PipeClose(&pipe);
  EXPECT_FALSE(IsFifo(fits));

  for (const std::string& path : {tooLong, wayTooLong}) {
    SCOPED_TRACE(path.size());
    for (int flags : {core::pipe_flags::kIn, 0, core::pipe_flags::kOpenExisting}) {
      errno = 0;
      EXPECT_FALSE(Platform_PipeOpen(&pipe, path.c_str(), 0, flags));
      EXPECT_EQ(errno, ENAMETOOLONG);
      EXPECT_EQ(pipe, nullptr);
    }
    ASSERT_TRUE(Platform_PipeOpen(&pipe, "", 0, core::pipe_flags::kIn));
    errno = 0;
    EXPECT_FALSE(Platform_PipeEnsureIsFifo(pipe, path.c_str(), -1));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(Platform_PipeGetPath(pipe), "");
    Platform_PipeClose(&pipe);
  }
  EXPECT_EQ(test_util::Shell("ls -A '" + folder + "'"), "");
}

TEST(PlatformPipeDeathTest, NullAndWrongRecordsAbort) {
  EXPECT_DEATH(Platform_PipeOpen(nullptr, "", 0, 0), "Pointer is NULL");
  void* pipe = nullptr;
  EXPECT_DEATH(Platform_PipeOpen(&pipe, nullptr, 0, 0), "Pointer is NULL");
  uint32_t wrong[8] = {0x12345678};
  int read = 0;
  char buffer[4];
  EXPECT_DEATH(Platform_PipeRead(wrong, buffer, 4, &read), "Class mismatch pointer .*expected 0x309a40cd");
}

}  // namespace
