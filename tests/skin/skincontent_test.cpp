/*
 * Sends requests through the skin's content handler and checks the status, headers and body that
 * come back. Serve drives a recording Carrier through GetResponse, reads the entry it hands out
 * and returns everything as one Answer. The main fixture attaches a container built once for the
 * suite, while a second one attaches a plain folder to try paths that lead out of it. Access
 * level, web server configuration and data store are static state of the handler and the
 * application, so they are reset after each test of the main fixture. OAuth results arrive as
 * notifications and are seen only after AuthCodes::Deliver has run the queues.
 */
#include "skin/skincontent.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "core/time.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/skin/skin_test_util.h"

namespace {

using skin::SkinHandler;
using skin_test::Carrier;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// Uses the style of the HTTP headers, so the result can be sent as a request date and compared
// with Last-Modified as text.
std::string HttpDate(double seconds) {
  std::string text;
  Time_EncodedString(seconds, core::time_style::kHttp, text);
  return text;
}

// One answer: the carrier's record and the body the handed-out entry holds.
struct Answer {
  bool result = false;
  Carrier carrier;
  bool hadFile = false;
  std::string body;
};

// Makes one request as a carrier would and collects the outcome. The file position is never set
// here, so for a range the handler has to hand out the entry already standing at its first byte.
Answer Serve(const char* url, std::map<std::string, std::string> request = {}, bool allowRawGzip = true,
             const char* query = nullptr) {
  Answer a;
  a.carrier.request = std::move(request);
  // An impossible pointer instead of null: a handler that gives no entry has to clear it, or
  // hadFile would be true.
  void* file = reinterpret_cast<void*>(1);
  a.result = a.carrier.GetResponse(url, query, allowRawGzip, &file);
  a.hadFile = file != nullptr;
  if (file) {
    // As carriers do: never past the announced length.
    std::vector<char> buffer(15360);
    int32_t count = 0;
    // Stops at the announced length or at the end of the entry, whichever comes first. An entry
    // that ends early therefore gives a short body, which the comparisons then notice.
    while (static_cast<int64_t>(a.body.size()) < a.carrier.length &&
           SkinFile_Read(file, buffer.data(), static_cast<int32_t>(buffer.size()), &count))
      a.body.append(buffer.data(), static_cast<size_t>(count));
    // The last read may go past the end of a range. For "bytes=0-99" the first read can bring all
    // 1000 bytes, of which 100 are kept.
    if (static_cast<int64_t>(a.body.size()) > a.carrier.length) a.body.resize(static_cast<size_t>(a.carrier.length));
    // The caller owns the entry that was handed out and has to delete it.
    SkinFile_Delete(&file);
  }
  return a;
}

// Equal bytes, reported by size and first difference only.
testing::AssertionResult Same(const std::string& got, const std::string& expected) {
  if (got == expected) return testing::AssertionSuccess();
  // If one text is the beginning of the other, this ends at the length of the shorter one.
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return testing::AssertionFailure() << got.size() << " bytes, expected " << expected.size() << ", first difference at "
                                     << at;
}

class SkinContentTest : public ::testing::Test {
 protected:
  // Building the archive and the container is done once for all tests, which only read them. The
  // facts about each entry come from the archive's maker, not from the code under test.
  static void SetUpTestSuite() {
    dir_ = new test_util::TempDir("kl_skincontent");
    archive_ = dir_->Path("skin.zip");
    facts_ = new std::map<std::string, skin_test::EntryFacts>(skin_test::MakeArchive(archive_));
    container_ = dir_->Path("skin.bin");
    skin_test::MakeContainer(container_, archive_);
  }
  static void TearDownTestSuite() {
    delete facts_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(SkinFile_Attach(container_.c_str())); }
  // The tests change these static values, and one left behind would alter the answers of the next
  // test.
  void TearDown() override {
    SkinFile_Remove();
    SkinHandler::access_level_ = skin::kSkinContentAccessAll;
    SkinHandler::SetSkinWebServerConfigHandle(nullptr);
    skin::internal::SkinApp_SetDataStore({});
  }
  // Takes the expected bytes straight from the archive, so they do not depend on the container or
  // the handler.
  static std::string Bytes(const std::string& name) { return skin_test::EntryBytes(archive_, name); }

