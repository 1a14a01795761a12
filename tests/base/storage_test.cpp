// ctest-labels: tsan
// The storage front and its operation chains: the configuration table,
// backend selection, path templates, shutdown and dump, and the chains'
// compositions over a backend of the test's own (reads from a stream in
// memory), with the offset cache, the digest check, the delta source slot
// and the password question against a fake broker.

#include "base/storage.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/offsetcache.h"
#include "core/notification.h"
#include "tests/base/storage_rig.h"

namespace {

// Registration happens during static initialisation, before the tests run. The framework owns the
// environment from then on, so it is not deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

using storage_rig::B64;
using storage_rig::Json;
using storage_rig::MetaFile;
using storage_rig::Request;
using storage_rig::Result;
using storage_rig::Sha1;
namespace flag = base::storage_flag;

// ---- A backend over bytes in memory ----------------------------------------

struct Fake {
  std::string stream;  // the padded content stream
  std::string object;  // served whole for a piece when set
  std::string put;     // what puts wrote, at the members' padded positions
  // Atomic because backend calls run away from the main thread while the tests read the counts
  // there.
  std::atomic<int> gets{0}, puts{0}, creates{0}, deletes{0}, shutdowns{0}, actives{0};
  std::mutex mutex;
  std::condition_variable cv;
  // hold and holding form a gate guarded by mutex and signalled through cv: the test sets hold,
  // the backend answers with holding, and clearing hold lets the read go on.
  bool hold = false;  // gets wait until released
  bool holding = false;
};
// FakeCreate takes no arguments, so the fixture's Fake reaches it through this pointer. It must be
// set before a storage selects one of the fake tables.
Fake* g_fake = nullptr;

void* FakeCreate() {
  ++g_fake->creates;
  return g_fake;
}
// Clears the caller's slot without freeing, since the Fake is a member of the fixture and
// FakeCreate hands out the same object again.
bool FakeDelete(void** backend) {
  ++g_fake->deletes;
  *backend = nullptr;
  return true;
}
bool FakeLog(void*, void*, LogPrintFunction) { return true; }
bool FakeConfigure(void*, base::Storage*, void*, void*, int*) { return true; }
bool FakeShutdown(void*, base::Storage*) {
  ++g_fake->shutdowns;
  return true;
}
bool FakeActive(void*, base::Storage*, bool) {
  ++g_fake->actives;
  return true;
}
// Leaves a marker in the dump, by which a test can tell whether the storage passed the call on to
// its backend.
bool FakeDump(void*, base::Storage*, void* d) { return Dictionary_SetStringByKey(d, "fake", "yes"); }
// Serves one member of the request per call. A storage with both pieces of the 32-byte content
// therefore calls it twice, once for each piece's part of the file.
void FakeGet(void*, void* request, StorageRequestMember* m, base::StorageOperation* op) {
  ++g_fake->gets;
  {
    // The inner scope releases the mutex before the copy and the completion. The wait has a
    // predicate, so a spurious wake-up does not open the gate.
    std::unique_lock lock(g_fake->mutex);
    if (g_fake->hold) {
      g_fake->holding = true;
      g_fake->cv.notify_all();
      g_fake->cv.wait(lock, [] { return !g_fake->hold; });
    }
  }
  uint8_t* data = StorageRequest_Data(request);
  if (!g_fake->object.empty()) {
    // The object covers the whole piece, so just the piece's first member writes it and adds its
    // length; further members would count it twice. It lands at the start of the buffer, which
    // suits requests for a single piece.
    if (m->first_of_piece) {
      std::memcpy(data, g_fake->object.data(), g_fake->object.size());
      StorageRequest_AddContentLength(request, static_cast<int32_t>(g_fake->object.size()));
    }
  } else {
    // Source and target offsets differ. For a request of piece 1 alone the member has
    // stream_offset 16, padded_position 0, length 4 and pad 12: bytes 16 to 19 go to the start of
    // the buffer and the content length grows by 16. The padding is counted but not copied.
    std::memcpy(data + m->padded_position, g_fake->stream.data() + m->stream_offset, static_cast<size_t>(m->length));
    StorageRequest_AddContentLength(request, m->length + m->pad);
  }
  op->Complete(0, 0);
}
void FakePut(void*, void* request, StorageRequestMember* m, base::StorageOperation* op) {
  ++g_fake->puts;
  const auto* data = reinterpret_cast<const char*>(StorageRequest_Data(request));
  // Grows to the end of this member and never shrinks, so members may arrive in either order. With
  // two 16-byte pieces, the second one first gives 32 bytes whose front half is zero until the
  // first piece is written.
  if (g_fake->put.size() < static_cast<size_t>(m->padded_position + m->length + m->pad))
    g_fake->put.resize(static_cast<size_t>(m->padded_position + m->length + m->pad), '\0');
  g_fake->put.replace(static_cast<size_t>(m->padded_position), static_cast<size_t>(m->length + m->pad),
                      data + m->padded_position, static_cast<size_t>(m->length + m->pad));
  op->Complete(0, 0);
}
void FakeErase(void*, void*, int32_t, base::StorageOperation* op) { op->Complete(0, 0); }
void FakeFile(void*, const base::FileListMember*, base::StorageOperation* op) { op->Complete(0, 0); }

const base::StorageInterface kFake = {"Fake",  FakeCreate, FakeDelete, FakeLog,  FakeConfigure,
                                      FakeShutdown, FakeActive, FakeDump,   FakeGet,  FakePut,
                                      FakeErase,    FakeFile,   FakeFile};
// Same functions as kFake in a second table, so that switching between the two counts as a change
// of backend although the behaviour is identical.
const base::StorageInterface kOtherFake = {"Other", FakeCreate, FakeDelete, FakeLog,  FakeConfigure,
                                           FakeShutdown, FakeActive, FakeDump,   FakeGet,  FakePut,
                                           FakeErase,    FakeFile,   FakeFile};

// Each test gets a new fixture, so the counters start at zero. TearDown runs after the test body's
// locals are destroyed, which keeps g_fake valid for storages that still call the backend while
// they go away.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { g_fake = &fake; }
  void TearDown() override { g_fake = nullptr; }
  Fake fake;
};

