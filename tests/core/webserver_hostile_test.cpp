// ctest-labels: tsan
// Hostile local clients against the embedded web server: each gets its
// answer (or its close), nothing is left behind (descriptors back to where
// they were, no connection left open), and other clients are served.
#include "core/webserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "tests/core/test_util.h"
#include "tests/core/webserver_rig.h"

namespace {

using webserver_rig::Harness;
using webserver_rig::Received;
using webserver_rig::Hex;
using webserver_rig::Unhex;
using webserver_rig::Program;

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new webserver_rig::Environment);

int CountOf(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HostileTest : public ::testing::Test {
 protected:
  // After each case: every connection closed, every descriptor returned,
  // and a plain client served.
  void ExpectClean(Harness& h) {
    EXPECT_TRUE(h.Settle()) << "live " << h.observer.Live() << ", descriptors " << webserver_rig::Descriptors()
                            << " for " << h.Baseline();
    const auto [status, body] = Curl(h, {h.Url("/ok")});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "fine");
    EXPECT_TRUE(h.Settle());
  }

  // One connection per case: the pieces, an optional end of stream, then
  // everything until the server closes.
  std::vector<Received> Exchanges(Harness& h, const std::vector<std::vector<std::string>>& cases, bool shutWrite,
                                  double timeout = 20) {
    std::vector<webserver_rig::Exchange> exchanges;
    for (const auto& pieces : cases) exchanges.push_back({pieces, shutWrite, timeout});
    return webserver_rig::RunExchanges(h, dir_, exchanges);
  }

  std::pair<int, std::string> Curl(Harness& h, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {webserver_rig::kCurl, "-sS", "--max-time", "60"});
    Program curl(arguments, dir_.path());
    const int status = h.Run(curl);
    return {status, curl.Output()};
  }

  static std::string Client() { return test_util::TestFile("webserver_client.py"); }
  static std::string Host(Harness& h) { return "Host: 127.0.0.1:" + std::to_string(h.Port()) + "\r\n"; }

  // A harness with the file every clean-up check asks for.
  static void AddFiles(Harness& h) { h.observer.files["/ok"] = "fine"; }

  test_util::TempDir dir_{"kl_webhostile"};
};

TEST_F(HostileTest, HeadsUpToTheLimitAreReadAndLargerOnesClosedAtOnce) {
  Harness h;
  AddFiles(h);
  // "GET /ok HTTP/1.1\r\n" + Host + a padding header + "\r\n\r\n" of an exact size.
  auto head = [&](size_t size) {
    std::string start = "GET /ok HTTP/1.1\r\n" + Host(h) + "X-Pad: ";
    std::string out = start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
    EXPECT_EQ(out.size(), size);
    return out;
  };
  const Received accepted = Exchanges(h, {{head(8191)}}, true)[0];
  EXPECT_TRUE(accepted.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << accepted.bytes.substr(0, 200);
  EXPECT_TRUE(accepted.bytes.ends_with("fine"));
  // Without an end of stream from us: the server closes by itself.
  const std::vector<Received> got =
      Exchanges(h, {{head(8192)}, {std::string(1 << 20, 'x')}, {head(9000)}, {head(8000), head(8192)}}, false);
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, "") << i;
    EXPECT_TRUE(got[i].eof) << i;
  }
  // The limit holds for every request of a kept-alive connection.
  EXPECT_TRUE(got.back().bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(CountOf(got.back().bytes, "HTTP/1.1 "), 1);
  EXPECT_TRUE(got.back().eof);
  ExpectClean(h);
}

TEST_F(HostileTest, MalformedRequestLinesCloseAndBadOnesAre400) {
  Harness h;
  AddFiles(h);
  const std::string host = Host(h);
  const std::vector<std::vector<std::string>> closes = {
      {"GET /ok\r\n" + host + "\r\n"},
      {"GET /ok HTTP1.1\r\n" + host + "\r\n"},
      {"GET /ok HTTP/1.1 extra\r\n" + host + "\r\n"},
      {"\r\nGET /ok HTTP/1.1\r\n" + host + "\r\n"},
      {"GET\r\n\r\n"},
  };
  for (const Received& r : Exchanges(h, closes, false)) {
    EXPECT_EQ(r.bytes, "");
    EXPECT_TRUE(r.eof);
  }
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"G\x01T /ok HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"G(T /ok HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"BREW /ok HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"GET /ok HTTP/1.1\r\n" + host + "X-Bad: a\x01" "b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /ok HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /ok HTTP/1.1\r\n" + host + "X-A: 1\nX-B: 2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /ok HTTP/1.1\r\n" + host + "X-A: 1\rX-B: 2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /ok HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  std::vector<std::vector<std::string>> sends;
  for (const Case& c : cases) sends.push_back({c.request});
  const std::vector<Received> got = Exchanges(h, sends, true);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].bytes.starts_with(cases[i].status)) << i << ": " << got[i].bytes;
    EXPECT_EQ(CountOf(got[i].bytes, "HTTP/1.1 "), 1) << i;
  }
  ExpectClean(h);
}

