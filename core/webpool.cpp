/*
 * Drives web requests through one curl multi handle that the main thread and a poll thread take
 * turns using. A request enters the cache queue, moves to the wait queue when the cache has no
 * answer, then becomes active inside the multi handle; when it ends it is redirected,
 * authenticated, retried through another proxy, or completed. The poll thread just waits for
 * sockets or timers and posts a pass to the main thread, where Process does the work. The flag
 * processed_ hands the handle over: false while a pass is owed or running, true when the poll
 * thread may wait on it.
 */
#include "core/webpool.h"

#include <algorithm>
#include <unordered_map>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/har.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/platform_file.h"
#include "core/platform_thread.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webauthenticate.h"
#include "core/webcache.h"
#include "core/webget.h"
#include "core/webrequest.h"

namespace core {

namespace {

// Queue slots examined by one call of ReadFromCache or AddWaiting. Process may call each twice, so
// a pass looks at up to 20 slots per queue.
constexpr int kPerPass = 10;
constexpr int kIdleWaitMs = 1000;
constexpr int kShortWaitMs = 100;

// Shifts the later entries, so it serves the lists that are not walked by index; cache_ and wait_
// use ClearSlot instead.
void Erase(std::vector<WebRequest*>& list, const WebRequest* request) {
  list.erase(std::remove(list.begin(), list.end(), request), list.end());
}

bool Contains(const std::vector<WebRequest*>& list, const WebRequest* request) {
  return std::find(list.begin(), list.end(), request) != list.end();
}

// Clears the slot of the request (null slots are compacted by the pass).
bool ClearSlot(std::vector<WebRequest*>& list, const WebRequest* request) {
  // Keeping the slot leaves the indexes of ReadFromCache and AddWaiting valid when an observer
  // removes a request in the middle of their loops.
  const auto it = std::find(list.begin(), list.end(), request);
  if (it == list.end()) return false;
  *it = nullptr;
  return true;
}

// Requests inside each multi handle, for curl_multi_count_connections.
std::mutex g_transfer_mutex;
// Built on first use. Callers hold g_transfer_mutex for as long as they use the returned table.
std::unordered_map<CURLM*, std::vector<const WebRequest*>>& Transfers() {
  static std::unordered_map<CURLM*, std::vector<const WebRequest*>> transfers;
  return transfers;
}

// The URL of an error event or its log line: no user information, query or
// fragment (they may hold tokens).
std::string SafeUrl(std::string url) {
  URL_RemoveQuery(url);
  URL_RemoveFragment(url);
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) url.erase(start, at + 1 - start);
  return url;
}

// Gives an empty view for a null dictionary, a missing key or null text. The view borrows the
// dictionary's buffer and must not outlive it.
std::string_view Text(void* info, const char* key) {
  const char* text = nullptr;
  int length = 0;
  if (!info || !Dictionary_GetBufferPtrByKey(info, key, &text, &length) || !text) return {};
  return std::string_view(text, static_cast<size_t>(length));
}

}  // namespace

namespace internal {

// A null multi removes the request from every table, whatever added says. Adding twice keeps one
// entry, and a table that becomes empty is dropped, so a handle is listed only while it has
// requests.
void WebPool_TrackTransfer(CURLM* multi, const WebRequest* request, bool added) {
  std::lock_guard lock(g_transfer_mutex);
  auto& transfers = Transfers();
  if (!multi) {
    // A request that goes away leaves every table.
    for (auto it = transfers.begin(); it != transfers.end();) {
      it->second.erase(std::remove(it->second.begin(), it->second.end(), request), it->second.end());
      it = it->second.empty() ? transfers.erase(it) : std::next(it);
    }
    return;
  }
  if (added) {
    std::vector<const WebRequest*>& list = transfers[multi];
    if (std::find(list.begin(), list.end(), request) == list.end()) list.push_back(request);
    return;
  }
  const auto it = transfers.find(multi);
  if (it == transfers.end()) return;
  it->second.erase(std::remove(it->second.begin(), it->second.end(), request), it->second.end());
  if (it->second.empty()) transfers.erase(it);
}

// Counts the non-null slots of cache_ and wait_, since removed requests leave null there until
// Compact runs. active_ is erased from directly and needs no such filter.
void WebPool_QueueSizes(size_t* cache, size_t* wait, size_t* active) {
  const WebPool& pool = WebPool::Get();
  *cache = static_cast<size_t>(std::count_if(pool.cache_.begin(), pool.cache_.end(), [](auto* r) { return r; }));
  *wait = static_cast<size_t>(std::count_if(pool.wait_.begin(), pool.wait_.end(), [](auto* r) { return r; }));
  *active = pool.active_.size();
}

}  // namespace internal