// ---- Configuration and the front ---------------------------------------------

TEST_F(StorageTest, ConfigurationTable) {
  test_util::TempDir dir("kl_storage");
  const std::string path = "\"path\":\"" + dir.path() + "\"";
  // The whole-file types end with flags 1 whatever is configured. For filePiece, names ignore case
  // and surrounding spaces and unknown names are dropped: pad is 1, gzip 2 and VCDIFF 4, so
  // "pad,gzipped,VCDIFF" gives 5. Numbers keep just the known bits: 4360 is 4096 + 256 + 8 and
  // leaves 8. table is also expected for failing rows: a missing baseUrl is found after the
  // backend was chosen, a bad flag type before.
  struct Case {
    std::string config;
    const base::StorageInterface* table;
    int flags;
    bool ok;
    const char* line;
  } cases[] = {
      {"{\"type\":\"FILE\",\"flags\":\"gzip,aes256\"," + path + "}", &base::kStorageFileInterface, 1, true, nullptr},
      {"{\"type\":\"http\",\"flags\":12,\"url\":\"http://x/\"}", &base::kStorageHTTPInterface, 1, true, nullptr},
      {"{\"type\":\"filePiece\",\"flags\":\" Pad , GZIP\"," + path + "}", &base::kStorageFilePieceInterface, 3, true,
       nullptr},
      {"{\"type\":\"filePiece\",\"flags\":\"pad,gzipped,VCDIFF\"," + path + "}", &base::kStorageFilePieceInterface, 5,
       true, nullptr},
      {"{\"type\":\"filePiece\",\"flags\":12," + path + "}", &base::kStorageFilePieceInterface, 12, true, nullptr},
      {"{\"type\":\"filePiece\",\"flags\":4360," + path + "}", &base::kStorageFilePieceInterface, 8, true, nullptr},
      {"{\"type\":\"filePiece\",\"flags\":true," + path + "}", nullptr, 0, false,
       "Configuration dictionary invalid flag type (2)"},
      {"{\"type\":\"ftp\"}", &base::kStorageHTTPPieceInterface, 0, false, "Configuration dictionary missing baseUrl"},
      {"{\"flags\":1}", nullptr, 0, false, "Configuration dictionary missing type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Declared before the storage, and so destroyed after it, because the storage holds a pointer
    // to it as the log callback's user data.
    storage_rig::Lines lines;
    base::Storage storage;
    Storage_SetLogCallback(&storage, &lines, storage_rig::Lines::Print);
    Json config(c.config), app(storage_rig::kAppConfig);
    EXPECT_EQ(Storage_Configure(&storage, app.root, config.root, nullptr), c.ok);
    EXPECT_EQ(Storage_GetInterface(&storage), c.table);
    // Flags are compared for accepted configurations alone; in the failing rows the 0 is a filler.
    if (c.ok) {
      EXPECT_EQ(Storage_GetFlags(&storage), c.flags);
    }
    if (c.line) {
      EXPECT_TRUE(lines.Has(c.line)) << lines.text;
    }
  }
}

TEST_F(StorageTest, SelectingTablesAndTheLifecycle) {
  base::Storage storage;
  Storage_SetInterface(&storage, &kFake);
  // Selecting the current table again must keep the backend: creates stays at 1 and nothing is
  // deleted.
  Storage_SetInterface(&storage, &kFake);
  EXPECT_EQ(fake.creates.load(), 1);
  EXPECT_EQ(fake.deletes.load(), 0);
  // A different table deletes the old backend and creates a new one, hence 2 creates and 1 delete.
  Storage_SetInterface(&storage, &kOtherFake);
  EXPECT_EQ(fake.creates.load(), 2);
  EXPECT_EQ(fake.deletes.load(), 1);
  Storage_SetActive(&storage, false);
  EXPECT_EQ(fake.actives.load(), 1);
  Storage_Shutdown(&storage);
  // The second shutdown has to be harmless, as a test may shut down explicitly before a destructor
  // does it again. The backend hears of it once.
  Storage_Shutdown(&storage);
  EXPECT_EQ(fake.shutdowns.load(), 1);
  // After shutdown the call still reports success but no longer reaches the backend, so actives
  // remains 1.
  EXPECT_TRUE(Storage_SetActive(&storage, true));
  EXPECT_EQ(fake.actives.load(), 1);
  void* dump = Dictionary_Create();
  Storage_Dump(&storage, dump);
  // The type comes from the known tables, not from the name in the interface: this backend is
  // called "Other" and is still dumped as "unknown".
  EXPECT_EQ(Dictionary_GetStringByKey(dump, "type").value_or(""), "unknown");
  EXPECT_EQ(Dictionary_GetStringByKey(dump, "fake").value_or(""), "yes");
  Dictionary_Release(&dump);
  Storage_Reset(&storage);
  EXPECT_FALSE(Storage_HasInterface(&storage));
  // With no interface left the dump must still work: the type is "none", the backend's marker is
  // absent, and the front's own counters are present.
  dump = Dictionary_Create();
  Storage_Dump(&storage, dump);
  EXPECT_EQ(Dictionary_GetStringByKey(dump, "type").value_or(""), "none");
  EXPECT_FALSE(Dictionary_GetStringByKey(dump, "fake"));
  int64_t errors = -1;
  EXPECT_TRUE(Dictionary_GetInt64ByKey(dump, "errorCount", &errors));
  EXPECT_EQ(errors, 0);
  Dictionary_Release(&dump);
}

TEST_F(StorageTest, PathTemplates) {
  // Two distinct bytes followed by 18 equal ones make up the 20 bytes of a SHA-1 digest, and the
  // leading "ab" is easy to spot in the expanded directory.
  std::string digest = "\xab\xcd";
  digest += std::string(18, '\x01');
  MetaFile mf(R"({"id":"R2","files":[{"name":"f","size":4}],"pieces":{"size":16,"digests":[")" + B64(digest) + "\"]}}");
  ASSERT_EQ(mf.code, 0);
  std::string hex = "abcd";
  for (int i = 0; i < 18; ++i) hex += "01";
  // The inner placeholder is expanded before subString cuts it: characters 0 and 1 of the 40 hex
  // digits give "ab".
  EXPECT_EQ(base::Storage::Expand("pieces/{subString:0,2,{targetDigest}}/{targetDigest}.vemrapiece", mf.handle, 0, nullptr),
            "pieces/ab/" + hex + ".vemrapiece");
  // Placeholder names match regardless of case, and the index is that of the piece passed in, here
  // 0.
  EXPECT_EQ(base::Storage::Expand("delta/{targetInfoHash}/{sourceInfoHash}/{TARGETINDEX}", mf.handle, 0, "R1"),
            "delta/R2/R1/0");
  // Without a metafile and a source the placeholders stay in the text as they are, instead of
  // turning into empty path parts.
  EXPECT_EQ(base::Storage::Expand("{sourceInfoHash}/{targetInfoHash}", nullptr, 0, nullptr),
            "{sourceInfoHash}/{targetInfoHash}");
}

