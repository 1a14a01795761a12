// The alias and catalog documents, as the content producer writes them,
// from the content server: lookups, missing items, skipping, the update
// path, build callbacks and signed forms.

#include "base/alias.h"

#include <gtest/gtest.h>

#include <cstdarg>

#include "base/catalog.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/webget.h"
#include "tests/base/content_rig.h"

namespace {

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so it is not deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// Reads the error pair out of a dump; taking the dump function as a parameter lets aliases and
// catalogs share it. Both values start at -1, so one that is not filled in cannot pass for the 0
// of "no error".
std::pair<int, int> LastError(void* handle, bool (*dump)(void*, void*)) {
  void* d = Dictionary_Create();
  dump(handle, d);
  int64_t code = -1, codeEx = -1;
  Dictionary_GetInt64ByKey(d, "errorCode", &code);
  Dictionary_GetInt64ByKey(d, "errorCodeEx", &codeEx);
  Dictionary_Release(&d);
  return {static_cast<int>(code), static_cast<int>(codeEx)};
}

// A log callback whose context is the std::string to append to. Each message ends in a newline, so
// several can gather in one string and be searched with find.
bool Collect(void* context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line;
  String_VPrintFormat(format, line, args);
  va_end(args);
  static_cast<std::string*>(context)->append(line + "\n");
  return true;
}

// Each test gets its own directory, filled by the content producer in SetUp and served over HTTP
// by server_. The documents the producer would not write are added by hand.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string output;
    // The server's address goes into the documents as the base URL, which works because the
    // members are constructed before SetUp runs. The "R2:R1" catalog is the one the tests fetch as
    // /R2/R1/catalog.json.
    ASSERT_EQ(content_rig::Produce("documents " + dir_.path() + " --base-url " + server_.Url("") +
                                       " --alias game=R2 --catalog R1 --catalog R2:R1 --sign",
                                   &output),
              0)
        << output;
    // Each of these files breaks one rule: an alias whose value is a number instead of a string, a
    // catalog without "metafile", and a catalog without "id".
    test_util::WriteFile(dir_.Path("number-alias.json"), R"({"game":2})");
    test_util::WriteFile(dir_.Path("no-metafile.json"), R"({"id":"R3","config":{}})");
    test_util::WriteFile(dir_.Path("no-id.json"), R"({"metafile":"m.json"})");
  }
  template <typename Done>
  static bool Wait(Done done) {
    return web_rig::PumpUntil(done);
  }

  // Must stay above server_, which is initialized from its path. Destruction runs the other way
  // round, so the server goes before its directory.
  test_util::TempDir dir_{"kl_documents"};
  content_rig::Server server_{dir_.path()};
};

TEST_F(DocumentsTest, AliasFindsItsKeyOrFailsNamingKeyAndUrl) {
  void* alias = Alias_Create();
  std::string log;
  Alias_SetLogCallback(alias, &log, Collect);
  Alias_SetKey(alias, "game");
  EXPECT_STREQ(Alias_GetValue(alias), "");
  EXPECT_FALSE(Alias_IsOk(alias));
  ASSERT_TRUE(Alias_Load(alias, server_.Url("/alias.json").c_str(), false));
  ASSERT_TRUE(Wait([&] { return Alias_IsLoadComplete(alias); }));
  EXPECT_TRUE(Alias_IsOk(alias));
  EXPECT_STREQ(Alias_GetValue(alias), "R2");

  struct Case {
    const char* key;
    const char* path;
  };
  // The first case asks for a key that the document lacks, the second finds its key but with the
  // number 2 as value. Both have to end in the same error and the same message.
  for (const Case& c : {Case{"other", "/alias.json"}, Case{"game", "/number-alias.json"}}) {
    // Emptied for each case, so the search below cannot match the message of the case before. The
    // log callback is not set again, so the test also relies on it surviving Alias_Reset.
    log.clear();
    Alias_Reset(alias);
    Alias_SetKey(alias, c.key);
    const std::string url = server_.Url(c.path);
    ASSERT_TRUE(Alias_Load(alias, url.c_str(), false));
    ASSERT_TRUE(Wait([&] { return Alias_IsLoadComplete(alias); }));
    EXPECT_FALSE(Alias_IsOk(alias)) << c.key;
    EXPECT_EQ(LastError(alias, Alias_Dump), std::make_pair(core::web_error::kInvalidContent, 0)) << c.path;
    EXPECT_STREQ(Alias_GetValue(alias), "");
    EXPECT_NE(log.find("Unable to locate alias " + std::string(c.key) + " in " + url), std::string::npos) << log;
  }
  // Skipped: ok and complete without a transfer; a load clears it.
  Alias_SkipLoad(alias);
  EXPECT_TRUE(Alias_IsOk(alias) && Alias_IsLoadComplete(alias) && Alias_IsLoadSkipped(alias));
  Alias_Reset(alias);
  EXPECT_FALSE(Alias_IsLoadSkipped(alias));
  Class_Release(&alias);
}