TEST_F(HostileTest, PathsThatClimbOutOrHideBytesAre400) {
  Harness h;
  AddFiles(h);
  h.observer.files["/a/b..c"] = "dots in a name";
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
    const auto [status, out] =
        Curl(h, {"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", h.Url(c.path)});
    EXPECT_EQ(out, c.code) << c.path;
  }
  // Only the name with dots in it reached the observer.
  for (const std::string& r : h.observer.requests) {
    const bool dots = r.find("..") != std::string::npos;
    EXPECT_EQ(dots, r.find("b..c") != std::string::npos) << r;
  }
  ExpectClean(h);
}

TEST_F(HostileTest, NoFramingTrickGetsASecondRequestIn) {
  Harness h;
  AddFiles(h);
  const std::string host = Host(h);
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
  const std::vector<Received> got = Exchanges(h, sends, false);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(got[i].bytes.starts_with(cases[i].status)) << got[i].bytes;
    EXPECT_EQ(CountOf(got[i].bytes, "HTTP/1.1 "), 1) << got[i].bytes;
    EXPECT_TRUE(got[i].eof);
  }
  // Answers that keep the connection: the end of stream comes from us.
  const std::vector<Received> kept = Exchanges(
      h,
      {// Read as octal, 010 would end the body after "01234567" and take
       // "89" for the next request; decimal reads all of it.
       {"POST /echo HTTP/1.1\r\n" + host + "Content-Length: 010\r\n\r\n0123456789"},
       {"POST /refuse HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(second.size()) + "\r\n\r\n" +
        second}},
      true);
  EXPECT_TRUE(kept[0].bytes.starts_with("HTTP/1.1 200 OK\r\n")) << kept[0].bytes;
  EXPECT_TRUE(kept[0].bytes.ends_with("\r\n\r\n0123456789")) << kept[0].bytes;
  EXPECT_TRUE(kept[1].bytes.starts_with("HTTP/1.1 405\r\n")) << kept[1].bytes;
  for (const Received& r : kept) EXPECT_EQ(CountOf(r.bytes, "HTTP/1.1 "), 1) << r.bytes;
  EXPECT_FALSE(h.observer.Saw("/second"));
  ExpectClean(h);
}

TEST_F(HostileTest, AHalfClosedRequestStillGetsTheWholeAnswer) {
  for (bool persistent : {true, false}) {
    SCOPED_TRACE(persistent ? "kept alive" : "closing");
    Harness h(persistent);
    AddFiles(h);
    const std::string request = "GET /stream/5000000 HTTP/1.1\r\n" + Host(h) + "\r\n";
    const std::vector<Received> got = Exchanges(h, {{request}, {request + request}}, true);
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& r = got[i].bytes;
      const size_t body = r.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << i;
      const size_t answers = persistent ? i + 1 : 1;
      EXPECT_EQ(r.size(), answers * (body + 4 + 5000000)) << i;
      EXPECT_EQ(CountOf(r.substr(0, body), "Content-Length: 5000000"), 1);
      EXPECT_TRUE(got[i].eof);
    }
    ExpectClean(h);
  }
}