// ---- Chains -------------------------------------------------------------------

// One file of 20 bytes padded to 32, pieces of 16.
struct Content {
  // Piece 0 is "0123456789abcdef" in both forms. Piece 1 holds "ghij" and 12 zero bytes; with
  // hashPadding its digest covers all 16 bytes, without it just the 4 of the file. A check over
  // the wrong form therefore fails on piece 1 while piece 0 still passes.
  explicit Content(bool hashPadding) {
    data = "0123456789abcdefghij";
    padded = data + std::string(12, '\0');
    const std::string p0 = padded.substr(0, 16), p1 = hashPadding ? padded.substr(16) : data.substr(16);
    doc = R"({"id":"c","files":[{"name":"f","size":20,"pad":12}],"pieces":{"size":16,"hashPadding":)" +
          std::string(hashPadding ? "true" : "false") + R"(,"digests":[")" + B64(Sha1(p0)) + "\",\"" + B64(Sha1(p1)) +
          "\"]}}";
  }
  std::string data, padded, doc;
};

// Selects the fake backend directly, bypassing Storage_Configure, so flags can be set that a
// configuration might refuse or alter. Completions go to the main queue and need pumping.
struct FakeStorage {
  explicit FakeStorage(int flags) {
    Storage_SetEventQueue(&storage, nullptr);
    Storage_SetInterface(&storage, &kFake);
    Storage_SetFlags(&storage, flags);
  }
  ~FakeStorage() { Storage_Shutdown(&storage); }
  // Blocks, so it does not suit tests that must act while the read is under way; those call
  // Storage_Get themselves. A timeout fails the test here.
  Result Get(void* request, const base::StorageCache* cache = nullptr) {
    Result r;
    Storage_Get(&storage, request, cache, &r, storage_rig::Collect);
    EXPECT_TRUE(storage_rig::Wait(r));
    return r;
  }
  base::Storage storage;
};