// An error callback that records what it is told and gives the same answer each time: resume moved
// on by 30 and the return value 3. The test waits for the load to end after that answer, not for a
// second attempt.
struct Retry {
  static int Answer(void* handle, void* context, int count, int, int code, int, double& resume) {
    auto* self = static_cast<Retry*>(context);
    self->codes.push_back(code);
    self->counts.push_back(count);
    self->handle = handle;
    resume += 30;
    return 3;
  }
  std::vector<int> codes, counts;
  void* handle = nullptr;
};

TEST_F(DocumentsTest, ARetriedAliasCountsItsFailures) {
  void* alias = Alias_Create();
  Retry retry;
  Alias_SetErrorCallback(alias, &retry, Retry::Answer);
  Alias_SetKey(alias, "missing");
  // Both loads use one handle with no Alias_Reset between them, which is why the expected counts
  // are 0 and then 1. The query string gives each load a URL of its own.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Alias_Load(alias, server_.Url("/alias.json?" + std::to_string(i)).c_str(), false));
    // Waits for the load to stop being alive, because with this answer it ends without becoming
    // complete, as the next line checks.
    ASSERT_TRUE(Wait([&] { return !Alias_IsAlive(alias); }));
    EXPECT_FALSE(Alias_IsLoadComplete(alias));
  }
  EXPECT_EQ(retry.codes, (std::vector<int>{core::web_error::kInvalidContent, core::web_error::kInvalidContent}));
  EXPECT_EQ(retry.counts, (std::vector<int>{0, 1}));
  EXPECT_EQ(retry.handle, alias);
  Class_Release(&alias);
}

TEST_F(DocumentsTest, CatalogNeedsIdAndMetafile) {
  void* catalog = Catalog_Create();
  EXPECT_TRUE(Catalog_IsUpdatePath(catalog));
  ASSERT_TRUE(Catalog_Load(catalog, server_.Url("/R2/R1/catalog.json").c_str(), false));
  // Has to stand before the wait: the id is expected to be null while the load is still running.
  EXPECT_EQ(Catalog_GetId(catalog), nullptr);  // busy
  ASSERT_TRUE(Wait([&] { return Catalog_IsLoadComplete(catalog); }));
  ASSERT_TRUE(Catalog_IsOk(catalog));
  EXPECT_STREQ(Catalog_GetId(catalog), "R2");
  // One side is a std::string, so this compares the text and not the pointers.
  EXPECT_EQ(Catalog_GetMetaFile(catalog), server_.Url("/R2/metafile.json"));
  EXPECT_NE(Catalog_GetConfigHandle(catalog), nullptr);

  // Two documents that arrive but lack a required member, and one that does not exist, as no R9
  // was produced. The last reports the HTTP status 404 as its error code, the others
  // kInvalidContent.
  for (const char* path : {"/no-metafile.json", "/no-id.json", "/R9/catalog.json"}) {
    Catalog_Reset(catalog);
    ASSERT_TRUE(Catalog_Load(catalog, server_.Url(path).c_str(), false));
    ASSERT_TRUE(Wait([&] { return Catalog_IsLoadComplete(catalog); }));
    EXPECT_FALSE(Catalog_IsOk(catalog)) << path;
    EXPECT_EQ(LastError(catalog, Catalog_Dump).first,
              std::string(path) == "/R9/catalog.json" ? 404 : core::web_error::kInvalidContent)
        << path;
    // Holds for /no-id.json too, although that document does name a metafile: a failed catalog
    // gives out none of its content.
    EXPECT_EQ(Catalog_GetMetaFile(catalog), nullptr);
  }
  // Skipped: ok, complete and skipped, and nothing to answer from.
  Catalog_SkipLoad(catalog);
  EXPECT_TRUE(Catalog_IsOk(catalog) && Catalog_IsLoadComplete(catalog) && Catalog_IsLoadSkipped(catalog));
  EXPECT_EQ(Catalog_GetId(catalog), nullptr);
  EXPECT_EQ(Catalog_GetConfigHandle(catalog), nullptr);
  // Reset turns the update path back on; the dump says so.
  Catalog_SetUpdatePath(catalog, false);
  // The same dictionary takes both dumps, so the second must replace the false left by the first.
  void* dump = Dictionary_Create();
  Catalog_Dump(catalog, dump);
  EXPECT_EQ(Dictionary_GetBooleanByKey(dump, "updatePath"), std::optional<bool>(false));
  Catalog_Reset(catalog);
  EXPECT_TRUE(Catalog_IsUpdatePath(catalog));
  EXPECT_FALSE(Catalog_IsLoadSkipped(catalog));
  Catalog_Dump(catalog, dump);
  EXPECT_EQ(Dictionary_GetBooleanByKey(dump, "updatePath"), std::optional<bool>(true));
  Dictionary_Release(&dump);
  Class_Release(&catalog);
}

