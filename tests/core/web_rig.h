#pragma once
// The web tests' rig, for every web test and the web benchmark: servers on
// 127.0.0.1 started per test on free ports (the python fixture of
// web_fixture.py, plain or TLS with any chain, logging every byte it
// receives; nginx for HTTP/2, ranges and large files), the test
// certificates of web_certs.py with the trust store pointed at their root,
// names like a.test resolved to 127.0.0.1, and ways to drive requests: on a
// multi handle of the test's own, or through the pool on the main queue.

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncfile.h"
#include "core/eventqueue.h"
#include "core/har.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webpool.h"
#include "core/webrequest.h"
#include "tests/core/test_util.h"

extern char** environ;

namespace web_rig {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program started with its standard output and error in files; stopped
// (SIGTERM, then SIGKILL) and reaped at the end of scope.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& out) {
    out_ = out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Output() const { return ReadAll(out_); }
  std::string Errors() const { return ReadAll(out_ + ".err"); }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// A port nobody listens on right now (the caller binds it soon after).
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

inline bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// Waits up to three seconds for accepting() while the child runs.
inline bool WaitAccepting(const Child& child, const std::function<bool()>& accepting) {
  for (int i = 0; i < 300; ++i) {
    if (!child.Running()) return false;
    if (accepting()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// (Re)starts nginx in the foreground on the folder's nginx.conf, its output
// in nginx.out.
inline void StartNginx(Child& child, const test_util::TempDir& dir) {
  child.Stop();
  child.Start({"/usr/sbin/nginx", "-p", dir.path(), "-c", dir.Path("nginx.conf"), "-g", "daemon off;"},
              dir.Path("nginx.out"));
}

// The test certificates, made once for the process.
class Certs {
 public:
  static const std::string& Dir() {
    static Certs certs;
    return certs.dir_.path();
  }
  static std::string File(const std::string& name) { return Dir() + "/" + name; }

 private:
  Certs() {
    std::string output;
    if (test_util::RunPython("web_certs.py", dir_.path(), &output) != 0) std::fprintf(stderr, "%s\n", output.c_str());
  }
  test_util::TempDir dir_{"kl_webcerts"};
};

// Points the platform store at the test root alone, and resolves the test
// names to 127.0.0.1 on the given port.
inline void UseTestTrust() {
  static test_util::TempDir emptyDir("kl_webcadir");
  setenv("SSL_CERT_FILE", Certs::File("root.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", emptyDir.path().c_str(), 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
}

inline void ResolveTestNames(int port) {
  core::internal::WebRequest_SetResolve({"a.test:" + std::to_string(port) + ":127.0.0.1",
                                         "b.test:" + std::to_string(port) + ":127.0.0.1"});
}

// The python fixture server.
class Fixture {
 public:
  // chain and key: file names in the certificate folder, or empty for plain HTTP.
  explicit Fixture(const std::string& chain = {}, const std::string& key = {}) {
    mkdir(dir_.Path("docs").c_str(), 0755);
    std::vector<std::string> argv = {test_util::kPython, test_util::TestFile("web_fixture.py"), "--log",
                                     dir_.Path("received"), "--root", dir_.Path("docs")};
    if (!chain.empty()) {
      argv.insert(argv.end(), {"--chain", Certs::File(chain), "--key", Certs::File(key)});
      tls_ = true;
    }
    child_.Start(argv, dir_.Path("out"));
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      const std::string out = child_.Output();
      if (out.find('\n') != std::string::npos)
        port_ = std::atoi(out.c_str());
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  // The folder that /file/NAME serves.
  std::string Docs(const std::string& name = {}) const { return dir_.Path("docs/" + name); }
  // Every byte that reached the server (decrypted).
  std::string Received() const { return ReadAll(dir_.Path("received")); }
  // How many requests reached a path so far (the server's own count).
  int Hits(const std::string& path) const {
    std::string body;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, ("http://127.0.0.1:" + std::to_string(port_) + "/hits?path=" + path).c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const bool ok = !tls_ && curl_easy_perform(easy) == CURLE_OK;
    curl_easy_cleanup(easy);
    return ok ? std::atoi(body.c_str()) : -1;
  }
  std::string Errors() const { return child_.Errors(); }

 private:
  test_util::TempDir dir_{"kl_webfix"};
  Child child_;
  int port_ = 0;
  bool tls_ = false;
};

inline bool HaveNginx() { return access("/usr/sbin/nginx", X_OK) == 0; }

// nginx serving a folder over HTTP/1.1 and over HTTPS with HTTP/2 (a.test).
class Nginx {
 public:
  Nginx() {
    mkdir(dir_.Path("www").c_str(), 0755);
    mkdir(dir_.Path("tmp").c_str(), 0755);
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      http_ = FreePort();
      https_ = FreePort();
      closing_ = FreePort();
      if (http_ == https_ || closing_ == http_ || closing_ == https_) continue;
      WriteConfig();
      StartNginx(child_, dir_);
      ready_ = WaitAccepting(child_, [&] { return Accepts(http_) && Accepts(https_) && Accepts(closing_); });
    }
  }
  bool Ready() const { return ready_; }
  int HttpPort() const { return http_; }
  int HttpsPort() const { return https_; }
  std::string Www(const std::string& name) const { return dir_.Path("www/" + name); }
  std::string HttpUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_) + path; }
  std::string HttpsUrl(const std::string& path) const { return "https://a.test:" + std::to_string(https_) + path; }
  // HTTPS over HTTP/1.1 that closes every connection; its log has one line
  // per request: "r" for a resumed TLS session, "." for a full handshake.
  int ClosingPort() const { return closing_; }
  std::string ClosingUrl(const std::string& path) const {
    return "https://a.test:" + std::to_string(closing_) + path;
  }
  // nginx writes a request's line after the answer has gone out: wait for
  // the lines expected (10 s at most), then read.
  std::string SessionLog(size_t lines) const {
    std::string log;
    for (int i = 0; i < 1000; ++i) {
      log = ReadAll(dir_.Path("sessions.log"));
      if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
  }
  std::string ErrorLog() const { return ReadAll(dir_.Path("error.log")) + child_.Errors(); }

 private:
  void WriteConfig() {
    const std::string d = dir_.path();
    std::string conf;
    if (geteuid() == 0) conf += "user root;\n";
    conf += "worker_processes 1;\nerror_log " + d + "/error.log;\npid " + d + "/nginx.pid;\n";
    conf += "events { worker_connections 256; }\nhttp {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + t + "_temp_path " + d + "/tmp/" + t + ";\n";
    conf += "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_requests 10000;\n";
    conf += "  server { listen 127.0.0.1:" + std::to_string(http_) + "; root " + d + "/www; }\n";
    const std::string tls = "    ssl_certificate " + Certs::File("a.chain") + ";\n    ssl_certificate_key " +
                            Certs::File("a.key") + ";\n    root " + d + "/www;\n";
    conf += "  server { listen 127.0.0.1:" + std::to_string(https_) + " ssl http2; server_name a.test;\n" + tls + "  }\n";
    conf += "  log_format sessions '$ssl_session_reused';\n";
    conf += "  server { listen 127.0.0.1:" + std::to_string(closing_) + " ssl; server_name a.test;\n" + tls +
            "    keepalive_timeout 0;\n    ssl_session_cache shared:s:1m;\n    access_log " + d +
            "/sessions.log sessions;\n  }\n}\n";
    std::ofstream(dir_.Path("nginx.conf")) << conf;
  }

  test_util::TempDir dir_{"kl_nginx"};
  Child child_;
  int http_ = 0;
  int https_ = 0;
  int closing_ = 0;
  bool ready_ = false;
};

inline bool HaveTinyproxy() { return access("/usr/bin/tinyproxy", X_OK) == 0; }

// tinyproxy in the foreground on a free loopback port; with a user name it
// asks for Basic credentials (407). CONNECT goes only to the given ports.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::vector<int>& connectPorts, const std::string& user = {},
                     const std::string& password = {}) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = FreePort();
      std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n";
      conf += "LogLevel Connect\nDisableViaHeader No\n";
      if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
      for (int p : connectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
      std::ofstream(dir_.Path("tinyproxy.conf")) << conf;
      child_.Stop();
      child_.Start({"/usr/bin/tinyproxy", "-d", "-c", dir_.Path("tinyproxy.conf")}, dir_.Path("tinyproxy.out"));
      ready_ = WaitAccepting(child_, [&] { return Accepts(port_); });
    }
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What tinyproxy logged (one "Request" line per request it took).
  std::string Log() const { return child_.Output() + child_.Errors(); }
  void Stop() { child_.Stop(); }

 private:
  test_util::TempDir dir_{"kl_tinyproxy"};
  Child child_;
  int port_ = 0;
  bool ready_ = false;
};

// Drives one request to its end on a multi handle of the caller's, as an
// owner without the pool does; a libcurl failure becomes 994 unless the
// request set its own error.
inline void Drive(core::WebRequest& request, CURLM* multi) {
  if (!request.AddToMulti(multi)) return;
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE || m->data.result == CURLE_OK) continue;
    int code = 0, extended = 0;
    request.GetErrorCode(code, extended);
    if (code == 0) request.SetErrorCode(994, m->data.result);
  }
  request.RemoveFromMulti(multi);
}

// Drives and follows redirects, then completes the request.
inline void DriveToEnd(core::WebRequest& request, CURLM* multi) {
  for (int i = 0; i < 10; ++i) {
    Drive(request, multi);
    if (!request.RedirectMaybe()) break;
  }
  request.SetIsDone();
}

// An observer that counts completions and may act on each.
struct Watch : core::WebRequest::Observer {
  void RequestDone(core::WebRequest* request) override {
    ++done;
    if (then) then(request);
  }
  int done = 0;
  std::function<void(core::WebRequest*)> then;
};

// A request made by the process creator, with a time-out.
inline std::unique_ptr<core::WebRequest> MakeRequest(const std::string& url, core::WebRequest::Observer* observer) {
  auto request = core::WebRequest::GetCreator()("test", observer, nullptr);
  request->timeout_ = 20;
  request->SetUrl(url.c_str());
  return request;
}

// Runs the main event queue and the queued notifications until done() or
// the time is up.
inline bool PumpUntil(const std::function<bool()>& done, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    Thread_Wait(1);  // a post to the main queue ends the wait at once
  }
  return true;
}

// The entries of a network log file, once every pending batch is written.
inline int NetworkLogEntries(const std::string& path) {
  if (!PumpUntil([] { return core::internal::NetworkLog_WaitIdle(); })) return -1;
  const std::string har = ReadAll(path);
  int entries = 0;
  for (size_t at = har.find("\"startedDateTime\""); at != std::string::npos; at = har.find("\"startedDateTime\"", at + 1))
    ++entries;
  return entries;
}

// Threads, the main queue, notifications and the file engine for a test
// program; the pool is shut down at the end.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    Thread_Init();
    EventQueue_Init();
    NotificationCenter_Init();
    AsyncFile_Init();
    UseTestTrust();
    curl_global_init(CURL_GLOBAL_ALL);
  }
  void TearDown() override {
    core::WebPool::Get().Shutdown();
    AsyncFile_Remove();
    EventQueue_Remove();
    NotificationCenter_Remove();
    Thread_Remove();
    curl_global_cleanup();
  }
};

}  // namespace web_rig
