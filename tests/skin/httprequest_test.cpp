// QVX.HttpRequest through the interop dispatcher against the scripted
// python server of the web tests on 127.0.0.1, and against the skin's own
// content URL, which never reaches the network.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/asyncfile.h"
#include "core/encoding.h"
#include "core/webproxy.h"
#include "core/webserver.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/core/web_rig.h"
#include "tests/skin/script_test_util.h"

namespace {

namespace fs = std::filesystem;
using script_test::Instance;
using script_test::Quote;
using script_test::Recorder;
using script_test::Requester;

class Environment : public script_test::SkinInteropEnvironment {
 public:
  // The base environment is set up first and torn down last, so that it is there for as long as
  // the asynchronous file service is in use.
  void SetUp() override {
    script_test::SkinInteropEnvironment::SetUp();
    AsyncFile_Init();
    web_rig::UseTestTrust();
  }
  void TearDown() override {
    AsyncFile_Remove();
    script_test::SkinInteropEnvironment::TearDown();
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// The proxies the resolver seam answers.
std::string g_proxy_list;

// The fixture's Last-Modified date, in seconds since 1970.
constexpr int64_t kLastModified = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT

// The program must contain no single quote, since the shell gets it inside a pair of them. The
// newline of Python's print is kept, so expected values below end in one.
std::string Python(const std::string& program, const std::string& arguments) {
  return test_util::Shell(std::string(test_util::kPython) + " -c '" + program + "' " + arguments);
}

// The fixture's pattern bytes of /bytes/N.
std::string Pattern(size_t from, size_t to) {
  // The range is half open. Byte 0 is 3, byte 1 is 10, and byte 36 is 255 % 251 = 4. As 7 and 251
  // share no factor, the pattern repeats only after 251 bytes, so a block lost or shifted by a
  // power of two shows up in a comparison.
  std::string out;
  for (size_t i = from; i < to; ++i) out.push_back(static_cast<char>((i * 7 + 3) % 251));
  return out;
}

class HttpRequestTest : public ::testing::Test {
 protected:
  // A request object with its notifications recorded.
  struct Http {
    // The object must be declared before the recorder, because members are built in that order and
    // the recorder needs the object's id. Destruction runs the other way, so the recorder is gone
    // when the object is released.
    Http(Requester& requester) : object(requester, "QVX.HttpRequest"), seen("HttpRequest", object.id()) {}
    Instance object;
    Recorder seen;
    // Methods without arguments go through here too, with an empty member list. A call that fails
    // and a call that answers false both come back as false.
    bool Set(const std::string& method, const std::string& members) {
      return object.Call(method, members)->Bool().value_or(false);
    }
    // The count is the total since the object was made, so a second request on the same object has
    // to wait for 2. After a timeout the empty event is returned, so the caller's checks fail in
    // the ordinary way instead of following a null result.
    const Recorder::Event& Complete(int count = 1) {
      EXPECT_TRUE(seen.WaitFor("Complete", count));
      static const Recorder::Event none;
      return seen.Last("Complete") ? *seen.Last("Complete") : none;
    }
  };

  std::string Url(const std::string& path) { return server_.Url(path); }
  // The time is cut to whole seconds, the resolution of an HTTP date.
  std::string ModifiedTime(const std::string& path) {
    return Python("import os, sys\nprint(int(os.stat(sys.argv[1]).st_mtime))", path);
  }

  // googletest builds a new fixture object for each test, so each test has its own server and its
  // own folder.
  web_rig::Fixture server_;
  test_util::TempDir temp_{"kl-httprequest"};
  Requester requester_;
};

TEST_F(HttpRequestTest, DownloadsThroughItsPartialFileAndRevalidatesWithIfModifiedSince) {
  // Without a port there is no server to talk to, so the test ends here rather than report a row
  // of failed transfers.
  ASSERT_GT(server_.Port(), 0) << server_.Errors();
  // The folder "sub" does not exist yet, so the download has to make it.
  const std::string target = temp_.Path("sub/dl.bin");
  Http http(requester_);
  // The second half of the body comes a second after the first.
  ASSERT_TRUE(http.Set("setUrl", "\"url\":" + Quote(Url("/cache/dl?lm=1&size=50000&drip=1"))));
  ASSERT_TRUE(http.Set("setFileName", "\"fileName\":" + Quote(target)));
  EXPECT_EQ(http.object.Call("getFileName")->String(), target);
  EXPECT_EQ(http.object.Call("getPartialFileName")->String(), target + ".partial");
  ASSERT_TRUE(http.Set("start", ""));
  ASSERT_TRUE(http.seen.WaitFor("HeaderDone"));
  EXPECT_EQ(http.seen.Last("HeaderDone")->Int("httpCode"), 200);
  EXPECT_NE(http.seen.Last("HeaderDone")->Text("responseHeaders").find("Last-Modified: "), std::string::npos);
  // The condition also ends on "Complete", so a transfer that fails early does not use up the
  // whole wait. The next expectation then tells which of the two happened.
  ASSERT_TRUE(script_test::PumpUntil([&] { return fs::exists(target + ".partial") || http.seen.Count("Complete"); }));
  EXPECT_TRUE(fs::exists(target + ".partial"));
  // The target name appears only once the body is whole; until then a reader of that path finds
  // nothing.
  EXPECT_FALSE(fs::exists(target));
  const Recorder::Event& done = http.Complete();
  EXPECT_EQ(done.Int("httpCode"), 200);
  EXPECT_EQ(done.Text("httpStatus"), "Status");  // the fixture's reason phrase
  EXPECT_EQ(done.Int("errorCode"), 0);
  EXPECT_EQ(http.seen.Names().front(), "Start");
  EXPECT_FALSE(fs::exists(target + ".partial"));
  const std::string body = test_util::ReadFile(target);
  EXPECT_EQ(body.size(), 50000u);
  EXPECT_EQ(body.substr(0, 4), "dl#1");
  // The finished file carries the server's Last-Modified date, not the time of the download. The
  // second request depends on this, since it takes its condition from the file.
  EXPECT_EQ(ModifiedTime(target), std::to_string(kLastModified) + "\n");
  EXPECT_EQ(http.object.Call("getFilePosition")->Int(), 50000);

  // Use cache: the file's time goes out as If-Modified-Since; the 304
  // leaves the file as it was.
  ASSERT_TRUE(http.Set("setUseCache", "\"useCache\":true"));
  ASSERT_TRUE(http.Set("start", ""));
  const Recorder::Event& again = http.Complete(2);
  EXPECT_EQ(again.Int("httpCode"), 304);
  // A 304 is a regular answer and not an error, although no body comes with it.
  EXPECT_EQ(again.Int("errorCode"), 0);
  EXPECT_NE(server_.Received().find("If-Modified-Since: Wed, 21 Oct 2015 07:28:00 GMT\r\n"), std::string::npos);
  EXPECT_EQ(test_util::ReadFile(target), body);
  EXPECT_EQ(ModifiedTime(target), std::to_string(kLastModified) + "\n");
  EXPECT_FALSE(fs::exists(target + ".partial"));
}

// Two incomplete bodies end differently. One cut by the caller's own limit is kept under the final
// name, while one cut by the server is thrown away.
TEST_F(HttpRequestTest, ACutBodyStaysAndADroppedConnectionLeavesNoFile) {
  ASSERT_GT(server_.Port(), 0);
  const std::string cut = temp_.Path("cut.bin");
  {
    Http http(requester_);
    http.Set("setUrl", "\"url\":" + Quote(Url("/bytes/5000")));
    http.Set("setFileName", "\"fileName\":" + Quote(cut));
    // The server offers 5000 bytes and the request takes the first 1000, which is reported as
    // error 959 even though the file is kept.
    http.Set("setLimitBodySize", "\"limitBodySize\":1000");
    EXPECT_EQ(http.object.Call("getLimitBodySize")->Int(), 1000);
    http.Set("start", "");
    const Recorder::Event& done = http.Complete();
    EXPECT_EQ(done.Int("errorCode"), 959);
    EXPECT_EQ(test_util::ReadFile(cut), Pattern(0, 1000));
    EXPECT_FALSE(fs::exists(cut + ".partial"));
  }
  const std::string dropped = temp_.Path("dropped.bin");
  // The older copy is there to show that a broken transfer removes it too, so no stale file can
  // pass for the result.
  test_util::WriteFile(dropped, "an older copy");
  Http http(requester_);
  http.Set("setUrl", "\"url\":" + Quote(Url("/drop")));
  http.Set("setFileName", "\"fileName\":" + Quote(dropped));
  http.Set("start", "");
  const Recorder::Event& done = http.Complete();
  EXPECT_EQ(done.Int("errorCode"), 994);
  // The general code 994 comes with libcurl's own result, which says here that the body ended
  // before its announced length.
  EXPECT_EQ(done.Int("errorCodeEx"), CURLE_PARTIAL_FILE);
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_FALSE(fs::exists(dropped + ".partial"));
}

// The server did answer, so the error code stays 0 and only the HTTP code tells of the failure.
// The body of an error page must not replace a good copy of the file.
TEST_F(HttpRequestTest, AnErrorAnswerKeepsTheFileThatWasThere) {
  ASSERT_GT(server_.Port(), 0);
  const std::string target = temp_.Path("kept.bin");
  test_util::WriteFile(target, "the copy we have");
  Http http(requester_);
  http.Set("setUrl", "\"url\":" + Quote(Url("/status/404")));
  http.Set("setFileName", "\"fileName\":" + Quote(target));
  http.Set("start", "");
  const Recorder::Event& done = http.Complete();
  EXPECT_EQ(done.Int("httpCode"), 404);
  EXPECT_EQ(done.Int("errorCode"), 0);
  EXPECT_EQ(test_util::ReadFile(target), "the copy we have");
  EXPECT_FALSE(fs::exists(target + ".partial"));
}

TEST_F(HttpRequestTest, AbortSendsOneCompleteAndASecondStartIsRefused) {
  ASSERT_GT(server_.Port(), 0);
  Http http(requester_);
  // No URL yet: refused with 400.
  http.Set("start", "");
  EXPECT_EQ(http.Complete().Int("httpCode"), 400);
  http.Set("setUrl", "\"url\":" + Quote(Url("/bytes/100?delay=30")));
  // The server's long delay keeps the first request running, so the second start meets it in
  // progress. The refusal is reported as a "Complete" of its own while the first request goes on.
  const std::string log = test_util::CaptureLog([&] {
    http.Set("start", "");
    http.Set("start", "");
  });
  EXPECT_NE(log.find("Download already in progress"), std::string::npos) << log;
  // This is the second "Complete": the first came from the start without a URL, and the aborted
  // request will add the third.
  const Recorder::Event& refused = http.Complete(2);
  EXPECT_EQ(refused.Int("httpCode"), 400);
  EXPECT_EQ(refused.Text("httpStatus"), "");
  script_test::Settle(30);
  ASSERT_TRUE(http.Set("abort", ""));
  const Recorder::Event& aborted = http.Complete(3);
  // No answer had arrived before the abort, so there is no HTTP code to report and 956 alone marks
  // how the request ended.
  EXPECT_EQ(aborted.Int("httpCode"), 0);
  EXPECT_EQ(aborted.Int("errorCode"), 956);
  // Nothing more: a second abort and more passes send nothing.
  http.Set("abort", "");
  script_test::Settle(30);
  EXPECT_EQ(http.seen.Count("Complete"), 3);
  // Of the three starts only one began a request. The two refused ones sent "Complete" without a
  // "Start".
  EXPECT_EQ(http.seen.Count("Start"), 1);
}

// Records the credential requests and answers them as the page would.
struct Prompts {
  // The observer is registered with this object's address, so the object has to stay where it is
  // until the destructor removes it with the same arguments.
  Prompts() { NotificationCenter_AddObserver("Challenge", "Request", this, On); }
  ~Prompts() { NotificationCenter_RemoveObserver("Challenge", "Request", this, On); }
  // The sender is the id under which the asking request expects its answer. The filter tells a
  // server's question from a proxy's, and Answer sends it back unchanged.
  static bool On(void* user, const char*, const char*, const char* sender, void* info) {
    auto* self = static_cast<Prompts*>(user);
    self->senders.emplace_back(sender);
    self->filter = Dictionary_GetStringByKey(info, "filter").value_or("");
    return true;
  }
  // A null user or password leaves the key out altogether, which is not the same as an empty
  // value. At least one request must have been recorded, because the answer goes to the last
  // sender and the list must not be empty.
  void Answer(const char* user, const char* password, bool cancel) {
    void* info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "filter", filter.c_str());
    if (user) Dictionary_SetStringByKey(info, "username", user);
    if (password) Dictionary_SetStringByKey(info, "password", password);
    if (cancel) Dictionary_SetBooleanByKey(info, "cancel", true);
    NotificationCenter_FireAfterDelay("Challenge", "Response", senders.back().c_str(), 0, info);
    Dictionary_Release(&info);
  }
  std::vector<std::string> senders;
  std::string filter;
};

TEST_F(HttpRequestTest, ServerCredentialsArePromptedOnlyWhenAllowed) {
  ASSERT_GT(server_.Port(), 0);
  Prompts prompts;
  {
    Http http(requester_);
    http.Set("setUrl", "\"url\":" + Quote(Url("/auth/basic")));
    ASSERT_TRUE(http.Set("setAllowAuthentication", "\"allowAuthentication\":true"));
    http.Set("start", "");
    // The request cannot go on until it is answered, so the test pumps until the question arrives
    // instead of waiting for "Complete".
    ASSERT_TRUE(script_test::PumpUntil([&] { return !prompts.senders.empty(); }));
    EXPECT_EQ(prompts.filter, "webgetserver");
    EXPECT_EQ(http.seen.Count("Complete"), 0);
    prompts.Answer("u", "p", false);
    const Recorder::Event& done = http.Complete();
    EXPECT_EQ(done.Int("httpCode"), 200);
    EXPECT_EQ(done.Int("errorCode"), 0);
    const std::optional<std::string> body = http.object.Call("getBody", "\"offset\":0,\"length\":100")->String();
    ASSERT_TRUE(body);
    const std::vector<unsigned char> bytes = core::Base64::Decode(*body, false);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "welcome Basic");
    // The answer reached the server as the Basic header it checks.
    EXPECT_NE(server_.Received().find("Authorization: Basic dTpw\r\n"), std::string::npos);
  }
  {
    Http http(requester_);
    // In HTTP, credentials belong to a realm. Another realm makes this a new question, which the
    // answer given above does not settle.
    http.Set("setUrl", "\"url\":" + Quote(Url("/auth/basic?realm=other")));
    http.Set("setAllowAuthentication", "\"allowAuthentication\":true");
    http.Set("start", "");
    // The list goes on from the first block, so the second question brings it to 2.
    ASSERT_TRUE(script_test::PumpUntil([&] { return prompts.senders.size() == 2; }));
    // A cancelled question ends the request with 972, the same code as when asking is not allowed.
    prompts.Answer(nullptr, nullptr, true);
    const Recorder::Event& done = http.Complete();
    EXPECT_EQ(done.Int("errorCode"), 972);
  }
  // Without permission: 972 at once, and nobody is asked.
  Http http(requester_);
  http.Set("setUrl", "\"url\":" + Quote(Url("/auth/basic?realm=third")));
  http.Set("start", "");
  const Recorder::Event& done = http.Complete();
  EXPECT_EQ(done.Int("errorCode"), 972);
  EXPECT_EQ(done.Int("httpCode"), 401);
  script_test::Settle(20);
  // Still the two questions of the blocks above: after some time to arrive, no third one has come.
  EXPECT_EQ(prompts.senders.size(), 2u);
}

// The same proxy is given for whatever URL is asked about, so a request that goes direct does so
// because of its own setting and not because of this answer.
std::string ProxyList(const std::string&, int*) { return g_proxy_list; }

TEST_F(HttpRequestTest, ProxyCredentialsFollowTheSamePermission) {
  if (!web_rig::HaveTinyproxy()) GTEST_SKIP() << "tinyproxy missing";
  ASSERT_GT(server_.Port(), 0);
  web_rig::Tinyproxy proxy({}, "pu", "pp");
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  g_proxy_list = proxy.Url();
  // The function replaces the resolver for the whole process, so it is set back to null at the end
  // for the tests that follow.
  core::internal::ProxyResolver_SetResolveFunction(ProxyList);
  Prompts prompts;
  {
    // Not allowed: the proxy's 407 ends the request, nobody is asked.
    Http http(requester_);
    // The three requests ask for 10, 11 and 12 bytes so that their paths can be told apart in the
    // proxy's log.
    http.Set("setUrl", "\"url\":" + Quote(Url("/bytes/10")));
    http.Set("start", "");
    const Recorder::Event& done = http.Complete();
    EXPECT_EQ(done.Int("httpCode"), 407);
    EXPECT_EQ(done.Int("errorCode"), 972);
    script_test::Settle(20);
    EXPECT_TRUE(prompts.senders.empty());
  }
  {
    Http http(requester_);
    http.Set("setUrl", "\"url\":" + Quote(Url("/bytes/11")));
    http.Set("setAllowAuthentication", "\"allowAuthentication\":true");
    http.Set("start", "");
    ASSERT_TRUE(script_test::PumpUntil([&] { return !prompts.senders.empty(); }));
    // The filter differs from the "webgetserver" of a server's question, so a page can tell the
    // user who is asking.
    EXPECT_EQ(prompts.filter, "webgetproxy");
    prompts.Answer("pu", "pp", false);
    const Recorder::Event& done = http.Complete();
    EXPECT_EQ(done.Int("httpCode"), 200);
    EXPECT_EQ(done.Int("errorCode"), 0);
    EXPECT_EQ(http.object.Call("getBodySize")->Int(), 11);
  }
  {
    // Without proxy use the request goes direct.
    Http http(requester_);
    http.Set("setUrl", "\"url\":" + Quote(Url("/bytes/12")));
    ASSERT_TRUE(http.Set("setAllowProxy", "\"allowProxy\":false"));
    EXPECT_EQ(http.object.Call("getAllowProxy")->Bool(), false);
    http.Set("start", "");
    EXPECT_EQ(http.Complete().Int("httpCode"), 200);
  }
  core::internal::ProxyResolver_SetResolveFunction(nullptr);
  // The log has the second request and lacks the third. The status of 200 alone could not show
  // this, as both requests reached the server.
  EXPECT_NE(proxy.Log().find("/bytes/11"), std::string::npos) << proxy.Log();
  EXPECT_EQ(proxy.Log().find("/bytes/12"), std::string::npos) << proxy.Log();
}

TEST_F(HttpRequestTest, HeadersBodiesAndArguments) {
  ASSERT_GT(server_.Port(), 0);
  Http http(requester_);
  // Arguments that are missing, of the wrong type or not Base64 fail.
  EXPECT_FALSE(http.object.Call("setUrl")->ok);
  EXPECT_FALSE(http.object.Call("setType", "\"type\":\"POST\"")->ok);
  EXPECT_FALSE(http.object.Call("appendPostData", "\"postData\":\"***\"")->ok);
  EXPECT_FALSE(http.Set("setType", "\"type\":7"));
  // The Range header as it would be sent.
  EXPECT_EQ(http.object.Call("getHeaderValue", "\"name\":\"Range\"")->String(), "");
  // An end of 0 stands for no upper bound, which gives "bytes=5-". The lookup on the next line
  // uses a lower-case name, as header names are matched without regard to case.
  http.Set("setByteRange", "\"start\":5,\"end\":0");
  EXPECT_EQ(http.object.Call("getHeaderValue", "\"name\":\"range\"")->String(), "bytes=5-");
  http.Set("setByteRange", "\"start\":5,\"end\":10");
  EXPECT_EQ(http.object.Call("getHeaderValue", "\"name\":\"Range\"")->String(), "bytes=5-10");
  http.Set("setByteRange", "\"start\":0,\"end\":0");
  ASSERT_TRUE(http.Set("setHeaderValue", "\"name\":\"X-Test\",\"value\":\"one\""));
  // Setting a header again replaces its value instead of adding a second line.
  ASSERT_TRUE(http.Set("setHeaderValue", "\"name\":\"X-Test\",\"value\":\"two\""));
  EXPECT_EQ(http.object.Call("getHeaderValue", "\"name\":\"X-Test\"")->String(), "two");

  // A POST whose body the server echoes.
  http.Set("setUrl", "\"url\":" + Quote(Url("/echo")));
  http.Set("setType", "\"type\":2");
  EXPECT_EQ(http.object.Call("getType")->Int(), 2);
  // Each piece is a complete Base64 text and is decoded by itself; the decoded bytes are then
  // joined. An empty piece is accepted and adds nothing, so the server should see "hello world".
  ASSERT_TRUE(http.Set("appendPostData", "\"postData\":\"aGVsbG8g\""));  // "hello "
  ASSERT_TRUE(http.Set("appendPostData", "\"postData\":\"\""));
  ASSERT_TRUE(http.Set("appendPostData", "\"postData\":\"d29ybGQ=\""));  // "world"
  ASSERT_TRUE(http.Set("waitForRequest", ""));  // nothing running: returns at once
  ASSERT_TRUE(http.Set("start", ""));
  // The wait runs until the transfer is over, and Complete below then picks up its notification.
  ASSERT_TRUE(http.Set("waitForRequest", ""));
  EXPECT_EQ(http.Complete().Int("httpCode"), 200);
  const int64_t size = http.object.Call("getBodySize")->Int();
  ASSERT_GT(size, 0);
  const std::optional<std::string> body = http.object.Call("getBody", "\"offset\":0,\"length\":100000")->String();
  ASSERT_TRUE(body);
  const std::vector<unsigned char> bytes = core::Base64::Decode(*body, false);
  const std::string echoed(bytes.begin(), bytes.end());
  // The size counts the decoded bytes, so it can serve directly as the offset just past the end in
  // the check below.
  EXPECT_EQ(static_cast<int64_t>(echoed.size()), size);
  EXPECT_NE(echoed.find("X-Test: two\r\n"), std::string::npos) << echoed;
  EXPECT_TRUE(echoed.ends_with("hello world")) << echoed;
  EXPECT_NE(http.object.Call("getHeader")->String().value_or("").find("POST /echo HTTP/1.1"), std::string::npos);
  // Past the end: null; an empty slice fails.
  EXPECT_TRUE(http.object.Call("getBody", "\"offset\":" + std::to_string(size) + ",\"length\":10")->IsNull());
  EXPECT_FALSE(http.object.Call("getBody", "\"offset\":0,\"length\":0")->ok);

  // The response header block, plain and then in Base64, is the server's.
  http.Set("clearPostData", "");
  http.Set("setType", "\"type\":1");
  http.Set("setUrl", "\"url\":" + Quote(Url("/status/202")));
  http.Set("start", "");
  // The POST has already sent one "Complete" on this object, so this request's is the second.
  EXPECT_EQ(http.Complete(2).Int("httpCode"), 202);
  const std::string plain = http.object.Call("getResponseHeader")->String().value_or("");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 202 ")) << plain;
  EXPECT_EQ(http.object.Call("getResponseHeaderSize")->Int(), static_cast<int64_t>(plain.size()));
  // This is the same call as the one for the plain text, yet the answer now comes in Base64. The
  // order of the two reads therefore matters, and another call between them would disturb the
  // checks.
  const std::string encoded = http.object.Call("getResponseHeader")->String().value_or("");
  const std::string file = temp_.Path("headers.b64");
  test_util::WriteFile(file, encoded);
  // The script fetches the same path over a bare socket and compares the raw header block, blank
  // line included, with the decoded text. The doubled backslashes reach Python as escapes, while
  // the single "\n" at the ends separates its statements. The server has to send the same headers
  // each time for this to hold.
  const std::string program =
      "import base64, socket, sys\n"
      "s = socket.create_connection((\"127.0.0.1\", int(sys.argv[2])))\n"
      "s.sendall(b\"GET /status/202 HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n\")\n"
      "data = b\"\"\n"
      "while b\"\\r\\n\\r\\n\" not in data:\n"
      "    chunk = s.recv(4096)\n"
      "    if not chunk: break\n"
      "    data += chunk\n"
      "head = data.split(b\"\\r\\n\\r\\n\")[0] + b\"\\r\\n\\r\\n\"\n"
      "print(base64.b64decode(open(sys.argv[1]).read(), validate=True) == head)";
  EXPECT_EQ(Python(program, file + " " + std::to_string(server_.Port())), "True\n");
  EXPECT_EQ(http.object.Call("getHttpStatus")->String(), "Status");  // the fixture's reason phrase
  EXPECT_TRUE(http.object.Call("hasResponseHeader", "\"name\":\"content-length\"")->Bool().value_or(false));
  // A header that is not there gives an empty string, not null, so hasResponseHeader is the way to
  // tell it from an empty one.
  EXPECT_EQ(http.object.Call("getResponseHeaderValue", "\"name\":\"X-None\"")->String(), "");
}

TEST_F(HttpRequestTest, TheContentUrlIsAnsweredInProcess) {
  // The server is only here to lend its address and to show at the end that no request came to it.
  ASSERT_GT(server_.Port(), 0);
  const std::string package = temp_.Path("package");
  fs::create_directories(package);
  const std::string page = test_util::PseudoRandomBytes(40000, 9);
  test_util::WriteFile(package + "/page.bin", page);
  ASSERT_TRUE(SkinFile_Attach(package.c_str()));
  // The content host is the server's own address: nothing may reach it.
  skin::internal::SkinApp_SetContentUrl(Url("/"));
  {
    Http http(requester_);
    http.Set("setUrl", "\"url\":" + Quote(Url("/page.bin")));
    ASSERT_TRUE(http.Set("start", ""));
    // The pool only advances on the main queue; the wait drives it itself.
    ASSERT_TRUE(http.Set("waitForRequest", ""));
    const Recorder::Event& done = http.Complete();
    EXPECT_EQ(done.Int("httpCode"), 200);
    EXPECT_EQ(done.Int("errorCode"), 0);
    // A request answered in process sends the same sequence as one over the network, so listeners
    // need not treat it differently.
    EXPECT_EQ(http.seen.Names(), (std::vector<std::string>{"Start", "HeaderDone", "Complete"}));
    // No status line in process: the code's standard phrase.
    EXPECT_EQ(done.Text("httpStatus"), WebServer_TranslateResponseCode(200));
    const std::optional<std::string> body = http.object.Call("getBody", "\"offset\":0,\"length\":100000")->String();
    ASSERT_TRUE(body);
    const std::vector<unsigned char> bytes = core::Base64::Decode(*body, false);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), page);
  }
  {
    // Through the main queue, into a file.
    Http http(requester_);
    const std::string target = temp_.Path("copy.bin");
    http.Set("setUrl", "\"url\":" + Quote(Url("/page.bin")));
    http.Set("setFileName", "\"fileName\":" + Quote(target));
    http.Set("start", "");
    // No waitForRequest this time: Complete pumps the main queue, and that alone must carry the
    // request to its end.
    EXPECT_EQ(http.Complete().Int("httpCode"), 200);
    EXPECT_EQ(test_util::ReadFile(target), page);
    EXPECT_FALSE(fs::exists(target + ".partial"));
  }
  EXPECT_EQ(server_.Received(), "");
  // The content URL holds for the whole process. It has to be cleared, or a later request to a
  // matching address would be answered from the package instead of by the server.
  skin::internal::SkinApp_SetContentUrl("");
  SkinFile_Remove();
}

