// ctest-labels: tsan
#include "core/webserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "tests/core/test_util.h"
#include "tests/core/webserver_rig.h"

namespace {

using webserver_rig::Exchange;
using webserver_rig::Harness;
using webserver_rig::Received;
using webserver_rig::RunExchanges;
using webserver_rig::Hex;
using webserver_rig::Unhex;
using webserver_rig::Program;

// The initialiser runs before main, so the environment is registered before googletest starts any
// test. AddGlobalTestEnvironment takes ownership of the pointer, which must not be deleted here.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new webserver_rig::Environment);

// Googletest builds a new fixture object for each test, so files written under dir_ are not
// carried from one test to the next. The server is not part of the fixture: each test makes its
// own Harness, and the helpers take it as an argument because the request text and the URLs depend
// on its port.
class WebServerTest : public ::testing::Test {
 protected:
  // Builds a request head and closes it with the empty line. Each header in extra must therefore
  // bring its own CR LF, and a body is appended by the caller: Request(h, "POST", "/echo",
  // "Content-Length: 5\r\n") + "hello" is a complete POST.
  std::string Request(Harness& h, const std::string& method, const std::string& path,
                      const std::string& extra = {}) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.Port()) + "\r\n" + extra + "\r\n";
  }

  // curl's output and its exit status.
  std::pair<int, std::string> Curl(Harness& h, std::vector<std::string> arguments) {
    // The common options go in front of the caller's. -sS hides the progress meter but keeps error
    // messages, so a successful transfer adds nothing to stderr, and --max-time ends a transfer
    // that hangs.
    arguments.insert(arguments.begin(), {webserver_rig::kCurl, "-sS", "--max-time", "60"});
    Program curl(arguments, dir_.path());
    const int status = h.Run(curl);
    // Stderr follows stdout in one string. Tests that compare the whole string thus also fail on
    // an unexpected error message, and with -v the response headers can be searched here.
    return {status, curl.Output() + curl.Errors()};
  }

  test_util::TempDir dir_{"kl_webserver"};
};

TEST_F(WebServerTest, AStrictClientReadsFilesWithTheStandardHeaders) {
  Harness h;
  h.observer.files["/index.html"] = "<html>hello</html>";
  // 3 << 20 is 3145728 bytes, the length the client has to report for the second answer below.
  h.observer.files["/big.bin"] = test_util::PseudoRandomBytes(3 << 20, 1);
  // http.client reuses its connection only when the server keeps it open and the previous body was
  // read to its end, hence the read before the next request. It reconnects silently otherwise, so
  // the output alone does not prove reuse; the ports compared at the end do.
  Program client({test_util::kPython, "-c",
                  "import http.client, json, hashlib\n"
                  "c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(h.Port()) + ", timeout=30)\n"
                  "out = []\n"
                  "for path in ['/index.html', '/big.bin', '/index.html']:\n"
                  "    c.request('GET', path)\n"
                  "    r = c.getresponse()\n"
                  "    body = r.read()\n"
                  "    out.append([r.status, r.reason, r.getheader('Server'), r.getheader('Content-Type'),\n"
                  "                r.getheader('Accept-Ranges'), r.getheader('connection'), len(body),\n"
                  "                hashlib.sha256(body).hexdigest(), r.getheader('Date')[-4:]])\n"
                  "print(json.dumps(out))\n"},
                 dir_.path());
  ASSERT_EQ(h.Run(client), 0) << client.Errors();
  // Hashes the expected bytes with sha256sum, so the comparison does not depend on Python's
  // hashlib being fed the same way.
  auto sha = [&](const std::string& bytes) {
    test_util::WriteFile(dir_.Path("body"), bytes);
    return test_util::Shell("sha256sum " + dir_.Path("body") + " | cut -c1-64");
  };
  // The digest is 64 hex digits; substr drops anything after them, such as a line end.
  const std::string small = sha("<html>hello</html>").substr(0, 64);
  const std::string big = sha(h.observer.files["/big.bin"]).substr(0, 64);
  EXPECT_EQ(client.Output(),
            "[[200, \"OK\", \"Vodu-Zed\", \"text/html\", \"bytes\", \"keep-alive\", 18, \"" + small +
                "\", \" GMT\"], [200, \"OK\", \"Vodu-Zed\", \"application/octet-stream\", \"bytes\", \"keep-alive\", "
                "3145728, \"" + big + "\", \" GMT\"], [200, \"OK\", \"Vodu-Zed\", \"text/html\", \"bytes\", "
                "\"keep-alive\", 18, \"" + small + "\", \" GMT\"]]\n");
  // One connection carried all three.
  ASSERT_EQ(h.observer.requests.size(), 3u);
  // The suffix starts at the last space and keeps it, so the whole last word has to agree: " 4321"
  // does not match an entry that ends in " 54321".
  const std::string port = h.observer.requests[0].substr(h.observer.requests[0].rfind(' '));
  for (const std::string& r : h.observer.requests) EXPECT_TRUE(r.ends_with(port)) << r;
}

