// The http(s) routing of the Chromium host, driven through the engine's
// structures: the skin loader over a directory and a zip package, the
// re-issue of requests whose headers a rule rewrites, and the factory's
// choice between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/cefskinloader.h"
#include "browser/cef/regexheaderfilter.h"
#include "browser/cef/resourceloader.h"
#include "browser/cef/schemehandlerfactory.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/time.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/browser/cef/cef_fakes.h"
#include "tests/core/test_util.h"

namespace {

using namespace cef_fakes;
using browser::cef::RegexHeaderFilter;
using browser::cef::SkinLoaderStart;
namespace ResourceLoader = browser::cef::ResourceLoader;
namespace SchemeHandlerFactory = browser::cef::SchemeHandlerFactory;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// Ends in a slash, so the tests can append a path such as big.bin directly.
constexpr const char* kContent = "https://abc123.skin/";

// Formats a time as the HTTP date that an If-Modified-Since header carries.
std::string HttpDate(double seconds) {
  std::string text;
  Time_EncodedString(seconds, core::time_style::kHttp, text);
  return text;
}

// Says yes to each host, so that rules can be loaded without an engine behind the whitelist. These
// tests have no interest in the calls themselves.
bool AcceptWhitelist(const std::string&, const browser::cef::WhitelistTarget&) { return true; }

// Loads header rules from the JSON text of their list.
void LoadRules(const std::string& list) {
  // A failed assertion here returns from this helper alone; the calling test carries on without
  // rules.
  test_util::Root root;
  ASSERT_TRUE(core::JSON(root.d).Load(std::string_view("{\"responseHeaders\":" + list + "}")));
  void* rules = nullptr;
  ASSERT_TRUE(Dictionary_GetListByKey(Dictionary_SkipRoot(root.d), "responseHeaders", &rules));
  RegexHeaderFilter::Init(rules);
}

// ---- the skin loader ---------------------------------------------------------

enum class Package { kDirectory, kZip };

// Each test runs once over a directory and once over a zip with the same files, and the
// expectations are the same for both. Behaviour that differs between the two kinds of package
// therefore shows up as one failing variant.
class SkinLoaderTest : public ::testing::TestWithParam<Package> {
 protected:
  // Runs once for the whole suite, since building the files and the archive for each test would be
  // wasteful. The tests share them and just attach and detach the package.
  static void SetUpTestSuite() {
    dir_ = new test_util::TempDir("kl_skinloader");
    // Varied bytes rather than one repeated letter, so that a read from a wrong offset gives
    // different data. At 70000 bytes the entry also needs many reads.
    big_ = new std::string(test_util::PseudoRandomBytes(70000, 7));
    const std::string root = dir_->Path("pkg");
    std::filesystem::create_directories(root);
    test_util::WriteFile(root + "/index.html", "<html><body>skin</body></html>");
    test_util::WriteFile(root + "/big.bin", *big_);
    test_util::WriteFile(root + "/note.txt", std::string(5000, 'n'));
    // The same files in a zip: big.bin stored, the others deflated.
    std::string out;
    ASSERT_EQ(test_util::RunCommand(std::string(test_util::kPython) + " -c \"import sys, zipfile, os\n"
                                                                      "z = zipfile.ZipFile(sys.argv[2], 'w')\n"
                                                                      "for n in ('index.html', 'big.bin', 'note.txt'):\n"
                                                                      "  z.write(os.path.join(sys.argv[1], n), n, "
                                                                      "zipfile.ZIP_STORED if n == 'big.bin' else "
                                                                      "zipfile.ZIP_DEFLATED)\n"
                                                                      "z.close()\" " +
                                          root + " " + dir_->Path("skin.zip"),
                                      &out),
              0)
        << out;
  }
  // The shared objects are held by pointer so that they are made when the suite starts and the
  // directory goes away here, not at some point during program exit.
  static void TearDownTestSuite() {
    delete big_;
    delete dir_;
  }
  void SetUp() override {
    skin::internal::SkinApp_SetContentUrl(kContent);
    skin::internal::SkinApp_SetDevServer("");
    // The directory is attached by its path, the zip as bytes already read into memory.
    if (GetParam() == Package::kDirectory) {
      ASSERT_TRUE(SkinFile_Attach(dir_->Path("pkg").c_str()));
    } else {
      const std::string zip = test_util::ReadFile(dir_->Path("skin.zip"));
      ASSERT_TRUE(skin::internal::SkinFile_AttachArchive(std::vector<uint8_t>(zip.begin(), zip.end())));
    }
  }
  // The attached package, the development server and the data store are global, so all of them are
  // undone here, including those that individual tests set.
  void TearDown() override {
    SkinFile_Remove();
    skin::internal::SkinApp_SetDevServer("");
    skin::internal::SkinApp_SetDataStore({});
  }

