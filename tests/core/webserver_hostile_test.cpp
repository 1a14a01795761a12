// ctest-labels: tsan
// Hostile local clients against the embedded web server, and against the
// skin web server with its own observer: each gets its answer (or its
// close), nothing is left behind (descriptors back to where they were, no
// connection left open), and other clients are served.
#include "core/webserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "tests/core/test_util.h"
#include "tests/core/webserver_rig.h"

namespace {

using webserver_rig::Harness;
using webserver_rig::Hex;
using webserver_rig::Program;
using webserver_rig::Received;
using webserver_rig::Unhex;

// The rig's environment, and what the skin server needs besides.
class Environment : public webserver_rig::Environment {
 public:
  void SetUp() override {
    webserver_rig::Environment::SetUp();
    NotificationCenter_Init();
    Interop_Init();
  }
  void TearDown() override {
    Interop_Remove();
    NotificationCenter_Remove();
    webserver_rig::Environment::TearDown();
  }
};
const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

int CountOf(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The files every server under test serves, by path.
const std::vector<std::pair<std::string, std::string>>& Files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"/ok", "fine"},
      {"/a/b..c", "dots in a name"},
      {"/big", test_util::PseudoRandomBytes(5000000, 5)},
  };
  return files;
}

// A server under test, kept going by the main thread.
class Target : public webserver_rig::Pumped {
 public:
  virtual int Port() = 0;
  // Connections the observer holds open (the skin server's are counted by
  // their descriptors alone).
  virtual int Live() = 0;
  virtual bool IsSkin() const = 0;
  // The connections one local process may hold at once.
  virtual int PeerLimit() const = 0;

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(Port()) + path; }
  bool Settle() {
    return PumpUntil([&] { return Live() == 0 && webserver_rig::Descriptors() <= baseline_; }, 30);
  }
  int Baseline() const { return baseline_; }

 protected:
  int baseline_ = 0;
};

class CoreTarget final : public Target {
 public:
  CoreTarget() {
    for (const auto& [name, bytes] : Files()) h.observer.files[name] = bytes;
    baseline_ = h.Baseline();
  }
  int Port() override { return h.Port(); }
  void Pass() override { h.Pass(); }
  int Live() override { return h.observer.Live(); }
  bool IsSkin() const override { return false; }
  int PeerLimit() const override { return core::kWebServerMaxConnections; }

  Harness h;
};

// The skin server over a folder package holding the files, with full
// access for this process's children (the test's clients), as the host
// sets it.
class SkinTarget final : public Target {
 public:
  SkinTarget() {
    for (const auto& [name, bytes] : Files()) {
      std::filesystem::create_directories(std::filesystem::path(dir_.Path(name.substr(1))).parent_path());
      test_util::WriteFile(dir_.Path(name.substr(1)), bytes);
    }
    EXPECT_TRUE(SkinFile_Attach(dir_.path().c_str()));
    core::internal::WebServer_SetClock(webserver_rig::Clock);
    handle_ = SkinWebServer_Create();
    SkinWebServer_SetEnableChildAccess(handle_, 1);
    EXPECT_TRUE(SkinWebServer_Start(handle_));
    EXPECT_TRUE(PumpUntil([&] { return SkinWebServer_IsRunning(handle_) && !Address().empty(); }));
    skin::internal::SkinApp_SetContentUrl(Address());
    baseline_ = webserver_rig::Descriptors();
  }
  void AddFile(const std::string& name, const std::string& bytes) { test_util::WriteFile(dir_.Path(name), bytes); }
  ~SkinTarget() override {
    skin::internal::SkinApp_SetContentUrl("");
    SkinWebServer_Delete(&handle_);
    SkinFile_Remove();
    core::internal::WebServer_SetClock(nullptr);
  }
  std::string Address() { return SkinWebServer_GetAddressPath(handle_); }
  std::string Origin() { return Address().substr(0, Address().size() - 1); }
  int Port() override { return std::stoi(Address().substr(Address().rfind(':') + 1)); }
  void Pass() override {
    SkinWebServer_Process(handle_);
    EventQueue_Flush(nullptr);
    Thread_Wait(1);
  }
  int Live() override { return 0; }
  bool IsSkin() const override { return true; }
  int PeerLimit() const override { return kSkinWebServerPeerConnections; }

