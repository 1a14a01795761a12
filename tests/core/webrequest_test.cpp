/*
 * Checks core::WebRequest by sending real requests to a local test server and comparing what went
 * out and what came back. One fixture holds a curl multi handle and a request. A test sets options
 * on the request, drives it to its end and then reads status, body, error pair and headers, or
 * asks the server what it received. A second fixture adds a temporary folder for downloads and
 * waits for the file writer before anything on disk is read. Requests are mostly reused within a
 * test, so the order of Reset, SetUrl, the options and Run matters.
 */
#include "core/webrequest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/str.h"
#include "core/webget.h"
#include "core/webheader.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Fixture;

// Registered during static initialisation, so it is in place before the first test runs.
// GoogleTest takes ownership of the pointer and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// The byte at offset i is (i * 7 + 3) % 251, counted from the start of the whole body and not of
// the slice: Pattern(0, 3) is 3, 10, 17, and Pattern(100, 200) starts with 703 % 251 = 201. A
// range can thus be checked on its own, and one that begins a byte too early or too late differs
// at once. The formula has to agree with what the test server sends for /bytes/N.
std::string Pattern(size_t start, size_t end) {
  std::string out;
  for (size_t i = start; i < end; ++i) out.push_back(static_cast<char>((i * 7 + 3) % 251));
  return out;
}

// Bodies compared without printing them.
testing::AssertionResult Same(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  // The scan stops at the shorter length, so a body that was cut but is otherwise right reports
  // its own length: 900 good bytes out of 1000 give "first difference at 900".
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return testing::AssertionFailure() << got.size() << " bytes, " << want.size() << " expected, first difference at "
                                     << at;
}

class WebRequestTest : public ::testing::Test {
 protected:
  // Gives the test a fresh request, so options set by one test cannot reach the next.
  void SetUp() override {
    multi_ = curl_multi_init();
    request_ = core::WebRequest::GetCreator()("test", nullptr, nullptr);
    request_->timeout_ = 20;
  }
  void TearDown() override {
    // The request goes before the multi handle, because curl wants easy handles detached before
    // the multi handle they belong to is cleaned up.
    request_.reset();
    curl_multi_cleanup(multi_);
  }
  void Run() { web_rig::DriveToEnd(*request_, multi_); }
  // Reset(true) prepares the request for another transfer but leaves settings such as
  // limit_body_size_ and observer_ in place. Tests rely on that when they set one of them and then
  // call Get several times.
  void Get(const std::string& url) {
    request_->Reset(true);
    request_->SetUrl(url.c_str());
    Run();
  }
  // The first number is the request's own code, 0 for success. For network failures (994) the
  // second is curl's result code.
  std::pair<int, int> Error() const {
    int code = 0, extended = 0;
    request_->GetErrorCode(code, extended);
    return {code, extended};
  }

  CURLM* multi_ = nullptr;
  std::unique_ptr<core::WebRequest> request_;
};

