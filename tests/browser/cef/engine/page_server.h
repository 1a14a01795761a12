/*
 * One thread polls the listening socket and starts a worker for each connection it accepts. The
 * worker reads up to the blank line that ends the headers, records the request under a mutex,
 * calls the test's function and writes its answer. Both kinds of thread wait in short polls and
 * check a shared stop flag, so the destructor can join them without closing sockets under them.
 */
#pragma once
// A loopback HTTP/1.1 server for page tests: every connection gets one
// answer from the test's function and is closed. Connections are served on
// threads of their own, since a browser opens several at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/str.h"

namespace engine_test {

struct PageRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  // Looks the name up in lower case, as the parser stores it. A missing header and an empty one
  // both give an empty string; a header sent twice keeps its last value.
  std::string Header(const std::string& name) const {
    auto it = headers.find(StringLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

// An answer: status line text after "HTTP/1.1 ", headers, body.
struct PageAnswer {
  std::string status = "200 OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class PageServer {
 public:
  explicit PageServer(std::function<PageAnswer(const PageRequest&)> answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 32) != 0)
      std::abort();
    socklen_t size = sizeof(address);
    // The address was bound with port 0, which makes the kernel choose a free one; it is read back
    // here for Url and Port.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~PageServer() {
    stop_ = true;
    // The accepting thread is joined first because it alone adds to workers_; after that the list
    // no longer changes and needs no lock.
    thread_.join();
    for (auto& t : workers_) t.join();
    close(listener_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Port() const { return port_; }
  std::vector<PageRequest> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static bool Readable(int fd, int ms) {
    // A timeout and an error both count as not readable. A closed peer does wake the poll, and
    // recv then reports it.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  void Run() {
    while (!stop_) {
      if (!Readable(listener_, 20)) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }
  void Serve(int fd) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t end;
    // Reading stops at the blank line, so a request body is not parsed. A connection that stays
    // incomplete for ten seconds, or until the server stops, is closed without an answer.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (stop_ || std::chrono::steady_clock::now() > deadline) return;
      if (!Readable(fd, 20)) continue;
      char buffer[8192];
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
    }
    PageRequest request;
    std::string head = data.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // The path lies between the first and the last space: for "GET /a HTTP/1.1" these are at 3 and
    // 6, which gives the two characters "/a".
    size_t a = first.find(' '), b = first.rfind(' ');
    request.method = first.substr(0, a);
    request.path = first.substr(a + 1, b - a - 1);
    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos)
        request.headers[StringLower(line.substr(0, colon))] = std::string(StringTrim(line.substr(colon + 1)));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // Runs on the connection's thread, after the request was recorded and outside the lock.
    // Several calls may overlap, so the test's function must guard what it shares.
    PageAnswer answer = answer_(request);
    std::string text = "HTTP/1.1 " + answer.status + "\r\n";
    for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
    // MSG_NOSIGNAL keeps a browser that has already hung up from ending the test process with
    // SIGPIPE.
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  std::function<PageAnswer(const PageRequest&)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<PageRequest> requests_;
};

// A page behind basic authentication of ann:pw: "denied" until the
// request carries the account, then "welcome".
inline PageAnswer BasicAuthPage(const PageRequest& r) {
  PageAnswer a;
  a.headers = {{"Content-Type", "text/html"}};
  if (r.Header("Authorization") != "Basic YW5uOnB3") {  // ann:pw
    a.status = "401 Unauthorized";
    a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"kl\"");
    a.body = "<title>denied</title>";
  } else {
    a.body = "<title>welcome</title>";
  }
  return a;
}

}  // namespace engine_test