 private:
  test_util::TempDir dir_{"kl_webhostile_skin"};
  void* handle_ = nullptr;
};

enum class Kind { kCore, kSkin };

class HostileTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kCore)
      target_ = std::make_unique<CoreTarget>();
    else
      target_ = std::make_unique<SkinTarget>();
  }
  void TearDown() override { target_.reset(); }

  Target& t() { return *target_; }
  // The rig's own server, for the cases that look into its observer.
  CoreTarget* core() { return dynamic_cast<CoreTarget*>(target_.get()); }

  // After each case: every connection closed, every descriptor returned,
  // and a plain client served.
  void ExpectClean() {
    EXPECT_TRUE(t().Settle()) << "live " << t().Live() << ", descriptors " << webserver_rig::Descriptors()
                              << " for " << t().Baseline();
    const auto [status, body] = Curl({t().Url("/ok")});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "fine");
    EXPECT_TRUE(t().Settle());
  }

  // One connection per case: the pieces, an optional end of stream, then
  // everything until the server closes.
  std::vector<Received> Exchanges(const std::vector<std::vector<std::string>>& cases, bool shutWrite,
                                  double timeout = 20) {
    std::vector<webserver_rig::Exchange> exchanges;
    for (const auto& pieces : cases) exchanges.push_back({pieces, shutWrite, timeout});
    return webserver_rig::RunExchanges(t(), dir_, exchanges);
  }

  std::pair<int, std::string> Curl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {webserver_rig::kCurl, "-sS", "--max-time", "60"});
    Program curl(arguments, dir_.path());
    const int status = t().Run(curl);
    return {status, curl.Output()};
  }

  static std::string Client() { return test_util::TestFile("webserver_client.py"); }
  std::string Host() { return "Host: 127.0.0.1:" + std::to_string(t().Port()) + "\r\n"; }

  test_util::TempDir dir_{"kl_webhostile"};
  std::unique_ptr<Target> target_;
};

INSTANTIATE_TEST_SUITE_P(Servers, HostileTest, ::testing::Values(Kind::kCore, Kind::kSkin),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kCore ? "Core" : "Skin";
                         });

TEST_P(HostileTest, HeadsUpToTheLimitAreReadAndLargerOnesClosedAtOnce) {
  // "GET /ok HTTP/1.1\r\n" + Host + a padding header + "\r\n\r\n" of an exact size.
  auto head = [&](size_t size) {
    std::string start = "GET /ok HTTP/1.1\r\n" + Host() + "X-Pad: ";
    std::string out = start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
    EXPECT_EQ(out.size(), size);
    return out;
  };
  const Received accepted = Exchanges({{head(8191)}}, true)[0];
  EXPECT_TRUE(accepted.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << accepted.bytes.substr(0, 200);
  EXPECT_TRUE(accepted.bytes.ends_with("fine"));
  // Without an end of stream from us: the server closes by itself.
  const std::vector<Received> got =
      Exchanges({{head(8192)}, {std::string(1 << 20, 'x')}, {head(9000)}, {head(8000), head(8192)}}, false);
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, "") << i;
    EXPECT_TRUE(got[i].eof) << i;
  }
  // The limit holds for every request of a kept-alive connection.
  EXPECT_TRUE(got.back().bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(CountOf(got.back().bytes, "HTTP/1.1 "), 1);
  EXPECT_TRUE(got.back().eof);
  ExpectClean();
}

