// ctest-labels: tsan
// The copy engine between two installed trees: a first install (remote
// read and write), a rerun that finds every piece in place, a failed
// remote read retried at the time the policy gives, the cap on file
// completions in flight, shutdown, and the trimmed mean of piece times.

#include "base/storagecopy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/repositorypolicy.h"
#include "base/storage.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "core/time.h"
#include "tests/base/storage_rig.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

namespace fs = std::filesystem;
namespace flag = base::copy_flag;

struct File {
  std::string name;
  std::string data;
};

// A version whose files are each padded to whole pieces of 16.
struct Version {
  explicit Version(std::vector<File> list) : files(std::move(list)) {
    std::string doc = R"({"id":"v","files":[)";
    for (size_t i = 0; i < files.size(); ++i) {
      const File& f = files[i];
      const size_t pad = (16 - f.data.size() % 16) % 16;
      stream += f.data + std::string(pad, '\0');
      doc += std::string(i ? "," : "") + "{\"name\":\"" + f.name + "\",\"size\":" + std::to_string(f.data.size()) +
             ",\"pad\":" + std::to_string(pad) + ",\"mtime\":1700000000}";
    }
    if (stream.empty()) stream.assign(16, '\0');
    doc += R"(],"pieces":{"size":16,"digests":[)";
    for (size_t at = 0, i = 0; at < stream.size(); at += 16, ++i)
      doc += std::string(i ? "," : "") + "\"" + storage_rig::B64(storage_rig::Sha1(stream.substr(at, 16))) + "\"";
    doc += "]}}";
    mf = std::make_unique<storage_rig::MetaFile>(doc);
  }
  void WriteTo(const fs::path& root) const {
    for (const File& f : files) std::ofstream(root / f.name, std::ios::binary) << f.data;
  }
  std::vector<File> files;
  std::string stream;
  std::unique_ptr<storage_rig::MetaFile> mf;
};

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Tree : storage_rig::Storage {
  explicit Tree(const fs::path& root) : storage_rig::Storage("{\"type\":\"file\",\"path\":\"" + root.string() + "\"}") {}
};

struct ErrorCall {
  int origin, index, type, code;
};

// An engine between a source tree and a destination tree with a small pool.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("kl_copy_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "src");
    fs::create_directories(root / "dst");
    for (int i = 0; i < 3; ++i) pool.push_back(StorageRequest_Create());
    all = pool;  // owned here: a request in flight at shutdown never comes back
    engine = StorageCopy_Create();
    StorageCopy_SetRequestAcquireCallback(engine, this, [](void*, void* c) -> void* {
      auto* self = static_cast<CopyTest*>(c);
      if (self->pool.empty()) return nullptr;
      void* r = self->pool.back();
      self->pool.pop_back();
      return r;
    });
    StorageCopy_SetRequestReleaseCallback(engine, this, [](void*, void* c, void*& r) {
      static_cast<CopyTest*>(c)->pool.push_back(r);
      r = nullptr;
    });
    StorageCopy_SetSourceCallback(engine, this,
                                  [](void*, void* c) { return &static_cast<CopyTest*>(c)->remote->storage; });
    StorageCopy_SetErrorCallback(engine, this,
                                 [](void*, void* c, void*, int origin, int index, int, int type, int code, int,
                                    double& resume) { return static_cast<CopyTest*>(c)->OnError(origin, index, type, code, resume); });
  }
  void TearDown() override {
    if (engine && StorageCopy_IsAlive(engine)) StorageCopy_Shutdown(engine);
    dest.reset();
    remote.reset();
    StorageCopy_Delete(&engine);
    for (void* r : all) StorageRequest_Delete(&r);
    fs::remove_all(root);
  }
  int OnError(int origin, int index, int type, int code, double& resume) {
    errors.push_back({origin, index, type, code});
    if (on_error) return on_error(resume);
    resume = Time_GetCurrent();
    return base::kResponseReset;
  }
  void Open() {
    remote = std::make_unique<Tree>(root / "src");
    dest = std::make_unique<Tree>(root / "dst");
    ASSERT_TRUE(remote->configured && dest->configured);
    StorageCopy_SetDestHandle(engine, &dest->storage);
  }
  // Runs a copy of v with the flags to its end.
  bool Run(const Version& v, int flags, int maxFiles = 10) {
    StorageCopy_Reset(engine);
    StorageCopy_SetSourceMetaFileHandle(engine, v.mf->handle);
    StorageCopy_SetFlags(engine, flags);
    StorageCopy_SetFileCompletesInFlightMax(engine, maxFiles);
    if (!StorageCopy_Configure(engine)) return false;
    StorageCopy_Start(engine);
    return web_rig::PumpUntil(
        [&] {
          StorageCopy_Process(engine);
          max_files_in_flight = std::max(max_files_in_flight, StorageCopy_GetFilesPendingInFlight(engine));
          return StorageCopy_IsComplete(engine);
        },
        60);
  }

  fs::path root;
  std::vector<void*> pool, all;
  void* engine = nullptr;
  std::unique_ptr<Tree> remote, dest;
  std::vector<ErrorCall> errors;
  std::function<int(double&)> on_error;
  int max_files_in_flight = 0;
};