TEST_F(StorageTest, GetsVerifyInTheCanonicalForm) {
  for (bool hashPadding : {true, false}) {
    SCOPED_TRACE(hashPadding);
    Content content(hashPadding);
    fake.stream = content.padded;
    MetaFile mf(content.doc);
    FakeStorage s(flag::kPad);
    Request r(mf.handle, {0, 1});
    const Result ok = s.Get(r.handle);
    EXPECT_EQ(ok.code, 0);
    // hashPadding false: the padding is left out before the check.
    EXPECT_EQ(StorageRequest_HasFlag(r.handle, flag::kPad), hashPadding);
    // The result has 32 bytes when the padding is part of the digest and 20 when it is not; the
    // pad flag on the request tells a reader which form it got.
    EXPECT_EQ(r.Bytes(), hashPadding ? content.padded : content.data);
    // Byte 17 is the second byte of piece 1, so a request for that piece alone must fail its
    // digest check, reported as 979.
    fake.stream[17] ^= 1;
    Request bad(mf.handle, {1});
    EXPECT_EQ(s.Get(bad.handle).code, 979);
    EXPECT_EQ(Storage_GetErrorCount(&s.storage), 1);
    // A failed chain must also give back its pending slot. The error count is 1 in both rounds
    // because each round builds its own storage.
    EXPECT_EQ(Storage_GetPendingRequests(&s.storage), 0);
  }
}

