#pragma once
// The embedded web server's test rig, beside the web rig: a server on a
// free port of 127.0.0.1 run by the test's main thread, an observer that
// answers a fixed set of paths (files held in memory, streamed bodies,
// faulty answers), clients started as programs (curl, the python clients
// of webserver_client.py) while the main thread keeps the server going,
// a clock seam the time-outs read, and the process's descriptor count.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/asyncsocket.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/webserver.h"
#include "tests/core/test_util.h"

extern char** environ;

namespace webserver_rig {

// Bytes as the hex text the python client speaks, and back.
inline std::string Hex(std::string_view bytes) {
  const std::string hex = test_util::Hex(bytes);
  return hex == "-" ? std::string() : hex;
}

inline std::string Unhex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

inline constexpr const char* kCurl = "/usr/bin/curl";

// The server's clock: the monotonic clock plus what a test has skipped.
inline std::atomic<double> g_skipped{0};
inline double Clock() { return Time_GetCurrent() + g_skipped.load(); }
inline void Skip(double seconds) { g_skipped.store(g_skipped.load() + seconds); }

inline int Descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

// A program with its output in files and its exit status kept.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const std::string& dir, const std::string& input = {}) {
    out_ = dir + "/out" + std::to_string(++serial_);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!input.empty()) posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !Done()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Done() {
    if (pid_ <= 0) return true;
    if (!done_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return done_;
  }
  int Status() const { return status_; }
  std::string Output() const { return test_util::ReadFile(out_); }
  std::string Errors() const { return test_util::ReadFile(out_ + ".err"); }

 private:
  static inline int serial_ = 0;
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string out_;
};

// Answers by path (GET and HEAD; POST to /echo and /refuse), and records
// what it saw. Paths:
//   files         the bytes of files[name], 200
//   /stream/N     N bytes streamed through ResponseBody
//   /shared/N     N bytes (up to 4 MiB) of `shared` handed over without a copy
//   /sharedlong   announces 10 bytes, shares 20
//   /nolength     a body without a length
//   /short        announces 100 bytes, writes 80
//   /long         announces 10 bytes, writes 20
//   /teapot       418, no body
//   /unset        no status set
//   /inject       tries a header with a line break in its value
//   /stop         stops the server from inside the callback
//   other methods 501; unknown paths 404
class Observer : public core::WebServer::Observer {
 public:
  struct State {
    std::string body;
    size_t sent = 0;
    int64_t stream_left = -1;
    std::string posted;
  };

  void* server = nullptr;
  std::map<std::string, std::string> files;
  const std::shared_ptr<const std::string> shared =
      std::make_shared<const std::string>(test_util::PseudoRandomBytes(4 << 20, 11));
  int opens = 0;
  int closes = 0;
  int listen_changes = 0;
  int listen_port = 0;
  bool inject_refused = false;
  // "METHOD filename remote-port", one per request head.
  std::vector<std::string> requests;

  int Live() const { return opens - closes; }
  bool Saw(const std::string& filename) const {
    for (const std::string& r : requests)
      if (r.find(" " + filename + " ") != std::string::npos) return true;
    return false;
  }