TEST_P(HostileTest, MalformedRequestLinesCloseAndBadOnesAre400) {
  const std::string host = Host();
  const std::vector<std::vector<std::string>> closes = {
      {"GET /ok\r\n" + host + "\r\n"},
      {"GET /ok HTTP1.1\r\n" + host + "\r\n"},
      {"GET /ok HTTP/1.1 extra\r\n" + host + "\r\n"},
      {"\r\nGET /ok HTTP/1.1\r\n" + host + "\r\n"},
      {"GET\r\n\r\n"},
  };
  for (const Received& r : Exchanges(closes, false)) {
    EXPECT_EQ(r.bytes, "");
    EXPECT_TRUE(r.eof);
  }
  const char* k400 = "HTTP/1.1 400 Bad Request\r\n";
  const char* k501 = "HTTP/1.1 501 Not Implemented\r\n";
  const char* k505 = "HTTP/1.1 505 HTTP Version Not Supported\r\n";
  const char* k200 = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string request;
    const char* status;
    const char* skin_status = nullptr;  // where the skin server's observer differs
  } cases[] = {
      {"G\x01T /ok HTTP/1.1\r\n" + host + "\r\n", k400},
      {"G(T /ok HTTP/1.1\r\n" + host + "\r\n", k400},
      {"BREW /ok HTTP/1.1\r\n" + host + "\r\n", k501},
      {"GET /ok HTTP/1.1\r\n" + host + "X-Bad: a\x01" "b\r\n\r\n", k400},
      {"GET /ok HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", k400},
      {"GET /ok HTTP/1.1\r\n" + host + "X-A: 1\nX-B: 2\r\n\r\n", k400},
      {"GET /ok HTTP/1.1\r\n" + host + "X-A: 1\rX-B: 2\r\n\r\n", k400},
      {"GET /ok HTTP/1.1\r\n" + host + "\r\n", k200},
      {"GET /ok HTTP/1.0\r\n\r\n", k200},
      // Only the two versions served; another well-formed one is 505.
      {"GET /ok HTTP/2.0\r\n" + host + "\r\n", k505},
      {"GET /ok HTTP/9.9\r\n" + host + "\r\n", k505},
      {"GET /ok HTTP/0.9\r\n" + host + "\r\n", k505},
      {"GET /ok HTTP/1\r\n" + host + "\r\n", k400},
      {"GET /ok http/1.1\r\n" + host + "\r\n", k400},
      {"GET /ok HTTP/1.1junk\r\n" + host + "\r\n", k400},
      {"GET /ok HTTP/1.10\r\n" + host + "\r\n", k400},
      {"GET /ok HTTP/x.y\r\n" + host + "\r\n", k400},
      // Methods of up to 16 bytes, for the observer to decide on.
      {std::string(1024, 'G') + " /ok HTTP/1.1\r\n" + host + "\r\n", k400},
      {std::string(17, 'G') + " /ok HTTP/1.1\r\n" + host + "\r\n", k400},
      {std::string(16, 'G') + " /ok HTTP/1.1\r\n" + host + "\r\n", k501},
      {"FOO /ok HTTP/1.1\r\n" + host + "\r\n", k501},
      {"get /ok HTTP/1.1\r\n" + host + "\r\n", k501, k200},
      // The whole target is looked at: a NUL does not end it.
      {std::string("GET /ok\0.txt HTTP/1.1\r\n", 23) + host + "\r\n", k400},
      {std::string("GET /ok\0 HTTP/1.1\r\n", 19) + host + "\r\n", k400},
      {"GET /ok\x7f HTTP/1.1\r\n" + host + "\r\n", k400},
  };
  std::vector<std::vector<std::string>> sends;
  for (const Case& c : cases) sends.push_back({c.request});
  const std::vector<Received> got = Exchanges(sends, true);
  for (size_t i = 0; i < got.size(); ++i) {
    const char* status = t().IsSkin() && cases[i].skin_status ? cases[i].skin_status : cases[i].status;
    EXPECT_TRUE(got[i].bytes.starts_with(status)) << i << ": " << got[i].bytes;
    EXPECT_EQ(CountOf(got[i].bytes, "HTTP/1.1 "), 1) << i;
  }
  // The skin server names the methods it serves.
  if (t().IsSkin()) {
    EXPECT_NE(got[2].bytes.find("Allow: GET, HEAD, POST, DELETE, OPTIONS\r\n"), std::string::npos);
  }
  ExpectClean();
}

