// The cleanup against a storage whose erases the test answers by hand (on a
// fake clock): which names and pieces are erased, the cap of eleven in
// flight, the three answers of the error policy, the time estimates and
// what carries across runs; then against a real installed tree: folders
// collapse, nothing outside the tree is touched, a case-only rename keeps
// both spellings, and a folder another user can write is left alone.

#include "base/storagecleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/localtrust.h"
#include "base/repositoryerror.h"
#include "base/storage.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/time.h"
#include "tests/base/storage_rig.h"
#include "tests/core/test_util.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

namespace fs = std::filesystem;

double g_now = 1000;
double FakeNow() { return g_now; }

struct FakeClock {
  FakeClock() {
    g_now = 1000;
    Time_CurrentOverride(FakeNow);
  }
  ~FakeClock() { Time_CurrentOverride(nullptr); }
};

// A backend that records each erase and leaves it for the test to answer.
struct Erase {
  base::StorageOperation* operation;
  std::string name;  // file erase
  int32_t index;     // piece erase
};

std::mutex g_mutex;
std::vector<Erase> g_erases;

void* FakeCreate() { return &g_erases; }
bool FakeDelete(void** backend) {
  *backend = nullptr;
  return true;
}
bool FakeLog(void*, void*, LogPrintFunction) { return true; }
bool FakeConfigure(void*, base::Storage*, void*, void*, int*) { return true; }
bool FakeShutdown(void*, base::Storage*) { return true; }
bool FakeActive(void*, base::Storage*, bool) { return true; }
bool FakeDump(void*, base::Storage*, void*) { return true; }
void FakeIO(void*, void*, StorageRequestMember*, base::StorageOperation* operation) { operation->Complete(501, 0); }
void FakePieceErase(void*, void*, int32_t index, base::StorageOperation* operation) {
  std::lock_guard lock(g_mutex);
  g_erases.push_back({operation, "", index});
}
void FakeFileErase(void*, const base::FileListMember* file, base::StorageOperation* operation) {
  std::lock_guard lock(g_mutex);
  g_erases.push_back({operation, file->name, -1});
}

const base::StorageInterface kFakeFiles = {"StorageFakeFile", FakeCreate,     FakeDelete,    FakeLog,  FakeConfigure,
                                           FakeShutdown,      FakeActive,     FakeDump,      FakeIO,   FakeIO,
                                           FakePieceErase,    FakeFileErase,  FakeFileErase};
// Piece mode is chosen by the table's name.
const base::StorageInterface kFakePieces = {"StorageHTTPPiece", FakeCreate,     FakeDelete,    FakeLog,  FakeConfigure,
                                            FakeShutdown,       FakeActive,     FakeDump,      FakeIO,   FakeIO,
                                            FakePieceErase,     FakeFileErase,  FakeFileErase};

std::string Document(const std::vector<std::string>& names, const std::vector<std::string>& pieces = {}) {
  std::string doc = R"({"id":"v","files":[)";
  for (size_t i = 0; i < names.size(); ++i)
    doc += std::string(i ? "," : "") + R"({"name":")" + names[i] + R"(","size":0})";
  doc += R"(],"pieces":{"size":16,"digests":[)";
  for (size_t i = 0; i < pieces.size(); ++i)
    doc += std::string(i ? "," : "") + "\"" + storage_rig::B64(storage_rig::Sha1(pieces[i])) + "\"";
  return doc + "]}}";
}

