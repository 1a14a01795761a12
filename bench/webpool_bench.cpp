// 2,000 files of 16 KiB from nginx over HTTP/1.1: the pool (six requests in
// flight, each finished one handing its object the next file, with and
// without the system proxy lookup each request normally makes; and all 2,000
// queued at once with six connections) against `curl -Z --parallel-max 6
// --noproxy '*'` on the same list. Three runs each side, every run in a
// process of its own; requests per second, and every body checked by size.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webpool.h"
#include "core/webrequest.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

constexpr int kFiles = 2000;
constexpr size_t kFileSize = 16384;
constexpr int kParallel = 6;
constexpr int kRuns = 3;

std::string FileUrl(const web_rig::Nginx& nginx, int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "/f%04d.bin", i);
  return nginx.HttpUrl(name);
}

// Our side, in the child. inFlight 0: everything queued at once.
int FetchHere(const web_rig::Nginx& nginx, int inFlight, bool proxyLookup) {
  Thread_Init();
  EventQueue_Init();
  NotificationCenter_Init();
  struct Feeder : core::WebRequest::Observer {
    void RequestDone(core::WebRequest* request) override {
      ++done;
      if (request->IsOk() && request->GetBody().size() == kFileSize) ++good;
      if (refill && next < kFiles) {
        request->SetUrl(FileUrl(*nginx, next++).c_str());
        request->Enqueue();
      }
    }
    const web_rig::Nginx* nginx = nullptr;
    bool refill = false;
    int next = 0;
    int done = 0;
    int good = 0;
  } feeder;
  feeder.nginx = &nginx;
  feeder.refill = inFlight > 0;
  core::WebPool::Get().SetMaxConnectionsPerHost(kParallel);
  std::vector<std::unique_ptr<core::WebRequest>> requests;
  const int count = inFlight > 0 ? inFlight : kFiles;
  for (int i = 0; i < count; ++i) {
    requests.push_back(core::WebRequest::GetCreator()("bench", &feeder, nullptr));
    requests.back()->allow_compression_ = false;
    requests.back()->allow_proxy_ = proxyLookup;
    requests.back()->SetUrl(FileUrl(nginx, feeder.next++).c_str());
    if (!requests.back()->Enqueue()) return 2;
  }
  web_rig::PumpUntil([&] { return feeder.done == kFiles; }, 600);
  requests.clear();
  core::WebPool::Get().Shutdown();
  return feeder.good == kFiles ? 0 : 1;
}

double Run(const std::function<int()>& child, bool* ok) {
  const auto begin = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return kFiles / seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  web_rig::UseTestTrust();
  web_rig::Nginx nginx;
  if (!nginx.Ready()) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.ErrorLog().c_str());
    return 1;
  }
  const std::string block = test_util::PseudoRandomBytes(kFileSize, 7);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "f%04d.bin", i);
    test_util::WriteFile(nginx.Www(name), block);
  }
  test_util::TempDir dir("kl_poolbench");
  const std::string list = dir.Path("list.txt");
  {
    std::ofstream out(list);
    for (int i = 0; i < kFiles; ++i) out << "url = \"" << FileUrl(nginx, i) << "\"\noutput = \"/dev/null\"\n";
  }
  const std::string curl = "curl -s -Z --parallel-max " + std::to_string(kParallel) + " --noproxy '*' -K " + list;

  std::printf("%d files of %zu bytes from nginx (HTTP/1.1, %d connections)\n", kFiles, kFileSize, kParallel);
  std::vector<double> inFlight, direct, queued, theirs;
  for (int run = 1; run <= kRuns; ++run) {
    bool ok = false;
    const double a = Run([&] { return FetchHere(nginx, kParallel, true); }, &ok);
    std::printf("pool, 6 in flight              run %d  %8.0f requests/s  %s\n", run, a, ok ? "ok" : "FAILED");
    inFlight.push_back(a);
    const double d = Run([&] { return FetchHere(nginx, kParallel, false); }, &ok);
    std::printf("pool, 6 in flight, no proxies  run %d  %8.0f requests/s  %s\n", run, d, ok ? "ok" : "FAILED");
    direct.push_back(d);
    const double b = Run([&] { return FetchHere(nginx, 0, true); }, &ok);
    std::printf("pool, all queued               run %d  %8.0f requests/s  %s\n", run, b, ok ? "ok" : "FAILED");
    queued.push_back(b);
    const double c = Run([&] { return std::system(curl.c_str()) == 0 ? 0 : 1; }, &ok);
    std::printf("curl -Z --parallel-max 6       run %d  %8.0f requests/s  %s\n", run, c, ok ? "ok" : "FAILED");
    theirs.push_back(c);
  }
  const double curlRate = Median(theirs);
  std::printf("median requests/s: curl %.0f; pool %.0f (%.2f x curl) with proxy lookup, %.0f (%.2f x) without, "
              "%.0f (%.2f x) all queued\n",
              curlRate, Median(inFlight), Median(inFlight) / curlRate, Median(direct), Median(direct) / curlRate,
              Median(queued), Median(queued) / curlRate);
  return 0;
}