WebPool& WebPool::Get() {
  static WebPool pool;
  return pool;
}

WebPool::WebPool() {
  curl_global_init(CURL_GLOBAL_ALL);
  multi_ = curl_multi_init();
}

WebPool::~WebPool() {
  // PostPass sets the flag and Shutdown clears it, so a pool that never posted a pass may be
  // destroyed without Shutdown. The thread is joined before the multi handle it polls is freed.
  Assert(!must_shutdown_, "!must_shutdown_", "WebPool::Shutdown must be called before destruction");
  StopThread();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  curl_global_cleanup();
}

void WebPool::Wake() {
  // Ends a running curl_multi_poll, or makes the next one return at once; curl allows this call
  // from another thread. It does not end a wait on signal_, which needs a notify.
  if (multi_) curl_multi_wakeup(multi_);
}

void WebPool::StartThread() {
  // Does nothing while a thread exists. Resetting stop_ lets the pool start again after
  // StopThread.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Poll(); });
}

void WebPool::StopThread() {
  if (!thread_.joinable()) return;
  // stop_ is set before the mutex is taken, so the poll thread either sees it when it tests its
  // condition or is already waiting when the notify comes. Wake is needed first because the thread
  // may hold the mutex inside curl_multi_poll.
  stop_ = true;
  Wake();
  {
    std::lock_guard lock(mutex_);
    processed_ = true;
  }
  signal_.notify_all();
  thread_.join();
}

// Returns false when the request is already queued or active, or when Init fails; it has then not
// been queued by this call and the caller must deal with it.
bool WebPool::RequestAdd(WebRequest* request) {
  CheckMainThread();
  CheckPointer(request);
  // A request given back (redirect, retry) no longer waits for an answer.
  StopObserving(request);
  StartThread();
  // Poll keeps the mutex locked during curl_multi_poll, so waking it first spares the main thread
  // a block of up to kIdleWaitMs at the lock below.
  Wake();
  signal_.notify_all();
  {
    std::lock_guard lock(mutex_);
    if (Contains(cache_, request) || Contains(wait_, request) || Contains(active_, request)) return false;
    if (request->Init(nullptr) != 0) return false;
    Erase(authenticating_, request);
    request->pooled_ = true;
    cache_.push_back(request);
    // Tells a RequestComplete further up the stack that its observer gave the request back, so
    // that it does not reset a request that is queued again.
    if (current_ == request) current_ = nullptr;
  }
  // Discovery starts now, so that its answer is usually there by the time
  // the request leaves the cache queue.
  request->ShouldWaitForProxy();
  return true;
}

void WebPool::RequestRemove(WebRequest* request) {
  if (!request) return;
  // A finished request is in no queue. Clearing current_ keeps RequestComplete from touching it
  // after its observer returns, when it may already be destroyed.
  if (request->IsDone()) {
    if (current_ == request) current_ = nullptr;
    return;
  }
  CheckMainThread();
  // A request sits in at most one of the two queues, so the cache queue is searched only when the
  // wait queue lacks it.
  if (!ClearSlot(wait_, request)) ClearSlot(cache_, request);
  Erase(authenticating_, request);
  Wake();
  {
    // Holding the mutex means the poll thread is not inside curl_multi_poll while the easy handle
    // leaves the multi handle.
    std::lock_guard lock(mutex_);
    if (Contains(active_, request)) {
      request->RemoveFromMulti(multi_);
      Erase(active_, request);
    }
    request->Reset(false);
  }
  // Not under the mutex: the broker's synchronous answers enter the pool.
  StopObserving(request);
  if (current_ == request) current_ = nullptr;
}

