// ctest-labels: tsan
#include "core/asyncfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/meter.h"

namespace {

using namespace std::chrono_literals;
namespace mode = core::async_file_mode;
namespace fs = std::filesystem;

template <typename F>
bool WaitFor(F condition, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Completions of one test, counted and recorded.
struct Sink {
  std::atomic<int> calls{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int> errors{0};
  std::atomic<int> last_error{-1};
  std::atomic<int> last_bytes{-1};
};

bool Count(AsyncFileStruct*, void* user, int64_t, uint8_t*, int bytes, int error) {
  auto* sink = static_cast<Sink*>(user);
  sink->bytes += bytes;
  if (error) ++sink->errors;
  sink->last_error = error;
  sink->last_bytes = bytes;
  ++sink->calls;
  return true;
}

class AsyncFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AsyncFile_Init();
    char pattern[] = "/tmp/asyncfile_testXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = AsyncFile_Create();
  }
  void TearDown() override {
    if (file_) {
      AsyncFile_Close(file_);
      AsyncFile_Release(&file_);
    }
    AsyncFile_Remove();
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  AsyncFileStruct* file_ = nullptr;
};

TEST_F(AsyncFileTest, ManyRandomWritesEqualTheModelAndReadBack) {
  constexpr int kSize = 4 << 20;
  std::vector<uint8_t> model(kSize, 0);
  ASSERT_TRUE(AsyncFile_Open(file_, Path("model.bin").c_str(), mode::kRead | mode::kWrite));
  Sink sink;
  std::mt19937 random(11);
  std::vector<uint8_t> scratch(200000);
  int64_t written = 0;
  int ops = 0;
  // Overlapping writes on one handle have no defined order: keep them apart.
  for (int64_t offset = 0; offset < kSize; ++ops) {
    const int size = std::min<int>(static_cast<int>(random() % 150000) + 1, kSize - static_cast<int>(offset));
    for (int i = 0; i < size; ++i) scratch[i] = static_cast<uint8_t>(random());
    std::copy_n(scratch.begin(), size, model.begin() + offset);
    ASSERT_TRUE(AsyncFile_Write(file_, offset, scratch.data(), size, &sink, Count));
    std::fill(scratch.begin(), scratch.end(), 0xEE);  // reused at once
    written += size;
    offset += size + static_cast<int64_t>(random() % 3000);
  }
  ASSERT_TRUE(WaitFor([&] { return sink.calls == ops; }));
  EXPECT_EQ(sink.errors, 0);
  EXPECT_EQ(sink.bytes, written);
  EXPECT_EQ(AsyncFile_GetMeterRW(file_)->GetOverallUsage().second, written);
  EXPECT_FALSE(AsyncFile_HasPendingWrites(file_));

  // Read back in pieces through the engine.
  std::vector<uint8_t> back(kSize, 0xAB);
  Sink reads;
  constexpr int kPiece = 1 << 20;
  for (int offset = 0; offset < kSize; offset += kPiece)
    AsyncFile_Read(file_, offset, back.data() + offset, kPiece, &reads, Count);
  ASSERT_TRUE(WaitFor([&] { return reads.calls == kSize / kPiece; }));
  ASSERT_TRUE(AsyncFile_Close(file_));
  const std::string disk = ReadAll(Path("model.bin"));
  // The last write may end before kSize; the file ends there.
  ASSERT_LE(disk.size(), model.size());
  EXPECT_EQ(std::memcmp(disk.data(), model.data(), disk.size()), 0);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + static_cast<long>(disk.size()), model.begin()));
  EXPECT_EQ(AsyncFile_GetMeterRW(file_)->GetOverallUsage().first, static_cast<int64_t>(disk.size()));
}

TEST_F(AsyncFileTest, ConcurrentIssuersFromSeveralThreads) {
  constexpr int kThreads = 8, kPerThread = 64, kBlock = 4096;
  ASSERT_TRUE(AsyncFile_Open(file_, Path("threads.bin").c_str(), mode::kWrite));
  Sink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<uint8_t> block(kBlock);
      for (int i = 0; i < kPerThread; ++i) {
        const int index = i * kThreads + t;
        std::fill(block.begin(), block.end(), static_cast<uint8_t>(index));
        AsyncFile_Write(file_, int64_t{index} * kBlock, block.data(), kBlock, &sink, Count);
      }
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(AsyncFile_Close(file_));  // waits for every write
  EXPECT_EQ(sink.calls, kThreads * kPerThread);
  const std::string disk = ReadAll(Path("threads.bin"));
  ASSERT_EQ(disk.size(), size_t{kThreads * kPerThread * kBlock});
  for (size_t i = 0; i < disk.size(); i += kBlock) ASSERT_EQ(static_cast<uint8_t>(disk[i]), (i / kBlock) & 0xFF);
}

