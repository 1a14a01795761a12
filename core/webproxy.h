#pragma once
// Proxy discovery for web requests: the system's proxy configuration
// (environment, desktop settings, PAC) asked for one URL at a time, without
// blocking the caller. The resolver library blocks and may not be used from
// two threads at once, so one thread ("ProxyResolve") owns it and serves a
// queue; a request polls its resolution until it is done.
//
// A list is the resolver's answers joined with ",", for example
// "http://proxy:3128,direct://"; "socks://" answers become "socks5://"
// (libcurl reads "socks" as SOCKS4).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace core {

// One URL's resolution; shared between the asker and the resolver thread.
class ProxyResolution {
 public:
  ProxyResolution(std::string url, void (*done)()) : url_(std::move(url)), done_function_(done) {}
  // Non-blocking: true once the list (or an error) is there.
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // Valid once done; empty when the resolver had no answer.
  std::string List() const;
  int Error() const;
  const std::string& Url() const { return url_; }
  // The resolver thread's answer.
  void Finish(std::string list, int error);

 private:
  const std::string url_;
  void (*const done_function_)();
  mutable std::mutex mutex_;
  std::string list_;
  int error_ = 0;
  std::atomic<bool> done_{false};
};

class ProxyResolver {
 public:
  // Queues the URL; null when the resolver cannot start. done (when given)
  // runs on the resolver thread once the answer is there.
  static std::shared_ptr<ProxyResolution> Resolve(std::string_view url, void (*done)() = nullptr);
  // While set (not empty), every URL answers this list in place of the
  // system's configuration: a proxy named on the command line. A value
  // without a scheme is an HTTP proxy.
  static void SetOverride(std::string_view proxy);
  static std::string GetOverride();
  // Turns the resolver's answers into a list ("," joined, SOCKS mapped).
  static std::string JoinAnswers(char** answers);
};

namespace internal {

// Test seam: answers lists in place of the system resolver (still on the
// resolver thread); the function sets *error for a failure. Null restores it.
using ProxyResolveFunction = std::string (*)(const std::string& url, int* error);
void ProxyResolver_SetResolveFunction(ProxyResolveFunction function);

}  // namespace internal

}  // namespace core