  // A started and opened loader for a GET of path with headers.
  static Driver Start(const std::string& path, browser::cef::engine::HeaderList headers = {},
                      const char* method = "GET") {
    Ref<cef_request_t> request = MakeRequest(kContent + path, method, RT_SUB_RESOURCE, std::move(headers));
    Driver d(SkinLoaderStart(kContent + path, request.get()));
    bool now = false;
    // A declined request leaves the driver empty; it is returned like that so that the caller can
    // assert on it. For a started one, the skin loader has its answer ready inside Open and sets
    // the flag, so no callback is needed.
    if (d) {
      EXPECT_TRUE(d.Open(request.get(), &now));
      EXPECT_TRUE(now);
    }
    return d;
  }

  static test_util::TempDir* dir_;
  static std::string* big_;
};
test_util::TempDir* SkinLoaderTest::dir_ = nullptr;
std::string* SkinLoaderTest::big_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Packages, SkinLoaderTest, ::testing::Values(Package::kDirectory, Package::kZip),
                         [](const auto& info) { return info.param == Package::kZip ? "Zip" : "Directory"; });

TEST_P(SkinLoaderTest, WholeEntriesStreamInReadSizedPieces) {
  const struct {
    const char* path;
    const char* mime;
    std::string body;
  } cases[] = {
      {"index.html", "text/html", "<html><body>skin</body></html>"},
      {"big.bin", "application/octet-stream", *big_},
      {"note.txt?x=1#f", "text/plain", std::string(5000, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Driver d = Start(c.path);
    ASSERT_TRUE(d);
    int64_t length = 0;
    // A value that no answer would contain, which proves that the redirect is really written and
    // not just left alone.
    std::string redirect = "unset";
    const ResponseData r = d.Headers(&length, &redirect);
    EXPECT_EQ(r.status, 200);
    // Compares the beginning only, because the loader may append a character set to the type.
    EXPECT_EQ(r.mime_type.substr(0, std::string_view(c.mime).size()), c.mime);
    EXPECT_EQ(Header(r, "Server"), "Vodu-Zed (0.84)");
    // No development server is set in this fixture, so no other origin is let in.
    EXPECT_EQ(Header(r, "Access-Control-Allow-Origin"), "<none>");
    EXPECT_EQ(length, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(redirect, "");
    int reads = 0;
    EXPECT_EQ(d.ReadAll(4096, &reads), c.body);
    // The size divided by 4096 and rounded up: 18 reads for 70000 bytes, 2 for 5000 and 1 for the
    // page. This holds only if each read but the last fills its buffer, also for deflated entries.
    EXPECT_EQ(reads, static_cast<int>((c.body.size() + 4095) / 4096));
  }
}

// A skip counts from what was delivered; the entry goes to that absolute
// place, which zip entries need.
TEST_P(SkinLoaderTest, SkipsMoveToTheAbsolutePlaceAndRangesEndAtTheirLength) {
  // An open-ended range from byte 1000 leaves 69000 of the 70000 bytes, and that rest is what the
  // length reports.
  Driver d = Start("big.bin", {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(d);
  int64_t length = 0;
  EXPECT_EQ(d.Headers(&length).status, 206);
  EXPECT_EQ(length, 69000);
  std::vector<char> buffer(300);
  int n = 0;
  ASSERT_TRUE(d.Read(buffer.data(), 300, &n));
  ASSERT_EQ(n, 300);
  EXPECT_EQ(std::string(buffer.data(), 300), big_->substr(1000, 300));
  int64_t skipped = 0;
  // The position is 1000 plus the 300 bytes read, so this skip leads to 6300 and the next one to
  // 6301. A loader that counted from the start of the range or of the entry would deliver other
  // bytes.
  EXPECT_TRUE(d.Skip(5000, &skipped));
  EXPECT_EQ(skipped, 5000);
  EXPECT_TRUE(d.Skip(1, &skipped));
  EXPECT_EQ(d.ReadAll(8192), big_->substr(6301));
  // Past the end: range not satisfiable.
  EXPECT_FALSE(d.Skip(1, &skipped));
  EXPECT_EQ(skipped, -328);

  // A bounded range delivers its bytes only, though the entry goes on.
  Driver bounded = Start("big.bin", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(bounded.Headers(&length).status, 206);
  EXPECT_EQ(length, 100);
  // Bytes 100 to 199 are 100 bytes, so skipping 101 fails although the entry has plenty more. The
  // failed skip must not move the position: the next one goes from 100 to 150 and leaves exactly
  // 50 bytes.
  EXPECT_FALSE(bounded.Skip(101, &skipped));
  EXPECT_EQ(skipped, -328);
  EXPECT_TRUE(bounded.Skip(50, &skipped));
  EXPECT_EQ(bounded.ReadAll(4096), big_->substr(150, 50));
}

TEST_P(SkinLoaderTest, AnswersWithoutBodyKeepTheirStatusAndHeaders) {
  {
    Driver d = Start("missing.html");
    int64_t length = -5;
    const ResponseData r = d.Headers(&length);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.mime_type, "");  // no type below 100 or above 399
    EXPECT_EQ(Header(r, "Server"), "Vodu-Zed (0.84)");
    // Starts at -1 so that the zero below is known to come from Read. False together with zero
    // bytes marks the end of the body.
    int n = -1;
    char buffer[16];
    EXPECT_FALSE(d.Read(buffer, 16, &n));
    EXPECT_EQ(n, 0);
  }
  {
    // Not modified: the path's type, no body.
    Driver d = Start("index.html", {{"If-Modified-Since", HttpDate(4e9)}});
    const ResponseData r = d.Headers();
    // The date given lies after the files' last change, so the loader can answer that the copy in
    // the cache is still good.
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.mime_type, "text/html");
    EXPECT_EQ(d.ReadAll(100), "");
  }
  {
    // The configuration is never served.
    Driver d = Start("app.json");
    EXPECT_EQ(d.Headers().status, 403);
  }
}

TEST_P(SkinLoaderTest, OnlyPostGetAndHeadAreServed) {
  // Method names are compared with case, so the lower-case get is turned down like an unknown
  // method.
  for (const char* method : {"DELETE", "PUT", "OPTIONS", "get", ""}) {
    Ref<cef_request_t> request = MakeRequest(std::string(kContent) + "index.html", method);
    // Null means that the loader does not take the request at all, which is different from taking
    // it and answering with an error status.
    EXPECT_EQ(SkinLoaderStart(kContent, request.get()), nullptr) << method;
  }
  for (const char* method : {"GET", "HEAD", "POST"}) {
    Driver d = Start("index.html", {}, method);
    ASSERT_TRUE(d) << method;
    EXPECT_EQ(d.Headers().status, 200) << method;
  }
}

TEST_P(SkinLoaderTest, TheDevelopmentServerMayReadTheContent) {
  // Overrides the empty address from SetUp. The answer then names exactly this origin and no
  // wildcard.
  skin::internal::SkinApp_SetDevServer("http://localhost:3000");
  Driver d = Start("index.html");
  EXPECT_EQ(Header(d.Headers(), "Access-Control-Allow-Origin"), "http://localhost:3000");
}

TEST_P(SkinLoaderTest, AnInMemoryBodyIsDeliveredInPiecesAndSkippedWithinItself) {
  // The text around the 10000 letters adds eight characters, so the body has 10008 bytes. Pieces
  // of 3000 give three full reads and a fourth with the last 1008.
  std::string store = "{\"v\":\"" + std::string(10000, 's') + "\"}";
  skin::internal::SkinApp_SetDataStore(std::vector<uint8_t>(store.begin(), store.end()));
  {
    Driver d = Start("datastore");
    int64_t length = 0;
    const ResponseData r = d.Headers(&length);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime_type, "application/json; charset=utf-8");
    EXPECT_EQ(length, static_cast<int64_t>(store.size()));
    int reads = 0;
    EXPECT_EQ(d.ReadAll(3000, &reads), store);
    EXPECT_EQ(reads, 4);
  }
  {
    Driver d = Start("datastore");
    d.Headers();
    int64_t skipped = 0;
    EXPECT_TRUE(d.Skip(6, &skipped));
    EXPECT_EQ(skipped, 6);
    // Six bytes are already behind, so skipping the full size would end six bytes past the body.
    // It is refused and the position stays at 6, as the read below shows.
    EXPECT_FALSE(d.Skip(static_cast<int64_t>(store.size()), &skipped));
    EXPECT_EQ(skipped, -328);
    EXPECT_EQ(d.ReadAll(4096), store.substr(6));
  }
}

// ---- re-issued requests ------------------------------------------------------

class ResourceLoaderTest : public ::testing::Test {
 protected:
  // The whitelist function has to be in place before the rules are loaded, because loading calls
  // it. The fake frame hands out the prepared URL request when the loader issues one, which lets a
  // test play the network's part.
  void SetUp() override {
    skin::internal::SkinApp_SetContentUrl(kContent);
    RegexHeaderFilter::SetWhitelistFunction(&AcceptWhitelist);
    LoadRules(R"([{"url":"http://127.0.0.1:*","rules":[
                    {"header":"X-Value","pattern":"one","replacement":"two"},
                    {"header":"Access-Control-Allow-Origin","pattern":".*","replacement":"*"}]}])");
    frame_ = FakeFrame::Make(kContent, true);
    fake_ = FakeFrame::From(frame_.get());
    auto* u = new FakeUrlRequest();
    url_request_ = Ref<cef_urlrequest_t>(u->table());
    fake_->answer = url_request_;
  }
  // The fake frame holds on to the answer, the loader's client and the issued request. They are
  // let go here, so that objects that refer to each other can be released before the next test.
  void TearDown() override {
    fake_->answer = {};
    fake_->client = {};
    fake_->issued = {};
    RegexHeaderFilter::Init(nullptr);
    RegexHeaderFilter::SetWhitelistFunction(nullptr);
  }

  Driver Start(const std::string& url, cef_resource_type_t type = RT_XHR) {
    // Both headers go with each request made here. The Range matters to the skip test: whether the
    // server honoured it decides if bytes have to be dropped.
    Ref<cef_request_t> request = MakeRequest(url, "GET", type, {{"Range", "bytes=10-"}, {"X-Page", "p"}});
    return Driver(ResourceLoader::Start(url, frame_.get(), request.get()));
  }
  // The URL request's answer so far.
  void Respond(int status, browser::cef::engine::HeaderList headers, std::string url = "http://127.0.0.1:9/a") {
    // Just stores the response on the fake URL request. The loader hears nothing of it until Data
    // or Complete calls its client, so a test has to call this first.
    ResponseData data;
    data.status = status;
    data.mime_type = "text/plain";
    data.headers = std::move(headers);
    data.url = std::move(url);
    FakeUrlRequest::From(url_request_.get())->response = Ref<cef_response_t>(NewResponse(std::move(data), false));
  }
  void Data(std::string_view bytes) {
    // The client is the one the loader passed when it issued the request, called through its C
    // function table as the engine would. The URL request is handed over with a reference of its
    // own, since the engine's convention is that the callee releases object arguments.
    cef_urlrequest_client_t* c = fake_->client.get();
    c->on_download_data(c, Give(url_request_.get()), bytes.data(), bytes.size());
  }
  void Complete() {
    cef_urlrequest_client_t* c = fake_->client.get();
    c->on_request_complete(c, Give(url_request_.get()));
  }

  Ref<cef_frame_t> frame_;
  // A plain view of the object that frame_ keeps alive; it must not be used after that reference
  // is gone.
  FakeFrame* fake_ = nullptr;
  Ref<cef_urlrequest_t> url_request_;
};