TEST_F(AsyncFileTest, MissingFileForWritingGetsItsParents) {
  const std::string path = Path("a/b/c/new.bin");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(AsyncFile_Open(file_, path.c_str(), 0x102));  // write, no cache
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_TRUE(AsyncFile_IsOpen(file_));
  EXPECT_EQ(AsyncFile_GetOpenFlags(file_), 0x102);
  EXPECT_EQ(AsyncFile_GetPath(file_), path);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(AsyncFileTest, OpenFailuresAndAttempts) {
  const std::string missing = Path("missing.bin");
  EXPECT_FALSE(AsyncFile_Open(file_, missing.c_str(), mode::kRead | mode::kQuietMissing));
  EXPECT_EQ(AsyncFile_GetLastError(file_), ENOENT + 100000);
  EXPECT_FALSE(AsyncFile_Open(file_, missing.c_str(), mode::kRead | mode::kWrite | mode::kExisting));
  EXPECT_FALSE(fs::exists(missing));

  // A directory exists but cannot be opened for writing (also as root).
  const std::string directory = Path("adir");
  fs::create_directory(directory);
  auto timed = [&](int attempts) {
    AsyncFile_SetRetries(file_, attempts);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(AsyncFile_Open(file_, directory.c_str(), mode::kWrite));
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(timed(1), 80ms);
  EXPECT_EQ(AsyncFile_GetLastError(file_), EISDIR + 100000);
  EXPECT_GE(timed(3), 290ms);
  EXPECT_LT(timed(0), 50ms);
  EXPECT_FALSE(AsyncFile_IsOpen(file_));

  // No attempt at all leaves an existing file untouched.
  std::ofstream(Path("keep.bin")) << "keep";
  AsyncFile_SetRetries(file_, 0);
  EXPECT_FALSE(AsyncFile_Open(file_, Path("keep.bin").c_str(), mode::kWrite | mode::kTruncate));
  EXPECT_EQ(ReadAll(Path("keep.bin")), "keep");
}

// Opening beneath a folder takes regular files only and never waits: a
// FIFO fails at once (an open of one without a writer would wait for
// ever; after five seconds a writer comes, so that a wait fails the test
// instead of hanging it), and so does a folder. A regular file opened so
// blocks again for its transfers.
TEST_F(AsyncFileTest, OpeningBeneathAFolderTakesRegularFilesOnly) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  fs::create_directory(Path("folder"));
  std::ofstream(Path("plain.bin")) << "plain";
  const int root = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct Case {
    const char* name;
    int mode, error;
  } cases[] = {
      {"fifo", mode::kRead | mode::kShareRead, ENXIO},
      {"fifo", mode::kRead | mode::kWrite | mode::kNoFollow, ENXIO},
      {"fifo", mode::kWrite, ENXIO},
      {"folder", mode::kRead, EISDIR},
      {"folder", mode::kRead | mode::kWrite, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.mode));
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
      if (done) return;
      const int fd = open(Path("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      std::this_thread::sleep_for(100ms);
      if (fd >= 0) close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(AsyncFile_OpenAt(file_, root, c.name, Path(c.name).c_str(), c.mode));
    done = true;
    watchdog.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(AsyncFile_GetLastError(file_), c.error + 100000);
    EXPECT_FALSE(AsyncFile_IsOpen(file_));
  }
  ASSERT_TRUE(AsyncFile_OpenAt(file_, root, "plain.bin", Path("plain.bin").c_str(), mode::kRead | mode::kWrite));
  EXPECT_EQ(fcntl(AsyncFile_GetDescriptor(file_), F_GETFL) & O_NONBLOCK, 0);
  close(root);
}

TEST_F(AsyncFileTest, OffsetsStayAbsoluteAfterOpeningAtTheEnd) {
  std::ofstream(Path("resume.bin")) << "0123456789";
  ASSERT_TRUE(AsyncFile_Open(file_, Path("resume.bin").c_str(), 0x113));
  int64_t position = -1;
  EXPECT_TRUE(AsyncFile_Tell(file_, &position));
  EXPECT_EQ(position, 10);
  Sink sink;
  AsyncFile_Write(file_, 2, reinterpret_cast<const uint8_t*>("ab"), 2, &sink, Count);
  uint8_t buffer[32] = {};
  ASSERT_TRUE(WaitFor([&] { return sink.calls == 1; }));
  AsyncFile_Read(file_, 0, buffer, sizeof buffer, &sink, Count);
  ASSERT_TRUE(WaitFor([&] { return sink.calls == 2; }));
  EXPECT_EQ(sink.last_bytes, 10);  // short at the end of the file
  EXPECT_EQ(sink.last_error, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 10), "01ab456789");
  AsyncFile_Close(file_);
  EXPECT_EQ(ReadAll(Path("resume.bin")), "01ab456789");
}

TEST_F(AsyncFileTest, TruncatingOpenAndSyncOperations) {
  std::ofstream(Path("t.bin")) << "0123456789";
  ASSERT_TRUE(AsyncFile_Open(file_, Path("t.bin").c_str(), mode::kRead | mode::kWrite | mode::kTruncate));
  int64_t size = -1;
  EXPECT_TRUE(AsyncFile_GetFilesizeBytes(file_, &size));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(AsyncFile_TruncateAt(file_, 100));
  EXPECT_TRUE(AsyncFile_GetFilesizeBytes(file_, &size));
  EXPECT_EQ(size, 100);
  EXPECT_TRUE(AsyncFile_Seek(file_, 5, SEEK_SET));
  int64_t position = 0;
  EXPECT_TRUE(AsyncFile_Tell(file_, &position));
  EXPECT_EQ(position, 5);

  EXPECT_TRUE(AsyncFile_SetModifiedTime(file_, 1'600'000'000.0));
  double time = 0;
  EXPECT_TRUE(AsyncFile_GetModifiedTime(file_, &time));
  EXPECT_DOUBLE_EQ(time, 1'600'000'000.0);

  int attributes = -1;
  EXPECT_TRUE(AsyncFile_GetAttributes(file_, &attributes));
  EXPECT_EQ(attributes & 0x3B, 0);
  EXPECT_TRUE(AsyncFile_SetAttributes(file_, 0x08));
  EXPECT_TRUE(AsyncFile_GetAttributes(file_, &attributes));
  EXPECT_EQ(attributes & 0x08, 0x08);

  const std::string renamed = Path("renamed.bin");
  EXPECT_TRUE(AsyncFile_Rename(file_, renamed.c_str()));
  EXPECT_EQ(AsyncFile_GetPath(file_), renamed);
  EXPECT_TRUE(fs::exists(renamed));
  EXPECT_FALSE(fs::exists(Path("t.bin")));
  EXPECT_FALSE(AsyncFile_Rename(file_, Path("no/such/dir/x").c_str()));
  EXPECT_EQ(AsyncFile_GetLastError(file_), ENOENT + 100000);
}

TEST_F(AsyncFileTest, CompletionErrorsArePlainErrnos) {
  ASSERT_TRUE(AsyncFile_Open(file_, "/dev/full", mode::kWrite | mode::kRead | mode::kExisting));
  Sink sink;
  const uint8_t data[16] = {};
  AsyncFile_Write(file_, 0, data, sizeof data, &sink, Count);
  ASSERT_TRUE(WaitFor([&] { return sink.calls == 1; }));
  EXPECT_EQ(sink.last_error, ENOSPC);
  EXPECT_EQ(AsyncFile_GetLastError(file_), ENOSPC);
  uint8_t buffer[4];
  AsyncFile_Read(file_, 0, buffer, -1, &sink, Count);
  ASSERT_TRUE(WaitFor([&] { return sink.calls == 2; }));
  EXPECT_EQ(sink.last_error, EINVAL);
  EXPECT_EQ(sink.last_bytes, 0);
}

TEST_F(AsyncFileTest, WithoutTheEngineOperationsFailAtOnceWithEbadf) {
  AsyncFile_Close(file_);
  AsyncFile_Remove();
  ASSERT_TRUE(AsyncFile_Open(file_, Path("x.bin").c_str(), mode::kWrite));
  Sink sink;
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_TRUE(AsyncFile_Write(file_, 0, data, 4, &sink, Count));
  EXPECT_EQ(sink.calls, 1);  // on this thread, before returning
  EXPECT_EQ(sink.last_error, EBADF);
  EXPECT_EQ(AsyncFile_GetPendingWrites(file_), 0);
  AsyncFile_Close(file_);
  AsyncFile_Init();
}

// Blocks the completion until released, so the test sees writes pending.
struct Gate {
  std::promise<void> entered;
  std::shared_future<void> open;
  std::atomic<bool> restricted_ok{false};
  std::atomic<bool> closed_inside{false};
  bool close_inside = false;
};

bool Hold(AsyncFileStruct* file, void* user, int64_t, uint8_t*, int, int) {
  auto* gate = static_cast<Gate*>(user);
  // The last pending operation may use the restricted calls on its thread.
  int64_t size = 0;
  gate->restricted_ok = AsyncFile_GetFilesizeBytes(file, &size) && AsyncFile_Seek(file, 0, SEEK_SET);
  gate->entered.set_value();
  gate->open.wait();
  if (gate->close_inside) gate->closed_inside = AsyncFile_Close(file);
  return true;
}

TEST_F(AsyncFileTest, PendingWritesDecideSizeAndTruncation) {
  ASSERT_TRUE(AsyncFile_Open(file_, Path("p.bin").c_str(), mode::kRead | mode::kWrite));
  std::promise<void> release;
  Gate gate;
  gate.open = release.get_future().share();
  const uint8_t data[10] = {};
  AsyncFile_Write(file_, 5000, data, sizeof data, &gate, Hold);
  gate.entered.get_future().wait();
  EXPECT_TRUE(gate.restricted_ok);
  EXPECT_TRUE(AsyncFile_HasPendingWrites(file_));
  int64_t size = 0;
  EXPECT_TRUE(AsyncFile_GetFilesizeBytes(file_, &size));
  EXPECT_EQ(size, 5010);
  EXPECT_TRUE(AsyncFile_TruncateAt(file_, 6000));
  EXPECT_DEATH(AsyncFile_TruncateAt(file_, 10), "Not allowed while asynchronous read/write operations are active");
  EXPECT_DEATH(AsyncFile_Seek(file_, 0, SEEK_SET),
               "Assertion failed \\(!self->HasPendingOperations\\(\\)\\) Not allowed");
  release.set_value();
  ASSERT_TRUE(WaitFor([&] { return !AsyncFile_HasPendingWrites(file_); }));
}

TEST_F(AsyncFileTest, CloseFromTheLastCompletionReturns) {
  ASSERT_TRUE(AsyncFile_Open(file_, Path("c.bin").c_str(), mode::kWrite));
  std::promise<void> release;
  Gate gate;
  gate.open = release.get_future().share();
  gate.close_inside = true;
  release.set_value();
  const uint8_t data[3] = {7, 8, 9};
  AsyncFile_Write(file_, 0, data, 3, &gate, Hold);
  ASSERT_TRUE(WaitFor([&] { return gate.closed_inside.load(); }));
  EXPECT_FALSE(AsyncFile_IsOpen(file_));
  EXPECT_EQ(ReadAll(Path("c.bin")), "\x07\x08\x09");
}

TEST_F(AsyncFileTest, ReleasingWithWritesQueuedLosesNothing) {
  constexpr int kWrites = 50;
  ASSERT_TRUE(AsyncFile_Open(file_, Path("r.bin").c_str(), mode::kWrite));
  Sink sink;
  std::vector<uint8_t> block(65536, 0x5A);
  for (int i = 0; i < kWrites; ++i)
    AsyncFile_Write(file_, int64_t{i} * 65536, block.data(), 65536, &sink, Count);
  AsyncFile_Release(&file_);  // the handle goes after its last completion
  ASSERT_TRUE(WaitFor([&] { return sink.calls == kWrites; }));
  AsyncFile_Remove();  // returns once the deleted handle has closed its file
  EXPECT_EQ(fs::file_size(Path("r.bin")), size_t{kWrites} * 65536);
  AsyncFile_Init();
}

TEST_F(AsyncFileTest, RemoveWaitsForOpenFilesAndClosesRaceSafely) {
  ASSERT_TRUE(AsyncFile_Open(file_, Path("w.bin").c_str(), mode::kWrite));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    AsyncFile_Remove();
    removed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed);
  // Two closers at once: both return, the descriptor goes once.
  std::thread other([&] { EXPECT_TRUE(AsyncFile_Close(file_)); });
  EXPECT_TRUE(AsyncFile_Close(file_));
  other.join();
  remover.join();
  EXPECT_TRUE(removed);
  AsyncFile_Init();
}

TEST(AsyncFileDeathTest, ProgrammingErrorsAbort) {
  AsyncFile_Init();
  AsyncFileStruct* file = AsyncFile_Create();
  EXPECT_DEATH(AsyncFile_Open(file, "/tmp/x", 0x04), "Unknown mode \\[4\\]");
  uint8_t buffer[1];
  EXPECT_DEATH(AsyncFile_Read(file, 0, buffer, 1, nullptr, nullptr),
               "Assertion failed \\(self->handle != -1\\) Attempted to use an invalid handle");
  ASSERT_TRUE(AsyncFile_Open(file, "/dev/null", mode::kRead));
  EXPECT_DEATH(AsyncFile_Open(file, "/dev/zero", mode::kRead),
               "Previous file \\[/dev/null\\] must be closed before opening \\[/dev/zero\\]");
  EXPECT_DEATH(AsyncFile_Init(), "AsyncFile already initialized");
  EXPECT_DEATH(AsyncFile_IsOpen(nullptr), "Pointer is NULL");
  AsyncFile_Close(file);
  AsyncFile_Release(&file);
  AsyncFile_Remove();
}

}  // namespace
