#include "core/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "core/platform_file.h"
#include "core/platform_path.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int E(int error) { return error + 100000; }

using test_util::CaptureDebugLog;
using test_util::ReadFile;

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<int> g_sleeps;
void RecordSleep(int milliseconds) { g_sleeps.push_back(milliseconds); }

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    file_ = File_Create();
    g_sleeps.clear();
    core::internal::File_SetRetrySleep(RecordSleep);
  }
  void TearDown() override {
    File_Delete(&file_);
    core::internal::File_SetRetrySleep(nullptr);
    Debug_SetFlags(0);
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  test_util::TempDir temp_{"file_test"};
  fs::path dir_;
  void* file_ = nullptr;
};

TEST_F(FileTest, MissingFileFailsAtOnceAndQuietlyWithTheQuietBit) {
  const std::string missing = P("missing.json");
  std::string log = CaptureDebugLog([&] { EXPECT_FALSE(File_Open(file_, missing.c_str(), 0x21)); });
  EXPECT_EQ(File_GetLastError(file_), E(ENOENT));
  EXPECT_EQ(CountOf(log, "Unable to open file [" + missing + "][00000000](100002 : 000186A2)"), 1) << log;
  EXPECT_THAT(log, HasSubstr("File."));
  EXPECT_THAT(log, Not(HasSubstr("Retrying")));
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_FALSE(File_IsOpen(file_));

  log = CaptureDebugLog([&] { EXPECT_FALSE(File_Open(file_, missing.c_str(), 0xa1)); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(File_GetLastError(file_), E(ENOENT));
}

TEST_F(FileTest, TildeIsTheHomeFolder) {
  EXPECT_EXIT(
      {
        setenv("HOME", dir_.c_str(), 1);
        core::internal::SetConsoleUserProvider([]() -> std::optional<uid_t> { return geteuid(); });
        std::ofstream(P("x.json")) << "{}";
        const bool ok = File_Open(file_, "~//x.json", 0x21) && std::string(File_GetPathPtr(file_)) == P("x.json");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileTest, WritingCreatesParentsAndTruncatesOnRequest) {
  ASSERT_TRUE(File_Open(file_, P("new/sub/file.txt").c_str(), 0x22));
  EXPECT_EQ(File_GetFileSize(file_), 0);
  EXPECT_TRUE(fs::is_regular_file(P("new/sub/file.txt")));
  int32_t count = 0;
  EXPECT_TRUE(File_Write(file_, "hello world", 11, &count));
  EXPECT_EQ(count, 11);
  EXPECT_TRUE(File_Close(file_));
  EXPECT_EQ(std::string(File_GetPathPtr(file_)), P("new/sub/file.txt"));

  // 0x22 keeps the content; the status of the open is what GetFileSize says.
  ASSERT_TRUE(File_Open(file_, P("new/sub/file.txt").c_str(), 0x22));
  EXPECT_EQ(File_GetFileSize(file_), 11);
  File_Close(file_);
  ASSERT_TRUE(File_Open(file_, P("new/sub/file.txt").c_str(), 0x0a));
  File_Close(file_);
  EXPECT_EQ(ReadFile(P("new/sub/file.txt")), "");

  // Read-write with append never creates, though the folder is made.
  EXPECT_FALSE(File_Open(file_, P("other/dir/log.txt").c_str(), 0x13));
  EXPECT_TRUE(fs::is_directory(P("other/dir")));
  EXPECT_FALSE(fs::exists(P("other/dir/log.txt")));
  EXPECT_EQ(File_GetLastError(file_), E(ENOENT));

  std::ofstream(P("app.txt")) << "abc";
  ASSERT_TRUE(File_Open(file_, P("app.txt").c_str(), 0x13));
  EXPECT_TRUE(File_Write(file_, "d", 1, &count));
  File_Close(file_);
  EXPECT_EQ(ReadFile(P("app.txt")), "abcd");

  // A parent that cannot be made fails the open with the open's error.
  std::ofstream(P("plain")) << "x";
  EXPECT_FALSE(File_Open(file_, P("plain/sub/f").c_str(), 0x02));
  EXPECT_EQ(File_GetLastError(file_), E(ENOTDIR));
}

TEST_F(FileTest, AnExistingFileThatWillNotOpenIsRetried) {
  fs::create_directory(P("dir"));
  File_SetRetries(file_, 3);
  const std::string log = CaptureDebugLog([&] { EXPECT_FALSE(File_Open(file_, P("dir").c_str(), 0x22)); });
  EXPECT_EQ(File_GetLastError(file_), E(EISDIR));
  EXPECT_EQ(g_sleeps, (std::vector<int>{1000, 1000}));
  EXPECT_EQ(CountOf(log, "Retrying open file (" + P("dir") + ") (0) [Err: 100021]"), 1) << log;
  EXPECT_EQ(CountOf(log, "Retrying open file (" + P("dir") + ") (1) [Err: 100021]"), 1) << log;
  EXPECT_EQ(CountOf(log, "Retrying"), 2);
  EXPECT_EQ(CountOf(log, "Unable to open file"), 1);

  // No attempts: fails at once.
  g_sleeps.clear();
  File_SetRetries(file_, 0);
  std::ofstream(P("f")) << "x";
  EXPECT_FALSE(File_Open(file_, P("f").c_str(), 0x21));
  EXPECT_TRUE(g_sleeps.empty());
}

TEST_F(FileTest, ReadPeekSeekLengthAndTruncate) {
  std::ofstream(P("data")) << "0123456789abcdefghij";
  ASSERT_TRUE(File_Open(file_, P("data").c_str(), 0x23));
  char a[11] = {}, b[11] = {};
  int32_t count = 0;
  ASSERT_TRUE(File_Peek(file_, a, 10, &count));
  EXPECT_EQ(count, 10);
  ASSERT_TRUE(File_Read(file_, b, 10, &count));
  EXPECT_STREQ(a, b);
  EXPECT_STREQ(b, "0123456789");

  int64_t position = -1, length = -1;
  ASSERT_TRUE(File_Length(file_, &length));
  EXPECT_EQ(length, 20);
  ASSERT_TRUE(File_Tell(file_, &position));
  EXPECT_EQ(position, 10);
  ASSERT_TRUE(File_Seek(file_, -2, SEEK_END));
  ASSERT_TRUE(File_Read(file_, a, 10, &count));
  EXPECT_EQ(count, 2);
  // The end: false, nothing read, no error.
  EXPECT_FALSE(File_Read(file_, a, 10, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(File_GetLastError(file_), 0);

  ASSERT_TRUE(File_TruncateAt(file_, 5));
  ASSERT_TRUE(File_Length(file_, &length));
  EXPECT_EQ(length, 5);
  EXPECT_TRUE(File_Flush(file_));
  EXPECT_FALSE(File_Seek(file_, -100, SEEK_SET));
  EXPECT_EQ(File_GetLastError(file_), E(EINVAL));
  double modified = 0;
  EXPECT_TRUE(File_GetModifiedTime(file_, &modified));
  EXPECT_NEAR(modified, static_cast<double>(time(nullptr)), 60);

  // The handle is a stream.
  Stream* stream = File_GetStreamHandle(file_);
  ASSERT_TRUE(File_Seek(file_, 0, SEEK_SET));
  EXPECT_EQ(Stream_Read(stream, a, 3), 3);
  EXPECT_TRUE(Stream_Write(stream, "XY", 2, &count));
  EXPECT_TRUE(Stream_Close(stream));
  EXPECT_EQ(ReadFile(P("data")), "012XY");
  EXPECT_FALSE(File_IsOpen(file_));
  EXPECT_EQ(File_GetFileSize(file_), 20);  // as the open saw it
}

TEST_F(FileTest, CallsWithoutAnOpenFile) {
  char buffer[4];
  int32_t count = 7;
  const std::string log = CaptureDebugLog([&] {
    EXPECT_FALSE(File_Read(file_, buffer, 4, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(File_GetLastError(file_), 9);
    EXPECT_FALSE(File_Write(file_, "x", 1, &count));
    EXPECT_FALSE(File_Seek(file_, 0, SEEK_SET));
    int64_t value = 5;
    EXPECT_FALSE(File_Length(file_, &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(File_Flush(file_));
  });
  EXPECT_THAT(log, HasSubstr("No file handle is open - cannot read [] (4)"));
  EXPECT_THAT(log, HasSubstr("No file handle is open - cannot write [] (1)"));
  EXPECT_THAT(log, HasSubstr("No file handle is open - cannot seek"));
  EXPECT_THAT(log, HasSubstr("No file handle is open - cannot tell"));
  EXPECT_THAT(log, HasSubstr("No file handle is open - cannot flush"));
  EXPECT_TRUE(File_Close(file_));
}

TEST_F(FileTest, DescriptorZeroIsAnOpenFile) {
  std::ofstream(P("z")) << "zero";
  EXPECT_EXIT(
      {
        close(0);
        char buffer[8] = {};
        int32_t count = 0;
        const bool ok = File_Open(file_, P("z").c_str(), 0x21) && File_IsOpen(file_) &&
                        File_Read(file_, buffer, 8, &count) && count == 4 && File_Close(file_) &&
                        !File_IsOpen(file_);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileTest, PermissionDeniedAsAnUnprivilegedUser) {
  std::ofstream(P("secret")) << "x";
  chmod(P("secret").c_str(), 0600);
  chmod(dir_.c_str(), 0755);
  const std::string path = P("secret");
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
    if (geteuid() == 0) _exit(100);
    void* file = File_Create();
    File_SetRetries(file, 1);
    const bool ok = !File_Open(file, path.c_str(), 0x21) && File_GetLastError(file) == E(EACCES) &&
                    std::strcmp(Platform_TranslateError(File_GetLastError(file)), "AccessDenied") == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot switch to an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FileTest, ReferencesAndDelete) {
  std::ofstream(P("r")) << "r";
  ASSERT_TRUE(File_Open(file_, P("r").c_str(), 0x21));
  void* other = file_;
  File_Delete(&other);  // the last reference closes and frees
  EXPECT_EQ(other, nullptr);
  file_ = File_Create();
}

using FileDeathTest = FileTest;

TEST_F(FileDeathTest, ProgrammingErrorsAbort) {
  std::ofstream(P("a")) << "a";
  ASSERT_TRUE(File_Open(file_, P("a").c_str(), 0x21));
  EXPECT_DEATH(File_Open(file_, P("b").c_str(), 0x21),
               "Assertion failed \\(self->handle == 0\\) Previous file \\[.*/a\\] must be closed before opening "
               "\\[.*/b\\]");
  File_Close(file_);
  EXPECT_DEATH(File_Open(file_, P("a").c_str(), 0x08), "Unknown mode \\[8\\]");
  int notAFile[16] = {};
  int32_t count = 0;
  EXPECT_DEATH(File_Read(notAFile, notAFile, 1, &count), "Class mismatch pointer");
  EXPECT_DEATH(File_Read(nullptr, notAFile, 1, &count), "Pointer is NULL");
  EXPECT_DEATH(File_Read(file_, nullptr, 1, &count), "Pointer is NULL");
}

}  // namespace

TEST_F(FileTest, SizeOfAFileOpenedThroughALinkIsTheTargetsSize) {
  std::ofstream(P("target")) << std::string(5000, 'x');
  fs::create_symlink(P("target"), P("link"));
  ASSERT_TRUE(File_Open(file_, P("link").c_str(), 0x1));
  EXPECT_EQ(File_GetFileSize(file_), 5000);
}