std::vector<std::string> Numbered(int count, const std::string& prefix = "f") {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

std::vector<std::string> g_log;
bool CaptureLog(void*, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_log.push_back(line);
  return true;
}

// The dump's values.
struct Dumped {
  explicit Dumped(void* cleanup) : handle(Dictionary_Create()) { StorageCleanup_Dump(cleanup, handle); }
  ~Dumped() { Dictionary_Release(&handle); }
  int64_t Int(const char* key) {
    int64_t value = -1;
    Dictionary_GetInt64ByKey(handle, key, &value);
    return value;
  }
  double Float(const char* key) {
    double value = -2;
    Dictionary_GetFloatByKey(handle, key, &value);
    return value;
  }
  void* handle;
};

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_mutex);
      g_erases.clear();
    }
    g_log.clear();
    Storage_SetEventQueue(&storage, nullptr);
    cleanup = StorageCleanup_Create();
    StorageCleanup_SetStorageHandle(cleanup, &storage);
    StorageCleanup_SetEventQueue(cleanup, nullptr);
    StorageCleanup_SetLogCallback(cleanup, nullptr, CaptureLog);
    StorageCleanup_SetErrorCallback(cleanup, this,
                                    [](void*, void* c, int32_t count, int32_t item, int32_t code, int32_t, double& resume) {
                                      auto* self = static_cast<CleanupTest*>(c);
                                      self->calls.push_back({count, item, code});
                                      return self->answer(resume);
                                    });
  }
  void TearDown() override {
    // Answer whatever is still out, so that the storage ends idle.
    StorageCleanup_Delete(&cleanup);
    AnswerAll(0);
    web_rig::PumpUntil([] { return false; }, 0.05);
  }

  void Use(const base::StorageInterface* table) { Storage_SetInterface(&storage, table); }
  // Source and destination documents, then Start.
  void Run(const std::string& source, const std::string& dest) {
    src = std::make_unique<storage_rig::MetaFile>(source);
    ASSERT_EQ(src->code, 0);
    StorageCleanup_SetSourceMetaFileHandle(cleanup, src->handle);
    if (dest.empty()) {
      StorageCleanup_SetBlankDestMetaFileHandle(cleanup);
    } else {
      dst = std::make_unique<storage_rig::MetaFile>(dest);
      ASSERT_EQ(dst->code, 0);
      StorageCleanup_SetDestMetaFileHandle(cleanup, dst->handle);
    }
    StorageCleanup_Start(cleanup);
  }
  // Waits until the storage has been asked for count erases in all.
  bool Asked(size_t count) {
    return web_rig::PumpUntil([&] {
      std::lock_guard lock(g_mutex);
      return g_erases.size() >= count;
    });
  }
  size_t AskedNow() {
    std::lock_guard lock(g_mutex);
    return g_erases.size();
  }
  // Answers erase i; its result reaches the cleanup through the main queue
  // at once (the completion is posted from this thread, due now).
  void Answer(size_t i, int code) {
    base::StorageOperation* operation;
    {
      std::lock_guard lock(g_mutex);
      operation = g_erases.at(i).operation;
      g_erases.at(i).operation = nullptr;
    }
    if (!operation) return;
    operation->Complete(code, 0);
    EventQueue_Flush(nullptr);
  }
  void AnswerAll(int code) {
    for (size_t i = 0; i < AskedNow(); ++i) Answer(i, code);
  }
  // Answers every erase until the cleanup completes.
  bool Drain() {
    return web_rig::PumpUntil([&] {
      StorageCleanup_Process(cleanup);
      AnswerAll(0);
      return StorageCleanup_IsComplete(cleanup);
    });
  }
  size_t Find(const std::string& name) {
    std::lock_guard lock(g_mutex);
    for (size_t i = 0; i < g_erases.size(); ++i)
      if (g_erases[i].name == name) return i;
    return g_erases.size();
  }
  std::set<std::string> ErasedNames() {
    std::lock_guard lock(g_mutex);
    std::set<std::string> names;
    for (const Erase& e : g_erases) names.insert(e.name);
    return names;
  }

  struct Call {
    int32_t count, item, code;
  };
  std::vector<Call> calls;
  std::function<int(double&)> answer = [](double&) { return base::kResponseRetry; };
  base::Storage storage;
  void* cleanup = nullptr;
  std::unique_ptr<storage_rig::MetaFile> src, dst;
  FakeClock clock;
};

TEST_F(CleanupTest, FileModeKeepsNamesAndFoldersTheDestinationStillUses) {
  Use(&kFakeFiles);
  Run(Document({"data/a.bin", "data", "Readme.txt", "old/x.txt", "keep.txt", "Sub/File.DAT", "datum"}),
      Document({"data/b.bin", "README.TXT", "keep.txt", "sub/file.dat", "new.txt"}));
  EXPECT_EQ(StorageCleanup_GetItemsTotal(cleanup), 7);
  ASSERT_TRUE(Drain());
  // "data" is the folder of data/b.bin; names match without regard to case;
  // "datum" only shares a prefix without the slash.
  EXPECT_EQ(ErasedNames(), (std::set<std::string>{"data/a.bin", "old/x.txt", "datum"}));
  EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 7);
  EXPECT_FALSE(StorageCleanup_IsAlive(cleanup));
  Dumped dump(cleanup);
  EXPECT_EQ(dump.Int("filesErased"), 3);
  EXPECT_DOUBLE_EQ(dump.Float("progress"), 1.0);
}

