// 1 GiB from nginx into a file over HTTP/1.1 and over HTTPS with HTTP/2, by
// a web request through the pool and by `curl -s -o`, three runs each, every
// run in a process of its own: MB/s, peak resident memory and the file's
// SHA-256 against the served file's.

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/asyncfile.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webpool.h"
#include "core/webrequest.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

constexpr int64_t kSize = int64_t{1} << 30;
constexpr int kRuns = 3;

struct Result {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Our side, in the child: the pool on this process's main queue.
int DownloadHere(const std::string& url, const std::string& out, int httpsPort) {
  Thread_Init();
  EventQueue_Init();
  NotificationCenter_Init();
  AsyncFile_Init();
  if (httpsPort) web_rig::ResolveTestNames(httpsPort);
  struct Done : core::WebRequest::Observer {
    void RequestDone(core::WebRequest*) override { done = true; }
    bool done = false;
  } done;
  auto request = core::WebRequest::GetCreator()("download", &done, nullptr);
  request->SetUrl(url.c_str());
  request->SetOutputFileName(out.c_str());
  request->allow_compression_ = false;
  if (!request->Enqueue()) return 2;
  web_rig::PumpUntil([&] { return done.done; }, 600);
  request->Reset(false);  // every write on disk
  const bool ok = request->IsOk();
  request.reset();
  core::WebPool::Get().Shutdown();
  AsyncFile_Remove();
  return ok ? 0 : 1;
}

Result Measure(const std::function<pid_t()>& start) {
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = start();
  int status = 0;
  rusage usage {};
  wait4(pid, &status, 0, &usage);
  Result r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  r.peak_kib = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

std::string Sha256(const std::string& path) {
  const std::string out = test_util::Shell("sha256sum " + path);
  return out.substr(0, out.find(' '));
}

// A run counts only when its program succeeded and the file is the served
// one; a failed run shows no figure.
bool Report(const char* who, const char* protocol, int run, const Result& r, const std::string& sha,
            const std::string& expected) {
  const bool good = r.ok && sha == expected;
  if (good)
    std::printf("%-5s %-10s run %d  %8.1f MB/s  peak RSS %7.1f MiB  sha256 %s ok\n", who, protocol, run,
                static_cast<double>(kSize) / 1e6 / r.seconds, static_cast<double>(r.peak_kib) / 1024.0,
                sha.substr(0, 16).c_str());
  else
    std::printf("%-5s %-10s run %d  FAILED (%s, sha256 %s)\n", who, protocol, run,
                r.ok ? "a different file" : "the download failed", sha.substr(0, 16).c_str());
  return good;
}

}  // namespace

int main() {
  web_rig::UseTestTrust();
  web_rig::Certs::Dir();
  web_rig::Nginx nginx;
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  {
    const std::string block = test_util::PseudoRandomBytes(1 << 20, 42);
    FILE* f = std::fopen(nginx.Www("big.bin").c_str(), "wb");
    for (int64_t i = 0; i < kSize / static_cast<int64_t>(block.size()); ++i) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  }
  const std::string expected = Sha256(nginx.Www("big.bin"));
  test_util::TempDir dir("kl_webbench");
  const std::string out = dir.Path("out.bin");
  const std::string cacert = web_rig::Certs::File("root.pem");
  struct Protocol {
    const char* name;
    std::string url;
    int https_port;
  } protocols[] = {{"HTTP/1.1", nginx.HttpUrl("/big.bin"), 0}, {"HTTPS h2", nginx.HttpsUrl("/big.bin"), nginx.HttpsPort()}};

  std::printf("1 GiB (%lld bytes) from nginx into a file; source sha256 %s\n", static_cast<long long>(kSize),
              expected.substr(0, 16).c_str());
  bool failed = false;
  for (const Protocol& p : protocols) {
    double ours = 0, theirs = 0;
    for (int run = 1; run <= kRuns; ++run) {
      std::remove(out.c_str());
      const Result r = Measure([&] {
        const pid_t pid = fork();
        if (pid == 0) _exit(DownloadHere(p.url, out, p.https_port));
        return pid;
      });
      if (Report("ours", p.name, run, r, Sha256(out), expected))
        ours += static_cast<double>(kSize) / 1e6 / r.seconds;
      else
        failed = true;
    }
    for (int run = 1; run <= kRuns; ++run) {
      std::remove(out.c_str());
      std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", out};
      if (p.https_port) {
        argv.insert(argv.end(), {"--cacert", cacert, "--resolve",
                                 "a.test:" + std::to_string(p.https_port) + ":127.0.0.1"});
      }
      argv.push_back(p.url);
      const Result r = Measure([&] {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
        return pid;
      });
      if (Report("curl", p.name, run, r, Sha256(out), expected))
        theirs += static_cast<double>(kSize) / 1e6 / r.seconds;
      else
        failed = true;
    }
    if (failed) break;
    std::printf("%-10s mean: ours %.1f MB/s, curl %.1f MB/s, ratio %.2f\n\n", p.name, ours / kRuns, theirs / kRuns,
                ours / theirs);
  }
  std::remove(out.c_str());
  if (failed) std::printf("FAILED: a download did not give the served file\n");
  return failed ? 1 : 0;
}