// What the fixture received from our request and from curl given the same
// options (curl runs with --trace-ascii, whose "Send header" blocks are
// these bytes): identical apart from nothing.
TEST_F(WebRequestTest, OptionsGoOnTheWireAsCurlSendsThem) {
  test_util::TempDir dir;
  // The same five bytes that the PUT case sends from memory, since curl's -T takes its body from a
  // file.
  test_util::WriteFile(dir.Path("body"), "a=1&b");
  // Each row pairs a change to our request with the curl options that must give the same bytes.
  // POST and PUT without data are paired with plain curl, so they are expected to go out as a GET.
  struct Case {
    const char* name;
    std::function<void(core::WebRequest&)> set;
    std::string curl;
  } cases[] = {
      {"get", [](core::WebRequest&) {}, "--compressed"},
      {"range", [](core::WebRequest& r) { r.SetByteRange(100, 199); }, "-r 100-199"},
      {"resume", [](core::WebRequest& r) { r.SetByteRange(100, 0); }, "-C 100"},
      {"no compression", [](core::WebRequest& r) { r.allow_compression_ = false; }, ""},
      {"post",
       [](core::WebRequest& r) {
         r.type_ = core::WebRequest::kPost;
         r.SetPostData(reinterpret_cast<const uint8_t*>("a=1&b"), 5);
       },
       "--compressed -d 'a=1&b'"},
      {"post without data", [](core::WebRequest& r) { r.type_ = core::WebRequest::kPost; }, "--compressed"},
      {"put",
       [](core::WebRequest& r) {
         r.type_ = core::WebRequest::kPut;
         r.SetPostData(reinterpret_cast<const uint8_t*>("a=1&b"), 5);
       },
       "--compressed -T " + dir.Path("body")},
      {"put without data", [](core::WebRequest& r) { r.type_ = core::WebRequest::kPut; }, "--compressed"},
      {"delete", [](core::WebRequest& r) { r.type_ = core::WebRequest::kDelete; }, "--compressed -X DELETE"},
      {"head", [](core::WebRequest& r) { r.type_ = core::WebRequest::kHead; }, "--compressed -I"},
      {"options", [](core::WebRequest& r) { r.type_ = core::WebRequest::kOptions; }, "--compressed -X OPTIONS"},
      {"cookie",
       [](core::WebRequest& r) {
         r.CookieSet("a", "1", "");
         r.CookieSet("b", "2", "127.0.0.1");
         r.CookieSet("c", "3", "elsewhere.test");
       },
       "--compressed -b 'a=1; b=2;'"},  // the last separator stays
      {"header",
       [](core::WebRequest& r) {
         r.SetHeaderValue("X-One", "1", false);
         r.SetHeaderValue("Accept-Language", "de", true);
       },
       "--compressed -H 'X-One: 1' -H 'Accept-Language: de'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two servers keep the two captures apart, at the price of different ports in the Host header.
    Fixture ours, theirs;
    // A new request for each row, so that nothing set by the row before can leak into this one.
    request_ = core::WebRequest::GetCreator()("test", nullptr, nullptr);
    request_->SetUrl(ours.Url("/bytes/1000").c_str());
    // Runs after SetUrl because a cookie set with an empty host needs the URL's host.
    c.set(*request_);
    Run();
    // Our request sends this Accept-Language by default, so curl has to be told to. The "header"
    // row replaces it with "de" through its own options, and passing both would make curl send
    // two.
    const std::string acceptLanguage = std::string(c.name) == "header" ? "" : " -H 'Accept-Language: en-us, en;q=0.9'";
    // A header name with nothing after the colon makes curl drop that header, so neither side
    // sends a User-Agent.
    const std::string command = "curl -s -o /dev/null --trace-ascii " + dir.Path("trace") + " -H 'User-Agent:'" +
                                acceptLanguage + " " + c.curl + " " + theirs.Url("/bytes/1000");
    std::string output;
    test_util::RunCommand(command, &output);
    std::string wire = ours.Received();
    std::string expected = theirs.Received();
    const std::string ourPort = std::to_string(ours.Port()), theirPort = std::to_string(theirs.Port());
    // The port is the one expected difference. Theirs is rewritten to ours before the two captures
    // are compared byte for byte.
    StringReplace(expected, theirPort, ourPort);
    EXPECT_EQ(wire, expected);
    // Shows that curl ran and sent a request, so that the comparison above cannot pass on two
    // empty captures.
    EXPECT_NE(web_rig::ReadAll(dir.Path("trace")).find("=> Send header"), std::string::npos);
  }
}

TEST_F(WebRequestTest, HeaderValuesReplaceOnlyWhenAskedAndNeverCarryLineBreaks) {
  EXPECT_EQ(request_->GetAssignedHeaderValue("accept-language"), "en-us, en;q=0.9");
  EXPECT_TRUE(request_->SetHeaderValue("X-Key", "first", false));
  // A name that begins with another header's name. Replacing or reading X-Key must not touch it,
  // which a match on the prefix alone would do.
  EXPECT_TRUE(request_->SetHeaderValue("X-Key-Longer", "other", false));
  // Names match without regard to case, so this finds X-Key. With false as the last argument the
  // call reports failure and leaves "first" standing.
  EXPECT_FALSE(request_->SetHeaderValue("x-key", "second", false));
  EXPECT_EQ(request_->GetAssignedHeaderValue("X-KEY"), "first");
  EXPECT_TRUE(request_->SetHeaderValue("X-Key", "third", true));
  EXPECT_EQ(request_->GetAssignedHeaderValue("X-Key"), "third");
  EXPECT_EQ(request_->GetAssignedHeaderValue("X-Key-Longer"), "other");
  // The third value has a NUL at index 1. A plain pointer loses the length, so the loop body
  // recognises it by bad[1] == 0 and passes 3, where strlen would give 1 and hide the NUL. The
  // pointer stays valid after the temporary view is gone because it points into a string literal.
  for (const char* bad : {"a\r\nX-Evil: 1", "a\nb", std::string_view("a\0b", 3).data()}) {
    EXPECT_FALSE(request_->SetHeaderValue("X-Bad", std::string_view(bad, bad[1] == 0 ? 3 : std::strlen(bad)), true));
    // The name is held to the same rule as the value.
    EXPECT_FALSE(request_->SetHeaderValue(std::string("X-") + "Bad\r\nX-Evil", "1", true));
  }
  EXPECT_EQ(request_->GetAssignedHeaderValue("X-Bad"), "");

  // Macros in the URL set headers and cookies, under the same rules.
  Fixture server;
  // Line breaks can come in through a rule's macro, expanded after the rules.
  ASSERT_TRUE(WebGet_Init());
  WebGet_RedirectAddMacro("evil", "{header:X-Evil,a\r\nX-Injected: 1}{cookie:bad,x\r\nX-Injected: 2}");
  WebGet_RedirectAdd("inject", core::redirect_flags::kExpand, true, "/echo$", "/echo{evil}", 0, 0);
  request_->SetUrl((server.Url("/echo") + "{header:X-Macro,yes}{cookie:k,v}{header:noComma}").c_str());
  Run();
  WebGet_Remove();
  const std::string sent = server.Received();
  EXPECT_NE(sent.find("\r\nX-Macro: yes\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nCookie: k=v;\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("X-Injected"), std::string::npos) << sent;
  // The macros are taken out of the URL, so the request line carries the bare path.
  EXPECT_TRUE(sent.starts_with("GET /echo HTTP/1.1\r\n")) << sent;
  EXPECT_EQ(request_->GetHeaderValue("X-Macro"), "yes");
}

TEST_F(WebRequestTest, CookiesGoToTheirHostAndAnEmptyValueRemovesOne) {
  request_->SetUrl("http://Example.test/a");
  request_->CookieSet("id", "1", "");
  request_->CookieSet("host", "2", "example.test");
  request_->CookieSet("other", "3", "elsewhere.test");
  EXPECT_EQ(request_->CookieGetOutput(), "id=1; host=2;");
  // Another spelling of the same name replaces the value, but the cookie keeps its place and its
  // first spelling.
  request_->CookieSet("ID", "9", "");
  EXPECT_EQ(request_->CookieGetOutput(), "id=9; host=2;");
  request_->CookieSet("id", "", "");
  EXPECT_EQ(request_->CookieGetOutput(), "host=2;");
  // Null and empty differ: an empty string removes the cookie, as above, while null stores one
  // without a value, sent as "empty=;".
  request_->CookieSet("empty", nullptr, "");
  EXPECT_EQ(request_->CookieGetOutput(), "host=2; empty=;");

  // The log may show a cookie's name but not its value.
  const std::string log = test_util::CaptureDebugLog([&] { request_->CookieSet("secret", "s3cr3t", ""); });
  EXPECT_NE(log.find("Cookie set [secret]"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

TEST_F(WebRequestTest, ServerCookiesCarryOverThroughTheShare) {
  Fixture server;
  Get(server.Url("/cookies"));
  // A second request that sets no cookie of its own. Running on the same multi handle does not
  // make curl share cookies, so id=5 can arrive only through the share.
  auto other = core::WebRequest::GetCreator()("test", nullptr, nullptr);
  other->SetUrl(server.Url("/echo").c_str());
  web_rig::DriveToEnd(*other, multi_);
  EXPECT_NE(other->GetBody().find("Cookie: id=5"), std::string::npos) << other->GetBody();
}

TEST_F(WebRequestTest, ByteRangeRules) {
  struct Case {
    // An end of 0 means "to the end of the file", so {100, 0} is kept as a resume. A negative
    // bound or an end before the start drops the whole range to {0, 0}. Both ends are inclusive,
    // which makes {7, 7} a range of one byte.
    int64_t start, end, wantStart, wantEnd;
  } cases[] = {{100, 50, 0, 0}, {-1, 10, 0, 0}, {5, -1, 0, 0}, {100, 0, 100, 0}, {0, 99, 0, 99}, {7, 7, 7, 7}};
  for (const Case& c : cases) {
    request_->SetByteRange(c.start, c.end);
    EXPECT_EQ(request_->GetByteRange(), std::make_pair(c.wantStart, c.wantEnd)) << c.start << "," << c.end;
  }
}

TEST_F(WebRequestTest, ANewUrlDifferingOnlyInCaseIsStillFetched) {
  Fixture server;
  Get(server.Url("/bytes/10"));
  EXPECT_EQ(request_->GetHttpCode(), 200);
  request_->Reset(true);
  // If the new URL were compared with the old one ignoring case, the request could keep the old
  // one and report 200. The server's 404 and the path it received show that the new one was
  // fetched.
  request_->SetUrl(server.Url("/BYTES/10").c_str());
  Run();
  EXPECT_EQ(request_->GetUrl(), server.Url("/BYTES/10"));
  EXPECT_EQ(request_->GetHttpCode(), 404);
  EXPECT_NE(server.Received().find("GET /BYTES/10 "), std::string::npos);
}

TEST_F(WebRequestTest, CdnDiagnosticHeadersOnlyLeaveForOtherHosts) {
  Fixture server;
  Get(server.Url("/echo"));
  EXPECT_EQ(server.Received().find("Pragma:"), std::string::npos);
  // Lets the made-up name a.test reach this server, so that the same server can be seen as another
  // host.
  web_rig::ResolveTestNames(server.Port());
  Get(server.Url("/echo", "a.test"));
  const std::string sent = server.Received();
  EXPECT_NE(sent.find("\r\nPragma: akamai-x-cache-on, akamai-x-cache-remote-on, akamai-x-get-request-id\r\n"),
            std::string::npos)
      << sent;
  EXPECT_NE(sent.find("\r\nX-LDebug: 1\r\n"), std::string::npos);
  // The name mapping outlives this request, so it is emptied again for the tests that follow.
  core::internal::WebRequest_SetResolve({});
}

TEST_F(WebRequestTest, RangeAnswersAreChecked) {
  Fixture server;
  // A 206 alone is not enough: the shift=1 row gets one and still ends with 954. A 200 passes only
  // when the whole body is exactly the range asked for, as with 0-999 of 1000 bytes. Bytes 100-199
  // answered with a whole body of 100 bytes have the right length but the wrong start, hence 978.
  struct Case {
    const char* path;
    int64_t start, end;
    int status, error;
  } cases[] = {
      {"/bytes/1000", 100, 199, 206, 0},
      {"/bytes/1000", 100, 0, 206, 0},
      {"/bytes/1000?shift=1", 100, 199, 206, 954},
      {"/bytes/1000?norange=1", 0, 999, 200, 0},    // the whole body is the range
      {"/bytes/100?norange=1", 100, 199, 200, 978},  // as long as the range, but not from 0
      {"/bytes/1000?norange=1", 100, 0, 200, 978},
      {"/bytes/1000", 2000, 2100, 416, 954},
      {"/bytes/1000", 1000, 0, 206, 0},  // a resume of a whole file: nothing left, no failure
      {"/bytes/1000", 1001, 0, 416, 954},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.start) + "-" + std::to_string(c.end));
    request_->Reset(true);
    request_->SetUrl(server.Url(c.path).c_str());
    request_->SetByteRange(c.start, c.end);
    Run();
    EXPECT_EQ(request_->GetHttpCode(), c.status);
    EXPECT_EQ(Error().first, c.error);
    if (c.error == 0 && c.status == 206) {
      // Pattern's end is exclusive, so 100-199 becomes Pattern(100, 200). With an open end the
      // body runs to 1000, and the maximum turns a start of 1000 into Pattern(1000, 1000), which
      // is empty.
      EXPECT_TRUE(Same(request_->GetBody(), Pattern(c.start, c.end ? c.end + 1 : std::max<int64_t>(c.start, 1000))));
    }
  }
}

TEST_F(WebRequestTest, BodyLimitAcceptsExactlyTheLimit) {
  Fixture server;
  request_->limit_body_size_ = 1000;
  Get(server.Url("/bytes/1000"));
  EXPECT_EQ(Error().first, 0);
  EXPECT_EQ(request_->GetBody().size(), 1000u);
  Get(server.Url("/bytes/1001"));
  // One byte too many fails the request, yet the first 1000 bytes stay readable.
  EXPECT_EQ(Error().first, 959);
  EXPECT_TRUE(Same(request_->GetBody(), Pattern(0, 1000)));
  // A compressed body counts as it is decoded.
  request_->limit_body_size_ = 5000;
  Get(server.Url("/gzip/4000"));
  EXPECT_EQ(Error().first, 0);
  EXPECT_EQ(request_->GetBody(), std::string(4000, '\0'));
  Get(server.Url("/gzip/100000"));
  EXPECT_EQ(Error().first, 959);
  // The body is cut at 5000 decoded bytes, however few compressed bytes had arrived by then.
  EXPECT_EQ(request_->GetBody().size(), 5000u);
  EXPECT_GT(core::WebRequest::kDefaultMemoryLimit, 0);
}

// A Content-Length that is given but cannot be read fails the answer as a
// malformed reply (994 with curl's own code for one): where the body ends
// is not known, so a connection closed early must not pass for the whole
// body. curl fails the same way on values it cannot read at all; one too
// large for it, it would take for "unknown" and pass a cut body.
TEST_F(WebRequestTest, AContentLengthThatCannotBeReadFailsTheAnswer) {
  Fixture server;
  // The first value is 2^63, one more than a signed 64-bit number can hold. curlFails records
  // whether the curl program rejects the value too.
  struct Case {
    const char* value;
    bool curlFails;
  } cases[] = {{"9223372036854775808", false}, {"99999999999999999999999", false}, {"-5", true}, {"abc", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string url = server.Url(std::string("/length?send=5000&value=") + c.value);
    Get(url);
    EXPECT_EQ(Error(), std::make_pair(int{core::web_error::kNetwork}, int{CURLE_WEIRD_SERVER_REPLY}));
    EXPECT_FALSE(request_->IsOk());
    std::string output;
    // The system's curl fetches the same URL to confirm the curlFails column. The --noproxy option
    // keeps proxy settings in the environment from getting between it and the local server.
    const int curl = test_util::RunCommand("/usr/bin/curl -s -o /dev/null --noproxy '*' '" + url + "'", &output);
    EXPECT_EQ(curl == CURLE_WEIRD_SERVER_REPLY, c.curlFails) << curl;
  }
  // The counterpart: the same body with a readable length passes, so the failures above come from
  // the value alone.
  Get(server.Url("/length?send=5000&value=5000"));
  EXPECT_EQ(Error().first, 0);
  EXPECT_EQ(request_->GetBody(), std::string(5000, 'x'));
}

TEST_F(WebRequestTest, FileUrlsAnswerLikeHttp) {
  test_util::TempDir dir;
  const std::string data = Pattern(0, 1000);
  test_util::WriteFile(dir.Path("f.txt"), data);
  const std::string url = "file://" + dir.Path("f.txt");
  struct Case {
    int64_t start, end;
    int status, error;
    const char* range;
    const char* length;
  } cases[] = {
      {0, 0, 200, 0, nullptr, "1000"},
      {100, 199, 206, 0, "bytes 100-199/1000", "100"},
      {100, 0, 206, 0, "bytes 100-999/1000", "900"},
      {2000, 0, 416, 954, nullptr, "1000"},
  };
  struct Watch : core::WebRequest::Observer {
    bool ResponseHeaderDone(core::WebRequest*, int status) override {
      statuses.push_back(status);
      return true;
    }
    std::vector<int> statuses;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Watch watch;
    request_->observer_ = &watch;
    request_->Reset(true);
    request_->SetUrl(url.c_str());
    request_->SetByteRange(c.start, c.end);
    Run();
    EXPECT_EQ(request_->GetHttpCode(), c.status);
    EXPECT_EQ(Error().first, c.error);
    // The observer must hear of the headers exactly once, with the status a web server would have
    // given, although a file has none.
    EXPECT_EQ(watch.statuses, std::vector<int>{c.status});
    EXPECT_EQ(request_->GetResponseHeader("Server"), "FileSystem");
    EXPECT_EQ(request_->GetResponseHeader("Content-Type"), "text/plain");
    // A nullopt here means that the header is absent, not that it is empty.
    EXPECT_EQ(request_->GetResponseHeader("Content-Range"), c.range ? std::optional<std::string>(c.range) : std::nullopt);
    EXPECT_EQ(request_->GetResponseHeader("Content-Length"), c.length);
    if (c.error == 0) {
      // substr clips at the end of the data, so a count of 1000 also serves an open end: from 100
      // it yields the remaining 900 bytes.
      EXPECT_TRUE(Same(request_->GetBody(), data.substr(c.start, c.end ? c.end - c.start + 1 : 1000)));
    }
    // watch lives for one turn of the loop, so the request must let go of it before the next turn.
    request_->observer_ = nullptr;
  }
  Get("file://" + dir.Path("missing.txt"));
  EXPECT_EQ(Error(), std::make_pair(994, static_cast<int>(CURLE_FILE_COULDNT_READ_FILE)));
  EXPECT_EQ(request_->GetHttpCode(), 404);
}

TEST_F(WebRequestTest, RedirectsFollowOnlyHttpAndTheMethodRules) {
  Fixture server, gopher;
  // After 301, 302 and 303 the POST becomes a GET without its body. 307 repeats the method and the
  // body.
  struct Case {
    int status;
    const char* method;
    bool body;
  } cases[] = {{302, "GET", false}, {303, "GET", false}, {301, "GET", false}, {307, "POST", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    request_->Reset(true);
    const std::string target = server.Url("/echo");
    request_->SetUrl(server.Url("/redirect?code=" + std::to_string(c.status) + "&to=" + target).c_str());
    request_->type_ = core::WebRequest::kPost;
    request_->SetPostData(reinterpret_cast<const uint8_t*>("payload"), 7);
    request_->SetHeaderValue("X-Api-Key", "k", true);
    Run();
    EXPECT_EQ(request_->GetHttpCode(), 200);
    EXPECT_EQ(request_->GetUrl(), target);
    const std::string& echoed = request_->GetBody();
    EXPECT_TRUE(echoed.starts_with(std::string(c.method) + " /echo ")) << echoed;
    EXPECT_EQ(echoed.ends_with("payload"), c.body);
    EXPECT_NE(echoed.find("X-Api-Key: k"), std::string::npos);  // same host
  }
  // Another host loses the credentials.
  request_->Reset(true);
  // The same server and port, but named localhost where the first URL says 127.0.0.1. A different
  // host name is enough for the credentials to be dropped.
  request_->SetUrl(server.Url("/redirect?to=http://localhost:" + std::to_string(server.Port()) + "/echo").c_str());
  request_->SetHeaderValue("X-Api-Key", "secret", true);
  request_->SetHeaderValue("Authorization", "Bearer t", true);
  Run();
  EXPECT_EQ(request_->GetHttpCode(), 200);
  EXPECT_EQ(request_->GetBody().find("secret"), std::string::npos);
  EXPECT_EQ(request_->GetBody().find("Bearer"), std::string::npos);

  // Other schemes are refused, and nothing reaches them.
  test_util::TempDir dir;
  test_util::WriteFile(dir.Path("secret"), "local file");
  for (const std::string& to : std::vector<std::string>{"gopher://127.0.0.1:" + std::to_string(gopher.Port()) + "/_hello",
                               "file://" + dir.Path("secret"), "dict://127.0.0.1:" + std::to_string(gopher.Port()) + "/"}) {
    SCOPED_TRACE(to);
    Get(server.Url("/redirect?to=" + to));
    EXPECT_EQ(Error(), std::make_pair(994, static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL)));
    EXPECT_EQ(request_->GetBody().find("local file"), std::string::npos);
  }
  // The second server was the target of the gopher and dict redirects. Its empty log shows that
  // they were refused before anything was sent.
  EXPECT_EQ(gopher.Received(), "");

  // The limit: with 1 the second redirect fails.
  request_->Reset(true);
  request_->limit_redirects_ = 1;
  const std::string twice = server.Url("/redirect?to=" + server.Url("/redirect?to=" + server.Url("/echo")));
  request_->SetUrl(twice.c_str());
  Run();
  EXPECT_EQ(Error().first, 985);
}

TEST_F(WebRequestTest, InterimAnswersCompleteNothing) {
  Fixture server;
  struct Watch : core::WebRequest::Observer {
    // Called once for the final 200. An interim answer reported here would add a second entry to
    // statuses.
    bool ResponseHeaderDone(core::WebRequest*, int status) override {
      statuses.push_back(status);
      return true;
    }
    std::vector<int> statuses;
  } watch;
  request_->observer_ = &watch;
  Get(server.Url("/continue"));
  EXPECT_EQ(watch.statuses, std::vector<int>{200});
  EXPECT_EQ(request_->GetBody(), "done");
  EXPECT_TRUE(request_->GetStatusLine().starts_with("HTTP/1.1 200")) << request_->GetStatusLine();
  EXPECT_TRUE(request_->IsOk());
}

TEST_F(WebRequestTest, ObserverSeesBodyAndCompletionOnce) {
  Fixture server;
  struct Watch : core::WebRequest::Observer {
    std::optional<bool> ResponseBodyFill(core::WebRequest*, const uint8_t* data, int size) override {
      body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
      // Returning true tells the request that the observer has taken the bytes. That is why
      // GetBody is empty below while GetBytesReceived still counts 300.
      return true;
    }
    void RequestDone(core::WebRequest*) override { ++done; }
    std::string body;
    int done = 0;
  } watch;
  request_->observer_ = &watch;
  Get(server.Url("/bytes/300"));
  // The transfer has already completed, so this second completion must not reach the observer:
  // done stays at 1.
  request_->SetIsDone();
  EXPECT_EQ(watch.body, Pattern(0, 300));
  EXPECT_EQ(watch.done, 1);
  EXPECT_TRUE(request_->GetBody().empty());
  EXPECT_EQ(request_->GetBytesReceived(), 300);
  EXPECT_EQ(request_->GetHeaderValue("Accept-Language"), "en-us, en;q=0.9");
  ASSERT_TRUE(request_->GetConnId().has_value());
  // For example, serial 1 on local port 50000 gives 65536 + 50000 = 115536, and the remainder
  // checked next is the port again.
  EXPECT_GE(*request_->GetConnId(), 65536);  // a serial from 1 up, times 65536, plus the local port
  EXPECT_GT(*request_->GetConnId() % 65536, 0);
  const core::WebRequestTimings t = request_->GetTimings();
  // Only a wall clock in seconds since 1970 gets this high. A clock counting from the start of the
  // machine would be far below.
  EXPECT_GT(t.start_time, 1.6e9);
  EXPECT_GE(t.receive, 0);
  EXPECT_EQ(request_->GetBodyPrintable(10), "");
}

TEST_F(WebRequestTest, BodyPrintableShowsTextOnly) {
  Fixture server;
  Get(server.Url("/status/404"));
  EXPECT_EQ(request_->GetBodyPrintable(256), "status 404");
  EXPECT_EQ(request_->GetBodyPrintable(3), "sta");
  Get(server.Url("/bytes/50"));
  EXPECT_EQ(request_->GetBodyPrintable(256), "<Binary data>");
  // The length limit applies to the placeholder as well, not just to real text.
  EXPECT_EQ(request_->GetBodyPrintable(5), "<Bina");
}

class WebFileTest : public WebRequestTest {
 protected:
  // Fetches url into out and returns once the file is complete. Reset(false) waits for the writer
  // but keeps the results, so tests may still ask for the error code, the status and an in-memory
  // body afterwards.
  void Download(const std::string& url, const std::string& out) {
    request_->Reset(true);
    request_->SetUrl(url.c_str());
    request_->SetOutputFileName(out.c_str());
    Run();
    request_->Reset(false);  // joins the writer
  }
  test_util::TempDir dir_;
};

TEST_F(WebFileTest, AFolderTakesTheServersNameOrTheUrlsAsABaseName) {
  Fixture server;
  // The trailing slash marks the output name as a folder, which leaves the file name to be chosen
  // from the answer or the URL.
  const std::string folder = dir_.path() + "/in/";
  std::filesystem::create_directories(folder);
  Download(server.Url("/bytes/300000?cd=named.bin"), folder);
  EXPECT_EQ(Error().first, 0);
  EXPECT_TRUE(Same(web_rig::ReadAll(folder + "named.bin"), Pattern(0, 300000)));
  EXPECT_EQ(request_->GetStream(), nullptr);
  // Without a name from the server the last part of the URL's path is used, here "1234".
  Download(server.Url("/bytes/1234"), folder);
  EXPECT_TRUE(Same(web_rig::ReadAll(folder + "1234"), Pattern(0, 1234)));

  // Names from the server never leave the folder.
  for (const std::string& name : std::vector<std::string>{"..%2F..%2Fescaped", "/tmp/escaped-abs", "..", "sub/../../escaped2", "a%01b"}) {
    SCOPED_TRACE(name);
    request_->SetOutputFileName(nullptr);
    Download(server.Url("/bytes/10?cd=" + name), folder);
  }
  // Walks the parent of the target folder, so a file that climbed out by one level would be found.
  // The folder's own entry has no trailing slash, hence the second comparison.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
    EXPECT_TRUE(entry.path().string().starts_with(folder) || entry.path().string() + "/" == folder) << entry.path();
  EXPECT_FALSE(std::filesystem::exists("/tmp/escaped-abs"));
  // Only the last component of a server's name is used: "sub/../../escaped2" is saved as
  // "escaped2", and the absolute path as "escaped-abs".
  EXPECT_TRUE(std::filesystem::exists(folder + "escaped2"));
  EXPECT_TRUE(std::filesystem::exists(folder + "escaped-abs"));

  // A folder for a URL without a file name is no name: the transfer stops.
  const std::string log = test_util::CaptureDebugLog([&] { Download(server.Url("/"), folder); });
  EXPECT_EQ(Error().first, 994);
  EXPECT_NE(log.find("Invalid file name [" + folder + "]"), std::string::npos) << log;
}

TEST_F(WebFileTest, ResumeContinuesAnExistingFileAndFollowsNoLink) {
  Fixture server;
  const std::string path = dir_.Path("part.bin");
  test_util::WriteFile(path, Pattern(0, 1000));
  request_->SetAllowResume(true);
  // The start equals the size of the file already there, so the 4000 bytes still missing are
  // appended to it.
  request_->SetByteRange(1000, 0);
  request_->SetUrl(server.Url("/bytes/5000").c_str());
  request_->SetOutputFileName(path.c_str());
  Run();
  EXPECT_EQ(Error().first, 0);
  request_->Reset(false);
  // The position counts from the start of the file, not from the start of this transfer, which
  // brought only 4000 bytes.
  EXPECT_EQ(request_->GetFilePosition(), 5000);
  EXPECT_TRUE(Same(web_rig::ReadAll(path), Pattern(0, 5000)));

  // Already whole: the server's 416 ends it without failure and leaves the file.
  request_->Reset(true);
  // The URL and the output name are not set again: Reset(true) keeps both. The range is given
  // anew, now starting at the end of the file.
  request_->SetByteRange(5000, 0);
  Run();
  EXPECT_EQ(Error().first, 0);
  request_->Reset(false);
  EXPECT_EQ(request_->GetFilePosition(), 5000);
  EXPECT_TRUE(Same(web_rig::ReadAll(path), Pattern(0, 5000)));

  // A link at the name is not followed, resuming or not.
  const std::string target = dir_.Path("target");
  test_util::WriteFile(target, "keep");
  const std::string link = dir_.Path("link.bin");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // 0 asks for a new file and 4 is the length of "keep", so a resume through the link would fit
  // its target exactly. Both must end with 964 and leave the target as it was.
  for (int64_t start : {int64_t{0}, int64_t{4}}) {
    request_->Reset(true);
    request_->SetByteRange(start, 0);
    request_->SetOutputFileName(link.c_str());
    Run();
    EXPECT_EQ(Error().first, 964);
    request_->Reset(false);
    EXPECT_EQ(web_rig::ReadAll(target), "keep");
  }
}

TEST_F(WebFileTest, ErrorBodiesStayInMemoryAndEmptyAnswersMakeEmptyFiles) {
  Fixture server;
  Download(server.Url("/status/404"), dir_.Path("missing.bin"));
  EXPECT_EQ(request_->GetHttpCode(), 404);
  // The body of an error answer must not end up under the name of the file that was wanted. It is
  // kept in memory instead, where the next check reads it.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("missing.bin")));
  EXPECT_EQ(request_->GetBodyPrintable(256), "status 404");
  Download(server.Url("/bytes/0"), dir_.Path("empty.bin"));
  EXPECT_EQ(Error().first, 0);
  // No body data ever arrives for this answer, so the file cannot depend on a first write to be
  // created.
  ASSERT_TRUE(std::filesystem::exists(dir_.Path("empty.bin")));
  EXPECT_EQ(std::filesystem::file_size(dir_.Path("empty.bin")), 0u);
  // Last-Modified stamps the file, unless told not to.
  Download(server.Url("/bytes/10?lm=1"), dir_.Path("stamped.bin"));
  struct stat info {};
  stat(dir_.Path("stamped.bin").c_str(), &info);
  EXPECT_EQ(info.st_mtime, 1445412480);
  request_->SetSkipTimestamp(true);
  Download(server.Url("/bytes/10?lm=1"), dir_.Path("stamped.bin"));
  stat(dir_.Path("stamped.bin").c_str(), &info);
  // More than a day (86400 seconds) past the server's time, so the file carries the time it was
  // written. The option was set before Download and has to survive the Reset(true) inside it.
  EXPECT_GT(info.st_mtime, 1445412480 + 86400);
}

}  // namespace