  void RequestHeader(core::WebServerConnection& conn) override {
    delete Get(conn);
    WebServer_ConnectionSetUserHandle(server, conn, new State);
    requests.push_back(std::string(WebServer_ConnectionGetMethod(server, conn)) + " " +
                       WebServer_ConnectionGetFilename(server, conn) + " " +
                       std::to_string(WebServer_ConnectionGetPort(server, conn)));
  }
  bool RequestBody(core::WebServerConnection& conn, int available) override {
    if (std::string_view(WebServer_ConnectionGetFilename(server, conn)) != "/echo") return false;
    State* state = Get(conn);
    std::string chunk(static_cast<size_t>(available), '\0');
    int read = 0;
    WebServer_ConnectionRequestRead(server, conn, chunk.data(), available, &read);
    state->posted.append(chunk.data(), static_cast<size_t>(read));
    return true;
  }
  bool ResponseHeader(core::WebServerConnection& conn) override {
    State* state = Get(conn);
    const std::string method = WebServer_ConnectionGetMethod(server, conn);
    const std::string name = WebServer_ConnectionGetFilename(server, conn);
    if (method != "GET" && method != "HEAD" && method != "POST") return Answer(conn, 501, "");
    if (method == "POST") return Answer(conn, 200, state->posted);
    if (auto file = files.find(name); file != files.end()) return Answer(conn, 200, file->second);
    if (name.starts_with("/stream/")) {
      state->stream_left = std::stoll(name.substr(8));
      WebServer_ConnectionSetResponse(server, conn, 200, state->stream_left);
      return true;
    }
    if (name.starts_with("/shared/") || name == "/sharedlong") {
      const bool overrun = name == "/sharedlong";
      const int64_t n = overrun ? 20 : std::min<int64_t>(std::stoll(name.substr(8)), int64_t(shared->size()));
      WebServer_ConnectionSetResponse(server, conn, 200, overrun ? 10 : n);
      WebServer_ConnectionResponseWriteShared(server, conn, shared, shared->data(), n);
      return false;
    }
    if (name == "/nolength") {
      state->body = "a body that ends with the connection";
      WebServer_ConnectionSetResponse(server, conn, 200, -1);
      return true;
    }
    if (name == "/short") {
      state->body = std::string(80, 's');
      WebServer_ConnectionSetResponse(server, conn, 200, 100);
      return true;
    }
    if (name == "/long") {
      state->body = std::string(20, 'l');
      WebServer_ConnectionSetResponse(server, conn, 200, 10);
      return true;
    }
    if (name == "/teapot") return Answer(conn, 418, "");
    if (name == "/unset") return false;
    if (name == "/inject") {
      inject_refused = !WebServer_ConnectionSetResponseHeader(server, conn, "X-Injected", "%s", "a\r\nSet-Cookie: x=1");
      WebServer_ConnectionSetResponseHeader(server, conn, "X-Fine", "%s-%d", "ok", 1);
      return Answer(conn, 200, "injected?");
    }
    if (name == "/stop") {
      WebServer_Stop(server);
      return Answer(conn, 200, "stopping");
    }
    return Answer(conn, 404, "");
  }
  bool ResponseBody(core::WebServerConnection& conn, int space) override {
    State* state = Get(conn);
    if (state->stream_left >= 0) {
      static const std::string kChunk = test_util::PseudoRandomBytes(1 << 20, 7);
      while (state->stream_left > 0 && space > 0) {
        const int n = static_cast<int>(std::min<int64_t>({state->stream_left, space, int64_t(kChunk.size())}));
        int written = 0;
        if (!WebServer_ConnectionResponseWrite(server, conn, kChunk.data(), n, &written)) return false;
        if (written == 0) return true;
        state->stream_left -= written;
        space -= written;
      }
      return state->stream_left > 0;
    }
    const size_t n = std::min(state->body.size() - state->sent, static_cast<size_t>(space));
    int written = 0;
    WebServer_ConnectionResponseWrite(server, conn, state->body.data() + state->sent, static_cast<int>(n), &written);
    state->sent += static_cast<size_t>(written);
    return state->sent < state->body.size();
  }
  bool ConnectionOpen(core::WebServerConnection&) override {
    ++opens;
    return true;
  }
  void ConnectionClose(core::WebServerConnection& conn) override {
    ++closes;
    delete Get(conn);
    WebServer_ConnectionSetUserHandle(server, conn, nullptr);
  }
  void ListenChanged(core::WebServer&, const unsigned char*, int port) override {
    ++listen_changes;
    listen_port = port;
  }

 private:
  State* Get(core::WebServerConnection& conn) {
    return static_cast<State*>(WebServer_ConnectionGetUserHandle(server, conn));
  }
  // A short body goes out with the head; a longer one through ResponseBody.
  bool Answer(core::WebServerConnection& conn, int code, const std::string& body) {
    State* state = Get(conn);
    state->body = body;
    WebServer_ConnectionSetResponse(server, conn, code, static_cast<int64_t>(body.size()));
    if (body.size() > 65536) return true;
    int written = 0;
    WebServer_ConnectionResponseWrite(server, conn, body.data(), static_cast<int>(body.size()), &written);
    state->sent = static_cast<size_t>(written);
    return state->sent < body.size();
  }
};