TEST_P(HostileTest, PathsThatClimbOutOrHideBytesAre400) {
  struct Case {
    const char* path;
    const char* code;
  } cases[] = {
      {"/../etc/passwd", "400"}, {"/a/../../x", "400"}, {"/a/%2e%2e/b", "400"}, {"/a/%2E%2E/b", "400"},
      {"/a/..%2fb", "400"},      {"/a/.%2e/b", "400"},  {"/..", "400"},        {"/a\\b", "400"},
      {"/a%5cb", "400"},         {"/a%00b", "400"},     {"/a%01b", "400"},     {"/a%0d%0aX:y", "400"},
      {"/a/b..c", "200"},        {"/a/./b", "404"},     {"/a/%2e/b", "404"},   {"/ok?x=../..", "200"},
  };
  for (const Case& c : cases) {
    const auto [status, out] = Curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", t().Url(c.path)});
    EXPECT_EQ(out, c.code) << c.path;
  }
  // Only the name with dots in it reached the observer.
  if (CoreTarget* c = core()) {
    for (const std::string& r : c->h.observer.requests) {
      const bool dots = r.find("..") != std::string::npos;
      EXPECT_EQ(dots, r.find("b..c") != std::string::npos) << r;
    }
  }
  ExpectClean();
}

TEST_P(HostileTest, NoFramingTrickGetsASecondRequestIn) {
  const std::string host = Host();
  const std::string second = "GET /second HTTP/1.1\r\n" + host + "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;  // the only answer; empty when the server closes without one
  } cases[] = {
      {"a length with a base prefix", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 0x10\r\n\r\n" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two equal lengths",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 0\r\n\r\nhello" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a negative length", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a length too large for any number",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a length with a sign", "POST /echo HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\nhello" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunks",
       "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunks and a length",
       "POST /echo HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"identity", "POST /echo HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a blank before the colon", "POST /echo HTTP/1.1\r\n" + host + "Content-Length : 0\r\n\r\n" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a folded length",
       "POST /echo HTTP/1.1\r\n" + host + "X-A: 1\r\n Content-Length: 40\r\n\r\n" + second,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a PUT with a body", "PUT /up HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(second.size()) +
                                "\r\n\r\n" + second,
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"a GET with a body",
       "GET /ok HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(second.size()) + "\r\n\r\n" + second,
       "HTTP/1.1 200 OK\r\n"},
  };
  std::vector<std::vector<std::string>> sends;
  for (const Case& c : cases) sends.push_back({c.bytes});
  // No end of stream: the server must close by itself.
  const std::vector<Received> got = Exchanges(sends, false);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(got[i].bytes.starts_with(cases[i].status)) << got[i].bytes;
    EXPECT_EQ(CountOf(got[i].bytes, "HTTP/1.1 "), 1) << got[i].bytes;
    EXPECT_TRUE(got[i].eof);
  }
  // Answers that keep the connection: the end of stream comes from us. The
  // rig echoes a body and refuses another; to the skin server a body is the
  // query of a content path, and a missing one is 404.
  const bool skin = t().IsSkin();
  const std::vector<Received> kept = Exchanges(
      {// Read as octal, 010 would end the body after "01234567" and take
       // "89" for the next request; decimal reads all of it.
       {"POST " + std::string(skin ? "/ok" : "/echo") + " HTTP/1.1\r\n" + host +
        "Content-Length: 010\r\n\r\n0123456789"},
       {"POST /refuse HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(second.size()) + "\r\n\r\n" +
        second}},
      true);
  EXPECT_TRUE(kept[0].bytes.starts_with("HTTP/1.1 200 OK\r\n")) << kept[0].bytes;
  EXPECT_TRUE(kept[0].bytes.ends_with(skin ? "\r\n\r\nfine" : "\r\n\r\n0123456789")) << kept[0].bytes;
  EXPECT_TRUE(kept[1].bytes.starts_with(skin ? "HTTP/1.1 404 Object Not Found\r\n" : "HTTP/1.1 405\r\n"))
      << kept[1].bytes;
  for (const Received& r : kept) EXPECT_EQ(CountOf(r.bytes, "HTTP/1.1 "), 1) << r.bytes;
  if (CoreTarget* c = core()) {
    EXPECT_FALSE(c->h.observer.Saw("/second"));
  }
  ExpectClean();
}