// Runs for each request added or removed, whether or not it was waiting for credentials. Either
// authenticator may be null.
void WebPool::StopObserving(WebRequest* request) {
  const auto [server, proxy] = request->GetAuthenticate();
  for (const WebAuthenticate* auth : {server, proxy})
    if (auth)
      NotificationCenter_RemoveInstanceObserver("Challenge", "Response", auth->GetInstanceId(), request,
                                                ChallengeResponseEvent);
}

bool WebPool::SetMaxHosts(int hosts) {
  CheckMainThread();
  // Zero and negative values are refused and the old limit stays. The total is hosts times
  // connections per host: 4 hosts with 6 each allow 24.
  if (hosts <= 0) return false;
  Wake();
  std::lock_guard lock(mutex_);
  max_hosts_ = hosts;
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_connections_per_host_) * hosts);
  return true;
}

bool WebPool::SetMaxConnectionsPerHost(int connections) {
  CheckMainThread();
  if (connections <= 0) return false;
  Wake();
  std::lock_guard lock(mutex_);
  max_connections_per_host_ = connections;
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  // The total depends on both settings, so it is renewed here as well as in SetMaxHosts.
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(max_hosts_) * connections);
  return true;
}

// The meter is borrowed, not owned, and must stay alive until it is replaced or Shutdown drops it.
// Null ends the calculation of new throttle times.
void WebPool::SetReadMeter(Meter* meter) { read_meter_ = meter; }

void WebPool::Shutdown() {
  // The thread stops first so that it posts no further pass; then the passes still in the event
  // queue are removed, as they carry a raw pointer to this pool. Requests in the cleared queues
  // are not completed, so no observer is called for them here.
  StopThread();
  EventQueue_RemoveInstanceByThreadId(Thread_GetMainId(), this);
  cache_.clear();
  wait_.clear();
  read_meter_ = nullptr;
  must_shutdown_ = false;
}

void WebPool::Poll() {
  Platform_ThreadSelfSetDescription("WebPool::Poll");
  // The lock is given up only inside the waits on signal_. Whoever gets the mutex therefore knows
  // that this thread is not using the multi handle.
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Parked while a pass owns the multi handle.
    signal_.wait(lock, [this] { return processed_.load() || stop_.load(); });
    if (stop_) break;
    const double now = Time_GetCurrent();
    const double until = throttle_until_.load();
    if (until > now) {
      // Throttled: the sockets stay readable, so they are not waited on.
      signal_.wait_for(lock, std::chrono::duration<double>(std::min(until - now, kShortWaitMs / 1000.0)));
      // A pass may have taken the handle meanwhile.
      if (!processed_) continue;
    } else {
      // curl reports -1 for no timer and 0 for work due now, which skips the poll altogether. With
      // an idle limit of 1000, a timeout of 250 waits 250 ms, 5000 waits 1000 ms and -1 waits 1000
      // ms.
      long timeout = -1;
      if (curl_multi_timeout(multi_, &timeout) != CURLM_OK) timeout = kShortWaitMs;
      // Chosen each time: paused downloads, cache waiters and requests
      // waiting for proxy discovery are looked at again soon.
      const int idle = all_paused_ || short_wait_ ? kShortWaitMs : kIdleWaitMs;
      if (timeout != 0) {
        const int wait = timeout < 0 ? idle : static_cast<int>(std::min<long>(timeout, idle));
        curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
      }
    }
    if (stop_) break;
    // Ownership passes to the main thread before the pass is posted, so Process finds the flag
    // false and the next turn of this loop parks.
    processed_ = false;
    PostPass();
  }
}

void WebPool::PostPass() {
  // From here on the event queue may hold a raw pointer to this pool, which Shutdown has to
  // remove.
  must_shutdown_ = true;
  EventQueue_AddProcess(nullptr, this, ProcessEvent);
}

bool WebPool::ProcessEvent(void* pool) {
  static_cast<WebPool*>(pool)->Process();
  return true;
}

