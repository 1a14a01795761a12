/*
 * Exercises pipes against the real operating system, named ones as FIFOs in the platform's pipe
 * folder and unnamed ones through their two descriptors. A test writes raw bytes to the far end
 * and calls Pipe_Process, which posts a "Read" notification; the observer decodes its text and
 * appends a chunk to the fixture's record. The observer is registered before each test and removed
 * before the pipe is released. Other tests cover refused names, byte counters and handle checks.
 */
#include "core/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/platform_path.h"
#include "core/platform_pipe.h"
#include "core/thread.h"
#include "tests/core/test_util.h"

namespace {

// Registered during static initialisation, so it is in place before any test runs. Googletest
// takes ownership of the object, and the variable exists to give the call somewhere to run.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// What the observer saw: one chunk per notification, so tests can check how data was divided, and
// the sender of the latest one.
struct Reads {
  std::vector<std::string> chunks;  // decoded
  std::string sender;
};

// The user pointer is the Reads given at registration. The bytes travel as Base64 text in the
// dictionary; if the entry is missing an empty chunk is still added, so the notification is not
// lost from the count.
bool OnRead(void* user, const char*, const char*, const char* sender, void* info) {
  auto* reads = static_cast<Reads*>(user);
  reads->sender = sender;
  const auto text = Dictionary_GetStringByKey(info, "buffer");
  const auto bytes = core::Base64::Decode(text.value_or(""), false);
  reads->chunks.emplace_back(bytes.begin(), bytes.end());
  return true;
}

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipe_ = Pipe_Create();
    NotificationCenter_AddObserver("Pipe", "Read", &reads_, OnRead);
  }
  // Observers go first, so nothing can be delivered to reads_ while the pipe closes. The pointer
  // is null when a test has already released the pipe.
  void TearDown() override {
    NotificationCenter_RemoveObservers(&reads_);
    if (pipe_) Pipe_Release(&pipe_);
  }
  // lstat does not follow links, so a symbolic link to a FIFO does not count as one.
  static bool IsFifo(const std::string& path) {
    struct stat s {};
    return lstat(path.c_str(), &s) == 0 && S_ISFIFO(s.st_mode);
  }
  void* pipe_ = nullptr;
  Reads reads_;
};

TEST_F(PipeTest, NamedPipeLivesInThePipeFolder) {
  // The process number keeps parallel runs from sharing a name.
  const std::string name = "kl-pipe-test-" + std::to_string(getpid());
  const std::string path = Platform_GetPipeDirectory() + name;
  ASSERT_FALSE(Platform_GetPipeDirectory().empty());
  EXPECT_TRUE(Pipe_SetName(pipe_, name.c_str()));
  EXPECT_STREQ(Pipe_GetName(pipe_), name.c_str());
  EXPECT_FALSE(Pipe_IsOpen(pipe_));
  ASSERT_TRUE(Pipe_Open(pipe_));
  EXPECT_TRUE(IsFifo(path));
  // Another process writes; polling announces it.
  const int peer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // Opening a FIFO for writing normally waits for a reader. Pipe_Open already holds the read end,
  // so the call above returns at once.
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "hi", 2), 2);
  close(peer);
  Pipe_Process(pipe_);
  ASSERT_EQ(reads_.chunks.size(), 1u);
  EXPECT_EQ(reads_.chunks[0], "hi");
  // Notification names have a maximum length, so the expected sender is the instance id cut to it.
  EXPECT_EQ(reads_.sender, std::string(Pipe_GetInstanceId(pipe_)).substr(0, kNotificationNameMax));
  EXPECT_EQ(Pipe_GetBytesRead(pipe_), 2);
  // Opening again makes it afresh; releasing removes it.
  ASSERT_TRUE(Pipe_Start(pipe_));
  EXPECT_EQ(Pipe_GetBytesRead(pipe_), 0);
  EXPECT_TRUE(IsFifo(path));
  Pipe_Release(&pipe_);
  EXPECT_EQ(pipe_, nullptr);
  EXPECT_FALSE(IsFifo(path));
}