// The served document has the id R3 but no metafile, and alone it fails with kInvalidContent in
// the test above. Here the callback adds the missing member, so a successful load shows that it
// ran before the check.
TEST_F(DocumentsTest, TheBuildCallbackSeesTheCatalogBeforeTheCheck) {
  struct Fill {
    static bool Run(void* handle, void* context, void* dictionary) {
      auto* self = static_cast<Fill*>(context);
      self->handle = handle;
      Dictionary_SetStringByKey(Dictionary_SkipRoot(dictionary), "metafile", "{base}/R3/metafile.json");
      return true;
    }
    void* handle = nullptr;
  } fill;
  void* catalog = Catalog_Create();
  Catalog_SetBuildCallback(catalog, &fill, Fill::Run);
  ASSERT_TRUE(Catalog_Load(catalog, server_.Url("/no-metafile.json").c_str(), false));
  ASSERT_TRUE(Wait([&] { return Catalog_IsLoadComplete(catalog); }));
  EXPECT_TRUE(Catalog_IsOk(catalog));
  EXPECT_EQ(fill.handle, catalog);
  // The text comes back just as the callback wrote it, with "{base}" still in place.
  EXPECT_STREQ(Catalog_GetMetaFile(catalog), "{base}/R3/metafile.json");
  Class_Release(&catalog);
}

TEST_F(DocumentsTest, SignedFormsWhenASignatureIsRequired) {
  void* key = CertStoreKey_Create();
  ASSERT_TRUE(CertStoreKey_Decode(key, test_util::ReadFile(dir_.Path("signed/key.txt")).c_str()));
  CertStoreInterface* store = CertStoreKey_GetInterfaceHandle(key);
  // The key is released before the store is first used, so the store interface has to live on
  // without it. It is a reference of its own, released at the end of the test.
  Class_Release(&key);
  std::string tampered = test_util::ReadFile(dir_.Path("signed/R1/catalog.json"));
  const size_t dot = tampered.find('.');
  // Changes one character in the part after the first dot. An 'x' becomes 'y' and anything else
  // becomes 'x', so the text differs whatever was there.
  tampered[dot + 3] = tampered[dot + 3] == 'x' ? 'y' : 'x';
  test_util::WriteFile(dir_.Path("signed/tampered.json"), tampered);
  struct Case {
    const char* path;
    int code;
  };
  // The third argument of the load, true here, demands a signature. The signed form passes; the
  // plain document, which loads well without that demand, and the altered one both fail with
  // kJSON.
  for (const Case& c : {Case{"/signed/R1/catalog.json", 0}, Case{"/R1/catalog.json", core::web_error::kJSON},
                        Case{"/signed/tampered.json", core::web_error::kJSON}}) {
    void* catalog = Catalog_Create();
    Catalog_SetCertStoreHandle(catalog, store);
    ASSERT_TRUE(Catalog_Load(catalog, server_.Url(c.path).c_str(), true));
    ASSERT_TRUE(Wait([&] { return Catalog_IsLoadComplete(catalog); }));
    EXPECT_EQ(LastError(catalog, Catalog_Dump).first, c.code) << c.path;
    if (c.code == 0) {
      EXPECT_STREQ(Catalog_GetId(catalog), "R1");
    }
    Class_Release(&catalog);
  }
  void* alias = Alias_Create();
  Alias_SetCertStoreHandle(alias, store);
  Alias_SetKey(alias, "game");
  ASSERT_TRUE(Alias_Load(alias, server_.Url("/signed/alias.json").c_str(), true));
  ASSERT_TRUE(Wait([&] { return Alias_IsLoadComplete(alias); }));
  EXPECT_STREQ(Alias_GetValue(alias), "R2");
  Class_Release(&alias);
  CertStoreInterface_Release(&store);
}