TEST_F(StorageTest, TheCacheServesRunsAndIsFilledFromReads) {
  Content content(true);
  fake.stream = content.padded;
  MetaFile mf(content.doc);
  FakeStorage s(flag::kPad);
  void* cache = OffsetCache_Create();
  OffsetCache_SetSize(cache, 1000);
  // The storage sees the cache as an opaque pointer and two functions. The lambdas capture
  // nothing, which is what lets them convert to plain function pointers.
  const base::StorageCache slot{
      cache, [](void* c, int64_t o, uint8_t* out, int32_t cap, int32_t* len) { return OffsetCache_Get(c, o, out, cap, len); },
      [](void* c, int64_t o, const uint8_t* b, int32_t len) { OffsetCache_Put(c, o, b, len); }};
  Request first(mf.handle, {0, 1});
  EXPECT_EQ(s.Get(first.handle, &slot).code, 0);
  // One backend read for each of the two members; the lookups before them missed and the bytes
  // read were stored.
  EXPECT_EQ(fake.gets.load(), 2);
  // All cached: no backend read, still checked.
  Request again(mf.handle, {0, 1});
  EXPECT_EQ(s.Get(again.handle, &slot).code, 0);
  EXPECT_EQ(fake.gets.load(), 2);
  EXPECT_EQ(again.Bytes(), content.padded);
  void* dump = Dictionary_Create();
  OffsetCache_Dump(cache, dump);
  int64_t hits = 0, used = 0;
  Dictionary_GetInt64ByKey(dump, "hits", &hits);
  Dictionary_GetInt64ByKey(dump, "used", &used);
  // Two hits, one for each run of the second request. used is 16 + 4 = 20: the 12 padding bytes
  // are not cached, yet they appear in the result.
  EXPECT_EQ(hits, 2);
  EXPECT_EQ(used, 20);
  Dictionary_Release(&dump);
  // A cached run that went bad fails the check like a bad read.
  OffsetCache_AllocEvictAll(cache);
  // Offset 16 and length 4 match piece 1's run in the stream exactly, so the lookup is answered
  // from these bytes. The eviction comes first to remove the good copy.
  OffsetCache_Put(cache, 16, reinterpret_cast<const uint8_t*>("XXXX"), 4);
  Request stale(mf.handle, {1});
  EXPECT_EQ(s.Get(stale.handle, &slot).code, 979);
  OffsetCache_Delete(&cache);
}

