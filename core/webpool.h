#pragma once
// The process-wide driver of queued web requests: one libcurl multi handle,
// a poll thread that only waits for network activity, and passes on the
// main thread that serve requests from the response cache, wait for proxy
// discovery, hand requests to libcurl (at most 10 a step), perform the
// transfers and decide for each finished one: follow a redirect, ask for
// credentials, try the next proxy, or complete it once, with an error event
// when it failed. Downloads are throttled against a read meter.
//
// The two threads hand the multi handle over under a mutex: the poll thread
// waits in curl_multi_poll (no descriptor limit) and then parks until the
// pass it posted has run; no notification is fired or observed while the
// mutex is held. Requests waiting for another's cache fill, and a throttle,
// are looked at again on a commit or every 100 ms, never by spinning.

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Counts a multi handle's transfers of web requests (libcurl has no such
// call): sending (the request body under way, no response header yet) and
// transferring (past pre-transfer, not finished). An entry whose easy handle
// is no longer its request's is dropped. Always CURLM_OK.
CURLMcode curl_multi_count_connections(CURLM* multi, int* sending, int* transferring);

namespace core::internal {
// Test seam: how many requests wait in each of the pool's places.
void WebPool_QueueSizes(size_t* cache, size_t* wait, size_t* active);
}  // namespace core::internal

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
  // Main thread; a value of 0 or less is refused.
  bool SetMaxHosts(int hosts);
  bool SetMaxConnectionsPerHost(int connections);
  // Null switches the download throttle off.
  void SetReadMeter(Meter* meter);
  // Stops the poll thread; must run before the pool is destroyed.
  void Shutdown();
  // Any thread: interrupts the poll thread's wait, so that a pass runs.
  void Wake();
  // The main event queue's callback that runs one pass.
  static bool ProcessEvent(void* pool);

 private:
  WebPool();
  ~WebPool();

  friend CURLMcode(::curl_multi_count_connections)(CURLM* multi, int* sending, int* transferring);
  friend void internal::WebPool_QueueSizes(size_t* cache, size_t* wait, size_t* active);
  static CURLMcode CountConnections(CURLM* multi, int* sending, int* transferring);
  static bool ChallengeResponseEvent(void* user, const char* type, const char* notification, const char* sender,
                                     void* info);

  void StartThread();
  void StopThread();
  void Poll();
  void PostPass();
  void Process();
  int ReadFromCache(int count);
  int AddWaiting(int count);
  void Compact();
  void RequestProcess(WebRequest* request);
  void RequestComplete(WebRequest* request);
  bool RequestAuthenticate(WebRequest* request);
  void ChallengeResponse(WebRequest* request, const char* sender, void* info);
  bool RequestMaybeRaiseError(WebRequest* request);
  void StopObserving(WebRequest* request);

  int max_hosts_ = 5;
  int max_connections_per_host_ = 6;
  int sending_ = 0;
  int transferring_ = 0;
  CURLM* multi_ = nullptr;
  std::vector<WebRequest*> cache_;   // not yet checked against the cache
  std::vector<WebRequest*> wait_;    // to hand to libcurl
  std::vector<WebRequest*> active_;  // in the multi handle
  std::vector<WebRequest*> authenticating_;  // waiting for credentials
  WebRequest* current_ = nullptr;
  Meter* read_meter_ = nullptr;
  std::atomic<double> throttle_until_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable signal_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> processed_{true};  // changed under the mutex
  std::atomic<bool> all_paused_{false};
  std::atomic<bool> short_wait_{false};
  std::atomic<bool> must_shutdown_{false};
};

namespace internal {

// Kept by the requests as they enter and leave a multi handle (a null
// multi: every one), for curl_multi_count_connections.
void WebPool_TrackTransfer(CURLM* multi, const WebRequest* request, bool added);

}  // namespace internal

}  // namespace core