TEST_F(ResourceLoaderTest, OnlyPageFrameAndScriptLoadsMatchingARuleAreReissued) {
  const struct {
    const char* url;
    cef_resource_type_t type;
    bool reissued;
  } cases[] = {
      {"http://127.0.0.1:9/a", RT_XHR, true},
      {"http://127.0.0.1:9/a", RT_MAIN_FRAME, true},
      {"http://127.0.0.1:9/a", RT_SUB_FRAME, true},
      {"http://127.0.0.1:9/a", RT_IMAGE, false},
      {"http://127.0.0.1:9/a", RT_SCRIPT, false},
      {"http://other.test/a", RT_XHR, false},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that a request left over from the row before cannot pass for a new
    // one.
    fake_->issued = {};
    Driver d = Start(c.url, c.type);
    EXPECT_EQ(static_cast<bool>(d), c.reissued) << c.url << " " << c.type;
    // A declined load must not have issued anything either, or the page's request would go out
    // twice.
    EXPECT_EQ(static_cast<bool>(fake_->issued), c.reissued) << c.url << " " << c.type;
    if (d) d.Cancel();
  }
}

TEST_F(ResourceLoaderTest, TheReissuedRequestCarriesThePagesRequest) {
  // Each field gets a value that is easy to recognise, so one that is not carried over shows up in
  // the comparison.
  RequestData page;
  page.url = "http://127.0.0.1:9/a?q=1";
  page.method = "POST";
  page.resource_type = RT_XHR;
  page.headers = {{"Range", "bytes=10-"}, {"X-Page", "p"}};
  page.post_elements = {"body"};
  page.has_post = true;
  page.flags = UR_FLAG_SKIP_CACHE;
  page.referrer = "https://abc123.skin/index.html";
  page.referrer_policy = REFERRER_POLICY_ORIGIN;
  page.first_party = "https://abc123.skin/";
  Ref<cef_request_t> request(NewRequest(page, false));
  Driver d(ResourceLoader::Start(page.url, frame_.get(), request.get()));
  ASSERT_TRUE(d);
  ASSERT_TRUE(fake_->issued);
  const RequestData issued = browser::cef::engine::ReadRequest(fake_->issued.get());
  EXPECT_EQ(issued.url, page.url);
  EXPECT_EQ(issued.method, "POST");
  EXPECT_EQ(issued.post_elements, page.post_elements);
  EXPECT_EQ(*browser::cef::engine::FindHeader(issued.headers, "Range"), "bytes=10-");
  EXPECT_EQ(*browser::cef::engine::FindHeader(issued.headers, "X-Page"), "p");
  EXPECT_EQ(issued.referrer, page.referrer);
  EXPECT_EQ(issued.referrer_policy, REFERRER_POLICY_ORIGIN);
  EXPECT_EQ(issued.first_party, page.first_party);
  // The page's own flag is kept and two are added. Stored credentials let the request use cookies
  // as the page's would, and stopping at a redirect keeps the URL request from following it on its
  // own.
  EXPECT_EQ(issued.flags, UR_FLAG_SKIP_CACHE | UR_FLAG_ALLOW_STORED_CREDENTIALS | UR_FLAG_STOP_ON_REDIRECT);
  d.Cancel();

  // Without referrer and first party, the URL itself is the first party.
  fake_->issued = {};
  Driver plain = Start("http://127.0.0.1:9/b");
  EXPECT_EQ(browser::cef::engine::ReadRequest(fake_->issued.get()).first_party, "http://127.0.0.1:9/b");
  plain.Cancel();
}