Version Sample() {
  return Version({{"a", std::string(20, 'a')}, {"empty", ""}, {"c", std::string(40, 'c')}});
}

TEST_F(CopyTest, InstallsIntoAnEmptyTreeThenFindsEverythingInPlace) {
  const Version v = Sample();
  ASSERT_EQ(v.mf->code, 0);
  v.WriteTo(root / "src");
  Open();
  ASSERT_TRUE(Run(v, 0x0C));
  for (const File& f : v.files) EXPECT_EQ(Read(root / "dst" / f.name), f.data) << f.name;
  EXPECT_EQ(StorageCopy_GetPiecesWritten(engine), 5);
  const int64_t written = StorageCopy_GetBytesWritten(engine);
  EXPECT_GT(written, 0);
  EXPECT_EQ(StorageCopy_GetFilesComplete(engine), 3);
  EXPECT_EQ(StorageCopy_GetPiecesComplete(engine), 5);
  EXPECT_EQ(StorageCopy_GetPieceAverageTime(engine), -1);  // fewer than 20 samples
  EXPECT_EQ(StorageCopy_GetRemainingTime(engine), -1);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(pool.size(), 3u);  // every request came back
  {
    void* dump = Dictionary_Create();
    ASSERT_TRUE(StorageCopy_Dump(engine, dump));
    double progress = 0;
    int64_t remaining = -1, total = 0;
    EXPECT_TRUE(Dictionary_GetFloatByKey(dump, "progress", &progress));
    EXPECT_TRUE(Dictionary_GetInt64ByKey(dump, "bytesRemaining", &remaining));
    EXPECT_TRUE(Dictionary_GetInt64ByKey(dump, "bytesTotal", &total));
    EXPECT_EQ(progress, 1.0);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(total, 60);
    Dictionary_Release(&dump);
  }

  // A repair of the intact tree reads and writes nothing remote.
  fs::remove_all(root / "src");
  fs::create_directories(root / "src");
  ASSERT_TRUE(Run(v, flag::kDefault));
  EXPECT_EQ(StorageCopy_GetPiecesWritten(engine), 0);
  EXPECT_EQ(StorageCopy_GetPiecesSkipped(engine), 5);
  EXPECT_EQ(StorageCopy_GetBytesSkipped(engine), written);
  EXPECT_TRUE(errors.empty());
}

TEST_F(CopyTest, FailedRemoteReadIsRetriedAtTheGivenTime) {
  const Version v = Sample();
  v.WriteTo(root / "src");
  fs::remove(root / "src" / "c");
  Open();
  int calls = 0;
  on_error = [&](double& resume) {
    // The source recovers. Only the missing file is written: rewriting the others
    // would truncate them under reads still running.
    if (++calls == 1) std::ofstream(root / "src" / "c", std::ios::binary) << v.files[2].data;
    resume = Time_GetCurrent() + 0.2;
    return int{base::kResponseRetry};
  };
  const double start = Time_GetCurrent();
  ASSERT_TRUE(Run(v, 0x0C));
  EXPECT_GE(Time_GetCurrent() - start, 0.2);  // the retry waited for its time
  ASSERT_GE(calls, 1);  // the pieces of c may fail together before it returns
  for (const ErrorCall& e : errors) {
    EXPECT_EQ(e.origin, base::kOriginRemote);
    EXPECT_EQ(e.type, base::kRequestGet);
    EXPECT_GE(e.index, 2);
  }
  EXPECT_EQ(Read(root / "dst" / "c"), v.files[2].data);
}