TEST_F(CleanupTest, BlankDestinationErasesEveryFile) {
  Use(&kFakeFiles);
  Run(Document({"a", "b/c", "b/d/e"}), "");
  ASSERT_TRUE(Drain());
  EXPECT_EQ(ErasedNames(), (std::set<std::string>{"a", "b/c", "b/d/e"}));
}

TEST_F(CleanupTest, PieceModeKeepsAPieceWhoseDigestTheDestinationHasAnywhere) {
  Use(&kFakePieces);
  Run(Document({}, {"p0", "p1", "p2", "p3", "p4"}), Document({}, {"x", "p3", "y", "p0"}));
  ASSERT_TRUE(Drain());
  std::vector<int32_t> indexes;
  {
    std::lock_guard lock(g_mutex);
    for (const Erase& e : g_erases) indexes.push_back(e.index);
  }
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<int32_t>{1, 2, 4}));
  EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 5);
}

TEST_F(CleanupTest, ElevenInFlightAndMoreOnlyAsErasesFinish) {
  Use(&kFakeFiles);
  Run(Document(Numbered(30)), "");
  StorageCleanup_Process(cleanup);
  ASSERT_TRUE(Asked(11));
  StorageCleanup_Process(cleanup);
  web_rig::PumpUntil([] { return false; }, 0.05);
  EXPECT_EQ(AskedNow(), 11u);
  EXPECT_EQ(base::internal::StorageCleanup_GetInFlight(cleanup), 11);
  for (size_t i = 0; i < 3; ++i) Answer(i, 0);
  StorageCleanup_Process(cleanup);
  ASSERT_TRUE(Asked(14));
  web_rig::PumpUntil([] { return false; }, 0.05);
  EXPECT_EQ(AskedNow(), 14u);
  EXPECT_EQ(base::internal::StorageCleanup_GetInFlight(cleanup), 11);
  // Not complete while the last erases are out. Only erases asked before
  // the count was read are answered: more may be asked meanwhile, and the
  // last one must stay out.
  for (size_t asked; (asked = AskedNow()) < 30;) {
    for (size_t i = 0; i < asked; ++i) Answer(i, 0);
    StorageCleanup_Process(cleanup);
    Asked(std::min<size_t>(30, asked + 1));
  }
  StorageCleanup_Process(cleanup);
  EXPECT_FALSE(StorageCleanup_IsComplete(cleanup));
  EXPECT_TRUE(StorageCleanup_IsAlive(cleanup));
  ASSERT_TRUE(Drain());
  EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 30);
}

TEST_F(CleanupTest, RetryWaitsForItsResumeTimeAndIgnoreCountsAsErased) {
  Use(&kFakeFiles);
  Run(Document({"a", "b"}), "");
  answer = [](double& resume) {
    resume = Time_GetCurrent() + 15;
    return base::kResponseRetry;
  };
  StorageCleanup_Process(cleanup);
  ASSERT_TRUE(Asked(2));
  // The pool may start the two in either order.
  const size_t a = Find("a"), b = Find("b");
  Answer(a, 964);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].count, 0);
  EXPECT_EQ(calls[0].item, 0);
  EXPECT_EQ(calls[0].code, 964);
  g_now += 14.9;
  web_rig::PumpUntil([] { return false; }, 0.05);
  EXPECT_EQ(AskedNow(), 2u);
  g_now += 0.1;
  ASSERT_TRUE(Asked(3));
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_erases[2].name, "a");
  }
  // The second failure sees the count of the first; Ignore finishes it.
  answer = [](double&) { return base::kResponseIgnore; };
  Answer(2, 964);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].count, 1);
  Answer(b, 0);
  ASSERT_TRUE(Drain());
  Dumped dump(cleanup);
  EXPECT_EQ(dump.Int("filesErased"), 2);
  EXPECT_EQ(dump.Int("itemsComplete"), 2);
}

TEST_F(CleanupTest, ResetAndRetryWithoutDelayStartTheEraseAgainAtOnce) {
  Use(&kFakePieces);
  Run(Document({}, {"p0"}), "");
  int answers = 0;
  answer = [&](double&) { return answers++ == 0 ? base::kResponseReset : base::kResponseRetry; };
  StorageCleanup_Process(cleanup);
  ASSERT_TRUE(Asked(1));
  Answer(0, 964);
  ASSERT_TRUE(Asked(2));
  Answer(1, 989);
  ASSERT_TRUE(Asked(3));
  Answer(2, 0);
  ASSERT_TRUE(Drain());
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].count, 1);
}