TEST_F(ResourceLoaderTest, OpenAndReadWaitForTheBytesAndTheHeadersAreFiltered) {
  Driver d = Start("http://127.0.0.1:9/a");
  ASSERT_TRUE(d);
  Ref<cef_callback_t> open((new CountingCallback())->table());
  // Starts at true so that Open has to clear it. True as the return value with this flag false
  // means that the request is accepted and will be continued through the callback.
  bool now = true;
  EXPECT_TRUE(d.Open(MakeRequest("http://127.0.0.1:9/a").get(), &now, open.get()));
  EXPECT_FALSE(now);
  EXPECT_EQ(CountingCallback::From(open.get())->conts, 0);

  // The response is set first because the first bytes trigger the open callback, and the engine
  // may ask for the headers right after it.
  Respond(200, {{"X-Value", "one"}, {"Content-Length", "5"}});
  Data("hello");
  EXPECT_EQ(CountingCallback::From(open.get())->conts, 1);
  int64_t length = 0;
  const ResponseData r = d.Headers(&length);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.mime_type, "text/plain");
  EXPECT_EQ(Header(r, "X-Value"), "two");
  EXPECT_EQ(Header(r, "Content-Length"), "5");
  // The length is given as unknown although the header says 5. The body ends when the URL request
  // completes, so the bytes that come later in this test are still delivered.
  EXPECT_EQ(length, -1);

  char buffer[64];
  int n = 0;
  // The five bytes were buffered when they arrived. A small read takes hel, and a larger one gets
  // the remaining lo rather than waiting for its buffer to fill.
  EXPECT_TRUE(d.Read(buffer, 3, &n));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "hel");
  EXPECT_TRUE(d.Read(buffer, 64, &n));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "lo");
  // Nothing yet: true with no bytes, answered when bytes come.
  Ref<cef_resource_read_callback_t> read((new CountingReadCallback())->table());
  EXPECT_TRUE(d.Read(buffer, 4, &n, read.get()));
  EXPECT_EQ(n, 0);
  // Six bytes arrive for a waiting read of four. They are written into the buffer that read was
  // given, which therefore has to stay alive until the callback, and the other two are kept for
  // the next read.
  Data(" world");
  EXPECT_EQ(CountingReadCallback::From(read.get())->answers, (std::vector<int>{4}));
  EXPECT_EQ(std::string(buffer, 4), " wor");
  EXPECT_TRUE(d.Read(buffer, 64, &n));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "ld");
  // A waiting read ends with the request.
  Ref<cef_resource_read_callback_t> last((new CountingReadCallback())->table());
  EXPECT_TRUE(d.Read(buffer, 4, &n, last.get()));
  Complete();
  // Zero bytes through the callback tell the engine that the body is over. Later reads say the
  // same at once by returning false.
  EXPECT_EQ(CountingReadCallback::From(last.get())->answers, (std::vector<int>{0}));
  EXPECT_FALSE(d.Read(buffer, 4, &n));
  EXPECT_EQ(n, 0);
}