TEST_P(HostileTest, AHalfClosedRequestStillGetsTheWholeAnswer) {
  const std::string request = "GET /big HTTP/1.1\r\n" + Host() + "\r\n";
  const std::vector<Received> got = Exchanges({{request}, {request + request}}, true);
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& r = got[i].bytes;
    const size_t body = r.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << i;
    EXPECT_EQ(r.size(), (i + 1) * (body + 4 + 5000000)) << i;
    EXPECT_EQ(CountOf(r.substr(0, body), "Content-Length: 5000000"), 1);
    EXPECT_TRUE(got[i].eof);
  }
  ExpectClean();
}

TEST(HostileCoreTest, AHalfClosedRequestToAClosingServerStillGetsTheWholeAnswer) {
  Harness h(false);
  h.observer.files["/ok"] = "fine";
  test_util::TempDir dir("kl_webhostile");
  const std::string request = "GET /stream/5000000 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.Port()) +
                              "\r\n\r\n";
  const std::vector<Received> got = webserver_rig::RunExchanges(h, dir, {{{request}, true}, {{request + request}, true}});
  for (const Received& r : got) {
    const size_t body = r.bytes.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(r.bytes.size(), body + 4 + 5000000);
    EXPECT_TRUE(r.eof);
  }
  EXPECT_TRUE(h.Settle());
}

// The owner may look for a head just as the engine reads one, and the end
// of stream behind it: that end stays unread until the head is answered,
// also when the owner acts on its look only afterwards.
TEST(HostileCoreTest, AHeadReadJustAfterTheOwnerLookedIsStillAnswered) {
  Harness h;
  h.observer.files["/ok"] = "fine";
  test_util::TempDir dir("kl_webhostile");
  const std::string request = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.Port()) + "\r\n\r\n";
  // Half-closed connections of one request, and one of two.
  std::vector<webserver_rig::Exchange> cases(4, {{request}, true});
  cases.push_back({{request + request}, true});
  core::internal::WebServer_SetHeadLookHook([] { Thread_Wait(20); });
  const std::vector<Received> got = webserver_rig::RunExchanges(h, dir, cases);
  core::internal::WebServer_SetHeadLookHook(nullptr);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(CountOf(got[i].bytes, "HTTP/1.1 200 OK\r\n"), i + 1 < got.size() ? 1 : 2) << i << got[i].bytes;
    EXPECT_TRUE(got[i].bytes.ends_with("\r\n\r\nfine")) << i;
    EXPECT_TRUE(got[i].eof);
  }
  EXPECT_TRUE(h.Settle());
}

