// What telling the program's own processes from strangers costs the skin
// web server's thread (the main thread in the program): its CPU time per
// connection, for connections made one after another by a python client
// that is a process of another user (refused), a process of this user
// outside the program's tree (refused), and a child (served), with the
// host's child-access depth of 1 and no external paths. The idle cost of
// the loop is measured first and taken off.
//
// skinwebserver_peer_bench [connections]   (300 by default)

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/asyncsocket.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "skin/skinfile.h"
#include "bench/skinserver_pump.h"
#include "skin/skinwebserver.h"
#include "tests/core/test_util.h"
#include "tests/core/webserver_rig.h"

namespace {

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// N connections in turn, each asking for the page and reading to the
// server's close; prints how many were answered.
constexpr const char* kClient =
    "import socket, sys\n"
    "port, n = int(sys.argv[1]), int(sys.argv[2])\n"
    "answered = 0\n"
    "for _ in range(n):\n"
    "    s = socket.create_connection(('127.0.0.1', port))\n"
    "    s.sendall(b'GET /index.html HTTP/1.1\\r\\nHost: 127.0.0.1:%d\\r\\nConnection: close\\r\\n\\r\\n' % port)\n"
    "    data = b''\n"
    "    try:\n"
    "        while True:\n"
    "            chunk = s.recv(65536)\n"
    "            if not chunk:\n"
    "                break\n"
    "            data += chunk\n"
    "    except OSError:\n"
    "        pass\n"
    "    answered += data.startswith(b'HTTP/1.1 200')\n"
    "    s.close()\n"
    "print(answered)\n";

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  Thread_Init();
  EventQueue_Init();
  AsyncSocket_Init();
  test_util::TempDir dir("kl_skinpeer_bench");
  chmod(dir.path().c_str(), 0777);  // the other user writes its output here
  mkdir(dir.Path("pkg").c_str(), 0755);
  test_util::WriteFile(dir.Path("pkg/index.html"), "<p>page</p>");
  if (!SkinFile_Attach(dir.Path("pkg").c_str())) return 1;
  test_util::WriteFile(dir.Path("client.py"), kClient);
  chmod(dir.Path("client.py").c_str(), 0644);

  bench::PumpedSkinServer skin;
  const auto pass = [&] { skin.Pass(); };
  const std::string& address = skin.address;
  const std::string port = address.substr(address.rfind(':') + 1, address.size() - address.rfind(':') - 2);

  // The loop's own cost per second.
  double start = ThreadSeconds();
  auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(1)) pass();
  const double idlePerSecond = (ThreadSeconds() - start) /
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    bool served;
  };
  std::vector<Case> cases;
  if (geteuid() == 0)
    cases.push_back({"another user", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, false});
  cases.push_back({"this user, outside the tree", {"/usr/bin/setsid", "-f", "-w"}, false});
  cases.push_back({"a child", {}, true});

  std::printf("skin web server, %d connections a case, one after another; the thread's CPU time per connection\n",
              connections);
  bool ok = true;
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.wrapper;
    for (const std::string& a : {std::string(test_util::kPython), dir.Path("client.py"), port,
                                 std::to_string(connections)})
      argv.push_back(a);
    start = ThreadSeconds();
    began = std::chrono::steady_clock::now();
    webserver_rig::Program client(argv, dir.path());
    while (!client.Done()) pass();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double cpu = ThreadSeconds() - start - idlePerSecond * wall;
    const int answered = std::atoi(client.Output().c_str());
    const bool right = client.Status() == 0 && answered == (c.served ? connections : 0);
    ok = ok && right;
    std::printf("%-30s %8.1f us per connection  (%d answered, %.2f s)%s\n", c.name,
                std::max(0.0, cpu) * 1e6 / connections, answered, wall, right ? "" : "  FAILED");
    std::fflush(stdout);
  }
  SkinWebServer_Delete(&skin.server);
  SkinFile_Remove();
  AsyncSocket_Remove();
  EventQueue_Remove();
  Thread_Remove();
  return ok ? 0 : 1;
}