TEST_F(ResourceLoaderTest, AnEmptyBodyCompletedBeforeOpenIsAnsweredAtOnce) {
  Driver d = Start("http://127.0.0.1:9/a");
  Respond(204, {});
  // Completing without any data has to count as an answer as well, otherwise Open would wait for
  // bytes that do not come.
  Complete();
  bool now = false;
  EXPECT_TRUE(d.Open(MakeRequest("http://127.0.0.1:9/a").get(), &now));
  EXPECT_TRUE(now);
  EXPECT_EQ(d.Headers().status, 204);
  char buffer[8];
  int n = -1;
  EXPECT_FALSE(d.Read(buffer, 8, &n));
  EXPECT_EQ(n, 0);
}

// The page's Range went with the request: a 206 starts at the wanted byte,
// a 200 holds the whole body and the skipped bytes are dropped.
TEST_F(ResourceLoaderTest, SkipsDropBytesOnlyFromAWholeBody) {
  for (const int status : {200, 206}) {
    SCOPED_TRACE(status);
    Driver d = Start("http://127.0.0.1:9/a");
    Respond(status, {});
    Data("0123");
    bool now = false;
    d.Open(MakeRequest("http://127.0.0.1:9/a").get(), &now);
    d.Headers();
    int64_t skipped = 0;
    // Reports all six although just four bytes have arrived. With status 200 these four are
    // dropped and two are still owed, so 456789 loses 45 and 6789 remains. With 206 the skip is
    // acknowledged but nothing is dropped, since the body already starts at the wanted byte.
    EXPECT_TRUE(d.Skip(6, &skipped));
    EXPECT_EQ(skipped, 6);
    Data("456789");
    Complete();
    EXPECT_EQ(d.ReadAll(64), status == 200 ? "6789" : "0123456789");
  }
}