TEST_F(StorageTest, PutsEncodeForTheStorage) {
  Content content(true);
  MetaFile mf(content.doc);
  FakeStorage s(flag::kPad);
  Request r(mf.handle, {0, 1});
  // The storage wants padding and the request says it has none, so the chain must widen 20 bytes
  // to 32 before the write.
  r.Fill(content.data, 0);  // unpadded bytes
  Result put;
  Storage_Put(&s.storage, r.handle, &put, storage_rig::Collect);
  ASSERT_TRUE(storage_rig::Wait(put));
  EXPECT_EQ(put.code, 0);
  EXPECT_EQ(fake.put, content.padded);
  // Compression and encryption are not provided: the put fails, writing nothing.
  for (int flags : {flag::kPad | flag::kGzip, flag::kPad | flag::kAES256}) {
    fake.put.clear();
    // The storage is reused, so the new flags must apply to the next put without selecting the
    // backend again.
    Storage_SetFlags(&s.storage, flags);
    Request q(mf.handle, {0});
    q.Fill(content.padded.substr(0, 16), flag::kPad);
    Result failed;
    Storage_Put(&s.storage, q.handle, &failed, storage_rig::Collect);
    ASSERT_TRUE(storage_rig::Wait(failed));
    // The two cases fail with different codes: 960 when gzip is asked for, 989 for encryption. The
    // buffer remains empty because encoding comes before the write.
    EXPECT_EQ(failed.code, flags & flag::kGzip ? 960 : 989);
    EXPECT_TRUE(fake.put.empty());
  }
}

TEST_F(StorageTest, AStepSucceedingAfterShutdownEndsTheChain) {
  Content content(true);
  fake.stream = content.padded;
  // Set before the read starts, so no other thread can be looking at it yet and no lock is needed.
  fake.hold = true;
  MetaFile mf(content.doc);
  FakeStorage s(flag::kPad);
  Request r(mf.handle, {0});
  Result result;
  Storage_Get(&s.storage, r.handle, nullptr, &result, storage_rig::Collect);
  {
    // Waits until the backend is inside the read. Without this the shutdown could come first and
    // the test would cover a chain that never reached the backend. It also relies on the read
    // running on another thread, as this one is blocked.
    std::unique_lock lock(fake.mutex);
    fake.cv.wait(lock, [&] { return fake.holding; });
  }
  // Must return while the read is still held: the gate opens below, so a shutdown that waited for
  // the read would hang here.
  Storage_Shutdown(&s.storage);
  {
    std::lock_guard lock(fake.mutex);
    fake.hold = false;
  }
  fake.cv.notify_all();
  ASSERT_TRUE(storage_rig::Wait(result));
  // The backend itself completed with 0; the chain turns that into 989 with extra code 1 because
  // the storage is shut down, and counts it as an error.
  EXPECT_EQ(result.code, 989);
  EXPECT_EQ(result.code_ex, 1);
  EXPECT_EQ(Storage_GetErrorCount(&s.storage), 1);
}

TEST_F(StorageTest, ChainsOfManyRequestsRunInParallelAndEachEndsOnce) {
  Content content(true);
  fake.stream = content.padded;
  MetaFile mf(content.doc);
  FakeStorage s(flag::kPad);
  std::vector<std::unique_ptr<Request>> requests;
  // Sized in advance because the chains keep the addresses of its elements; growing the vector
  // later would move them.
  std::vector<Result> results(64);
  for (int i = 0; i < 64; ++i) {
    // Even numbers ask for piece 0 and odd ones for piece 1, so 32 chains read each piece at the
    // same time.
    requests.push_back(std::make_unique<Request>(mf.handle, std::vector<int>{i % 2}));
    Storage_Get(&s.storage, requests.back()->handle, nullptr, &results[static_cast<size_t>(i)], storage_rig::Collect);
  }
  // Relies on a chain giving up its pending slot no earlier than its callback, as the results are
  // read right after the count reaches 0.
  EXPECT_TRUE(web_rig::PumpUntil([&] { return Storage_GetPendingRequests(&s.storage) == 0; }));
  for (const Result& r : results) EXPECT_TRUE(r.done && r.code == 0);
}

// ---- The password question ------------------------------------------------------