// The socket engine's callbacks drive a long answer to its end: the owner's
// passes, here ten a second, only look after time-outs and the listener.
// Each answer leaves a full write buffer once the observer is done with it,
// more than a socket takes at once.
TEST_F(WebServerTest, LongAnswersStreamOnEventsNotOnPasses) {
  // The loop below replaces h.Run so that owner passes and event delivery can be paced separately.
  // Events are flushed about every millisecond, Process is called at most every 100 ms.
  Harness h;
  h.observer.files["/big.bin"] = test_util::PseudoRandomBytes(1 << 20, 3);
  const std::string url = h.Url("/big.bin");
  int passes = 0;
  // Once with the connection kept for the second answer, once with a close after each. In the
  // second round the tail of an answer must still go out in full before the connection ends.
  for (const bool close : {false, true}) {
    std::vector<std::string> args = {webserver_rig::kCurl, "-sS", "--max-time", "60", "-o", "/dev/null", "-o",
                                     "/dev/null", "-w", "%{size_download} ", url, url};
    if (close) args.insert(args.end(), {"-H", "Connection: close"});
    Program curl(args, dir_.path());
    auto next = std::chrono::steady_clock::now();
    // passes is not reset between the rounds, so both share the limit of 60, about six seconds at
    // ten a second. An answer that moved on only with a pass would run into that limit.
    while (!curl.Done() && passes < 60) {
      if (std::chrono::steady_clock::now() >= next) {
        h.object().Process();
        ++passes;
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      }
      EventQueue_Flush(nullptr);
      Thread_Wait(1);
    }
    ASSERT_TRUE(curl.Done()) << "after " << passes << " passes";
    EXPECT_EQ(curl.Status(), 0) << curl.Errors();
    // The -w text is printed once per transfer, and 1 << 20 is 1048576, so a truncated answer
    // shows as a smaller number.
    EXPECT_EQ(curl.Output(), "1048576 1048576 ");
  }
  EXPECT_TRUE(h.Settle());
}

// Shared bytes go as they are, in order with what was copied (the head),
// and are let go once sent; HEAD answers announce them without sending.
TEST_F(WebServerTest, SharedAnswersGoWithoutACopyAndLetGoOfTheirBytes) {
  Harness h;
  // A reference to the observer's own buffer. The comparison of the second file with all of it
  // also fixes its length at 4194304 bytes, that is 4 << 20.
  const std::string& bytes = *h.observer.shared;
  const std::string out1 = dir_.Path("shared1"), out2 = dir_.Path("shared2");
  Program curl({webserver_rig::kCurl, "-sS", "--max-time", "60", "-o", out1, "-o", out2, "-w", "%{size_download} ",
                h.Url("/shared/3000000"), h.Url("/shared/4194304")},
               dir_.path());
  EXPECT_EQ(h.Run(curl), 0) << curl.Errors();
  EXPECT_EQ(curl.Output(), "3000000 4194304 ");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
  // failure.
  EXPECT_TRUE(test_util::ReadFile(out1) == bytes.substr(0, 3000000));
  EXPECT_TRUE(test_util::ReadFile(out2) == bytes);
  // -I makes curl send HEAD and print the head it gets.
  Program head({webserver_rig::kCurl, "-sS", "-I", h.Url("/shared/1000")}, dir_.path());
  EXPECT_EQ(h.Run(head), 0);
  EXPECT_NE(head.Output().find("Content-Length: 1000\r\n"), std::string::npos) << head.Output();
  // Past its length the answer is cut off and the connection closed: some
  // of the announced bytes may be lost with it, never one more.
  Program longer({webserver_rig::kCurl, "-sS", "-o", dir_.Path("long"), h.Url("/sharedlong")}, dir_.path());
  // The exit status is left unchecked, since it depends on how many of the announced bytes arrived
  // before the close.
  h.Run(longer);
  // The test is whether the received file is a prefix of the ten allowed bytes. Nothing, four
  // bytes or all ten pass; an eleventh byte or a wrong one fails.
  EXPECT_TRUE(bytes.substr(0, 10).starts_with(test_util::ReadFile(dir_.Path("long"))));
  EXPECT_TRUE(h.Settle());
  // One reference is the observer's own. Any answer still holding the buffer would make it two or
  // more, which is why the connections are settled first.
  EXPECT_EQ(h.observer.shared.use_count(), 1);
}