TEST_F(ResourceLoaderTest, CancelStopsTheUrlRequestAndForgetsEverything) {
  Driver d = Start("http://127.0.0.1:9/a");
  Respond(200, {});
  Data("abc");
  d.Cancel();
  EXPECT_EQ(FakeUrlRequest::From(url_request_.get())->cancels, 1);
  char buffer[8];
  int n = 0;
  Ref<cef_resource_read_callback_t> read((new CountingReadCallback())->table());
  // The buffered abc is gone after the cancel, so this read finds nothing and waits.
  EXPECT_TRUE(d.Read(buffer, 8, &n, read.get()));
  EXPECT_EQ(n, 0);
  // Cancelling again drops the waiting read without answering it, as nobody is left to take the
  // bytes.
  d.Cancel();
  EXPECT_TRUE(CountingReadCallback::From(read.get())->answers.empty());
}

TEST_F(ResourceLoaderTest, AFailedStartDeclines) {
  // A frame that hands out no URL request makes the start fail. The loader then returns no
  // handler, and its client does not stay behind in the frame.
  fake_->answer = {};
  EXPECT_FALSE(Start("http://127.0.0.1:9/a"));
  EXPECT_FALSE(fake_->client);
}

TEST_F(ResourceLoaderTest, MisuseIsFatal) {
  // Asking for the headers before a response has arrived breaks the order the engine keeps. The
  // death test runs the block in a child process, so the abort does not touch this fixture.
  EXPECT_DEATH(
      {
        Driver d = Start("http://127.0.0.1:9/a");
        d.Headers();
      },
      "Pointer is NULL");
  // The first read finds no data and waits. There is room for one waiting read, so a second one
  // ends the program instead of replacing the first callback.
  EXPECT_DEATH(
      {
        Driver d = Start("http://127.0.0.1:9/a");
        char buffer[4];
        int n = 0;
        d.Read(buffer, 4, &n);
        d.Read(buffer, 4, &n);
      },
      "callback already assigned");
}

// ---- the factory -------------------------------------------------------------

class SchemeHandlerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skin::internal::SkinApp_SetContentUrl(kContent);
    skin::internal::SkinApp_SetDevServer("http://localhost:3000");
    RegexHeaderFilter::SetWhitelistFunction(&AcceptWhitelist);
    LoadRules(R"([{"url":"https://api.test/*","rules":[{"header":"X","pattern":"a","replacement":"b"}]}])");
    // The directory is empty, so the skin's URLs are answered with an error status. That is enough
    // here, because those answers carry the same Server header and Route goes by that.
    ASSERT_TRUE(SkinFile_Attach(dir_.path().c_str()));
  }
  void TearDown() override {
    SkinFile_Remove();
    skin::internal::SkinApp_SetDevServer("");
    RegexHeaderFilter::Init(nullptr);
    RegexHeaderFilter::SetWhitelistFunction(nullptr);
  }

  // What the factory made for a request of frame: "skin", "reissue",
  // "other" (any other handler) or "none".
  // The request's initiator is the frame's own origin unless given.
  static std::string Route(cef_frame_t* frame, const std::string& url, const char* method = "GET",
                           cef_resource_type_t type = RT_XHR, const char* initiator = nullptr,
                           browser::cef::engine::HeaderList headers = {}) {
    cef_scheme_handler_factory_t* factory = SchemeHandlerFactory::Get();
    FakeFrame* fake = frame ? FakeFrame::From(frame) : nullptr;
    // The initiator defaults to the origin of the frame's URL, as for a script in that page. An
    // empty string given by the test is kept as it is and means that none is known.
    Ref<cef_request_t> request =
        MakeRequest(url, method, type, std::move(headers), initiator ? initiator : fake ? OriginOf(fake->url) : "");
    Ref<cef_urlrequest_t> urlRequest((new FakeUrlRequest())->table());
    if (fake) {
      // Without a prepared URL request the re-issue would fail and look the same as a request
      // nobody wanted.
      fake->answer = urlRequest;
      fake->issued = {};
    }
    CefString scheme("https");
    Driver d(factory->create(factory, nullptr, frame ? Give(frame) : nullptr, scheme.get(), Give(request.get())));
    std::string kind = "none";
    // An issued request is the sign of a re-issue. If one went out but no handler came back, the
    // result gets a name of its own, so a table row fails with a telling text.
    if (fake && fake->issued) {
      kind = d ? "reissue" : "reissue-without-handler";
      d.Cancel();
    } else if (d) {
      bool now = false;
      d.Open(request.get(), &now);
      // Skin answers are recognised by their Server header; any other handler is lumped together
      // as "other".
      kind = Header(d.Headers(), "Server") == "Vodu-Zed (0.84)" ? "skin" : "other";
    }
    if (fake) {
      // The frames are reused across the rows of a table, so nothing of this request may stay in
      // them.
      fake->answer = {};
      fake->client = {};
      fake->issued = {};
    }
    return kind;
  }

  test_util::TempDir dir_{"kl_routing"};
};