// The blocks set the moment of release: the request object goes away at the closing brace, and the
// checks after it see what the release left behind.
TEST_F(HttpRequestTest, ReleaseWithCleanupErasesTheFiles) {
  ASSERT_GT(server_.Port(), 0);
  const std::string target = temp_.Path("clean.bin");
  {
    Http http(requester_);
    http.Set("setUrl", "\"url\":" + Quote(Url("/bytes/3000")));
    http.Set("setFileName", "\"fileName\":" + Quote(target));
    ASSERT_TRUE(http.Set("setCleanup", "\"cleanup\":true"));
    http.Set("start", "");
    EXPECT_EQ(http.Complete().Int("httpCode"), 200);
    // The file is complete while the object lives, so its absence after the block is due to the
    // release and not to a failed download.
    EXPECT_EQ(test_util::ReadFile(target), Pattern(0, 3000));
  }
  EXPECT_FALSE(fs::exists(target));
  // Released while running: the transfer is given up.
  {
    Http http(requester_);
    http.Set("setUrl", "\"url\":" + Quote(Url("/bytes/100?delay=30")));
    http.Set("start", "");
    // A few passes let the request get under way, so that the release meets a running transfer and
    // not one that has yet to begin.
    script_test::Settle(10);
  }
  // Further passes after the release give anything still queued for the object a chance to run, so
  // that a late callback would show up within this test.
  script_test::Settle(10);
}

}  // namespace