struct Broker {
  // kSilent leaves the question open, which keeps the chain waiting until something else ends it.
  enum Answer { kPassword, kCancel, kSilent };
  explicit Broker(Answer a, std::string p = "hunter2") : answer(a), password(std::move(p)) {
    NotificationCenter_AddObserver("Challenge", "Request", this, OnRequest);
  }
  ~Broker() { NotificationCenter_RemoveObserver("Challenge", "Request", this, OnRequest); }
  static bool OnRequest(void* user, const char*, const char*, const char* sender, void* info) {
    auto* self = static_cast<Broker*>(user);
    ++self->asked;
    self->filter = Dictionary_GetStringByKey(info, "filter").value_or("");
    // item stays null if the question has no password entry, and the test then sees
    // password_private as false instead of querying a null item.
    void* item = nullptr;
    Dictionary_ItemFindByKey(info, "password", nullptr, &item);
    self->password_private = item && Dictionary_ItemIsPrivate(info, item);
    if (self->answer == kSilent) return true;
    void* response = Dictionary_Create();
    if (self->answer == kCancel)
      Dictionary_SetBooleanByKey(response, "cancel", true);
    else
      Dictionary_SetStringByKey(response, "password", self->password);
    // The answer goes out before this observer returns, so the asking side must accept a response
    // while it is still firing its request. The sender is passed back unchanged to tie the answer
    // to the question.
    NotificationCenter_Fire("Challenge", "Response", sender, response);
    Dictionary_Release(&response);
    return true;
  }
  Answer answer;
  std::string password;
  int asked = 0;
  std::string filter;
  bool password_private = false;
};

TEST_F(StorageTest, AWrongPasswordAsksTheBroker) {
  // The encrypted object is produced by a Python script, so the test cannot run without an
  // interpreter.
  if (!test_util::HavePython()) GTEST_SKIP();
  Content content(true);
  MetaFile mf(content.doc);
  test_util::TempDir dir("kl_aes");
  test_util::WriteFile(dir.Path("plain"), content.padded.substr(0, 16));
  std::string out;
  ASSERT_EQ(test_util::RunCommand(std::string(test_util::kPython) + " " + content_rig::Script("aes_object.py") +
                                      " hunter2 " + dir.Path("plain") + " " + dir.Path("object"),
                                  &out),
            0)
      << out;
  // Served whole in place of the stream, which is why the test requests just piece 0.
  fake.object = test_util::ReadFile(dir.Path("object"));
  // A cancelled question ends the chain with 989 and 9, an unanswered one with 989 and 1, the same
  // pair as a chain overtaken by shutdown.
  struct Case {
    Broker::Answer answer;
    int code, code_ex;
  } cases[] = {{Broker::kPassword, 0, 0}, {Broker::kCancel, 989, 9}, {Broker::kSilent, 989, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Declared before the storage so that the observer is in place before the first question and
    // is removed after the storage has shut down.
    Broker broker(c.answer);
    FakeStorage s(flag::kPad | flag::kAES256);
    Storage_SetIdentifier(&s.storage, "https://content.test/");
    Request r(mf.handle, {0});
    Result result;
    Storage_Get(&s.storage, r.handle, nullptr, &result, storage_rig::Collect);
    // Nobody answers, so the chain can end only through shutdown. Waiting for the question first
    // makes sure that it is the open question that gets interrupted.
    if (c.answer == Broker::kSilent) {
      ASSERT_TRUE(web_rig::PumpUntil([&] { return broker.asked == 1; }));
      Storage_Shutdown(&s.storage);
    }
    ASSERT_TRUE(storage_rig::Wait(result));
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.code_ex, c.code_ex);
    // Exactly one question in each case: a right password is not asked for again, and neither a
    // cancel nor a shutdown leads to a retry.
    EXPECT_EQ(broker.asked, 1);
    EXPECT_EQ(broker.filter, "storagedecrypt");
    EXPECT_TRUE(broker.password_private);
    if (c.code == 0) {
      EXPECT_EQ(r.Bytes(), content.padded.substr(0, 16));
      // The accepted password is kept on the storage, where later reads can find it.
      EXPECT_EQ(s.storage.GetPassword(), "hunter2");
    }
  }
}

}  // namespace