// Returns how many of the examined requests wait for an entry that another request is filling;
// these keep their slots. A request the cache cannot serve moves to the wait queue.
int WebPool::ReadFromCache(int count) {
  CheckMainThread();
  int waiters = 0;
  // The size is taken once, so requests that observers add during the loop are left for a later
  // call. Access goes by index because such an addition may reallocate the vector.
  const size_t n = std::min(cache_.size(), static_cast<size_t>(count));
  for (size_t i = 0; i < n; ++i) {
    WebRequest* request = cache_[i];
    if (!request) continue;
    const auto [served, waiting] = request->LoadFromCache();
    if (served && waiting) {
      ++waiters;
      continue;
    }
    if (served) {
      NetworkLog::Get().Push(*request);
      // A cached redirect: its target is looked up on the next pass.
      if (request->RedirectMaybe()) continue;
      // The slot is emptied before completion: the observer may add the same request again, and
      // RequestAdd refuses one that is still in cache_.
      cache_[i] = nullptr;
      RequestComplete(request);
      continue;
    }
    cache_[i] = nullptr;
    wait_.push_back(request);
  }
  return waiters;
}

// Returns how many requests entered the multi handle. Those still waiting for proxy discovery keep
// their slots and are asked again on a later call.
int WebPool::AddWaiting(int count) {
  int added = 0;
  const size_t n = std::min(wait_.size(), static_cast<size_t>(count));
  for (size_t i = 0; i < n; ++i) {
    WebRequest* request = wait_[i];
    if (!request || request->ShouldWaitForProxy()) continue;
    // Emptied before anything else happens, because RequestProcess may hand the request to
    // RequestAdd, which refuses one still in wait_.
    wait_[i] = nullptr;
    if (request->AddToMulti(multi_)) {
      active_.push_back(request);
      ++added;
      continue;
    }
    int code = 0, extended = 0;
    request->GetErrorCode(code, extended);
    // An error the request recorded itself is kept. The fallback makes sure that a failed start
    // never reaches RequestProcess with code 0, which would look like success.
    if (code == 0) request->SetErrorCode(web_error::kNetwork, CURLE_FAILED_INIT);
    RequestProcess(request);
  }
  return added;
}

// Moves entries to new indexes, so it must not run inside the loops of ReadFromCache or
// AddWaiting.
void WebPool::Compact() {
  for (std::vector<WebRequest*>* list : {&cache_, &wait_})
    list->erase(std::remove(list->begin(), list->end(), nullptr), list->end());
}

void WebPool::Process() {
  CheckMainThread();
  if (processed_) {
    // A pass nobody owed (run directly): the poll thread is made to park
    // first, so that the two never use the multi handle at once.
    Wake();
    std::lock_guard lock(mutex_);
    processed_ = false;
  } else {
    std::lock_guard lock(mutex_);  // the poll thread is parked
  }
  // Taken before any cache work, so an entry committed during this pass is noticed at the end and
  // its waiters get another pass at once.
  const uint64_t commits = WebCacheStore::CommitCount();
  int waiters = ReadFromCache(kPerPass);
  AddWaiting(kPerPass);
  Compact();
  for (WebRequest* request : active_) request->MaybeResume();

  const double now = Time_GetCurrent();
  // While throttled, curl_multi_perform is skipped and so no data is read; cache answers and new
  // additions were still handled above.
  if (now >= throttle_until_.load()) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    curl_multi_count_connections(multi_, &sending_, &transferring_);
    WebRequest::SetSiblingCount(sending_, transferring_, now);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      WebRequest* request = WebRequest::FromEasyHandle(message->easy_handle);
      // Copied now because curl's message does not survive the removal of its easy handle from the
      // multi handle.
      const CURLcode result = message->data.result;
      if (!request || !Contains(active_, request)) {
        curl_multi_remove_handle(multi_, message->easy_handle);
        continue;
      }
      request->RemoveFromMulti(multi_);
      Erase(active_, request);
      int code = 0, extended = 0;
      request->GetErrorCode(code, extended);
      // An error code set by the request itself takes precedence over curl's result.
      if (result != CURLE_OK && code == 0) request->SetErrorCode(web_error::kNetwork, result);
      RequestProcess(request);
    }
    bool paused = !active_.empty();
    // MaybeResume stands first in the condition so that it runs for every active request; the
    // other way round, the first false would skip the rest. Without active requests the flag is
    // false and the long idle wait applies.
    for (WebRequest* request : active_) paused = !request->MaybeResume() && paused;
    all_paused_ = paused;

    if (read_meter_) {
      const double limit = read_meter_->GetLimitBandwidth();
      const double since = read_meter_->GetLastCalcTime();
      if (limit > 0 && since < now) {
        const auto reported = static_cast<double>(read_meter_->GetReported());
        // Compares the amount reported since the last calculation with what the limit allows. With
        // a limit of 1000 a second and 0.5 s elapsed, 500 is allowed; 800 reported sets the end to
        // since + 0.8, a pause of 0.3 s from now.
        if (static_cast<double>(static_cast<int64_t>((now - since) * limit)) < reported)
          throttle_until_ = reported / limit + since;
      }
    }
    // Requests given back by their observers just now go out in this pass.
    Compact();
    waiters = ReadFromCache(kPerPass);
    const int added = AddWaiting(kPerPass);
    Compact();
    if (added > 0) {
      // The handles just added have not been through curl_multi_perform yet; another pass starts
      // them without waiting for the poll thread.
      PostPass();  // the poll thread stays parked
      return;
    }
  }
  Compact();
  // Requests not yet looked at (the waiters stay at the front) go on at
  // once; those only waiting for another's fill after a commit, else within
  // the short idle wait.
  short_wait_ = waiters > 0 || !wait_.empty();
  // With 14 cached requests and 10 waiters, 4 have not been looked at and a pass follows at once.
  // With 5 of 5 waiting and no commit, control returns to the poll thread.
  if (cache_.size() > static_cast<size_t>(waiters) || (waiters > 0 && WebCacheStore::CommitCount() != commits)) {
    PostPass();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    processed_ = true;
  }
  signal_.notify_all();
}

