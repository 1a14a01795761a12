#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: each connection gets
// the next scripted reply (200 when the script is empty) and is closed.
// Every request is recorded with its method, path, headers and body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/str.h"

namespace testing_http {

struct Reply {
  enum Kind { kAnswer, kDrop, kStall };
  int status = 200;
  std::string location;  // sent as "Location" when not empty
  Kind kind = kAnswer;

  static Reply Status(int status, std::string location = {}) { return Reply{status, std::move(location), kAnswer}; }
  static Reply Drop() { return Reply{0, {}, kDrop}; }
  static Reply Stall() { return Reply{0, {}, kStall}; }
};

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string, std::less<>> headers;  // names lower-cased
  std::string body;
  int status = 0;  // what was answered (0: dropped or stalled)

  std::string Header(const std::string& name) const {
    auto it = headers.find(StringLower(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 16) != 0)
      std::abort();
    socklen_t size = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    for (Reply& r : replies) script_.push_back(std::move(r));
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  void Run() {
    while (!stop_) {
      if (!Readable(listener_, 20)) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      close(fd);
    }
  }

  // Reads one request; false when the client went away first.
  bool ReadRequest(int fd, Request& request) {
    std::string data;
    size_t headerEnd = std::string::npos;
    size_t length = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
      if (!Readable(fd, 20)) continue;
      char buffer[16384];
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = data.substr(0, headerEnd);
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        const size_t a = first.find(' '), b = first.rfind(' ');
        request.method = first.substr(0, a);
        request.path = first.substr(a + 1, b - a - 1);
        while (lineEnd != std::string::npos) {
          const size_t start = lineEnd + 2;
          lineEnd = head.find("\r\n", start);
          const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
          const size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          request.headers[StringLower(line.substr(0, colon))] = std::string(StringTrim(line.substr(colon + 1)));
        }
        length = static_cast<size_t>(std::atoll(request.Header("content-length").c_str()));
      }
    }
    if (headerEnd == std::string::npos) return false;
    request.body = data.substr(headerEnd + 4, length);
    return true;
  }

  void Serve(int fd) {
    Request request;
    if (!ReadRequest(fd, request)) return;
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      }
    }
    // Recorded before answering, so a client that has its answer finds its
    // request in the record.
    {
      std::lock_guard lock(mutex_);
      request.status = reply.kind == Reply::kAnswer ? reply.status : 0;
      requests_.push_back(std::move(request));
      changed_.notify_all();
    }
    if (reply.kind == Reply::kAnswer) {
      std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nContent-Length: 2\r\n";
      if (!reply.location.empty()) text += "Location: " + reply.location + "\r\n";
      text += "Connection: close\r\n\r\nok";
      send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    } else if (reply.kind == Reply::kStall) {
      // Holds the connection until the client gives up (or the server stops).
      while (!stop_) {
        if (Readable(fd, 20)) {
          char c;
          if (recv(fd, &c, 1, 0) <= 0) break;
        }
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Reply> script_;
  std::vector<Request> requests_;
};

}  // namespace testing_http
