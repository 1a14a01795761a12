// The offset cache (its eviction order and counters) and the delta source:
// the producer's deltas rebuild the new version's pieces from the old
// installed tree, and windows that leave the old version are refused.

#include "base/storagedelta.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/offsetcache.h"
#include "tests/base/storage_rig.h"

namespace {

// The tests drive the offset cache through its C functions, then the delta source, first alone and
// then on versions R1 and R2 made by the content producer. In the full path a storage reads a
// delta object and calls AskSource for the old bytes. AskSource points the delta request at R1's
// metafile and starts StorageDelta_Get, which reads the installed R1 tree through a second
// storage. SourceDone then completes the waiting operation. The last test skips the outer storage
// and hands hand-made windows straight to StorageDelta_Get.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

using storage_rig::Json;
using storage_rig::MetaFile;
using storage_rig::Request;
using storage_rig::Result;

// Reads one counter out of a fresh dump, which counts neither as a hit nor as a miss. The value
// starts at -1, a number no test expects.
int64_t Counter(void* cache, const char* key) {
  void* dump = Dictionary_Create();
  OffsetCache_Dump(cache, dump);
  int64_t value = -1;
  Dictionary_GetInt64ByKey(dump, key, &value);
  Dictionary_Release(&dump);
  return value;
}

// A probe with no buffer is still a real get: it counts as a hit or a miss, adds the run's full
// length to readBytes and makes the offset the most recently used. Adding a probe therefore shifts
// the expected counters and the eviction order.
bool Has(void* cache, int64_t offset) {
  int32_t length = 0;
  return OffsetCache_Get(cache, offset, nullptr, 0, &length);
}

TEST(OffsetCache, EvictsTheLeastRecentlyUsedAndRefusesRunsLargerThanItself) {
  void* cache = OffsetCache_Create();
  storage_rig::Lines lines;
  OffsetCache_SetLogCallback(cache, &lines, storage_rig::Lines::Print);
  OffsetCache_SetSize(cache, 100);
  const std::vector<uint8_t> bytes(150, 7);
  OffsetCache_Put(cache, 1000, bytes.data(), 60);
  OffsetCache_Put(cache, 2000, bytes.data(), 30);
  OffsetCache_Put(cache, 3000, bytes.data(), 50);  // 60 goes, 30 stays
  EXPECT_EQ(Counter(cache, "used"), 80);
  EXPECT_FALSE(Has(cache, 1000));
  EXPECT_TRUE(Has(cache, 2000));
  EXPECT_TRUE(Has(cache, 3000));
  // Used again, 2000 outlives 3000 when room is needed.
  EXPECT_TRUE(Has(cache, 2000));
  // 80 bytes are in use and 40 more would make 120, so the least recently used run must go. That
  // is 3000 with its 50 bytes, which leaves 30 + 40 = 70.
  OffsetCache_Put(cache, 4000, bytes.data(), 40);
  EXPECT_TRUE(Has(cache, 2000));
  EXPECT_FALSE(Has(cache, 3000));
  // A repeated offset only refreshes, even with other bytes.
  const std::vector<uint8_t> other(30, 9);
  EXPECT_TRUE(OffsetCache_Put(cache, 2000, other.data(), 30));
  uint8_t out[30];
  int32_t length = 0;
  ASSERT_TRUE(OffsetCache_Get(cache, 2000, out, 30, &length));
  EXPECT_EQ(out[0], 7);
  // A run of 150 can never fit in 100, yet everything is evicted before the put gives up, hence 0
  // bytes used.
  OffsetCache_Put(cache, 5000, bytes.data(), 150);
  EXPECT_EQ(Counter(cache, "used"), 0);
  EXPECT_TRUE(lines.Has("Unable to clear enough cache space (150)"));
  const int64_t hits = Counter(cache, "hits"), misses = Counter(cache, "misses");
  // The hits are three probes of 2000, one of 3000 and the get with a buffer. The misses are 1000
  // and 3000, each probed after its eviction.
  EXPECT_EQ(hits, 5);
  EXPECT_EQ(misses, 2);
  EXPECT_EQ(Counter(cache, "readBytes"), 30 + 50 + 30 + 30 + 30);
  // Evicting everything keeps the counters; only the reset below clears them.
  OffsetCache_AllocEvictAll(cache);
  EXPECT_EQ(Counter(cache, "hits"), hits);
  OffsetCache_Reset(cache);
  EXPECT_EQ(Counter(cache, "hits"), 0);
  EXPECT_EQ(Counter(cache, "readBytes"), 0);
  // Size 0: nothing kept, nothing counted.
  OffsetCache_SetSize(cache, 0);
  EXPECT_FALSE(OffsetCache_Put(cache, 1, bytes.data(), 10));
  EXPECT_FALSE(Has(cache, 1));
  EXPECT_EQ(Counter(cache, "misses"), 0);
  OffsetCache_Delete(&cache);
}

TEST(OffsetCacheDeathTest, AnEmptyRunAborts) {
  void* cache = OffsetCache_Create();
  OffsetCache_SetSize(cache, 100);
  const uint8_t byte = 0;
  // The death test runs the put in a child process, so the cache here survives and still has to be
  // deleted.
  EXPECT_DEATH(OffsetCache_Put(cache, 1, &byte, 0), "OffsetCache length must be greater than 0");
  OffsetCache_Delete(&cache);
}

TEST(StorageDelta, ConfigurationAndCounters) {
  void* delta = StorageDelta_Create();
  storage_rig::Lines lines;
  StorageDelta_SetLogCallback(delta, &lines, storage_rig::Lines::Print);
  Json empty("{}"), app(storage_rig::kAppConfig), own(R"({"deltaCacheSize":100})");
  // Neither dictionary holds the size, so configuring fails; below, the second dictionary supplies
  // it.
  EXPECT_FALSE(StorageDelta_Configure(delta, empty.root, empty.root));
  EXPECT_TRUE(lines.Has("Configuration dictionary missing deltaCacheSize"));
  EXPECT_TRUE(StorageDelta_Configure(delta, app.root, own.root));
  void* dump = Dictionary_Create();
  StorageDelta_Dump(delta, dump);
  int64_t size = 0;
  EXPECT_TRUE(Dictionary_GetInt64ByPath(dump, "cache.size", &size));
  EXPECT_EQ(size, 100);
  Dictionary_Release(&dump);
  StorageDelta_Delete(&delta);
}

// ---- Deltas of the producer ------------------------------------------------------

// Writes the files of a produced version below root.
void Install(const std::string& version, const std::string& root) {
  // Each file is cut out of the version's one stream by the offset and size in the model. Names
  // may contain folders, so the parent is created before the write.
  const std::string stream = test_util::ReadFile(version + "/stream.bin");
  Json model(test_util::ReadFile(version + "/model.json"));
  void* files = nullptr;
  Dictionary_GetListByKey(model.root, "files", &files);
  for (int i = 0; i < Dictionary_ItemGetCount(files); ++i) {
    void* f = nullptr;
    Dictionary_GetDictionaryByIndex(files, i, &f);
    int64_t offset = 0, size = 0;
    Dictionary_GetInt64ByKey(f, "offset", &offset);
    Dictionary_GetInt64ByKey(f, "size", &size);
    const std::string path = root + "/" + Dictionary_GetStringByKey(f, "name").value_or("");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test_util::WriteFile(path, stream.substr(static_cast<size_t>(offset), static_cast<size_t>(size)));
  }
}

// R1 must be produced first because R2 evolves from it. Only R1 is installed, since it plays the
// old version that deltas read from.
struct Rig {
  Rig() {
    std::string out;
    EXPECT_EQ(content_rig::Produce("version " + dir.Path("R1") + " --id R1 --seed 11 --files 12 --piece-size 64", &out), 0)
        << out;
    EXPECT_EQ(content_rig::Produce("version " + dir.Path("R2") + " --id R2 --evolve " + dir.Path("R1") + " --seed 12", &out), 0)
        << out;
    Install(dir.Path("R1"), dir.Path("tree"));
  }
  // The deltas the producer made (padded targets or not, gzip or not).
  Json Deltas(const std::string& options) {
    // The delta files land below R2, where the test's remote storage looks for them; the returned
    // JSON is the producer's list of what it made.
    std::string out;
    EXPECT_EQ(content_rig::Produce("delta " + dir.Path("R2") + " " + dir.Path("R1") + " " + options, &out), 0) << out;
    return Json(out);
  }
  // Initialised before the constructor body runs, so the paths used there are valid although the
  // member is declared last.
  test_util::TempDir dir{"kl_delta"};
};

// Borrowed handles: the test owns both, and they must outlive each storage that has this context
// in its callback.
struct DeltaContext {
  void* delta;
  void* old_metafile;
};

// The user pointer is the operation that AskSource passed on. Both codes go through unchanged, so
// a failed source read fails the outer get.
bool SourceDone(void*, void*, void* user, int32_t code, int32_t codeEx) {
  static_cast<base::StorageOperation*>(user)->Complete(code, codeEx);
  return true;
}

// The source piece numbers in a delta count pieces of the old version, so the old metafile has to
// be set before the get starts. The delta request must already exist, which is why the tests call
// StorageRequest_InitDeltaRequestHandle first.
bool AskSource(base::StorageOperations*, void* context, void* request, base::StorageOperation* operation) {
  auto* c = static_cast<DeltaContext*>(context);
  StorageRequest_SetMetaFileHandle(StorageRequest_GetDeltaRequestHandle(request), c->old_metafile);
  return StorageDelta_Get(c->delta, request, operation, SourceDone);
}

// Swaps the piece format by text search. The match runs from the key to the first quote followed
// by a comma, and the added 2 takes in those two characters. The key must therefore be present and
// have another member after it.
std::string App(const std::string& pieceFormat) {
  std::string app = storage_rig::kAppConfig;
  const size_t at = app.find("\"pieceFormat\":");
  const size_t end = app.find("\",", at) + 2;
  return app.replace(at, end - at, "\"pieceFormat\":\"" + pieceFormat + "\",");
}

TEST(StorageDelta, TheProducersDeltasRebuildTheNewPieces) {
  if (!test_util::HavePython() || access("/usr/bin/xdelta3", X_OK) != 0) GTEST_SKIP() << "python3 and xdelta3";
  Rig rig;
  MetaFile v1(test_util::ReadFile(rig.dir.Path("R1/metafile.json")));
  MetaFile v2(test_util::ReadFile(rig.dir.Path("R2/metafile.json")));
  ASSERT_EQ(v1.code, 0);
  ASSERT_EQ(v2.code, 0);
  storage_rig::Storage local("{\"type\":\"file\",\"path\":\"" + rig.dir.Path("tree") + "\"}");
  ASSERT_TRUE(local.configured);
  void* delta = StorageDelta_Create();
  Json app(storage_rig::kAppConfig);
  StorageDelta_Configure(delta, app.root, nullptr);
  StorageDelta_SetSourceHandle(delta, &local.storage);
  DeltaContext context{delta, v1.handle};
  // Reading every old piece first shows that the installed tree is intact, so a later failure
  // points to the delta path.
  for (int32_t k = 0; k < MetaFile_GetPieceList(v1.handle).count; ++k) {
    Request plain(v1.handle, {k});
    EXPECT_EQ(local.Get(plain.handle).code, 0) << "old piece " << k;
  }
  const std::string deltaPath = "delta/R2/R1/{targetDigest}.vemradelta";
  int rebased = 0;
  for (const char* options : {"", "--padded --gzip"}) {
    SCOPED_TRACE(options);
    Json made = rig.Deltas(options);
    void* list = nullptr;
    ASSERT_TRUE(Dictionary_GetListByKey(made.root, "deltas", &list));
    ASSERT_GT(Dictionary_ItemGetCount(list), 0);
    storage_rig::Storage remote("{\"type\":\"filePiece\",\"flags\":\"vcdiff\",\"path\":\"" + rig.dir.Path("R2") + "\"}",
                                App(deltaPath));
    ASSERT_TRUE(remote.configured);
    Storage_SetDeltaSourceCallback(&remote.storage, &context, AskSource);
    for (int i = 0; i < Dictionary_ItemGetCount(list); ++i) {
      void* item = nullptr;
      Dictionary_GetDictionaryByIndex(list, i, &item);
      int32_t index = 0;
      bool moved = false;
      Dictionary_GetInt32ByKey(item, "index", &index);
      Dictionary_GetBooleanByKey(item, "rebased", &moved);
      // Adds 1 for each delta marked as rebased, over both option sets.
      rebased += moved;
      Request r(v2.handle, {index});
      StorageRequest_InitDeltaRequestHandle(r.handle);
      EXPECT_EQ(remote.Get(r.handle).code, 0) << index;
    }
  }
  // The fixture holds deltas whose encoder trimmed the source segment.
  EXPECT_GT(rebased, 0);
  // Reused source pieces come from the cache.
  EXPECT_GT(Counter(StorageDelta_GetCacheHandle(delta), "hits"), 0);

  // The same objects where the storage has no delta source, or no vcdiff.
  std::string any;
  // Any delta file will do, so the last one visited is kept. Its name starts with the target
  // digest, which the loop below matches to find the piece index in R2.
  for (const auto& e : std::filesystem::recursive_directory_iterator(rig.dir.Path("R2/delta")))
    if (e.is_regular_file()) any = e.path().filename().string();
  const base::PieceList& pieces = MetaFile_GetPieceList(v2.handle);
  int index = -1;
  for (int32_t k = 0; k < pieces.count && index < 0; ++k)
    if (any.starts_with(pieces.GetDigestStringByIndex(k))) index = k;
  ASSERT_GE(index, 0);
  {
    storage_rig::Storage remote("{\"type\":\"filePiece\",\"flags\":\"vcdiff\",\"path\":\"" + rig.dir.Path("R2") + "\"}",
                                App(deltaPath));
    Request r(v2.handle, {index});
    StorageRequest_InitDeltaRequestHandle(r.handle);
    // No source callback is set on this storage, so the get ends with 501.
    EXPECT_EQ(remote.Get(r.handle).code, 501);
  }
  {
    storage_rig::Storage remote("{\"type\":\"filePiece\",\"path\":\"" + rig.dir.Path("R2") + "\"}", App(deltaPath));
    Storage_SetDeltaSourceCallback(&remote.storage, &context, AskSource);
    Request r(v2.handle, {index});
    StorageRequest_InitDeltaRequestHandle(r.handle);
    // Here the callback is set but the vcdiff flag is missing, which gives 979 instead.
    EXPECT_EQ(remote.Get(r.handle).code, 979);
  }
  StorageDelta_Delete(&delta);
}

// A window of the variant with empty sections and the given source pieces.
std::string Window(int first, int count) {
  // Base 128 with the highest group first and the top bit set on every byte but the last. 255
  // becomes 0x81 0x7f, and 0 still gives one byte.
  const auto varint = [](uint32_t v) {
    std::string out(1, static_cast<char>(v & 0x7f));
    while (v >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7f)));
    return out;
  };
  // The explicit length 8 is needed because the literal contains zero bytes; without it the string
  // would end after the first byte.
  return std::string("\x08\x00\x00\x00\x00\x00\x00\x00", 8) + varint(static_cast<uint32_t>(first)) +
         varint(static_cast<uint32_t>(count));
}