TEST_F(WebServerTest, KeepAliveFollowsTheServerTheVersionAndTheConnectionHeader) {
  // Each case fetches the same URL twice in one curl run. "1 0 " means the second transfer opened
  // no new connection, "1 1 " that it had to; the header sent must agree with what the connection
  // then does.
  struct Case {
    const char* name;
    bool persistent;
    std::vector<std::string> options;
    const char* connects;     // curl's new connections per transfer
    const char* connection;   // the answer's "connection" header
  } cases[] = {
      {"HTTP/1.1 on a persistent server", true, {}, "1 0 ", "keep-alive"},
      {"Connection: close", true, {"-H", "Connection: close"}, "1 1 ", "close"},
      {"HTTP/1.0", true, {"--http1.0"}, "1 1 ", "close"},
      {"HTTP/1.0 asking for keep-alive", true, {"--http1.0", "-H", "Connection: keep-alive"}, "1 0 ", "keep-alive"},
      {"a server without persistent connections", false, {}, "1 1 ", "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Persistence is chosen when the harness is built, so every case gets a new server, which also
    // starts the request list at zero.
    Harness h(c.persistent);
    h.observer.files["/a.txt"] = "alpha";
    std::vector<std::string> args = c.options;
    // Two -o options, one for each URL. With both bodies discarded, stdout holds only the
    // connection counts.
    for (const char* part : {"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} "}) args.push_back(part);
    args.push_back("-D");
    args.push_back(dir_.Path("headers"));
    args.push_back(h.Url("/a.txt"));
    args.push_back(h.Url("/a.txt"));
    const auto [status, out] = Curl(h, args);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, c.connects);
    const std::string headers = test_util::ReadFile(dir_.Path("headers"));
    // The header name is matched in lower case, exactly as the server writes it.
    EXPECT_NE(headers.find(std::string("connection: ") + c.connection + "\r\n"), std::string::npos) << headers;
    EXPECT_EQ(h.observer.requests.size(), 2u);
  }
}

// Bytes the kernel holds unread for the server's side of a loopback
// connection (from /proc/net/tcp), -1 when it has no such socket.
int UnreadByServer(int serverPort, int clientPort) {
  std::istringstream table(test_util::ReadFile("/proc/net/tcp"));
  std::string line;
  // The first line of the table holds column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, tx = 0, rx = 0;
    // Ports are hexadecimal in this table, and the starred fields are skipped and not counted, so
    // a full match returns 4. From "0: 0100007F:1F90 0100007F:C350 01 00000000:00000005" come
    // local 8080, remote 50000, tx 0 and rx 5. Both ports are compared because the client's end of
    // the same connection is listed too, with the two swapped.
    if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%x %*x %x:%x", &local, &remote, &tx, &rx) == 4 &&
        static_cast<int>(local) == serverPort && static_cast<int>(remote) == clientPort)
      return static_cast<int>(rx);
  }
  return -1;
}