  static test_util::TempDir* dir_;
  static std::string archive_;
  static std::string container_;
  static std::map<std::string, skin_test::EntryFacts>* facts_;
};
test_util::TempDir* SkinContentTest::dir_ = nullptr;
std::string SkinContentTest::archive_;
std::string SkinContentTest::container_;
std::map<std::string, skin_test::EntryFacts>* SkinContentTest::facts_ = nullptr;

// The path is decoded and cleaned before it is judged, so no spelling gets round the check:
// "/%61pp.json" becomes app.json and "/x/../app.json" does too. A path that climbs above the root
// is refused even where the rest names an existing entry, as in "/%2e%2e/index.html". Exactly one
// response goes out, with no entry.
TEST_F(SkinContentTest, ConfigurationAndPathsAboveTheRootAreRefused) {
  for (const char* url : {"/app.json", "/APP.JSON", "/App.Yaml", "/x/../app.json", "//app.json", "/./app.json",
                          "/app.json/", "http://127.0.0.1:8080/app.json?x=1", "/x%2f..%2fapp.json", "/%61pp.json",
                          "/..", "/%2e%2e%2f", "/%2e%2e/index.html", "/..%2findex.html", "/a/%2E%2E/%2e%2e/index.html",
                          "/%00index.html"}) {
    const Answer a = Serve(url);
    EXPECT_EQ(a.carrier.code, 403) << url;
    EXPECT_EQ(a.carrier.responses, 1) << url;
    EXPECT_FALSE(a.hadFile) << url;
  }
}

// An empty path has no default page, and a folder is not an entry. "/%2525" is decoded once to
// "%25", which is a harmless name that does not exist, so it is 404 and not 403.
TEST_F(SkinContentTest, MissingEntriesAreNotFound) {
  for (const char* url : {"/", "", "//", "/missing.png", "/folder", "/folder/", "http://host", "/%2525"}) {
    const Answer a = Serve(url);
    EXPECT_EQ(a.carrier.code, 404) << url;
    EXPECT_FALSE(a.result) << url;
    EXPECT_FALSE(a.hadFile) << url;
  }
}

// Query and fragment are cut off before the lookup, so the carrier sees only "index.html".
// Last-Modified is the entry's own time from the archive, while the other headers tell the client
// not to cache.
TEST_F(SkinContentTest, WholeEntryWithItsHeaders) {
  const Answer a = Serve("/index.html?cache=1#top");
  EXPECT_TRUE(a.result);
  EXPECT_EQ(a.carrier.code, 200);
  EXPECT_EQ(a.carrier.path, "index.html");
  EXPECT_EQ(a.carrier.offset, 0);
  EXPECT_EQ(a.carrier.length, facts_->at("index.html").size);
  EXPECT_TRUE(Same(a.body, Bytes("index.html")));
  EXPECT_EQ(a.carrier.Header("Content-Encoding"), "<none>");
  EXPECT_EQ(a.carrier.Header("Last-Modified"), HttpDate(static_cast<double>(facts_->at("index.html").mtime)));
  EXPECT_EQ(a.carrier.Header("Pragma"), "no-cache");
  EXPECT_EQ(a.carrier.Header("Cache-Control"), "no-cache");
  EXPECT_NE(a.carrier.Header("Expires").find(" GMT"), std::string::npos);
  // A carrier that takes no body: false, and nothing handed out.
  Carrier refusing;
  refusing.takeBody = false;
  void* file = nullptr;
  EXPECT_FALSE(refusing.GetResponse("/index.html", nullptr, true, &file));
  EXPECT_EQ(file, nullptr);
}

// An entry that is already deflated is sent without unpacking if the client accepts gzip. The
// coding is found in any case, behind others in the list and with a quality value.
TEST_F(SkinContentTest, DeflatedEntriesPassThroughAsGzip) {
  const std::map<std::string, std::string> gzip = {{"Accept-Encoding", "deflate, GZip;q=1"}};
  const Answer a = Serve("/index.html", gzip);
  EXPECT_EQ(a.carrier.code, 200);
  EXPECT_EQ(a.carrier.Header("Content-Encoding"), "gzip");
  // The gzip wrapping adds a header of 10 bytes and a trailer of 8 to the deflated data, hence 18.
  EXPECT_EQ(a.carrier.length, facts_->at("index.html").compressedSize + 18);
  EXPECT_EQ(static_cast<int64_t>(a.body.size()), a.carrier.length);
  const std::string raw = dir_->Path("served.gz");
  test_util::WriteFile(raw, a.body);
  // An outside tool unpacks the served bytes and compares them with the archive's entry, so a
  // wrong checksum or size in the trailer would show.
  EXPECT_EQ(skin_test::Fixture("gzcheck " + raw + " " + archive_ + " index.html"), "ok\n");

  // Not when the carrier cannot, not for a stored entry, never for a range.
  EXPECT_EQ(Serve("/index.html", gzip, false).carrier.Header("Content-Encoding"), "<none>");
  const Answer stored = Serve("/Images/Logo.PNG", gzip);
  EXPECT_EQ(stored.carrier.Header("Content-Encoding"), "<none>");
  EXPECT_TRUE(Same(stored.body, Bytes("Images/Logo.PNG")));
  // Range positions count unpacked bytes, so a range is served unpacked although the client
  // accepts gzip.
  const Answer ranged = Serve("/index.html", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=50000-50099"}});
  EXPECT_EQ(ranged.carrier.code, 206);
  EXPECT_EQ(ranged.carrier.Header("Content-Encoding"), "<none>");
  EXPECT_TRUE(Same(ranged.body, Bytes("index.html").substr(50000, 100)));
}

// The entry has 1000 bytes, so its last position is 999. "bytes=-100" starts at 1000 - 100 = 900,
// and "bytes=500-99999" is cut to 500-999, which is 500 bytes. Of several ranges only the first is
// served. A start at or past 1000 gives 416 with the size in Content-Range; a range that cannot be
// understood gives 416 without it.
TEST_F(SkinContentTest, Ranges) {
  struct Case {
    const char* range;
    int code;
    const char* contentRange;
    int64_t start;
    int64_t length;
  };
  // RFC 9110 where the ranges leave the entry.
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=10-10", 206, "bytes 10-10/1000", 10, 1},
      {"bytes=500-99999", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-99, 200-299", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=999-", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-6000", 416, "bytes */1000", 0, 0},
      {"bytes=100", 416, "<none>", 0, 0},
      {"bytes=5-1", 416, "<none>", 0, 0},
      {"items=0-5", 416, "<none>", 0, 0},
  };
  const std::string all = Bytes("thousand.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Answer a = Serve("/thousand.bin", {{"Range", c.range}});
    EXPECT_EQ(a.carrier.code, c.code);
    EXPECT_EQ(a.carrier.Header("Content-Range"), c.contentRange);
    EXPECT_EQ(a.carrier.offset, c.start);
    EXPECT_EQ(a.carrier.length, c.length);
    // A refused range counts as not served: the handler returns false and hands out no entry.
    EXPECT_EQ(a.result, c.code == 206);
    EXPECT_EQ(a.hadFile, c.code == 206);
    if (c.code == 206) {
      EXPECT_TRUE(Same(a.body, all.substr(static_cast<size_t>(c.start), static_cast<size_t>(c.length))));
      EXPECT_EQ(a.carrier.Header("Pragma"), "no-cache");
    }
  }
}

// The entry counts as unchanged if its time is not later than the date sent: the same second and
// an hour later give 304, one second earlier gives 200. A date that cannot be read is ignored and
// the entry is sent whole.
TEST_F(SkinContentTest, ConditionalRequests) {
  const double mtime = static_cast<double>(facts_->at("index.html").mtime);
  for (const auto& [since, code] : std::vector<std::pair<std::string, int>>{
           {HttpDate(mtime), 304},
           {HttpDate(mtime + 3600), 304},
           {HttpDate(mtime - 1), 200},
           {"not a date", 200},
       }) {
    const Answer a = Serve("/index.html", {{"If-Modified-Since", since}});
    EXPECT_EQ(a.carrier.code, code) << since;
    // This carrier takes no body after a 304, so no entry is handed out.
    EXPECT_EQ(a.hadFile, code == 200) << since;
    EXPECT_EQ(a.carrier.length, code == 304 ? 0 : facts_->at("index.html").size) << since;
  }
}

// The date lies far in the future and would give 304 for an entry with content, and the range
// would give 206 or 416. For an empty entry neither is looked at: the answer is a plain 200 with
// an entry of length 0.
TEST_F(SkinContentTest, EmptyEntryHasNoBodyAndNoCacheHeaders) {
  const Answer a = Serve("/empty.txt", {{"If-Modified-Since", HttpDate(4e9)}, {"Range", "bytes=0-"}});
  EXPECT_TRUE(a.result);
  EXPECT_EQ(a.carrier.code, 200);
  EXPECT_EQ(a.carrier.length, 0);
  EXPECT_TRUE(a.hadFile);
  EXPECT_TRUE(a.carrier.headers.empty());
}

// The level is a set of bits: 2 opens the data store, 4 the content, 6 both. Level 1 has neither
// bit and opens nothing here, while 0 means no restriction. What is closed answers 404, as if it
// did not exist.
TEST_F(SkinContentTest, AccessLevelsGuardTheDataStoreAndTheContent) {
  skin::internal::SkinApp_SetDataStore({'{', '}'});
  struct Case {
    uint8_t level;
    int dataStore;
    int content;
  };
  for (const Case c : {Case{0, 200, 200}, Case{2, 200, 404}, Case{4, 404, 200}, Case{1, 404, 404}, Case{6, 200, 200}}) {
    SCOPED_TRACE(c.level);
    SkinHandler::access_level_ = c.level;
    const Answer store = Serve("/DataStore");
    EXPECT_EQ(store.carrier.code, c.dataStore);
    EXPECT_EQ(store.result, c.dataStore == 200);
    // The store's bytes go to the carrier directly, so a successful answer has no entry to read.
    EXPECT_FALSE(store.hadFile);
    if (c.dataStore == 200) {
      EXPECT_EQ(store.carrier.length, 2);
      EXPECT_EQ(store.carrier.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(store.carrier.dataStore, (std::vector<uint8_t>{'{', '}'}));
    }
    EXPECT_EQ(Serve("/index.html").carrier.code, c.content);
  }
  SkinHandler::access_level_ = 0;
  skin::internal::SkinApp_SetDataStore({});
  // Access is open at level 0, so this 404 comes from the store being empty.
  EXPECT_EQ(Serve("/datastore").carrier.code, 404);
  EXPECT_TRUE(SkinHandler::HasAccess(1));
  SkinHandler::access_level_ = 4;
  // One common bit is enough: 4 and 3 share none, 4 and 5 share the 4.
  EXPECT_FALSE(SkinHandler::HasAccess(3));
  EXPECT_TRUE(SkinHandler::HasAccess(5));
}

// What "SkinApp" "NewAuthCode" delivered.
struct AuthCodes {
  // Registers its own address, so the object must stay where it is until the destructor has
  // removed the observer.
  AuthCodes() { NotificationCenter_AddObserver("SkinApp", "NewAuthCode", this, Observe); }
  ~AuthCodes() { NotificationCenter_RemoveObserver("SkinApp", "NewAuthCode", this, Observe); }
  static bool Observe(void* user, const char*, const char*, const char* sender, void* info) {
    auto* self = static_cast<AuthCodes*>(user);
    self->senders.emplace_back(sender ? sender : "");
    self->dumps.push_back(test_util::Dump(info, ""));
    self->successful.push_back(Dictionary_GetBooleanByKey(info, "successful").value_or(false));
    self->codes.push_back(Dictionary_GetStringByKey(info, "code").value_or("<none>"));
    self->state.push_back(Dictionary_GetStringByPath(info, "query.state").value_or("<none>"));
    return true;
  }
  // Nothing is delivered during the request itself. Several rounds are run so that whatever one
  // round queues is handled by the next.
  void Deliver() {
    for (int i = 0; i < 3; ++i) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
    }
  }
  std::vector<std::string> senders, dumps, codes, state;
  std::vector<bool> successful;
};

// Goes through a redirect without a query, with a code and with an error, first without and then
// with follow-up pages. A request that carries neither code nor error is answered with 400 and
// reported to nobody, while an error is reported as unsuccessful.
TEST_F(SkinContentTest, OAuthRedirectReportsTheCode) {
  test_util::Root web;
  void* oauth = Dictionary_AddDictionary(web, "oauth", nullptr);
  Dictionary_SetStringByKey(oauth, "redirectUrl", "http://127.0.0.1:1234/OAuth/Callback?from=config");
  ASSERT_TRUE(SkinHandler::SetSkinWebServerConfigHandle(web));
  // Only the path of the configured address is kept, without host, port and query. Requests are
  // matched against it in any case, as the calls below show.
  EXPECT_EQ(SkinHandler::oauth_redirect_url_, "OAuth/Callback");
  void* external = nullptr;
  // The configuration had no such list; setting it has added one, with the redirect's path as an
  // accessible one.
  ASSERT_TRUE(Dictionary_GetListByKey(web, "externalPaths", &external));
  EXPECT_EQ(Dictionary_GetStringByKey(external, "#accessiblePath").value_or(""), "OAuth/Callback");
  // A second load of the same configuration keeps one such path.
  SkinHandler::SetSkinWebServerConfigHandle(web);
  EXPECT_EQ(Dictionary_ItemGetCount(external), 1);

  AuthCodes codes;
  Answer a = Serve("/oauth/callback");
  codes.Deliver();
  EXPECT_EQ(a.carrier.code, 400);
  EXPECT_TRUE(codes.senders.empty());

  // Without follow-up URLs: 200 for a code, 400 without.
  a = Serve("/oauth/callback?code=abc%20d&state=7");
  codes.Deliver();
  EXPECT_EQ(a.carrier.code, 200);
  EXPECT_EQ(a.carrier.Header("location"), "<none>");
  ASSERT_EQ(codes.senders.size(), 1u);
  EXPECT_EQ(codes.senders[0], SkinApp_GetInstanceId());
  EXPECT_TRUE(codes.successful[0]);
  // The code is decoded before it is reported: "abc%20d" arrives with a space.
  EXPECT_EQ(codes.codes[0], "abc d");
  EXPECT_EQ(codes.state[0], "7");

  a = Serve("/oauth/callback?error=denied");
  codes.Deliver();
  EXPECT_EQ(a.carrier.code, 400);
  ASSERT_EQ(codes.senders.size(), 2u);
  EXPECT_FALSE(codes.successful[1]);
  EXPECT_EQ(codes.codes[1], "<none>");

  // With them: 302 to the configured page; a query given apart wins.
  Dictionary_SetStringByKey(oauth, "successUrl", "https://example.test/done");
  // This changes the dictionary that the handler was given before. The new pages take effect
  // without setting the configuration again, so the handler works on the live one.
  Dictionary_SetStringByKey(oauth, "errorUrl", "https://example.test/failed");
  // The address says error and the separate query says code. The success page and the code "given"
  // show that the address's own query was ignored.
  a = Serve("/OAUTH/callback?error=x", {}, true, "?code=given");
  codes.Deliver();
  EXPECT_EQ(a.carrier.code, 302);
  EXPECT_EQ(a.carrier.Header("location"), "https://example.test/done");
  ASSERT_EQ(codes.codes.size(), 3u);
  EXPECT_EQ(codes.codes[2], "given");
  a = Serve("/oauth/callback?error=x");
  EXPECT_EQ(a.carrier.code, 302);
  EXPECT_EQ(a.carrier.Header("location"), "https://example.test/failed");
  std::string location;
  // The same step without a carrier: it returns the status and writes the target into its second
  // argument.
  EXPECT_EQ(SkinHandler::OAuthQueryProcess("code=1", location), 302);
  EXPECT_EQ(location, "https://example.test/done");
  // The last two calls have queued notifications as well. They are delivered while the observer
  // still exists, so none is left for a later test.
  codes.Deliver();
}

// A directory package: nothing outside its folder is ever served.
class SkinContentDirectoryTest : public ::testing::Test {
 protected:
  // The package is a folder one level down, which leaves room for files beside it. "pkg.txt"
  // begins with the folder's own name, so comparing only the start of the paths would take it for
  // a part of the package. The link has a name inside the folder and a target outside.
  void SetUp() override {
    root_ = dir_.Path("pkg");
    std::filesystem::create_directories(root_ + "/sub");
    test_util::WriteFile(root_ + "/index.html", "index");
    test_util::WriteFile(root_ + "/app.json", "{}");
    // The name on disk really contains "%25", which tells one decoding from two.
    test_util::WriteFile(root_ + "/100%25.txt", "percent");
    test_util::WriteFile(dir_.Path("secret.txt"), "secret");
    test_util::WriteFile(dir_.Path("pkg.txt"), "beside");
    ASSERT_EQ(symlink("../secret.txt", (root_ + "/link").c_str()), 0);
    ASSERT_TRUE(SkinFile_Attach(root_.c_str()));
  }
  void TearDown() override { SkinFile_Remove(); }

  test_util::TempDir dir_{"kl_skincontentdir"};
  std::string root_;
};

// Climbing out of the folder is refused with 403 however it is spelled, with backslashes too.
// Going up and staying inside is allowed, as "/sub/../index.html" shows.
TEST_F(SkinContentDirectoryTest, FilesBesideThePackageAreNeverServed) {
  for (const char* url : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/sub/../../secret.txt",
                          "/..\\secret.txt", "/../pkg.txt", "/%2E%2E%5Csecret.txt"}) {
    const Answer a = Serve(url);
    EXPECT_EQ(a.carrier.code, 403) << url;
    EXPECT_EQ(a.body, "") << url;
  }
  // The name itself is acceptable, so this is no 403; the link's target outside the folder makes
  // it not found.
  EXPECT_EQ(Serve("/link").carrier.code, 404);
  EXPECT_EQ(Serve("/sub/../index.html").body, "index");
  EXPECT_EQ(Serve("/sub/..%2fapp.json").carrier.code, 403);
  // A full file system path is looked up below the package's folder, where it does not exist.
  EXPECT_EQ(Serve(("/" + root_ + "/index.html").c_str()).carrier.code, 404);
}

// "/100%2525.txt" decodes to "100%25.txt", which is the file's name. "/100%25.txt" decodes to
// "100%.txt", which does not exist; a second decoding of the first would end there as well.
TEST_F(SkinContentDirectoryTest, PathsAreDecodedOnce) {
  EXPECT_EQ(Serve("/100%2525.txt").body, "percent");
  EXPECT_EQ(Serve("/100%25.txt").carrier.code, 404);
  // A carrier with a decoded path: cleaned, never decoded again.
  Carrier carrier;
  void* file = nullptr;
  EXPECT_TRUE(carrier.GetResponseForPath("/sub/../100%25.txt", "", true, &file));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(skin_test::ReadAll(file, 100), "percent");
  SkinFile_Delete(&file);
  // Here "%2e%2e" is an ordinary folder name because nothing is decoded any more, so it is 404.
  // Real dots in the next call climb out and give 403.
  EXPECT_FALSE(carrier.GetResponseForPath("/%2e%2e/secret.txt", "", true, &file));
  EXPECT_EQ(carrier.code, 404);
  EXPECT_FALSE(carrier.GetResponseForPath("../secret.txt", "", true, &file));
  EXPECT_EQ(carrier.code, 403);
  EXPECT_FALSE(carrier.GetResponseForPath("x/../APP.json", "", true, &file));
  EXPECT_EQ(carrier.code, 403);
  // Deleting the entry cleared the pointer, and the refused requests since then have not set it.
  EXPECT_EQ(file, nullptr);
}

// Uses no fixture, since it needs the state in which no package is attached; the other tests have
// to detach theirs for it. A request is then answered with 404, whereas a null address ends the
// process.
TEST(SkinContentNoPackageTest, EverythingIsNotFound) {
  EXPECT_FALSE(SkinFile_IsAttached());
  const Answer a = Serve("/index.html");
  EXPECT_EQ(a.carrier.code, 404);
  EXPECT_DEATH(Serve(nullptr), "Pointer is NULL");
}

}  // namespace
