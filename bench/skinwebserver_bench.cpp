// A 20 MiB deflated entry of a skin package fetched raw (gzip pass-through)
// by curl from the skin web server, beside the same bytes fetched by curl
// from `python3 -m http.server` on the same machine. Five runs each side,
// alternating; the median in MiB/s, every body checked by size and digest.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncsocket.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "skin/skinfile.h"
#include "bench/skinserver_pump.h"
#include "skin/skinwebserver.h"
#include "tests/core/test_util.h"
#include "tests/test_paths.h"

extern char** environ;

namespace {

constexpr int kRuns = 5;
constexpr int kEntrySize = 20 << 20;

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs curl to its end while pump() keeps the serving side going; seconds.
double Fetch(const std::string& url, const std::string& body, const std::string& out,
             const std::function<void()>& pump) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid =
      Spawn({"/usr/bin/curl", "-sS", "-H", "Accept-Encoding: gzip", "-o", body, "-w", "%{http_code}", url}, out);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) pump();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || test_util::ReadFile(out) != "200") {
    std::fprintf(stderr, "curl failed for %s: %s\n", url.c_str(), test_util::ReadFile(out + ".err").c_str());
    return -1;
  }
  return seconds;
}

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  Thread_Init();
  EventQueue_Init();
  AsyncSocket_Init();
  test_util::TempDir dir("kl_skinwebserver_bench");
  const std::string py = test_util::kPython;

  // The package: one deflated entry of 20 MiB (text-like, so deflate has
  // something to do), deciphered from a container like every zip package.
  const std::string archive = dir.Path("skin.zip");
  const std::string make =
      py + " -c \"import random, zipfile, sys\n"
           "r = random.Random(5)\n"
           "words = [bytes(r.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 9))) for _ in range(5000)]\n"
           "out = bytearray()\n"
           "while len(out) < " + std::to_string(kEntrySize) + ":\n"
           "    out += r.choice(words) + (b'\\\\n' if r.random() < 0.1 else b' ')\n"
           "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
           "    z.writestr(zipfile.ZipInfo('big.txt', date_time=(2021, 3, 14, 15, 9, 26)), bytes(out[:" +
      std::to_string(kEntrySize) + "]), compress_type=zipfile.ZIP_DEFLATED)\n\" " + archive;
  if (test_util::RunCommand(make, nullptr) != 0) return 1;
  const std::string container = dir.Path("skin.bin");
  if (test_util::RunCommand(py + " " + test_paths::SourceDir() + "/tests/skin/skin_fixture.py container " +
                                container + " " + archive,
                            nullptr) != 0)
    return 1;
  if (!SkinFile_Attach(container.c_str())) return 1;

  bench::PumpedSkinServer skinServer;
  const auto pumpSkin = [&] { skinServer.Pass(); };
  const std::string skinUrl = skinServer.address + "big.txt";

  // The same bytes for the python server: what the skin server sent once.
  const std::string served = dir.Path("www");
  test_util::RunCommand("mkdir -p " + served, nullptr);
  if (Fetch(skinUrl, served + "/big.gz", dir.Path("first"), pumpSkin) < 0) return 1;
  const std::string check = py + " -c \"import gzip, zipfile, sys\n"
                                 "raw = open(sys.argv[1], 'rb').read()\n"
                                 "assert gzip.decompress(raw) == zipfile.ZipFile(sys.argv[2]).read('big.txt')\n"
                                 "print(len(raw))\" " +
                            served + "/big.gz " + archive;
  std::string size;
  if (test_util::RunCommand(check, &size) != 0) {
    std::fprintf(stderr, "the raw entry does not inflate to the entry: %s\n", size.c_str());
    return 1;
  }
  const std::string digest = test_util::Shell("sha256sum < " + served + "/big.gz");

  const int port = FreePort();
  const pid_t python = Spawn({py, "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                              served},
                             dir.Path("python.log"));
  const std::string pythonUrl = "http://127.0.0.1:" + std::to_string(port) + "/big.gz";
  const auto idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  for (int i = 0; i < 200 && test_util::RunCommand("/usr/bin/curl -sf -o /dev/null -I " + pythonUrl, nullptr) != 0;
       ++i)
    idle();

  std::vector<double> skin, other;
  bool ok = true;
  for (int run = 0; run < kRuns && ok; ++run) {
    const std::string a = dir.Path("skin" + std::to_string(run));
    const std::string b = dir.Path("python" + std::to_string(run));
    const double s = Fetch(skinUrl, a, a + ".out", pumpSkin);
    const double p = Fetch(pythonUrl, b, b + ".out", idle);
    ok = s > 0 && p > 0 && test_util::Shell("sha256sum < " + a) == digest &&
         test_util::Shell("sha256sum < " + b) == digest;
    skin.push_back(s);
    other.push_back(p);
  }
  kill(python, SIGTERM);
  waitpid(python, nullptr, 0);
  SkinWebServer_Delete(&skinServer.server);
  SkinFile_Remove();
  if (!ok) {
    std::fprintf(stderr, "a run failed or its body differs\n");
    return 1;
  }
  const double mib = std::stod(size) / (1 << 20);
  std::printf("raw entry: %.2f MiB on the wire (%d MiB inflated), %d runs each, median\n", mib, kEntrySize >> 20,
              kRuns);
  std::printf("skin web server    %8.1f MiB/s  (%.1f ms)\n", mib / Median(skin), Median(skin) * 1000);
  std::printf("python http.server %8.1f MiB/s  (%.1f ms)\n", mib / Median(other), Median(other) * 1000);
  AsyncSocket_Remove();
  EventQueue_Remove();
  Thread_Remove();
  return 0;
}