TEST_F(CleanupTest, WithoutACallbackAFailureIsRetried) {
  Use(&kFakeFiles);
  StorageCleanup_SetErrorCallback(cleanup, nullptr, nullptr);
  Run(Document({"a"}), "");
  StorageCleanup_Process(cleanup);
  ASSERT_TRUE(Asked(1));
  Answer(0, 501);  // not supported fails like any other erase
  ASSERT_TRUE(Asked(2));
  Answer(1, 0);
  ASSERT_TRUE(Drain());
}

TEST_F(CleanupTest, AverageTimeSetsTheExtremesAsideAndFilesErasedCarriesAcrossRuns) {
  Use(&kFakeFiles);
  Run(Document(Numbered(100)), "");
  // Item i takes 0.01 s (i < 25), 1 + (i - 25) / 100 s (i < 55), or 50 s.
  auto duration = [](size_t i) { return i < 25 ? 0.01 : i < 55 ? 1 + static_cast<double>(i - 25) / 100 : 50.0; };
  size_t next = 0;
  for (size_t finished = 0; finished < 80;) {
    const double start = g_now;
    StorageCleanup_Process(cleanup);
    const size_t batch = std::min<size_t>(11, 80 - finished);
    ASSERT_TRUE(Asked(next + 11));
    for (size_t k = 0; k < batch; ++k, ++next, ++finished) {
      g_now = start + duration(next);
      Answer(next, 0);
      if (finished + 1 == 19) {
        EXPECT_EQ(StorageCleanup_GetItemAverageTime(cleanup), -1);
        EXPECT_EQ(StorageCleanup_GetRemainingTime(cleanup), -1);
      }
      if (finished + 1 == 20) {
        EXPECT_NEAR(StorageCleanup_GetItemAverageTime(cleanup), 0.01, 1e-9);
      }
    }
    g_now = start + 100;
  }
  // 80 samples: the mean of the middle 30 (1.00 .. 1.29); 20 items left,
  // ten at a time.
  EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 80);
  EXPECT_NEAR(StorageCleanup_GetItemAverageTime(cleanup), 1.145, 1e-9);
  EXPECT_NEAR(StorageCleanup_GetRemainingTime(cleanup), 1.145 * 20 / 10, 1e-9);
  ASSERT_TRUE(Drain());
  EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 100);

  // A second run over 10 items starts its counts over; filesErased goes on.
  Run(Document(Numbered(10, "g")), "");
  Dumped dump(cleanup);
  EXPECT_EQ(dump.Int("itemsTotal"), 10);
  EXPECT_EQ(dump.Int("itemsComplete"), 0);
  EXPECT_EQ(dump.Float("progress"), 0);
  EXPECT_EQ(dump.Int("filesErased"), 100);
  ASSERT_TRUE(Drain());
  EXPECT_EQ(Dumped(cleanup).Int("filesErased"), 110);
}

TEST_F(CleanupTest, ShutdownDropsFailuresAndNeverCompletes) {
  Use(&kFakeFiles);
  Run(Document(Numbered(5)), "");
  StorageCleanup_Process(cleanup);
  ASSERT_TRUE(Asked(5));
  StorageCleanup_Shutdown(cleanup);
  EXPECT_TRUE(StorageCleanup_IsAlive(cleanup));  // erases are still out
  Answer(0, 964);
  EXPECT_TRUE(calls.empty());
  Answer(1, 0);  // one that got through still counts
  EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 1);
  AnswerAll(964);
  StorageCleanup_Process(cleanup);
  EXPECT_FALSE(StorageCleanup_IsAlive(cleanup));
  EXPECT_FALSE(StorageCleanup_IsComplete(cleanup));
  EXPECT_EQ(AskedNow(), 5u);
}

TEST_F(CleanupTest, AnswersOfAnEarlierRunAreNotCountedInTheNext) {
  Use(&kFakeFiles);
  Run(Document(Numbered(4)), "");
  answer = [](double& resume) {
    resume = Time_GetCurrent() + 60;
    return base::kResponseRetry;
  };
  StorageCleanup_Process(cleanup);
  ASSERT_TRUE(Asked(4));
  Answer(3, 964);  // a retry waits a minute
  StorageCleanup_Shutdown(cleanup);
  Run(Document({"x"}), "");
  EXPECT_EQ(base::internal::StorageCleanup_GetInFlight(cleanup), 3);  // the retry went with its run
  for (size_t i = 0; i < 3; ++i) Answer(i, 0);
  EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 0);
  // Complete without waiting for the old retry's minute.
  ASSERT_TRUE(Drain());
  EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 1);
  EXPECT_EQ(AskedNow(), 5u);
}

