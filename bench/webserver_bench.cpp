// The embedded web server against nginx (one worker, no access log) serving
// the same files: `wrk -t4 -c64 -d10s` on a 1 KiB and a 1 MiB file, kept
// alive and with "Connection: close". Each set runs in rounds, ours and
// nginx back to back in alternating order so that both meet the same load;
// a set's ratio (requests/s, ours / nginx) is the median of its rounds.
// Our server runs on this program's main thread with a static-file observer
// whose files are in memory. Prints the figures side by side, and this
// process's resident memory and descriptors before and after our runs.
//
// Exits non-zero when a set misses its target (1 KiB: at least nginx's
// rate; 1 MiB: at least 0.8 of it), when wrk counts any error against our
// server, or when descriptors are left open.
//
// webserver_bench [seconds] [case] [rounds]   (10 s and 3 rounds by
// default; a case such as "1m.bin/close" runs only that one, without the
// warm-up, for profiling)

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/resident.h"
#include "core/asyncsocket.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "core/webserver.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"
#include "tests/core/webserver_rig.h"

namespace {

// Serves files from memory, handing each file's bytes to the server to be
// sent where they are.
class StaticFiles : public core::WebServer::Observer {
 public:
  void* server = nullptr;
  std::map<std::string, std::shared_ptr<const std::string>> files;

  void RequestHeader(core::WebServerConnection&) override {}
  bool ResponseHeader(core::WebServerConnection& conn) override {
    auto it = files.find(WebServer_ConnectionGetFilename(server, conn));
    if (it == files.end()) {
      WebServer_ConnectionSetResponse(server, conn, 404, 0);
      return false;
    }
    const std::string& bytes = *it->second;
    WebServer_ConnectionSetResponse(server, conn, 200, static_cast<int64_t>(bytes.size()));
    WebServer_ConnectionResponseWriteShared(server, conn, it->second, bytes.data(), static_cast<int64_t>(bytes.size()));
    return false;
  }
  bool ResponseBody(core::WebServerConnection&, int) override { return false; }
  bool ConnectionOpen(core::WebServerConnection&) override { return true; }
  void ConnectionClose(core::WebServerConnection&) override {}
  void ListenChanged(core::WebServer&, const unsigned char*, int) override {}
};

struct Figures {
  double requests = 0;  // per second
  double megabytes = 0;  // per second
  long errors = 0;
  std::string error_text;  // wrk's own lines on them
};

// wrk's "Requests/sec:" and "Transfer/sec:" lines, and its error counts:
// "Non-2xx or 3xx responses: N" and every number of "Socket errors:
// connect N, read N, write N, timeout N".
Figures Parse(const std::string& out) {
  Figures f;
  if (size_t at = out.find("Requests/sec:"); at != std::string::npos) f.requests = std::atof(out.c_str() + at + 13);
  if (size_t at = out.find("Transfer/sec:"); at != std::string::npos) {
    char* end = nullptr;
    double value = std::strtod(out.c_str() + at + 13, &end);
    if (end && *end == 'G') value *= 1024;
    if (end && *end == 'K') value /= 1024;
    if (end && *end == 'B') value /= 1024 * 1024;
    f.megabytes = value * 1.048576;  // wrk's MB are MiB
  }
  auto line = [&](size_t at) { return out.substr(at, out.find('\n', at) - at); };
  if (size_t at = out.find("Non-2xx or 3xx responses:"); at != std::string::npos) {
    f.errors += std::atol(out.c_str() + at + 26);
    f.error_text += line(at) + "; ";
  }
  if (size_t at = out.find("Socket errors:"); at != std::string::npos) {
    const std::string text = line(at);
    for (const char* kind : {"connect ", "read ", "write ", "timeout "})
      if (size_t k = text.find(kind); k != std::string::npos) f.errors += std::atol(text.c_str() + k + std::strlen(kind));
    f.error_text += text;
  }
  // No figure at all is a failed run too.
  if (f.requests <= 0) {
    ++f.errors;
    f.error_text += "no figures from wrk";
  }
  return f;
}

std::vector<std::string> WrkArguments(const std::string& url, bool close, int seconds) {
  std::vector<std::string> args = {"/usr/bin/wrk", "-t4", "-c64", "-d" + std::to_string(seconds) + "s"};
  if (close) args.insert(args.end(), {"-H", "Connection: close"});
  args.push_back(url);
  return args;
}

long ResidentKib() { return bench::StatusBytes("VmRSS:") / 1024; }

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string only = argc > 2 ? argv[2] : "";
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  if (access("/usr/bin/wrk", X_OK) != 0 || !web_rig::HaveNginx()) {
    std::fprintf(stderr, "webserver_bench needs wrk and nginx (scripts/setup)\n");
    return 1;
  }
  // Large blocks (the connections' buffers) always straight from the system
  // and back, so that resident memory shows what is held, not what the
  // allocator keeps for later.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  Thread_Init();
  EventQueue_Init();
  AsyncSocket_Init();
  test_util::TempDir dir("kl_webserver_bench");

  const std::map<std::string, std::string> files = {{"/1k.bin", test_util::PseudoRandomBytes(1024, 1)},
                                                   {"/1m.bin", test_util::PseudoRandomBytes(1 << 20, 2)}};
  web_rig::Nginx nginx;
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  for (const auto& [name, bytes] : files) test_util::WriteFile(nginx.Www(name.substr(1)), bytes);

