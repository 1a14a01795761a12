// Request bytes from a hostile client through one connection of the web
// server, in pieces split at every 0xff byte (the first byte also picks
// whether connections are kept alive). The observer traps on a request that
// should never have reached it; the output must be a run of whole answers
// with clean header lines and no body past its length, and every opened
// connection is closed once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/asyncsocket.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webserver.h"

namespace {

bool Unsafe(std::string_view path) {
  for (const std::string& text : {std::string(path), URL_DecodeString(path)}) {
    for (unsigned char c : text)
      if (c == '\\' || c < 0x20 || c == 0x7f) return true;
    for (size_t at = 0;;) {
      const size_t slash = text.find('/', at);
      if (text.compare(at, slash == std::string::npos ? std::string::npos : slash - at, "..") == 0) return true;
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
  }
  return false;
}

// Bodies are made of 'b' only, so that a body past its length shows.
class Observer : public core::WebServer::Observer {
 public:
  void* server = nullptr;
  int opens = 0;
  int closes = 0;

  void RequestHeader(core::WebServerConnection& conn) override {
    if (Unsafe(WebServer_ConnectionGetFilename(server, conn))) __builtin_trap();
    for (const char* m = WebServer_ConnectionGetMethod(server, conn); *m; ++m)
      if (static_cast<unsigned char>(*m) <= ' ' || *m == 0x7f) __builtin_trap();
    left_ = 0;
  }
  bool RequestBody(core::WebServerConnection& conn, int available) override {
    if (std::string_view(WebServer_ConnectionGetFilename(server, conn)) == "/refuse") return false;
    std::string sink(static_cast<size_t>(available), '\0');
    int read = 0;
    WebServer_ConnectionRequestRead(server, conn, sink.data(), available, &read);
    return true;
  }
  bool ResponseHeader(core::WebServerConnection& conn) override {
    const std::string_view name = WebServer_ConnectionGetFilename(server, conn);
    const std::string agent = WebServer_ConnectionGetRequestHeader(server, conn, "User-Agent");
    WebServer_ConnectionSetResponseHeader(server, conn, "X-Agent", "%s", agent.c_str());
    if (name == "/nolength") {
      WebServer_ConnectionSetResponse(server, conn, 200, -1);
      return Write(conn, 10);
    }
    if (name == "/stream") {
      WebServer_ConnectionSetResponse(server, conn, 200, 3000);
      left_ = 3000;
      return true;
    }
    if (name == "/short") {
      WebServer_ConnectionSetResponse(server, conn, 200, 50);
      return Write(conn, 20);
    }
    if (name == "/unset") return false;
    WebServer_ConnectionSetResponse(server, conn, name == "/" ? 200 : 404, 2);
    return Write(conn, 2);
  }
  bool ResponseBody(core::WebServerConnection& conn, int space) override {
    const int n = std::min(left_, std::min(space, 700));
    left_ -= n;
    return Write(conn, n) && left_ > 0;
  }
  bool ConnectionOpen(core::WebServerConnection&) override {
    ++opens;
    return true;
  }
  void ConnectionClose(core::WebServerConnection&) override { ++closes; }
  void ListenChanged(core::WebServer&, const unsigned char*, int) override {}

 private:
  bool Write(core::WebServerConnection& conn, int n) {
    const std::string body(static_cast<size_t>(n), 'b');
    int written = 0;
    return WebServer_ConnectionResponseWrite(server, conn, body.data(), n, &written);
  }
  int left_ = 0;
};

struct Served {
  Observer observer;
  core::WebServer server{nullptr, &observer};
  explicit Served(bool persistent) {
    observer.server = &server;
    WebServer_SetPersistentConnections(&server, persistent);
    WebServer_Start(&server);
  }
};

Served* g_served[2];

// The answers one after the other: a status line, header lines without a
// stray CR or LF, and at most Content-Length bytes of body.
void CheckOutput(std::string_view out) {
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.1 ")) __builtin_trap();
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) __builtin_trap();
    const std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    long length = -1;
    for (size_t at = 0; at < head.size();) {
      const size_t crlf = head.find("\r\n", at);
      const std::string_view line = head.substr(at, crlf - at);
      if (line.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
      if (line.starts_with("Content-Length: ")) length = std::atol(std::string(line.substr(16)).c_str());
      at = crlf + 2;
    }
    size_t body = 0;
    while (body < out.size() && out[body] == 'b') ++body;
    if (length < 0) {
      // Without a length the body runs to the close: nothing may follow.
      if (head.find(" 100 Continue\r\n") != std::string_view::npos) continue;
      if (body != out.size()) __builtin_trap();
      return;
    }
    // A HEAD answer has the length and no body; a cut body may be shorter.
    if (body > static_cast<size_t>(length)) body = static_cast<size_t>(length);
    out.remove_prefix(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Thread_Init();
  EventQueue_Init();
  AsyncSocket_Init();
  g_served[0] = new Served(false);
  g_served[1] = new Served(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Served& served = *g_served[data[0] & 1];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    const size_t mark = input.find('\xff', at);
    pieces.push_back(std::string_view(input).substr(at, mark == std::string::npos ? std::string::npos : mark - at));
    if (mark == std::string::npos) break;
    at = mark + 1;
  }
  const int opens = served.observer.opens;
  const int closes = served.observer.closes;
  const std::string out =
      core::internal::WebServer_RunConnection(&served.server, pieces.data(), static_cast<int>(pieces.size()));
  if (served.observer.opens != opens + 1 || served.observer.closes != closes + 1) __builtin_trap();
  CheckOutput(out);
  return 0;
}