// A compressed body counts as it inflates: an alias stops past 1 MiB and a
// catalog past 8 MiB (959) unless the configuration sets a limit of its
// own, where no limit would let it grow to the web layer's 1 GiB.
TEST_F(DocumentsTest, InflatedDocumentsStopAtTheirOwnLimit) {
  // A second server, whose /gzip/ path takes the size the body has once inflated.
  web_rig::Fixture gzip;
  // Function pointers let one loop run the same steps on aliases and catalogs. The last member is
  // the limit expected when none is configured: 1 << 20 is 1,048,576 bytes and 8 << 20 is
  // 8,388,608.
  struct Case {
    void* (*create)();
    bool (*load)(void*, const char*, bool);
    bool (*complete)(void*);
    bool (*dump)(void*, void*);
    void (*limit)(void*, int32_t);
    int32_t own;
  } cases[] = {
      {Alias_Create, Alias_Load, Alias_IsLoadComplete, Alias_Dump, Alias_SetLimitSize, 1 << 20},
      {Catalog_Create, Catalog_Load, Catalog_IsLoadComplete, Catalog_Dump, Catalog_SetLimitSize, 8 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own);
    void* handle = c.create();
    // Loads a body of the given inflated size on the same handle and returns its error code. There
    // is no reset between the calls, so a limit set on the handle stays in force for the next
    // load.
    const auto code = [&](int32_t size) {
      EXPECT_TRUE(c.load(handle, gzip.Url("/gzip/" + std::to_string(size)).c_str(), false));
      EXPECT_TRUE(Wait([&] { return c.complete(handle); }));
      return LastError(handle, c.dump).first;
    };
    // One byte over the limit, 1,048,577 for an alias, has to stop the load. One byte under it
    // must fail for another reason; a body of exactly the limit is not tried.
    EXPECT_EQ(code(c.own + 1), core::web_error::kSizeLimit);
    EXPECT_NE(code(c.own - 1), core::web_error::kSizeLimit);  // zeros, not JSON: read to the end
    c.limit(handle, 2 * c.own);
    EXPECT_NE(code(c.own + 1), core::web_error::kSizeLimit);
    // Zero brings back the document's own limit instead of lifting it, so the size that passed
    // under the doubled limit fails again.
    c.limit(handle, 0);
    EXPECT_EQ(code(c.own + 1), core::web_error::kSizeLimit);
    Class_Release(&handle);
  }
}

// EXPECT_DEATH runs its statement in a child process, so the abort leaves this one alive and both
// handles still have to be released below. GoogleTest runs suites whose names end in DeathTest
// before the others.
TEST(DocumentsDeathTest, WrongHandlesAbort) {
  void* alias = Alias_Create();
  EXPECT_DEATH(Catalog_IsOk(alias), "Class mismatch pointer");
  void* catalog = Catalog_Create();
  EXPECT_DEATH(Alias_GetValue(catalog), "Class mismatch pointer");
  Class_Release(&alias);
  Class_Release(&catalog);
}

}  // namespace