// A POST whose body comes a moment after its head (as a browser sends them)
// has its body read with the head, before the owner first looks: that look
// answers it, instead of asking for the body and answering on a second one.
TEST_F(WebServerTest, APostsBodyIsReadWithItsHeadBeforeTheOwnerLooks) {
  Harness h;
  // A plain socket is used so that head and body go out in two sends with a pause between them,
  // under the test's control.
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(h.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  // The kernel picked the client's port during connect; it is needed to find this connection in
  // the socket table.
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
  const int clientPort = ntohs(own.sin_port);
  for (const std::string& part : {Request(h, "POST", "/echo", "Content-Length: 5\r\n"), std::string("hello")}) {
    // The sends are small enough for one call, so a short count is treated as a failure and not
    // resumed.
    ASSERT_EQ(send(client, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
    // The engine reads meanwhile, if it reads at all; the owner does not run.
    Thread_Wait(200);
  }
  // Zero means the socket was found and both parts had been taken out of the kernel's buffer. A
  // lookup that finds no socket gives -1 and fails as well.
  EXPECT_EQ(UnreadByServer(h.Port(), clientPort), 0);
  std::string answer;
  char buffer[4096];
  pollfd ready{client, POLLIN, 0};
  // From here on the owner runs. poll has a zero time-out, so the condition only looks and does
  // not hold up the pump that produces the answer. The search comes first, so no further pumping
  // is done once the body is complete.
  while (answer.find("\r\n\r\nhello") == std::string::npos && h.PumpUntil([&] { return poll(&ready, 1, 0) > 0; })) {
    const ssize_t n = recv(client, buffer, sizeof buffer, 0);
    // End of stream or an error ends the loop; otherwise poll would keep reporting the socket as
    // readable and the loop would spin.
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhello"), std::string::npos) << answer;
  close(client);
  EXPECT_TRUE(h.Settle());
}

TEST_F(WebServerTest, AnswersTheirFramingAndTheirFaults) {
  Harness h;
  h.observer.files["/f.txt"] = "0123456789";
  const std::string port = std::to_string(h.Port());
  // Every request below is sent as raw bytes, which allows several requests in one piece and
  // methods a normal client would not send. The fields are checks on all the bytes one connection
  // returned, so expect_in can span two answers, as in "0123456789HTTP/1.1 418\r\n", which proves
  // both order and exact framing.
  struct Case {
    const char* name;
    std::string request;
    std::string expect_prefix;  // the answer begins so
    std::string expect_in;      // and holds this
    std::string expect_not_in;
    bool closed;                // the server closed the connection after it
    bool cut = false;           // closed at once: what was still queued may be lost
  } cases[] = {
      {"418 has an empty reason phrase", Request(h, "GET", "/teapot"), "HTTP/1.1 418\r\n", "Content-Length: 0\r\n",
       "", false},
      {"no status set", Request(h, "GET", "/unset"), "HTTP/1.1 500 Response code not set\r\n", "", "", false},
      {"no length: the end of the body is the end of the connection", Request(h, "GET", "/nolength"),
       "HTTP/1.1 200 OK\r\n", "connection: close\r\n\r\na body that ends with the connection", "Content-Length",
       true},
      {"100 announced and 80 written closes", Request(h, "GET", "/short"), "HTTP/1.1 200 OK\r\n",
       "Content-Length: 100\r\n", std::string(81, 's'), true, true},
      {"a body past its length is cut and closes", Request(h, "GET", "/long"), "HTTP/1.1 200 OK\r\n",
       "\r\n\r\nllllllllll", "lllllllllll", true, true},
      {"a header with a line break is refused", Request(h, "GET", "/inject"), "HTTP/1.1 200 OK\r\n",
       "X-Fine: ok-1\r\n", "Set-Cookie", false},
      {"HEAD has the length and no body, then the next request",
       Request(h, "HEAD", "/f.txt") + Request(h, "GET", "/f.txt"), "HTTP/1.1 200 OK\r\n",
       "Content-Length: 10\r\nAccept-Ranges: bytes\r\nconnection: keep-alive\r\n\r\nHTTP/1.1 200 OK\r\n", "", false},
      {"a refused body is read and answered with 405",
       Request(h, "POST", "/refuse", "Content-Length: 5\r\n") + "abcde" + Request(h, "GET", "/f.txt"),
       "HTTP/1.1 405\r\n", "\r\n\r\nHTTP/1.1 200 OK", "", false},
      {"an unknown method goes to the observer", Request(h, "BREW", "/pot"), "HTTP/1.1 501 Not Implemented\r\n",
       "", "", false},
      {"a POST body", Request(h, "POST", "/echo", "Content-Length: 5\r\n") + "hello", "HTTP/1.1 200 OK\r\n",
       "\r\n\r\nhello", "", false},
      {"pipelined requests are answered in order",
       Request(h, "GET", "/f.txt") + Request(h, "GET", "/teapot") + Request(h, "GET", "/f.txt"),
       "HTTP/1.1 200 OK\r\n", "0123456789HTTP/1.1 418\r\n", "", false},
      {"a missing file", Request(h, "GET", "/missing"), "HTTP/1.1 404 Object Not Found\r\n", "", "", false},
  };
  std::vector<Exchange> exchanges;
  // Those the server closes by itself are sent without an end of stream.
  for (const Case& c : cases) exchanges.push_back({{c.request}, !c.closed});
  // The results are read by index, so exchanges must stay in the order of cases.
  const std::vector<Received> got = RunExchanges(h, dir_, exchanges);
  for (size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& r = got[i].bytes;
    // The guard is needed because find reports an empty string at position 0, which would fail the
    // check for cases that exclude nothing.
    if (!c.expect_not_in.empty()) {
      EXPECT_EQ(r.find(c.expect_not_in), std::string::npos) << r;
    }
    EXPECT_TRUE(got[i].eof);
    // A forced close drops what the engine had not sent yet: any cut of the
    // answer, never more of it.
    if (c.cut && (r.size() < c.expect_prefix.size() || r.find(c.expect_in) == std::string::npos)) {
      // If the cut fell inside the expected beginning, what arrived must be a prefix of it, such
      // as "HTTP/1."; if it fell later, the beginning must be whole. The remaining checks need
      // text that may be lost, so they are skipped.
      EXPECT_TRUE(c.expect_prefix.starts_with(r) || r.starts_with(c.expect_prefix)) << r;
      continue;
    }
    EXPECT_TRUE(r.starts_with(c.expect_prefix)) << r;
    EXPECT_NE(r.find(c.expect_in), std::string::npos) << r;
    EXPECT_NE(r.find("Server: Vodu-Zed\r\n"), std::string::npos) << r;
  }
  EXPECT_TRUE(h.observer.inject_refused);
}

TEST_F(WebServerTest, CurlPostsWithExpectAndIsRefusedChunkedUploads) {
  Harness h;
  const std::string body = test_util::PseudoRandomBytes(2 << 20, 3);
  test_util::WriteFile(dir_.Path("upload"), body);
  // -v sends the received header lines to stderr, which Curl appends to its result; the interim
  // 100 answer is looked for there. The echoed body goes to a file and is compared byte for byte.
  const auto [status, out] =
      Curl(h, {"-v", "-o", dir_.Path("echoed"), "-H", "Expect: 100-continue", "--data-binary",
               "@" + dir_.Path("upload"), h.Url("/echo")});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_TRUE(test_util::ReadFile(dir_.Path("echoed")) == body);

  // curl -T - sends chunks, which could carry a second request.
  test_util::WriteFile(dir_.Path("chunked"), "GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  // The third argument feeds the file to curl's standard input. curl cannot know the length of
  // what it reads from there, so it uploads in chunks.
  Program upload({webserver_rig::kCurl, "-sS", "-T", "-", "-o", "/dev/null", "-w", "%{http_code}", h.Url("/up")},
                 dir_.path(), dir_.Path("chunked"));
  h.Run(upload);
  EXPECT_EQ(upload.Output(), "400") << upload.Errors();
  // The uploaded text is itself a well-formed request. If the server had refused the upload but
  // gone on parsing the bytes behind the head, the observer would have seen /second.
  EXPECT_FALSE(h.observer.Saw("/second"));
  EXPECT_FALSE(h.observer.Saw("/up"));
}

TEST_F(WebServerTest, HostNamesFromElsewhereAreRefused) {
  Harness h;
  h.observer.files["/a"] = "a";
  const std::string port = std::to_string(h.Port());
  // Name and port both have to fit: the name is compared without regard to case, a missing port is
  // refused, and so is a port with an extra digit, as 18080 would be for 8080. Another loopback
  // address or the IPv6 form does not pass either.
  struct Case {
    std::string host;
    const char* code;
  } cases[] = {
      {"127.0.0.1:" + port, "200"},      {"localhost:" + port, "200"},   {"LocalHost:" + port, "200"},
      {"evil.test:" + port, "403"},      {"127.0.0.1", "403"},            {"127.0.0.1:1" + port, "403"},
      {"127.0.0.2:" + port, "403"},      {"[::1]:" + port, "403"},        {"127.0.0.1:x", "403"},
  };
  for (const Case& c : cases) {
    const auto [status, out] = Curl(h, {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: " + c.host, h.Url("/a")});
    EXPECT_EQ(out, c.code) << c.host;
  }
  // HTTP/1.1 needs a Host; HTTP/1.0 may go without.
  const std::vector<Received> got =
      RunExchanges(h, dir_, {{{"GET /a HTTP/1.1\r\n\r\n"}, true}, {{"GET /a HTTP/1.0\r\n\r\n"}, true},
                       {{"GET /a HTTP/1.1\r\nHost: a\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"}, true}});
  EXPECT_TRUE(got[0].bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got[0].bytes;
  EXPECT_TRUE(got[1].bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got[1].bytes;
  // A second Host header makes the request malformed even though its value alone would have been
  // accepted, so the answer is 400 and not 403.
  EXPECT_TRUE(got[2].bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got[2].bytes;
}

TEST_F(WebServerTest, IdleAndLingeringConnectionsAreClosedByTheClock) {
  Harness h;
  h.observer.files["/a"] = "a";
  // A kept-alive connection idle for more than the time-out.
  const std::string request = Hex(Request(h, "GET", "/a"));
  {
    Program client({test_util::kPython, test_util::TestFile("webserver_client.py"), "hold", std::to_string(h.Port()),
                    "1", request},
                   dir_.path());
    // The first answer has to be complete before any time is skipped, so that the connection is
    // idle and not in the middle of a request.
    ASSERT_TRUE(h.PumpUntil([&] { return client.Output().starts_with("ready"); })) << client.Errors();
    EXPECT_EQ(client.Output(), "ready 1\n");
    h.PumpFor(0.2);
    EXPECT_EQ(h.observer.closes, 0);
    // Skipped time takes the place of a real wait. The short pump before it shows that the
    // connection was still open until then.
    webserver_rig::Skip(61);
    EXPECT_EQ(h.Run(client), 0);
    EXPECT_EQ(client.Output(), "ready 1\nclosed\n");
    EXPECT_EQ(h.observer.closes, 1);
  }
  // Without the time-out it stays, until a head begins and does not end.
  WebServer_SetTimeout(h.server(), 0);
  {
    const std::string go = dir_.Path("go");
    // A whole request is followed by the start of another, "GET /a HTTP/1.1\r\nHo". The first
    // gives the client its answer; the second leaves the server with an unfinished head.
    Program client({test_util::kPython, test_util::TestFile("webserver_client.py"), "hold", std::to_string(h.Port()),
                    "1", Hex(Request(h, "GET", "/a") + "GET /a HTTP/1.1\r\nHo")},
                   dir_.path());
    ASSERT_TRUE(h.PumpUntil([&] { return client.Output().starts_with("ready"); }));
    // The head began before "ready"; 10 s after it the connection goes.
    webserver_rig::Skip(5);
    // About 5 s have passed, under the limit of 10, so the count is still the one left by the
    // first client.
    h.PumpFor(0.2);
    EXPECT_EQ(h.observer.closes, 1);
    // 5 and 6 make 11 s, past the limit. The idle time-out is off, so only the limit on an
    // unfinished head can close this connection.
    webserver_rig::Skip(6);
    EXPECT_EQ(h.Run(client), 0);
    EXPECT_EQ(client.Output(), "ready 1\nclosed\n");
  }
  // A connection that is not kept alive lingers at most 5 s for its peer.
  WebServer_SetPersistentConnections(h.server(), false);
  {
    // The client holds its own end open until this file appears, which forces the server to wait
    // for it.
    const std::string go = dir_.Path("go2");
    Program client({test_util::kPython, test_util::TestFile("webserver_client.py"), "hold", std::to_string(h.Port()),
                    "1", request, go},
                   dir_.path());
    ASSERT_TRUE(h.PumpUntil([&] { return client.Output().ends_with("closed\n"); }));
    // The client has seen the end of the stream, yet the server has not reported the close. The
    // count is taken here so that the checks are relative to it.
    const int closes = h.observer.closes;
    h.PumpFor(0.2);
    EXPECT_EQ(h.observer.closes, closes);
    webserver_rig::Skip(5);
    EXPECT_TRUE(h.PumpUntil([&] { return h.observer.closes == closes + 1; }));
    // Written only after the server gave up waiting, so the close cannot have been caused by the
    // client leaving.
    test_util::WriteFile(go, "");
    EXPECT_EQ(h.Run(client), 0);
  }
}

TEST_F(WebServerTest, ListenerOnAnyFreePortAndThroughAListOfBusyPorts) {
  Harness h;
  EXPECT_EQ(h.observer.listen_changes, 1);
  EXPECT_EQ(h.observer.listen_port, h.Port());
  EXPECT_GT(h.Port(), 0);
  unsigned char ip[4] = {};
  EXPECT_TRUE(WebServer_GetActiveListenIP(h.server(), ip));
  EXPECT_EQ(std::vector<int>(ip, ip + 4), (std::vector<int>{127, 0, 0, 1}));

  // Two ports held by others.
  auto hold = [] {
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back.
    // SOCK_CLOEXEC keeps programs started by the tests from inheriting the socket, which would
    // hold the port after it is closed here.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 1);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return std::pair<int, int>(fd, ntohs(a.sin_port));
  };
  const auto [fd1, port1] = hold();
  const auto [fd2, port2] = hold();
  WebServer_SetListenPort(h.server(), port1);
  WebServer_AddListenPort(h.server(), port2);
  // Runs one pass and tells from the debug log which port it failed to bind: 1, 2, or 0 for
  // neither. The result therefore shows how the tries are spread over passes.
  auto tried = [&] {
    const std::string log = test_util::CaptureDebugLog([&] { h.object().Process(); });
    if (log.find("Unable to bind for listen (127.0.0.1:" + std::to_string(port1) + ")") != std::string::npos)
      return 1;
    if (log.find("Unable to bind for listen (127.0.0.1:" + std::to_string(port2) + ")") != std::string::npos)
      return 2;
    return 0;
  };
  // Each pass tries one port of the list, in order. After the last one the server rests: 29 s
  // later it still tries nothing, and at 31 s it begins again with the first port.
  EXPECT_EQ(tried(), 1);
  EXPECT_EQ(tried(), 2);
  EXPECT_EQ(tried(), 0);
  webserver_rig::Skip(29);
  EXPECT_EQ(tried(), 0);
  webserver_rig::Skip(2);
  EXPECT_EQ(tried(), 1);
  EXPECT_EQ(tried(), 2);
  EXPECT_FALSE(WebServer_IsRunning(h.server()));
  EXPECT_EQ(WebServer_GetActiveListenPort(h.server()), 0);
  // A new port is tried at once.
  close(fd2);
  // Setting the port drops the old list together with the position in it, so a single pass is
  // enough to listen.
  WebServer_SetListenPort(h.server(), port2);
  h.object().Process();
  EXPECT_EQ(WebServer_GetActiveListenPort(h.server()), port2);
  // One report for the first listener and one for this port; the failed tries in between were not
  // reported as changes.
  EXPECT_EQ(h.observer.listen_changes, 2);
  EXPECT_EQ(h.observer.listen_port, port2);
  close(fd1);
}

TEST_F(WebServerTest, StopInsideACallbackWaitsForTheEndOfThePass) {
  Harness h;
  h.observer.files["/a"] = "a";
  // The status is ignored because the stop may cut the answer off before curl has all of it.
  const auto [status, out] = Curl(h, {"-o", "/dev/null", h.Url("/stop")});
  (void)status;
  EXPECT_FALSE(WebServer_IsRunning(h.server())) << out;
  // Stopping also has to release the connection whose callback asked for the stop.
  EXPECT_EQ(h.observer.Live(), 0);
  // A stopped server starts again.
  EXPECT_TRUE(WebServer_Start(h.server()));
  // Start alone does not open the listener; the server has to be pumped until it runs.
  ASSERT_TRUE(h.PumpUntil([&] { return WebServer_IsRunning(h.server()); }));
  const auto [again, body] = Curl(h, {h.Url("/a")});
  EXPECT_EQ(again, 0);
  EXPECT_EQ(body, "a");
}

// A filter that refuses one port range, holds another undecided until told,
// and keeps paths under /secret from restricted connections.
class TestFilter : public core::WebServerFilter {
 public:
  TestFilter() : WebServerFilter(false) {}
  // Returns the current verdict whatever the address, port or time, so a test controls the outcome
  // by assigning verdict.
  ValidateResult ValidateConnection(const unsigned char (&)[4], int, double) override { return verdict; }
  // Receives the result the connection was given, so the same path can be open to an accepted
  // connection and closed to a restricted one.
  bool ValidatePath(const char* path, ValidateResult v) override {
    return !(v == kRestricted && std::string_view(path).starts_with("/secret"));
  }
  ValidateResult verdict = kAccepted;
};

TEST_F(WebServerTest, TheFilterDecidesConnectionsAndPaths) {
  Harness h;
  auto owned = std::make_unique<TestFilter>();
  // The server takes ownership in set_filter; this pointer stays usable only as long as the
  // harness keeps that filter.
  TestFilter* filter = owned.get();
  h.object().set_filter(std::move(owned));
  h.observer.files["/secret/a"] = "s";
  h.observer.files["/open"] = "o";

  filter->verdict = core::WebServerFilter::kRestricted;
  // The status code is printed right behind the body, so "o200" is the body "o" with code 200, and
  // a bare "403" below means an empty body.
  EXPECT_EQ(Curl(h, {"-w", "%{http_code}", h.Url("/open")}).second, "o200");
  EXPECT_EQ(Curl(h, {"-w", "%{http_code}", h.Url("/secret/a")}).second, "403");

  filter->verdict = core::WebServerFilter::kRefused;
  const auto refused = Curl(h, {"-w", "%{http_code}", h.Url("/open")});
  EXPECT_NE(refused.first, 0);
  // The two opens belong to the restricted requests above. A refused connection does not reach the
  // observer.
  EXPECT_EQ(h.observer.opens, 2);

  // Undecided: the request waits in Open until the filter makes up its mind.
  filter->verdict = core::WebServerFilter::kUndecided;
  Program curl({webserver_rig::kCurl, "-sS", "-w", "%{http_code}", h.Url("/open")}, dir_.path());
  // Half a second of pumping gives the server many chances to answer too early. The unchanged
  // number of opens shows that the observer is not told of the connection either.
  h.PumpFor(0.5);
  EXPECT_FALSE(curl.Done());
  EXPECT_EQ(h.observer.opens, 2);
  // Nothing is sent to wake the server up: it has to ask the filter again by itself.
  filter->verdict = core::WebServerFilter::kAccepted;
  EXPECT_EQ(h.Run(curl), 0);
  EXPECT_EQ(curl.Output(), "o200");
}

TEST_F(WebServerTest, RequestLinesAndFileNames) {
  Harness h;
  // Query and fragment are cut off, a full URL is reduced to its path, and percent escapes are
  // passed on undecoded. A full URL without a path becomes "default.htm", whereas a plain "/"
  // stays as it is.
  struct Case {
    std::string target;
    const char* filename;
  } cases[] = {
      {"/", "/"},
      {"/a/b.txt?x=1#frag", "/a/b.txt"},
      {"http://127.0.0.1:" + std::to_string(h.Port()), "default.htm"},
      {"http://127.0.0.1:" + std::to_string(h.Port()) + "/p/q", "/p/q"},
      {"/%7Euser/a%20b", "/%7Euser/a%20b"},
  };
  for (const Case& c : cases) {
    // Leaves only this case's request in the list, which the size check and index 0 rely on.
    h.observer.requests.clear();
    const std::string request = Request(h, "GET", c.target);
    // The view points into request, which must outlive the call below.
    const std::string_view piece[] = {request};
    const std::string out = core::internal::WebServer_RunConnection(h.server(), piece, 1);
    ASSERT_EQ(h.observer.requests.size(), 1u) << c.target << "\n" << out;
    // The space after the name makes the match exact: "GET / " does not match "GET /a/b.txt ".
    EXPECT_TRUE(h.observer.requests[0].starts_with(std::string("GET ") + c.filename + " ")) << h.observer.requests[0];
  }
  EXPECT_STREQ(WebServer_TranslateResponseCode(404), "Object Not Found");
  // An unknown code gives an empty string and not a null pointer, which EXPECT_STREQ would tell
  // apart.
  EXPECT_STREQ(WebServer_TranslateResponseCode(418), "");
}

using WebServerDeathTest = WebServerTest;

TEST_F(WebServerDeathTest, NullArgumentsAndForeignHandlesAbort) {
  // The threadsafe style starts the test program again for each death statement instead of
  // continuing in a forked copy, which matters in a process that may have other threads running.
  // The child runs this test from its beginning, harness included.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Harness h;
  EXPECT_DEATH(WebServer_SetListenIP(h.server(), nullptr), "Pointer is NULL");
  // A handle is an untyped pointer, so the compiler accepts the address of any object; the
  // mismatch has to be found at run time.
  int not_a_server = 0;
  EXPECT_DEATH(WebServer_Start(&not_a_server), "Class mismatch");
  EXPECT_DEATH(WebServer_GetActiveListenIP(h.server(), nullptr), "Pointer is NULL");
}

}  // namespace