void WebPool::RequestComplete(WebRequest* request) {
  // current_ marks the request as still owned by this call. RequestAdd and RequestRemove clear it,
  // so after the observer returns the pointer is compared, and used only when it still matches.
  current_ = request;
  request->SetIsDone();  // the observer may re-add, remove or destroy it
  if (current_ == request) {
    request->Reset(false);
    current_ = nullptr;
  }
}

// Decides what follows a transfer that ended or failed to start, in this order: redirect,
// authentication, next proxy, completion. The request must already be out of the queues and
// active_, or RequestAdd would refuse its redirect.
void WebPool::RequestProcess(WebRequest* request) {
  CheckMainThread();
  NetworkLog::ScopedPush entry = NetworkLog::Get().PushOnExit(*request);
  if (request->RedirectMaybe()) {
    entry.PushNow();
    if (!RequestAdd(request)) {
      int code = 0, extended = 0;
      request->GetErrorCode(code, extended);
      if (code == 0) request->SetErrorCode(web_error::kNetwork, CURLE_FAILED_INIT);
      RequestMaybeRaiseError(request);
      RequestComplete(request);
    }
    return;
  }
  bool challenged = false;
  if (WebAuthenticate* auth = request->AuthenticateMaybe()) {
    challenged = true;
    NotificationCenter_AddInstanceObserver("Challenge", "Response", auth->GetInstanceId(), request,
                                           ChallengeResponseEvent);
    // A result of 0 parks the request until ChallengeResponse picks it up. Any other result takes
    // the observer off again and goes on to the error and completion steps, without trying another
    // proxy.
    if (auth->Authenticate(*request->GetResponseHeaders()) == 0) {
      // Waiting for credentials, in no queue; whoever waits for its cache
      // entry fetches for itself meanwhile.
      request->CacheAbandon();
      authenticating_.push_back(request);
      return;
    }
    NotificationCenter_RemoveInstanceObserver("Challenge", "Response", auth->GetInstanceId(), request,
                                              ChallengeResponseEvent);
  }
  int code = 0, extended = 0;
  request->GetErrorCode(code, extended);
  if (!challenged && code == web_error::kNetwork && request->ProxyMaybeNext()) {
    entry.PushNow();
    // Goes straight back into the multi handle, past the cache and wait queues. No lock is taken,
    // since this runs within a pass, while the poll thread is parked.
    if (request->AddToMulti(multi_)) {
      active_.push_back(request);
      return;
    }
    request->GetErrorCode(code, extended);
    if (code == 0) request->SetErrorCode(web_error::kNetwork, CURLE_FAILED_INIT);
  }
  RequestMaybeRaiseError(request);
  // The log entry is made from the request, so it is pushed before completion, whose observer may
  // destroy the request.
  entry.PushNow();
  RequestComplete(request);
}