TEST_F(CleanupTest, DeleteWithErasesOutAndARetryWaiting) {
  Use(&kFakeFiles);
  Run(Document(Numbered(4)), "");
  answer = [](double& resume) {
    resume = Time_GetCurrent() + 60;
    return base::kResponseRetry;
  };
  StorageCleanup_Process(cleanup);
  ASSERT_TRUE(Asked(4));
  Answer(0, 964);
  StorageCleanup_Delete(&cleanup);
  EXPECT_EQ(cleanup, nullptr);
  // The late answers find the cleanup still there (the sanitizer build
  // would see a use after free), and the retry never fires.
  for (size_t i = 1; i < 4; ++i) {
    base::StorageOperation* operation;
    {
      std::lock_guard lock(g_mutex);
      operation = g_erases[i].operation;
      g_erases[i].operation = nullptr;
    }
    operation->Complete(0, 0);
  }
  g_now += 120;
  web_rig::PumpUntil([] { return false; }, 0.1);
  EXPECT_EQ(AskedNow(), 4u);
}

using CleanupDeathTest = CleanupTest;

TEST_F(CleanupDeathTest, BrokenInvariantsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Use(&kFakeFiles);
  Run(Document({"a"}), "");
  EXPECT_DEATH(StorageCleanup_Start(cleanup), "Assertion failed \\(!self->alive\\) Cleanup already running");
  answer = [](double&) { return 7; };
  StorageCleanup_Process(cleanup);
  ASSERT_TRUE(Asked(1));
  EXPECT_DEATH(
      {
        std::lock_guard lock(g_mutex);
        g_erases[0].operation->Complete(964, 0);
        web_rig::PumpUntil([] { return false; }, 5);
      },
      "Unhandled StorageCleanup error response \\(7\\)");
}

// Against a real tree.
class CleanupTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    fs::create_directories(Root());
    fs::create_directories(dir.Path("outside"));
    g_log.clear();
  }
  std::string Root() { return dir.Path("install"); }
  void Write(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories(fs::path(Root() + "/" + name).parent_path());
    test_util::WriteFile(Root() + "/" + name, bytes);
  }
  bool Exists(const std::string& name) { return fs::exists(fs::symlink_status(Root() + "/" + name)); }
  // Erases what source has and dest lacks from the tree; true once complete.
  bool Clean(const std::vector<std::string>& source, const std::vector<std::string>& dest) {
    return CleanDocuments("file", Document(source), Document(dest));
  }
  bool CleanDocuments(const std::string& type, const std::string& source, const std::string& dest) {
    storage_rig::Storage tree("{\"type\":\"" + type + "\",\"path\":\"" + Root() + "\"}");
    if (!tree.configured) return false;
    storage_rig::MetaFile s(source), d(dest);
    void* cleanup = StorageCleanup_Create();
    StorageCleanup_SetLogCallback(cleanup, nullptr, CaptureLog);
    StorageCleanup_SetStorageHandle(cleanup, &tree.storage);
    StorageCleanup_SetSourceMetaFileHandle(cleanup, s.handle);
    StorageCleanup_SetDestMetaFileHandle(cleanup, d.handle);
    StorageCleanup_Start(cleanup);
    const bool done = web_rig::PumpUntil([&] {
      StorageCleanup_Process(cleanup);
      return StorageCleanup_IsComplete(cleanup);
    });
    erased = Dumped(cleanup).Int("filesErased");
    StorageCleanup_Delete(&cleanup);
    return done;
  }
  test_util::TempDir dir{"kl_cleanup"};
  int64_t erased = 0;
};

TEST_F(CleanupTreeTest, ErasesCollapsesAndStaysInsideTheTree) {
  for (const char* name : {"a.txt", "data/a.bin", "data/b.bin", "deep/x/y/z.txt"}) Write(name);
  test_util::WriteFile(dir.Path("outside/victim.txt"), "keep");
  fs::create_directory_symlink(dir.Path("outside"), Root() + "/evil");
  ASSERT_TRUE(Clean({"a.txt", "data/a.bin", "data/b.bin", "deep/x/y/z.txt", "evil/victim.txt"},
                    {"a.txt", "data/b.bin"}));
  EXPECT_TRUE(Exists("a.txt"));
  EXPECT_TRUE(Exists("data/b.bin"));
  EXPECT_FALSE(Exists("data/a.bin"));
  EXPECT_FALSE(Exists("deep"));  // emptied folders collapse
  EXPECT_EQ(test_util::ReadFile(dir.Path("outside/victim.txt")), "keep");
}