struct Fetched {
  int code = -1;
  bool done = false;
};

// Writes into a Fetched on the test's stack, so the test has to pump until done is set before that
// object goes away.
bool Collect(void*, void*, void* user, int32_t code, int32_t) {
  auto* f = static_cast<Fetched*>(user);
  f->code = code;
  f->done = true;
  return true;
}

TEST(StorageDelta, SourceWindowsMustLieInsideTheInstalledVersion) {
  if (!test_util::HavePython()) GTEST_SKIP();
  Rig rig;
  MetaFile v1(test_util::ReadFile(rig.dir.Path("R1/metafile.json")));
  MetaFile v2(test_util::ReadFile(rig.dir.Path("R2/metafile.json")));
  storage_rig::Storage local("{\"type\":\"file\",\"path\":\"" + rig.dir.Path("tree") + "\"}");
  void* delta = StorageDelta_Create();
  Json app(storage_rig::kAppConfig);
  StorageDelta_Configure(delta, app.root, nullptr);
  StorageDelta_SetSourceHandle(delta, &local.storage);
  const int count = MetaFile_GetPieceList(v1.handle).count;
  // A window is accepted when first + pieces is at most count. The last piece alone ends exactly
  // at count and passes, while starting there with two pieces is refused whole, with not even the
  // valid piece read. An empty window succeeds without reading.
  struct Case {
    int first, pieces, code;
    bool reads;
  } cases[] = {{0, 0, 0, false}, {0, 1, 0, true}, {count - 1, 1, 0, true}, {count, 1, 988, false},
               {count - 1, 2, 988, false}, {0, 255, 988, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.pieces);
    // Clears readBytes, which would otherwise carry over from an earlier case and make a refused
    // window look as if it had read.
    StorageDelta_Reset(delta);
    Request r(v2.handle, {0});
    r.Fill(Window(c.first, c.pieces), base::storage_flag::kVCDiff);
    // Does by hand what AskSource does in the test above, as no outer storage takes part.
    StorageRequest_SetMetaFileHandle(StorageRequest_InitDeltaRequestHandle(r.handle), v1.handle);
    Fetched f;
    StorageDelta_Get(delta, r.handle, &f, Collect);
    ASSERT_TRUE(web_rig::PumpUntil([&] { return f.done; }));
    EXPECT_EQ(f.code, c.code);
    void* dump = Dictionary_Create();
    StorageDelta_Dump(delta, dump);
    int64_t read = -1;
    Dictionary_GetInt64ByKey(dump, "readBytes", &read);
    EXPECT_EQ(read > 0, c.reads);
    Dictionary_Release(&dump);
  }
  StorageDelta_Delete(&delta);
}

}  // namespace