// A retry waits on the queue the copy had when it failed; the copy's
// queue is then taken away (as a repository's teardown does) and the copy
// deleted. The retry must leave that queue with it: run later, it would
// touch the deleted copy (AddressSanitizer reports it).
TEST_F(CopyTest, AWaitingRetryLeavesItsQueueWithTheCopy) {
  const Version v = Sample();
  v.WriteTo(root / "src");
  Open();
  fs::remove_all(root / "dst");
  test_util::WriteFile((root / "dst").string(), "a file where the tree goes");  // every write fails
  EventQueue* queue = EventQueue_Create();
  EventQueue_SetThreadId(queue, Thread_GetCurrentId());
  StorageCopy_SetEventQueue(engine, queue);
  int failures = 0;
  on_error = [&](double& resume) {
    ++failures;
    resume = Time_GetCurrent() + 1000;
    return int{base::kResponseRetry};
  };
  StorageCopy_SetSourceMetaFileHandle(engine, v.mf->handle);
  StorageCopy_SetFlags(engine, 0x0C);
  ASSERT_TRUE(StorageCopy_Configure(engine));
  StorageCopy_Start(engine);
  // Every request failed and waits: nothing else is in flight.
  ASSERT_TRUE(web_rig::PumpUntil([&] {
    StorageCopy_Process(engine);
    EventQueue_Flush(queue);
    return failures >= 3;
  }, 60));
  // The order of a repository's teardown: the copy and the storages shut
  // down, the queue taken away, the copy deleted.
  StorageCopy_Shutdown(engine);
  dest.reset();
  remote.reset();
  StorageCopy_SetEventQueue(engine, nullptr);
  StorageCopy_Delete(&engine);
  // Nothing of the copy's waits on the queue any more.
  EXPECT_TRUE(EventQueue_Flush(queue));
  // Far later: whatever still waits on the queue runs now.
  static double later = 0;
  later = Time_GetCurrent() + 5000;
  EventQueue_SetClock([] { return later; });
  EventQueue_Flush(queue);
  EventQueue_SetClock(nullptr);
  EventQueue_Release(&queue);
}

TEST_F(CopyTest, FileCompletionsInFlightAreCapped) {
  std::vector<File> files;
  for (int i = 0; i < 30; ++i) files.push_back({"e" + std::to_string(i), ""});
  files.push_back({"last", std::string(16, 'z')});
  const Version v(files);
  ASSERT_EQ(v.mf->code, 0);
  v.WriteTo(root / "src");
  Open();
  ASSERT_TRUE(Run(v, 0x0C, 10));
  EXPECT_EQ(max_files_in_flight, 10);
  EXPECT_EQ(StorageCopy_GetFilesComplete(engine), 31);
  EXPECT_TRUE(fs::exists(root / "dst" / "e29"));
}

TEST_F(CopyTest, ShutdownEndsTheCopyAtOnce) {
  const Version v = Sample();
  v.WriteTo(root / "src");
  Open();
  StorageCopy_SetSourceMetaFileHandle(engine, v.mf->handle);
  StorageCopy_SetFlags(engine, 0x0C);
  ASSERT_TRUE(StorageCopy_Configure(engine));
  StorageCopy_Start(engine);
  StorageCopy_Process(engine);
  StorageCopy_Shutdown(engine);
  EXPECT_TRUE(StorageCopy_IsComplete(engine));
  EXPECT_FALSE(StorageCopy_IsAlive(engine));
  web_rig::PumpUntil([] { return false; }, 0.3);  // late completions change nothing
  EXPECT_EQ(StorageCopy_GetPiecesWritten(engine), 0);
}

TEST(StorageCopyAverage, TrimsTheFastestAndSlowestOnceThereAreEnough) {
  std::vector<double> samples(100, 1.0);
  EXPECT_EQ(base::internal::StorageCopy_AverageOf(samples.data(), 19), -1);
  samples[0] = 21;  // 20 samples: a plain mean
  EXPECT_DOUBLE_EQ(base::internal::StorageCopy_AverageOf(samples.data(), 20), 2.0);
  for (int i = 0; i < 25; ++i) samples[static_cast<size_t>(i)] = 1000, samples[static_cast<size_t>(99 - i)] = 0;
  EXPECT_DOUBLE_EQ(base::internal::StorageCopy_AverageOf(samples.data(), 100), 1.0);
  EXPECT_DOUBLE_EQ(base::internal::StorageCopy_AverageOf(samples.data(), 250), 1.0);  // the last 100 only
}

using CopyDeathTest = CopyTest;
TEST_F(CopyDeathTest, ResetWhileAliveAborts) {
  const Version v = Sample();
  Open();
  StorageCopy_SetSourceMetaFileHandle(engine, v.mf->handle);
  ASSERT_TRUE(StorageCopy_Configure(engine));
  StorageCopy_Start(engine);
  EXPECT_DEATH(StorageCopy_Reset(engine), "Unable to reset active storage copy");
  StorageCopy_Shutdown(engine);
}

}  // namespace