// The pending storage: piece objects the new version has no digest for go,
// with their two-letter folders.
TEST_F(CleanupTreeTest, PieceObjectsTheNewVersionLacksGo) {
  auto object = [](const std::string& piece) {
    const std::string hex = test_util::Hex(storage_rig::Sha1(piece));
    return "pieces/" + hex.substr(0, 2) + "/" + hex + ".vemrapiece";
  };
  const std::vector<std::string> pieces = {"p0", "p1", "p2", "p3"};
  for (const std::string& p : pieces) Write(object(p), p);
  ASSERT_TRUE(CleanDocuments("filePiece", Document({}, pieces), Document({}, {"q", "p1"})));
  EXPECT_EQ(erased, 3);
  for (const std::string& p : pieces) {
    EXPECT_EQ(Exists(object(p)), p == "p1") << p;
    if (p != "p1" && object(p).substr(0, 9) != object("p1").substr(0, 9)) {
      EXPECT_FALSE(Exists(fs::path(object(p)).parent_path().string())) << p;
    }
  }
}

// An open decision kept as it is: names match without regard to case, so on
// a case-sensitive file system the old spelling stays beside the new one.
TEST_F(CleanupTreeTest, CaseOnlyRenameKeepsTheOldSpellingOnLinux) {
  Write("Readme.txt", "old");
  Write("README.TXT", "new");
  ASSERT_TRUE(Clean({"Readme.txt"}, {"README.TXT"}));
  EXPECT_TRUE(Exists("Readme.txt"));
  EXPECT_TRUE(Exists("README.TXT"));
  EXPECT_EQ(erased, 0);
}

TEST_F(CleanupTreeTest, AFolderAnotherUserCanWriteIsTreatedAsMissing) {
  Write("old.txt");
  ASSERT_EQ(::chmod(Root().c_str(), 0777), 0);
  ASSERT_TRUE(Clean({"old.txt"}, {}));
  EXPECT_TRUE(Exists("old.txt"));
  EXPECT_EQ(erased, 0);
  ASSERT_FALSE(g_log.empty());
  EXPECT_NE(g_log.back().find("treated as missing"), std::string::npos) << g_log.back();
  // Private again, it is cleaned.
  ASSERT_EQ(::chmod(Root().c_str(), 0755), 0);
  ASSERT_TRUE(Clean({"old.txt"}, {}));
  EXPECT_FALSE(Exists("old.txt"));
}

TEST(LocalTrustTest, WhoElseCanWrite) {
  test_util::TempDir dir("kl_trust");
  ASSERT_FALSE(dir.path().empty());
  const std::string base = dir.path();
  auto make = [&](const std::string& name, mode_t mode) {
    fs::create_directories(base + "/" + name);
    ::chmod((base + "/" + name).c_str(), mode);
  };
  make("private", 0755);
  test_util::WriteFile(base + "/private/meta.json", "{}");
  make("group", 0775);
  make("world", 0777);
  make("sticky", 01777);
  test_util::WriteFile(base + "/sticky/meta.json", "{}");
  test_util::WriteFile(base + "/world/meta.json", "{}");
  test_util::WriteFile(base + "/private/open.json", "{}");
  ::chmod((base + "/private/open.json").c_str(), 0666);
  fs::create_symlink(base + "/world/meta.json", base + "/private/link.json");
  struct Case {
    std::string path;
    bool foreign;
  } cases[] = {
      {base + "/private", false},
      {base + "/private/meta.json", false},
      {base + "/private/missing/meta.json", false},  // judged by its folders
      {base + "/private/open.json", true},
      {base + "/group", true},
      {base + "/world", true},
      {base + "/world/meta.json", true},           // its folder lets others replace it
      {base + "/world/missing.json", true},
      {base + "/sticky/meta.json", false},         // a sticky folder keeps our entries ours
      {base + "/sticky", true},                    // but is no install folder
      {base + "/private/link.json", true},         // where the link leads counts
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(base::LocalTrust_IsWritableByOthers(c.path, &why), c.foreign) << c.path << " " << why;
  }
  if (::geteuid() == 0) {
    make("theirs", 0755);
    ASSERT_EQ(::chown((base + "/theirs").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(base::LocalTrust_IsWritableByOthers(base + "/theirs"));
    EXPECT_TRUE(base::LocalTrust_IsWritableByOthers(base + "/theirs/meta.json"));
  }
}

}  // namespace