TEST_F(HostileTest, SlowHeadsAreClosedAfterTenSecondsAndTheCapHolds) {
  Harness h;
  AddFiles(h);
  const std::string partial = Hex("GET /ok HTTP/1.1\r\n" + Host(h) + "X-Slow: ");
  // Fewer than the cap: other clients are served meanwhile.
  {
    Program hold({test_util::kPython, Client(), "hold", std::to_string(h.Port()), "100", partial}, dir_.path());
    ASSERT_TRUE(h.PumpUntil([&] { return hold.Output().starts_with("ready"); })) << hold.Errors();
    EXPECT_EQ(hold.Output(), "ready 100\n");
    const auto [status, body] = Curl(h, {h.Url("/ok")});
    EXPECT_EQ(body, "fine");
    webserver_rig::Skip(11);
    EXPECT_EQ(h.Run(hold), 0);
    EXPECT_EQ(hold.Output(), "ready 100\nclosed\n");
  }
  EXPECT_TRUE(h.Settle());
  // More than the cap: those past it are closed at once.
  {
    Program hold({test_util::kPython, Client(), "hold", std::to_string(h.Port()), "200", partial}, dir_.path());
    ASSERT_TRUE(h.PumpUntil([&] { return hold.Output().starts_with("ready"); })) << hold.Errors();
    const int open = std::atoi(hold.Output().c_str() + 6);
    EXPECT_LE(open, core::kWebServerMaxConnections);
    EXPECT_GT(open, 0);
    EXPECT_LE(h.observer.Live(), core::kWebServerMaxConnections);
    webserver_rig::Skip(11);
    EXPECT_EQ(h.Run(hold), 0);
    EXPECT_TRUE(hold.Output().ends_with("closed\n")) << hold.Output();
  }
  // A head that starts with its own end never becomes a request.
  h.observer.requests.clear();
  {
    Program hold({test_util::kPython, Client(), "hold", std::to_string(h.Port()), "1",
                  Hex("\r\n\r\nGET /ok HTTP/1.1\r\n" + Host(h) + "\r\n")},
                 dir_.path());
    ASSERT_TRUE(h.PumpUntil([&] { return hold.Output().starts_with("ready"); }));
    EXPECT_EQ(hold.Output(), "ready 1\n");
    webserver_rig::Skip(11);
    EXPECT_EQ(h.Run(hold), 0);
    EXPECT_EQ(hold.Output(), "ready 1\nclosed\n");
    EXPECT_FALSE(h.observer.Saw("/ok"));
  }
  ExpectClean(h);
}

TEST_F(HostileTest, AThousandConnectionsAtOnce) {
  Harness h;
  AddFiles(h);
  // As the skin's server runs: no idle time-out to fall back on.
  WebServer_SetTimeout(h.server(), 0);
  Program hold({test_util::kPython, Client(), "hold", std::to_string(h.Port()), "1000", ""}, dir_.path());
  ASSERT_TRUE(h.PumpUntil([&] { return hold.Output().starts_with("ready"); })) << hold.Errors();
  const int open = std::atoi(hold.Output().c_str() + 6);
  EXPECT_LE(open, core::kWebServerMaxConnections);
  EXPECT_LE(h.observer.opens, core::kWebServerMaxConnections);
  // Idle from the start counts as a head that never came.
  webserver_rig::Skip(11);
  EXPECT_EQ(h.Run(hold), 0);
  EXPECT_TRUE(hold.Output().ends_with("closed\n")) << hold.Output();
  ExpectClean(h);
  // A foreign Host gets 403 all the same.
  const auto [status, code] = Curl(h, {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: rebound.test:" +
                                                                                          std::to_string(h.Port()),
                                       h.Url("/ok")});
  EXPECT_EQ(code, "403");
}

TEST_F(HostileTest, AReaderThatStopsNeverBlocksTheServer) {
  Harness h;
  AddFiles(h);
  const std::string go = dir_.Path("go");
  Program reader({test_util::kPython, Client(), "slowread", std::to_string(h.Port()), "/stream/104857600", go},
                 dir_.path());
  ASSERT_TRUE(h.PumpUntil([&] { return reader.Output() == "reading\n"; })) << reader.Errors();
  h.PumpFor(0.5);
  // The owner keeps serving while that answer is stuck.
  const auto [status, body] = Curl(h, {h.Url("/ok")});
  EXPECT_EQ(body, "fine");
  EXPECT_TRUE(h.PumpUntil([&] { return h.observer.Live() == 1; }));
  webserver_rig::Skip(61);
  EXPECT_TRUE(h.PumpUntil([&] { return h.observer.Live() == 0; }));
  test_util::WriteFile(go, "");
  EXPECT_EQ(h.Run(reader), 0);
  const std::string out = reader.Output();
  EXPECT_TRUE(out.ends_with(" eof\n")) << out;
  EXPECT_LT(std::atoll(out.c_str() + out.find("closed ") + 7), 104857600LL) << out;
  ExpectClean(h);
}

}  // namespace