// Clients that close after each answer replace their connections at once:
// a closed socket gives its place under the cap back before the owner has
// looked at it again (here it does not look at all).
TEST(HostileCoreTest, AClosedConnectionGivesItsPlaceBackBeforeTheOwnerSeesIt) {
  Harness h;
  test_util::TempDir dir("kl_webhostile");
  const std::string go = dir.Path("go");
  Program churn({test_util::kPython, test_util::TestFile("webserver_client.py"), "churn", std::to_string(h.Port()),
                 std::to_string(core::kWebServerMaxConnections), go},
                dir.path());
  ASSERT_TRUE(h.PumpUntil(
      [&] { return churn.Output() == "open\n" && h.observer.opens == core::kWebServerMaxConnections; }))
      << churn.Errors();
  test_util::WriteFile(go, "");
  for (int i = 0; i < 3000 && !churn.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(churn.Done());
  EXPECT_EQ(churn.Output(), "open\nrefused 0\n");
  EXPECT_TRUE(h.Settle());
}

// With the core server the cap is the server's; with the skin server one
// local process (the hold client) gets no more than its share, and others
// are served beside it.
TEST_P(HostileTest, SlowHeadsAreClosedAfterTenSecondsAndTheCapsHold) {
  const std::string partial = Hex("GET /ok HTTP/1.1\r\n" + Host() + "X-Slow: ");
  const int limit = t().PeerLimit();
  const int fewer = std::min(100, limit);
  // Fewer than the cap: other clients are served meanwhile.
  {
    Program hold({test_util::kPython, Client(), "hold", std::to_string(t().Port()), std::to_string(fewer), partial},
                 dir_.path());
    ASSERT_TRUE(t().PumpUntil([&] { return hold.Output().starts_with("ready"); })) << hold.Errors();
    EXPECT_EQ(hold.Output(), "ready " + std::to_string(fewer) + "\n");
    const auto [status, body] = Curl({t().Url("/ok")});
    EXPECT_EQ(body, "fine");
    webserver_rig::Skip(11);
    EXPECT_EQ(t().Run(hold), 0);
    EXPECT_EQ(hold.Output(), "ready " + std::to_string(fewer) + "\nclosed\n");
  }
  EXPECT_TRUE(t().Settle());
  // More than the cap: those past it are closed at once, and another
  // client is still served while the rest are held.
  {
    Program hold({test_util::kPython, Client(), "hold", std::to_string(t().Port()), "200", partial}, dir_.path());
    ASSERT_TRUE(t().PumpUntil([&] { return hold.Output().starts_with("ready"); })) << hold.Errors();
    const int open = std::atoi(hold.Output().c_str() + 6);
    EXPECT_LE(open, limit);
    EXPECT_GT(open, 0);
    EXPECT_LE(t().Live(), core::kWebServerMaxConnections);
    if (t().IsSkin()) {
      const auto [status, body] = Curl({t().Url("/ok")});
      EXPECT_EQ(body, "fine");
    }
    webserver_rig::Skip(11);
    EXPECT_EQ(t().Run(hold), 0);
    EXPECT_TRUE(hold.Output().ends_with("closed\n")) << hold.Output();
  }
  // A head that starts with its own end never becomes a request.
  if (CoreTarget* c = core()) c->h.observer.requests.clear();
  {
    Program hold({test_util::kPython, Client(), "hold", std::to_string(t().Port()), "1",
                  Hex("\r\n\r\nGET /ok HTTP/1.1\r\n" + Host() + "\r\n")},
                 dir_.path());
    ASSERT_TRUE(t().PumpUntil([&] { return hold.Output().starts_with("ready"); }));
    EXPECT_EQ(hold.Output(), "ready 1\n");
    webserver_rig::Skip(11);
    EXPECT_EQ(t().Run(hold), 0);
    EXPECT_EQ(hold.Output(), "ready 1\nclosed\n");
    if (CoreTarget* c = core()) {
      EXPECT_FALSE(c->h.observer.Saw("/ok"));
    }
  }
  ExpectClean();
}

TEST_P(HostileTest, AThousandConnectionsAtOnce) {
  // As the skin's server runs: no idle time-out to fall back on.
  if (CoreTarget* c = core()) WebServer_SetTimeout(c->h.server(), 0);
  Program hold({test_util::kPython, Client(), "hold", std::to_string(t().Port()), "1000", ""}, dir_.path());
  ASSERT_TRUE(t().PumpUntil([&] { return hold.Output().starts_with("ready"); })) << hold.Errors();
  const int open = std::atoi(hold.Output().c_str() + 6);
  EXPECT_LE(open, t().PeerLimit());
  if (CoreTarget* c = core()) {
    EXPECT_LE(c->h.observer.opens, core::kWebServerMaxConnections);
  }
  // Idle from the start counts as a head that never came.
  webserver_rig::Skip(11);
  EXPECT_EQ(t().Run(hold), 0);
  EXPECT_TRUE(hold.Output().ends_with("closed\n")) << hold.Output();
  ExpectClean();
  // A foreign Host gets 403 all the same.
  const auto [status, code] =
      Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: rebound.test:" + std::to_string(t().Port()),
            t().Url("/ok")});
  EXPECT_EQ(code, "403");
}

