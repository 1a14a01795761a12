#pragma once
// The process-wide driver of queued web requests: one libcurl multi handle,
// a poll thread that only waits for network activity, and passes on the
// main thread that hand requests to libcurl, perform the transfers and
// finish each one: a redirect runs again, anything else completes once,
// with an error event when it failed.
//
// This build's pool is a minimal one behind the pool's final interface: no
// cache checks, proxy discovery, credential prompts, download throttle or
// connection limits (the setters only record their values).

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

class Meter;
class WebRequest;

class WebPool {
 public:
  static WebPool& Get();
  WebPool(const WebPool&) = delete;
  WebPool& operator=(const WebPool&) = delete;

  // Main thread. False when the request is already queued or its options
  // cannot be applied.
  bool RequestAdd(WebRequest* request);
  // Main thread unless the request is done.
  void RequestRemove(WebRequest* request);
  bool SetMaxHosts(int hosts);
  bool SetMaxConnectionsPerHost(int connections);
  void SetReadMeter(Meter* meter);
  // Stops the poll thread; must run before the pool is destroyed.
  void Shutdown();
  // The main event queue's callback that runs one pass.
  static bool ProcessEvent(void* pool);

 private:
  WebPool();
  ~WebPool();

  void Poll();
  void PostPass();
  void Process();
  void AddWaiting();
  void RequestProcess(WebRequest* request, CURLcode result);
  bool RequestMaybeRaiseError(WebRequest* request);

  int max_hosts_ = 5;
  int max_connections_per_host_ = 6;
  CURLM* multi_ = nullptr;
  std::vector<WebRequest*> wait_;
  std::vector<WebRequest*> active_;
  WebRequest* current_ = nullptr;
  Meter* read_meter_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable signal_;
  std::atomic<bool> stop_{false};
  bool processed_ = true;
  std::atomic<bool> all_paused_{false};
  bool must_shutdown_ = false;
};

}  // namespace core