  StaticFiles observer;
  for (const auto& [name, bytes] : files) observer.files[name] = std::make_shared<const std::string>(bytes);
  core::WebServer server(nullptr, &observer);
  observer.server = &server;
  WebServer_ResetListenPort(&server);
  WebServer_SetPersistentConnections(&server, true);
  WebServer_Start(&server);
  while (!WebServer_IsRunning(&server)) server.Process();
  const std::string ours = "http://127.0.0.1:" + std::to_string(WebServer_GetActiveListenPort(&server));

  // The main loop of a worker run: a pass of the server every millisecond,
  // the queue whenever something was posted to it.
  auto loop = [&](const std::function<bool()>& more) {
    auto next = std::chrono::steady_clock::now();
    while (more()) {
      if (std::chrono::steady_clock::now() >= next) {
        server.Process();
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      }
      EventQueue_Flush(nullptr);
      Thread_Wait(1);
    }
  };
  // Runs wrk while this thread keeps the server going.
  auto run = [&](const std::vector<std::string>& args) {
    webserver_rig::Program wrk(args, dir.path());
    loop([&] { return !wrk.Done(); });
    return Parse(wrk.Output());
  };
  auto settle = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    loop([&] { return std::chrono::steady_clock::now() < end; });
  };

  // A short warm-up of every kind, so that "before" already holds what the
  // runs keep for later by design: the allocator's arenas and the cached
  // stacks of the engine's worker threads.
  if (only.empty()) {
    for (const char* name : {"/1k.bin", "/1m.bin"})
      for (bool close : {false, true}) run(WrkArguments(ours + name, close, 2));
    settle();
  }
  malloc_trim(0);
  const long rssBefore = ResidentKib();
  const int fdsBefore = webserver_rig::Descriptors();

  // Each set runs in rounds, ours and nginx back to back in an order that
  // alternates, so that both meet the same load from the rest of the
  // machine; a set's ratio is the median of its rounds' ratios.
  struct Set {
    const char* file;
    bool close;
    double target;  // ours / nginx in requests per second, at least
  };
  const Set sets[] = {{"/1k.bin", false, 1.0}, {"/1k.bin", true, 1.0}, {"/1m.bin", false, 0.8}, {"/1m.bin", true, 0.8}};
  std::printf("wrk -t4 -c64 -d%ds, %d rounds a set; %s\n", seconds, rounds,
              "this server on its main thread / nginx worker_processes 1");
  std::printf("%-8s %-10s %14s %14s %12s %12s %10s %7s %7s\n", "file", "connection", "ours req/s", "nginx req/s",
              "ours MB/s", "nginx MB/s", "errors", "ratio", "target");
  bool failed = false;
  for (const Set& set : sets) {
    const std::string kind = std::string(set.file + 1) + (set.close ? "/close" : "/keep-alive");
    if (!only.empty() && only != kind) continue;
    std::vector<double> ratios;
    Figures a, b;
    std::string errors;
    for (int round = 0; round < rounds; ++round) {
      Figures mine, theirs;
      auto runOurs = [&] { mine = run(WrkArguments(ours + set.file, set.close, seconds)); };
      auto runNginx = [&] {
        std::string command;
        for (const std::string& part : WrkArguments(nginx.HttpUrl(set.file), set.close, seconds))
          command += "'" + part + "' ";
        theirs = Parse(test_util::Shell(command));
      };
      if (round % 2 == 0) {
        runOurs();
        runNginx();
      } else {
        runNginx();
        runOurs();
      }
      a.requests += mine.requests / rounds;
      a.megabytes += mine.megabytes / rounds;
      a.errors += mine.errors;
      b.requests += theirs.requests / rounds;
      b.megabytes += theirs.megabytes / rounds;
      b.errors += theirs.errors;
      if (mine.errors) errors += "  ours, round " + std::to_string(round + 1) + ": " + mine.error_text + "\n";
      if (theirs.errors) errors += "  nginx, round " + std::to_string(round + 1) + ": " + theirs.error_text + "\n";
      ratios.push_back(theirs.requests > 0 ? mine.requests / theirs.requests : 0.0);
    }
    std::sort(ratios.begin(), ratios.end());
    const size_t mid = ratios.size() / 2;
    const double ratio = ratios.size() % 2 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
    const bool ok = ratio >= set.target && a.errors == 0;
    failed = failed || !ok;
    std::printf("%-8s %-10s %14.0f %14.0f %12.1f %12.1f %4ld/%-5ld %6.2fx %6.2fx %s\n", set.file + 1,
                set.close ? "close" : "keep-alive", a.requests, b.requests, a.megabytes, b.megabytes, a.errors,
                b.errors, ratio, set.target, ok ? "ok" : "FAILED");
    std::string shown;
    for (double r : ratios) shown += (shown.empty() ? "" : " ") + std::to_string(r).substr(0, 4);
    std::printf("         rounds: %s\n%s", shown.c_str(), errors.c_str());
    std::fflush(stdout);
  }

  settle();
  const long rssRaw = ResidentKib();
  malloc_trim(0);
  const long rssAfter = ResidentKib();
  const int fdsAfter = webserver_rig::Descriptors();
  std::printf("resident memory: %ld KiB before, %ld KiB after (%ld KiB before the allocator's trim)\n", rssBefore,
              rssAfter, rssRaw);
  std::printf("descriptors: %d before, %d after\n", fdsBefore, fdsAfter);
  WebServer_Stop(&server);
  AsyncSocket_Remove();
  EventQueue_Remove();
  Thread_Remove();
  if (fdsAfter != fdsBefore) {
    std::printf("FAILED: descriptors left open\n");
    failed = true;
  }
  return failed ? 1 : 0;
}