TEST_P(HostileTest, AReaderThatStopsNeverBlocksTheServer) {
  // More than the socket and the server's buffers hold at once.
  constexpr long long kSize = 16 << 20;
  std::string path = "/stream/" + std::to_string(kSize);
  if (auto* skin = dynamic_cast<SkinTarget*>(target_.get())) {
    skin->AddFile("huge", test_util::PseudoRandomBytes(kSize, 6));
    path = "/huge";
  }
  const std::string go = dir_.Path("go");
  Program reader({test_util::kPython, Client(), "slowread", std::to_string(t().Port()), path, go}, dir_.path());
  ASSERT_TRUE(t().PumpUntil([&] { return reader.Output() == "reading\n"; })) << reader.Errors();
  t().PumpFor(0.5);
  // The owner keeps serving while that answer is stuck.
  const auto [status, body] = Curl({t().Url("/ok")});
  EXPECT_EQ(body, "fine");
  if (CoreTarget* c = core()) {
    // The idle time-out gives up on it.
    EXPECT_TRUE(t().PumpUntil([&] { return c->Live() == 1; }));
    webserver_rig::Skip(61);
    EXPECT_TRUE(t().PumpUntil([&] { return c->Live() == 0; }));
    test_util::WriteFile(go, "");
    EXPECT_EQ(t().Run(reader), 0);
    const std::string out = reader.Output();
    EXPECT_TRUE(out.ends_with(" eof\n")) << out;
    EXPECT_LT(std::atoll(out.c_str() + out.find("closed ") + 7), kSize) << out;
  } else {
    // Without an idle time-out the answer waits; read again, it goes on
    // from where it stopped to its end.
    test_util::WriteFile(go, "");
    EXPECT_EQ(t().Run(reader), 0);
    const std::string out = reader.Output();
    EXPECT_TRUE(out.ends_with(" whole\n")) << out;
  }
  ExpectClean();
}

// The skin server's script interface and content paths against requests
// that could make it keep what it must not: it decides on the head, and
// never holds more of a body than its cap.
class HostileSkinTest : public ::testing::Test {
 protected:
  long ResidentKib() {
    const std::string status = test_util::ReadFile("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
  }
  // Sends head, then up to limit body bytes while no answer has come;
  // returns {bytes sent, the answer}.
  std::pair<long, std::string> BigPost(SkinTarget& t, const std::string& head, long limit) {
    Program client({test_util::kPython, test_util::TestFile("webserver_client.py"), "bigpost",
                    std::to_string(t.Port()), Hex(head), std::to_string(limit)},
                   dir_.path());
    EXPECT_EQ(t.Run(client), 0) << client.Errors();
    const std::string out = client.Output();
    const size_t space = out.find(' ');
    return {std::atol(out.c_str()), space == std::string::npos ? "" : Unhex(out.substr(space + 1, out.find('\n') - space - 1))};
  }
  test_util::TempDir dir_{"kl_webhostile"};
};

TEST_F(HostileSkinTest, BodiesAreRefusedOnTheHeadAndNeverKeptPastTheirCap) {
  SkinTarget t;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(t.Port()) + "\r\n";
  const std::string origin = "Origin: " + t.Origin() + "\r\n";
  const std::string bridge = std::string(kSkinWebServerBridgeHeader) + ": 1\r\n";
  const long before = ResidentKib();
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  } cases[] = {
      {"a foreign origin", "POST /instances/ HTTP/1.1\r\n" + host + "Origin: http://evil.test\r\n" + bridge +
                               "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"no bridge header", "POST /instances/ HTTP/1.1\r\n" + host + origin + "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"a call past its cap",
       "POST /instances/x HTTP/1.1\r\n" + host + origin + bridge + "Content-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"a form past its cap", "POST /ok HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"a form past its cap, with Expect",
       "POST /ok HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [sent, answer] = BigPost(t, c.head, 64L << 20);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
    // Answered before the client got far with its body.
    EXPECT_LT(sent, 64L << 20);
  }
  EXPECT_LT(ResidentKib() - before, 32L << 10);
  // Up to the caps a body is taken: a call (an unknown instance) and a form
  // (the query of a content path).
  const auto [callSent, call] =
      BigPost(t, "POST /instances/x HTTP/1.1\r\n" + host + origin + bridge + "Content-Length: 1048576\r\n\r\n",
              1048576);
  EXPECT_EQ(callSent, 1048576);
  EXPECT_TRUE(call.starts_with("HTTP/1.1 404 Object Not Found\r\n")) << call;
  const auto [formSent, form] = BigPost(t, "POST /ok HTTP/1.1\r\n" + host + "Content-Length: 65536\r\n\r\n", 65536);
  EXPECT_EQ(formSent, 65536);
  EXPECT_TRUE(form.starts_with("HTTP/1.1 200 OK\r\n")) << form;
  EXPECT_TRUE(t.Settle());
}

}  // namespace