TEST_F(PipeTest, NamesThatLeaveThePipeFolderAreRefused) {
  // An ordinary file one level above the pipe folder. It must survive as a regular file, which
  // shows that a refused open neither replaces nor removes its target.
  const std::string victim = Platform_GetPipeDirectory() + "../kl-victim-" + std::to_string(getpid());
  std::ofstream(victim) << "data";
  for (const char* name : {"../kl-victim", "a/b", "..", ".", "x\\y"}) {
    Pipe_SetName(pipe_, name);
    EXPECT_FALSE(Pipe_Open(pipe_)) << name;
    EXPECT_FALSE(Pipe_IsOpen(pipe_));
  }
  // The first name in the list lacks the process number; this one leads exactly to the file made
  // above.
  Pipe_SetName(pipe_, ("../kl-victim-" + std::to_string(getpid())).c_str());
  EXPECT_FALSE(Pipe_Open(pipe_));
  struct stat s {};
  ASSERT_EQ(stat(victim.c_str(), &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode));
  unlink(victim.c_str());
}

// A name that fits the handle but not, with the pipe folder before it, the
// platform record is refused with a log line and nothing is made.
TEST_F(PipeTest, APathTooLongForThePlatformRecordIsRefused) {
  test_util::TempDir runtime("kl-runtime");
  std::string folder = runtime.path();
  while (folder.size() < 120) folder += "/" + std::string(30, 'r');
  ASSERT_EQ(system(("mkdir -p -m 700 '" + folder + "'").c_str()), 0);
  // setenv may invalidate the pointer from getenv, so the old value is copied before the variable
  // changes.
  const char* previous = getenv("XDG_RUNTIME_DIR");
  const std::string saved = previous ? previous : "";
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  const std::string directory = Platform_GetPipeDirectory();
  ASSERT_FALSE(directory.empty());
  const std::string name(200, 'n');
  // Guards the test's own premise: the folder has at least 120 characters and the name 200, so
  // together they reach 320.
  ASSERT_GE(directory.size() + name.size(), 320u);
  Pipe_SetName(pipe_, name.c_str());
  EXPECT_STREQ(Pipe_GetName(pipe_), name.c_str());
  bool opened = true;
  const std::string log = test_util::CaptureLog([&] { opened = Pipe_Open(pipe_); });
  EXPECT_FALSE(opened);
  EXPECT_FALSE(Pipe_IsOpen(pipe_));
  EXPECT_NE(log.find("Pipe path is too long (" + directory + name + ")"), std::string::npos) << log;
  EXPECT_EQ(test_util::Shell("ls -A '" + directory + "'"), "");
  // The environment belongs to the whole process; a variable that was absent before is removed and
  // not set to an empty value.
  if (previous)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

// In this mode the pipe is not created, so a name nobody has made must fail to open.
TEST_F(PipeTest, OpenExistingNeedsTheOtherSide) {
  Pipe_SetName(pipe_, ("kl-absent-" + std::to_string(getpid())).c_str());
  EXPECT_TRUE(Pipe_SetOpenExisting(pipe_, true));
  EXPECT_TRUE(Pipe_GetOpenExisting(pipe_));
  EXPECT_FALSE(Pipe_Open(pipe_));
}

// A refused value leaves the earlier one in force.
TEST_F(PipeTest, BufferSizeTakesOnlyPositiveValues) {
  EXPECT_EQ(Pipe_GetBufferSize(pipe_), 0);
  EXPECT_TRUE(Pipe_SetBufferSize(pipe_, 8192));
  EXPECT_FALSE(Pipe_SetBufferSize(pipe_, 0));
  EXPECT_FALSE(Pipe_SetBufferSize(pipe_, -1));
  EXPECT_EQ(Pipe_GetBufferSize(pipe_), 8192);
}

TEST_F(PipeTest, PollingReadsAtMost4096BytesAStep) {
  ASSERT_TRUE(Pipe_Open(pipe_));  // anonymous, this process reads
  Pipe_Process(pipe_);
  EXPECT_TRUE(reads_.chunks.empty());  // nothing waiting, nothing fired
  const int child = Platform_PipeGetSecondNativeHandle(Pipe_GetStandardHandle(pipe_));
  const std::string data(5000, 'z');
  ASSERT_EQ(write(child, data.data(), data.size()), 5000);
  // Of the 5000 bytes the first poll takes 4096 and the second the remaining 904. The third finds
  // nothing and must not post an empty chunk.
  Pipe_Process(pipe_);
  Pipe_Process(pipe_);
  Pipe_Process(pipe_);
  ASSERT_EQ(reads_.chunks.size(), 2u);
  EXPECT_EQ(reads_.chunks[0].size(), 4096u);
  EXPECT_EQ(reads_.chunks[1].size(), 904u);
  EXPECT_EQ(Pipe_GetBytesRead(pipe_), 5000);
}

TEST_F(PipeTest, WritingPipeIsNotPolledAndCountsWhatItWrites) {
  char buffer[8];
  // A closed pipe answers -1, which differs from the 0 of an open pipe with nothing waiting.
  EXPECT_EQ(Pipe_Read(pipe_, buffer, sizeof(buffer)), -1);  // closed
  EXPECT_EQ(Pipe_Write(pipe_, "x", 1), -1);
  EXPECT_TRUE(Pipe_SetIsIn(pipe_, false));
  ASSERT_TRUE(Pipe_Open(pipe_));
  EXPECT_EQ(Pipe_Write(pipe_, "abcd", 4), 4);
  EXPECT_EQ(Pipe_GetBytesWritten(pipe_), 4);
  Pipe_Process(pipe_);
  EXPECT_TRUE(reads_.chunks.empty());
  // The child's end holds what was written.
  const int child = Platform_PipeGetSecondNativeHandle(Pipe_GetStandardHandle(pipe_));
  // Zero-filled, so the four bytes read below form a terminated string.
  char got[8] = {};
  EXPECT_EQ(read(child, got, sizeof(got)), 4);
  EXPECT_STREQ(got, "abcd");
}

TEST_F(PipeTest, ReadTerminatesShortData) {
  ASSERT_TRUE(Pipe_Open(pipe_));
  const int child = Platform_PipeGetSecondNativeHandle(Pipe_GetStandardHandle(pipe_));
  ASSERT_EQ(write(child, "abc", 3), 3);
  char buffer[8];
  // Filling the buffer with a letter means the terminator checked below must have been written by
  // Pipe_Read.
  std::fill(std::begin(buffer), std::end(buffer), 'q');
  EXPECT_EQ(Pipe_Read(pipe_, buffer, sizeof(buffer)), 3);
  EXPECT_STREQ(buffer, "abc");
  // The writing end is still open, so a blocking read would hang here.
  EXPECT_EQ(Pipe_Read(pipe_, buffer, sizeof(buffer)), 0);
}

TEST(PipeHandleTest, ValidHandleAndWrongHandles) {
  void* pipe = Pipe_Create();
  EXPECT_TRUE(Pipe_ValidHandle(pipe));
  EXPECT_FALSE(Pipe_ValidHandle(nullptr));
  void* dictionary = Dictionary_Create();
  EXPECT_FALSE(Pipe_ValidHandle(dictionary));
  EXPECT_DEATH(Pipe_SetName(dictionary, "x"), "Class mismatch pointer .*expected 0xd37c58a8");
  Dictionary_Release(&dictionary);
  // AddRef returns the same pointer with one more reference. Release clears the caller's variable
  // and returns the references left: 1, then 0.
  void* second = Pipe_AddRef(pipe);
  EXPECT_EQ(second, pipe);
  EXPECT_EQ(Pipe_Release(&pipe), 1);
  EXPECT_EQ(pipe, nullptr);
  EXPECT_EQ(Pipe_Release(&second), 0);
}

}  // namespace