bool WebPool::ChallengeResponseEvent(void* user, const char*, const char*, const char* sender, void* info) {
  WebPool::Get().ChallengeResponse(static_cast<WebRequest*>(user), sender, info);
  return true;
}

void WebPool::ChallengeResponse(WebRequest* request, const char* sender, void* info) {
  CheckMainThread();
  // Compares pointers only, so a request that is no longer waiting is never dereferenced.
  if (!Contains(authenticating_, request)) return;
  NotificationCenter_RemoveInstanceObserver("Challenge", "Response", sender, request, ChallengeResponseEvent);
  const std::string_view filter = Text(info, "filter");
  const StringCaseEqualTo eq;
  if (!eq(filter, "webgetserver") && !eq(filter, "webgetproxy")) return;
  // The object is one of this request's own, by its instance id.
  const auto [server, proxy] = request->GetAuthenticate();
  WebAuthenticate* auth = nullptr;
  for (WebAuthenticate* candidate : {server, proxy})
    if (candidate && sender && std::string_view(candidate->GetInstanceId()) == sender) auth = candidate;
  if (!auth) return;
  Erase(authenticating_, request);
  const bool cancel = Dictionary_GetBooleanByKey(info, "cancel").value_or(false);
  const char* user = nullptr;
  const char* password = nullptr;
  const bool complete = Dictionary_GetStringPtrByKey(info, "username", &user) &&
                        Dictionary_GetStringPtrByKey(info, "password", &password);
  // An answer without a username or a password counts as a cancel. The request then completes with
  // kAuthRequestCancel and no error event is raised.
  if (cancel || !complete) {
    request->SetErrorCode(web_error::kAuthRequestCancel, 0);
    RequestComplete(request);
    return;
  }
  auth->SetCredentials(user, password);
  request->SetCredentials(user, password);
  Wake();
  bool added = false;
  {
    // Unlike RequestProcess, this runs from a notification, when the poll thread may be using the
    // multi handle; hence the Wake and the lock.
    std::lock_guard lock(mutex_);
    added = request->AddToMulti(multi_);
    if (added) active_.push_back(request);
  }
  // The failure path runs after the lock is released, because the observer called on completion
  // may enter RequestAdd or RequestRemove, which take the mutex themselves.
  if (added) return;
  int code = 0, extended = 0;
  request->GetErrorCode(code, extended);
  if (code == 0) request->SetErrorCode(web_error::kNetwork, CURLE_FAILED_INIT);
  RequestMaybeRaiseError(request);
  RequestComplete(request);
}