TEST_F(SchemeHandlerFactoryTest, RoutesByHostFrameAndRules) {
  Ref<cef_frame_t> skinMain = FakeFrame::Make(std::string(kContent) + "index.html", true);
  Ref<cef_frame_t> devMain = FakeFrame::Make("http://localhost:3000/", true);
  Ref<cef_frame_t> otherMain = FakeFrame::Make("https://elsewhere.test/", true);
  // The children show the same URL and differ in their parent: the skin's page, a foreign page, or
  // none. The expected kinds therefore show that a subframe is judged by the page it belongs to.
  Ref<cef_frame_t> skinChild = FakeFrame::Make("https://api.test/frame", false, skinMain.get());
  Ref<cef_frame_t> otherChild = FakeFrame::Make("https://api.test/frame", false, otherMain.get());
  Ref<cef_frame_t> orphan = FakeFrame::Make("https://api.test/frame", false);
  const std::string content = kContent;
  // The content host is served for any frame, but not without one. Interop needs the exact prefix
  // instances/ in lower case, so the near misses go to the skin loader. A foreign page's top-level
  // navigation is still re-issued, while its data load in a child frame is not.
  const struct {
    cef_frame_t* frame;
    std::string url;
    const char* method;
    cef_resource_type_t type;
    const char* kind;
  } cases[] = {
      {nullptr, content + "index.html", "GET", RT_XHR, "none"},
      {skinMain.get(), content + "index.html", "GET", RT_XHR, "skin"},
      {otherMain.get(), content + "index.html", "GET", RT_XHR, "skin"},
      {skinMain.get(), content, "GET", RT_MAIN_FRAME, "skin"},
      {skinMain.get(), content + "instancesx/abc", "GET", RT_XHR, "skin"},
      {skinMain.get(), content + "Instances/abc", "GET", RT_XHR, "skin"},
      {skinMain.get(), content + "instances", "GET", RT_XHR, "skin"},
      {skinMain.get(), content + "index.html", "DELETE", RT_XHR, "none"},
      // Interop from a page that is not the skin's is never answered here.
      {otherMain.get(), content + "instances/abc", "POST", RT_XHR, "none"},
      {otherMain.get(), "https://interop/?a=w1&b=T", "GET", RT_XHR, "none"},
      {otherChild.get(), "https://interop/?a=w1&b=T", "GET", RT_XHR, "none"},
      // Header rules: page, frame and script loads of the skin's frames.
      {skinMain.get(), "https://api.test/data", "GET", RT_XHR, "reissue"},
      {otherMain.get(), "https://api.test/data", "GET", RT_MAIN_FRAME, "reissue"},
      {skinMain.get(), "https://api.test/pic.png", "GET", RT_IMAGE, "none"},
      {skinMain.get(), "https://norule.test/data", "GET", RT_XHR, "none"},
      {skinChild.get(), "https://api.test/data", "GET", RT_XHR, "reissue"},
      {devMain.get(), "https://api.test/data", "GET", RT_XHR, "reissue"},
      {otherChild.get(), "https://api.test/data", "GET", RT_XHR, "none"},
      {orphan.get(), "https://api.test/data", "GET", RT_XHR, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Route(c.frame, c.url, c.method, c.type), c.kind)
        << c.url << " " << c.method << " from " << (c.frame ? FakeFrame::From(c.frame)->url : "no frame");
  }
}

