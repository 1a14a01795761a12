/*
 * Drives core::WebRequestAsyncFile against real files in temporary folders. A global environment
 * starts the thread, event queue and async file layers that the writes depend on. Each download
 * test sets the file name first, pushes bytes, and then joins before it reads the file back,
 * because the writes finish in the background. Open failures arrive through the observer. The last
 * test checks the file name filter by itself.
 */
#include "core/downloadfile.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/asyncfile.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "tests/core/test_util.h"

namespace {

class FileEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Thread_Init();
    EventQueue_Init();
    AsyncFile_Init();
  }
  // Tears down in the reverse order of SetUp, so the file layer goes before the queue and threads
  // started ahead of it.
  void TearDown() override {
    AsyncFile_Remove();
    EventQueue_Remove();
    Thread_Remove();
  }
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists only so that
// registration happens during static initialisation, before the tests run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FileEnvironment);

struct Errors : core::WebRequestAsyncFile::Observer {
  void OnFileError(int code, int extended) override {
    this->code = code;
    this->extended = extended;
  }
  int code = 0;
  int extended = 0;
};

std::string Bytes(size_t n) { return test_util::PseudoRandomBytes(n, 7); }

// The last chunk is whatever remains: 300000 bytes in chunks of 16384 make 18 full pushes and one
// of 5088. Empty data pushes nothing. A failed ASSERT leaves only this helper, not the calling
// test.
void PushInChunks(core::WebRequestAsyncFile& file, const std::string& data, size_t chunk) {
  for (size_t at = 0; at < data.size(); at += chunk) {
    const size_t n = std::min(chunk, data.size() - at);
    ASSERT_TRUE(file.Push({reinterpret_cast<const uint8_t*>(data.data() + at), n}));
  }
}

void WaitForWrites(const core::WebRequestAsyncFile& file) {
  while (file.IsPendingWrite()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(DownloadFileTest, WholeBlocksGoOutAsTheyFillAndTheRestAtFlush) {
  test_util::TempDir dir;
  Errors errors;
  core::WebRequestAsyncFile file(errors);
  file.SetFileName(dir.Path("out.bin"));
  const std::string data = Bytes(300000);
  PushInChunks(file, data, 16384);
  WaitForWrites(file);
  // Only two full blocks (262144 bytes) are out; the other 37856 wait for Flush.
  EXPECT_EQ(file.GetBytesWritten(), 2 * 131072);
  file.Flush();
  WaitForWrites(file);
  EXPECT_EQ(file.GetBytesWritten(), 300000);
  file.Join();
  EXPECT_EQ(test_util::ReadFile(dir.Path("out.bin")), data);
  EXPECT_EQ(file.GetStartPosition(), 0);
  EXPECT_EQ(errors.code, 0);
}

TEST(DownloadFileTest, APushOfManyBlocksWritesThemAll) {
  test_util::TempDir dir;
  Errors errors;
  core::WebRequestAsyncFile file(errors);
  file.SetFileName(dir.Path("big.bin"));
  const std::string data = Bytes(5 * 131072 + 17);
  PushInChunks(file, data, data.size());
  WaitForWrites(file);
  EXPECT_EQ(file.GetBytesWritten(), 5 * 131072);
  // There is no Flush here: Join alone must write the 17 leftover bytes and the tail.
  PushInChunks(file, "tail", 4);
  file.Join();
  EXPECT_EQ(test_util::ReadFile(dir.Path("big.bin")), data + "tail");
}

TEST(DownloadFileTest, ResumeOnlyWithRangesAndAnExistingFile) {
  test_util::TempDir dir;
  const std::string path = dir.Path("part.bin");
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges);
    test_util::WriteFile(path, std::string(1000, 'a'));
    Errors errors;
    core::WebRequestAsyncFile file(errors);
    file.allow_resume_ = true;
    file.range_supported_ = ranges;
    file.SetFileName(path);
    // Whether to resume is settled at the first push, so no start position exists before it.
    EXPECT_FALSE(file.GetStartPosition().has_value());
    PushInChunks(file, "bbb", 3);
    EXPECT_EQ(file.GetStartPosition(), ranges ? 1000 : 0);
    file.Join();
    EXPECT_EQ(test_util::ReadFile(path), ranges ? std::string(1000, 'a') + "bbb" : "bbb");
  }
}

TEST(DownloadFileTest, HeadersNameTheFileAndStampIt) {
  test_util::TempDir dir;
  Errors errors;
  core::WebRequestAsyncFile file(errors);
  // The name ends in a slash, so it gives only the folder and the header supplies the rest.
  file.SetFileName(dir.path() + "/");
  file.InspectHeaders("HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"../../evil name.txt\"\r\n"
                      "Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\n\r\n");
  EXPECT_EQ(file.GetFileName(), dir.path() + "/evil name.txt");
  ASSERT_TRUE(file.Push({}));  // an empty answer still makes the file
  file.Join();
  struct stat info {};
  ASSERT_EQ(stat(dir.Path("evil name.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  // The Last-Modified time as seconds since 1970, in UTC.
  EXPECT_EQ(info.st_mtime, 1445412480);
}

TEST(DownloadFileTest, AFileThatCannotBeOpenedReportsTheSystemError) {
  Errors errors;
  core::WebRequestAsyncFile file(errors);
  file.SetFileName("/proc/no/such/folder/x");
  EXPECT_FALSE(file.Push({reinterpret_cast<const uint8_t*>("x"), 1}));
  EXPECT_EQ(errors.code, 964);
  EXPECT_NE(errors.extended, 0);
  EXPECT_FALSE(file.GetStartPosition().has_value());
}

TEST(DownloadFileTest, SafeFileNames) {
  // The part after the last slash or backslash is kept, then refused if empty, a dot name or
  // holding control characters. The literal is split after \x01 because the b would otherwise join
  // the hex escape.
  struct Case {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"report.pdf", "report.pdf"}, {"../../x", "x"},   {"/etc/passwd", "passwd"}, {"a\\b", "b"},
      {"..", nullptr},              {".", nullptr},     {"", nullptr},             {"dir/", nullptr},
      {"a\x01" "b", nullptr},       {"a\x7f", nullptr}, {"..x", "..x"},            {"sp ace", "sp ace"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = core::webget::SafeFileName(c.in);
    if (c.out) {
      EXPECT_EQ(got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in;
    }
  }
}

}  // namespace