// Returns false, raising nothing, when there is no error code and the HTTP status is below 400.
// Otherwise a missing error code is replaced by the status, so a 404 answer is reported as
// errorCode 404. The event is fired even when report_error_ is off; that flag governs only the
// logging.
bool WebPool::RequestMaybeRaiseError(WebRequest* request) {
  CheckMainThread();
  int code = 0, extended = 0;
  request->GetErrorCode(code, extended);
  if (code == 0) {
    code = request->GetHttpCode();
    if (code < 400) return false;
  }
  const std::string url = SafeUrl(request->GetUrl());
  const std::string ip = request->GetPrimaryIP();
  const int port = request->GetPrimaryPort();
  void* info = Dictionary_Create();
  Dictionary_AddString(info, "url", std::string_view(url), nullptr);
  Dictionary_AddString(info, "method", WebGet_TranslateRequestType(request->GetType()), nullptr);
  Dictionary_AddString(info, "remoteIp", std::string_view(ip), nullptr);
  Dictionary_AddInt(info, "remotePort", port, nullptr);
  Dictionary_AddInt(info, "errorCode", code, nullptr);
  Dictionary_AddInt(info, "errorCodeEx", extended, nullptr);
  void* item = nullptr;
  Dictionary_AddBoolean(info, "reportError", request->report_error_, &item);
  Dictionary_ItemSetPrivate(info, item, true);
  void* ids = nullptr;
  Dictionary_AddDictionary(info, "ids", &ids, nullptr);
  for (const char* header : {"X-Akamai-Request-ID", "x-amz-request-id", "x-amz-id-2", "apigw-requestid", "x-amz-cf-id"}) {
    const std::optional<std::string> value = request->GetResponseHeader(header);
    if (!value) continue;
    std::string key = header;
    // Turns the header name into the key, keeping its case: "x-amz-id-2" becomes "x_amz_id_2".
    // Headers absent from the response add no key.
    std::replace(key.begin(), key.end(), '-', '_');
    Dictionary_AddString(ids, key.c_str(), std::string_view(*value), nullptr);
  }
  if (request->report_error_) {
    request->GetLog().LogError("WebGet error '{}' ({}:{}): ({}) ({}) ({})", url, ip, port, code, extended,
                               WebGet_TranslateError(code));
    std::string message;
    // The meaning of extended depends on code: a curl result for kNetwork, a system error for kOS.
    // For other codes the HTTP text is tried, and "Unknown" falls back to the general error text.
    if (code == web_error::kNetwork)
      message = curl_easy_strerror(static_cast<CURLcode>(extended));
    else if (code == web_error::kOS)
      message = Platform_TranslateError(extended);
    else
      message = WebGet_TranslateHTTPCode(code);
    if (message == "Unknown") message = WebGet_TranslateError(code);
    // A separate dictionary, so that the message and the body excerpt reach the log but not the
    // event.
    void* dump = Dictionary_Create();
    Dictionary_Merge(dump, info, 0);
    Dictionary_SetStringByKey(dump, "message", std::string_view(message));
    Dictionary_SetStringByKey(dump, "body", std::string_view(request->GetBodyPrintable(256)));
    Dictionary_SetLogIdentifier(dump, "Error");
    Dictionary_SetLogCallback(dump, request, WebRequest::CLog);
    Dictionary_Dump(dump);
    Dictionary_Release(&dump);
  }
  NotificationCenter_FireAfterDelay("WebGetConnection", "Error", request->GetLog().GetInstanceId(), 0, info);
  Dictionary_Release(&info);
  return true;
}

// Adds to the two counters, which the caller must have zeroed, and drops entries whose easy handle
// no longer leads back to the request. With a GET and a POST whose request headers are out, the
// POST still unanswered, and a third request without headers yet, transferring grows by 2 and
// sending by 1.
CURLMcode WebPool::CountConnections(CURLM* multi, int* sending, int* transferring) {
  std::lock_guard lock(g_transfer_mutex);
  const auto it = Transfers().find(multi);
  if (it == Transfers().end()) return CURLM_OK;
  std::vector<const WebRequest*>& list = it->second;
  for (auto r = list.begin(); r != list.end();) {
    const WebRequest* request = *r;
    if (!request->easy_ || WebRequest::FromEasyHandle(request->easy_) != request) {
      LogDebug("invalid easy handle in xfer table");
      r = list.erase(r);
      continue;
    }
    ++r;
    // The request block goes out right after the pre-transfer step.
    if (request->request_headers_->empty()) continue;
    ++*transferring;
    const bool body = request->post_data_ && !request->post_data_->empty() &&
                      (request->type_ == WebRequest::kPost || request->type_ == WebRequest::kPut);
    // A request with a body counts as sending until the first part of a response, status line or
    // header, is there.
    if (body && request->status_line_.empty() && request->header_text_.empty()) ++*sending;
  }
  return CURLM_OK;
}

}  // namespace core

// Zeroes both counters first, so a multi handle without tracked requests gives 0 and 0 with
// CURLM_OK. Neither pointer may be null.
CURLMcode curl_multi_count_connections(CURLM* multi, int* sending, int* transferring) {
  core::CheckPointer(sending);
  core::CheckPointer(transferring);
  *sending = 0;
  *transferring = 0;
  return core::WebPool::CountConnections(multi, sending, transferring);
}