TEST_F(SchemeHandlerFactoryTest, InteropAnswersOnlyWhatTheSkinsOwnDocumentAsks) {
  Ref<cef_frame_t> skinMain = FakeFrame::Make(std::string(kContent) + "index.html", true);
  Ref<cef_frame_t> skinChild = FakeFrame::Make(std::string(kContent) + "frame.html", false, skinMain.get());
  Ref<cef_frame_t> devMain = FakeFrame::Make("http://localhost:3000/", true);
  // The two ways to address interop: a host of its own with everything in the query, and a path
  // below the skin's content host.
  const std::string create = "https://interop/?a=w1&b=T";
  const std::string path = std::string(kContent) + "instances/w1?b=T";
  const std::string skin = "https://abc123.skin";
  using Headers = browser::cef::engine::HeaderList;
  // An answer needs every condition at once: a frame of the skin or the development server, a load
  // that is no navigation, a matching initiator and, if there is an Origin header, a matching one.
  // The last rows break one of these at a time. A refused path is not passed on to the skin loader
  // either, hence "none".
  const struct {
    cef_frame_t* frame;
    std::string url;
    cef_resource_type_t type;
    const char* initiator;  // null: the frame's own origin
    Headers headers;
    const char* kind;
  } cases[] = {
      {skinMain.get(), create, RT_XHR, nullptr, {}, "other"},
      {skinChild.get(), path, RT_XHR, nullptr, {{"Origin", skin}}, "other"},
      {skinMain.get(), create, RT_PING, nullptr, {{"Origin", skin}}, "other"},
      {devMain.get(), create, RT_XHR, nullptr, {{"Origin", "http://localhost:3000"}}, "other"},
      // Navigations of a skin frame, which another origin can start
      // (opener.location, a form aimed at it), whatever the frame shows.
      {skinMain.get(), create, RT_MAIN_FRAME, nullptr, {}, "none"},
      {skinChild.get(), create, RT_SUB_FRAME, nullptr, {}, "none"},
      {skinMain.get(), path, RT_MAIN_FRAME, nullptr, {{"Origin", skin}}, "none"},
      // A skin page loaded sandboxed, a frame the engine knows no document
      // of, and a request another document started.
      {skinChild.get(), create, RT_XHR, "null", {{"Origin", "null"}}, "none"},
      {skinMain.get(), create, RT_XHR, "", {}, "none"},
      {skinMain.get(), create, RT_PING, nullptr, {{"Origin", "https://elsewhere.test"}}, "none"},
      {skinMain.get(), path, RT_XHR, "https://elsewhere.test", {}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Route(c.frame, c.url, "GET", c.type, c.initiator, c.headers), c.kind)
        << c.url << " type " << c.type << " from " << FakeFrame::From(c.frame)->url << " initiator "
        << (c.initiator ? c.initiator : "(frame's)");
  }
}

TEST_F(SchemeHandlerFactoryTest, FrameOriginIsTheSkinsContentOrDevelopmentHost) {
  // Host names are compared without case, and the content host passes with http as well as https.
  // The port counts: 444 on the content host and 3001 instead of 3000 on the development server
  // are both refused.
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://abc123.skin/index.html", true}, {"https://ABC123.skin/x?y", true},
      {"http://abc123.skin/", true},            {"https://abc123.skin:444/", false},
      {"http://localhost:3000/app", true},      {"http://localhost:3001/app", false},
      {"https://interop/", false},              {"", false},
  };
  for (const auto& c : cases) {
    Ref<cef_frame_t> frame = FakeFrame::Make(c.url, true);
    EXPECT_EQ(SchemeHandlerFactory::IsFrameOriginAllowed(frame.get()), c.allowed) << c.url;
  }
  // A request without a frame has no origin to vouch for it, so it counts as not allowed.
  EXPECT_FALSE(SchemeHandlerFactory::IsFrameOriginAllowed(nullptr));
}

TEST_F(SchemeHandlerFactoryTest, RegisterLoadsTheHeaderRulesAndRemovesThem) {
  // Drops the rules from SetUp, so that what matches below can come from Register alone.
  RegexHeaderFilter::Init(nullptr);
  test_util::Root root;
  ASSERT_TRUE(core::JSON(root.d).Load(std::string_view(
      R"({"responseHeaders":[{"url":"https://rules.test/*","rules":[{"header":"X","pattern":"a","replacement":"b"}]}],)"
      R"("other":1})")));
  void* cef = Dictionary_SkipRoot(root.d);
  EXPECT_TRUE(SchemeHandlerFactory::Register(cef));
  EXPECT_TRUE(RegexHeaderFilter::ShouldFilter(u"https://rules.test/x"));
  // Register takes the rule list out of the dictionary after loading it and leaves the other keys
  // alone.
  EXPECT_FALSE(Dictionary_ContainsKey(cef, "responseHeaders"));
  EXPECT_TRUE(Dictionary_ContainsKey(cef, "other"));
  // A second registration keeps the rules: there are none in the dictionary.
  EXPECT_TRUE(SchemeHandlerFactory::Register(cef));
  EXPECT_TRUE(RegexHeaderFilter::ShouldFilter(u"https://rules.test/x"));
  SchemeHandlerFactory::Clear();
  // The factory's own counting is inert: the engine may add and drop freely.
  cef_base_ref_counted_t& base = SchemeHandlerFactory::Get()->base;
  // The factory is one static object. A release must therefore report that nothing was destroyed,
  // whatever the engine has added or dropped before.
  base.add_ref(&base);
  EXPECT_EQ(base.release(&base), 0);
  EXPECT_EQ(base.has_one_ref(&base), 0);
}

}  // namespace