// What keeps a server going on the main thread: passes until a condition
// holds, for a while, or while a program runs.
class Pumped {
 public:
  virtual ~Pumped() = default;
  virtual void Pass() = 0;
  bool PumpUntil(const std::function<bool()>& done, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Pass();
    }
    return true;
  }
  void PumpFor(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) Pass();
  }
  // Runs a program to its end while serving; its exit status.
  int Run(Program& program, double seconds = 120) {
    PumpUntil([&] { return program.Done(); }, seconds);
    return program.Done() ? program.Status() : -1;
  }
};

// A started server on a free port, kept going by the main thread.
class Harness : public Pumped {
 public:
  explicit Harness(bool persistent = true) : server_(nullptr, &observer) {
    observer.server = &server_;
    core::internal::WebServer_SetClock(Clock);
    WebServer_ResetListenPort(&server_);
    WebServer_SetPersistentConnections(&server_, persistent);
    WebServer_Start(&server_);
    PumpUntil([&] { return WebServer_IsRunning(&server_); });
    baseline_ = Descriptors();
  }
  ~Harness() { core::internal::WebServer_SetClock(nullptr); }

  void* server() { return &server_; }
  core::WebServer& object() { return server_; }
  int Port() { return WebServer_GetActiveListenPort(&server_); }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

  void Pass() override {
    server_.Process();
    EventQueue_Flush(nullptr);
    Thread_Wait(1);
  }
  // Serves until every connection has been closed and its descriptor gone:
  // back to what the process held once the server was listening.
  bool Settle() {
    return PumpUntil([&] { return observer.Live() == 0 && Descriptors() <= baseline_; }, 30);
  }
  int Baseline() const { return baseline_; }

  Observer observer;

 private:
  core::WebServer server_;
  int baseline_ = 0;
};

// Threads, the main queue and the socket engine for a test program.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    Thread_Init();
    EventQueue_Init();
    AsyncSocket_Init();
  }
  void TearDown() override {
    AsyncSocket_Remove();
    EventQueue_Remove();
    Thread_Remove();
  }
};

// One connection of the python exchange client: the pieces sent in turn,
// an optional end of stream, then everything until the server closes.
struct Exchange {
  std::vector<std::string> send;
  bool shut_wr = false;
  double timeout = 20;
};

struct Received {
  std::string bytes;
  bool eof = false;
};

// h: a Pumped server with Port().
template <typename Server>
std::vector<Received> RunExchanges(Server& h, const test_util::TempDir& dir, const std::vector<Exchange>& cases) {
  std::string json = "[";
  for (const Exchange& c : cases) {
    if (json.size() > 1) json += ",";
    json += "{\"send\": [";
    for (size_t i = 0; i < c.send.size(); ++i) json += (i ? ",\"" : "\"") + Hex(c.send[i]) + "\"";
    json += "], \"shut_wr\": " + std::string(c.shut_wr ? "true" : "false") +
            ", \"timeout\": " + std::to_string(c.timeout) + "}";
  }
  json += "]";
  test_util::WriteFile(dir.Path("cases.json"), json);
  Program client({test_util::kPython, test_util::TestFile("webserver_client.py"), "exchange", std::to_string(h.Port())},
                 dir.path(), dir.Path("cases.json"));
  EXPECT_EQ(h.Run(client), 0) << client.Errors();
  std::vector<Received> out;
  void* root = Dictionary_Create();
  const std::string text = client.Output();
  core::JSON(root).Load(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  void* list = Dictionary_SkipRootContainer(root);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    void* entry = nullptr;
    Dictionary_ItemGetDictionaryHandle(list, item, &entry);
    Received r;
    r.bytes = Unhex(Dictionary_GetStringByKey(entry, "received").value_or(""));
    Dictionary_GetBooleanByKey(entry, "eof", &r.eof);
    out.push_back(std::move(r));
  }
  Dictionary_Release(&root);
  EXPECT_EQ(out.size(), cases.size()) << text;
  out.resize(cases.size());
  return out;
}

}  // namespace webserver_rig
