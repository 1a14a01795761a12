#include "core/webpool.h"

#include <algorithm>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/har.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/platform_thread.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/webget.h"
#include "core/webrequest.h"

namespace core {

namespace {

constexpr int kPerPass = 10;
constexpr int kIdleWaitMs = 1000;
constexpr int kPausedWaitMs = 100;

void Erase(std::vector<WebRequest*>& list, WebRequest* request) {
  list.erase(std::remove(list.begin(), list.end(), request), list.end());
}

bool Contains(const std::vector<WebRequest*>& list, const WebRequest* request) {
  return std::find(list.begin(), list.end(), request) != list.end();
}

}  // namespace

WebPool& WebPool::Get() {
  static WebPool pool;
  return pool;
}

WebPool::WebPool() {
  curl_global_init(CURL_GLOBAL_ALL);
  multi_ = curl_multi_init();
  LogInfo("WebPool: a minimal pool in this build (no cache, proxy or credential steps)");
}

WebPool::~WebPool() {
  Assert(!must_shutdown_, "!must_shutdown_", "WebPool::Shutdown must be called before destruction");
  if (thread_.joinable()) {
    stop_ = true;
    curl_multi_wakeup(multi_);
    {
      std::lock_guard lock(mutex_);
      processed_ = true;
    }
    signal_.notify_all();
    thread_.join();
  }
  curl_multi_cleanup(multi_);
  curl_global_cleanup();
}

bool WebPool::RequestAdd(WebRequest* request) {
  CheckMainThread();
  CheckPointer(request);
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread([this] { Poll(); });
  }
  curl_multi_wakeup(multi_);
  std::lock_guard lock(mutex_);
  if (Contains(wait_, request) || Contains(active_, request)) return false;
  if (request->Init(nullptr) != 0) return false;
  request->pooled_ = true;
  wait_.push_back(request);
  if (current_ == request) current_ = nullptr;
  return true;
}

void WebPool::RequestRemove(WebRequest* request) {
  if (!request) return;
  if (request->IsDone()) {
    if (current_ == request) current_ = nullptr;
    return;
  }
  CheckMainThread();
  curl_multi_wakeup(multi_);
  std::lock_guard lock(mutex_);
  Erase(wait_, request);
  if (Contains(active_, request)) {
    request->RemoveFromMulti(multi_);
    Erase(active_, request);
  }
  request->Reset(false);
  if (current_ == request) current_ = nullptr;
}

bool WebPool::SetMaxHosts(int hosts) {
  CheckMainThread();
  if (hosts <= 0) return false;
  max_hosts_ = hosts;
  return true;
}

bool WebPool::SetMaxConnectionsPerHost(int connections) {
  CheckMainThread();
  if (connections <= 0) return false;
  max_connections_per_host_ = connections;
  return true;
}

void WebPool::SetReadMeter(Meter* meter) { read_meter_ = meter; }

void WebPool::Shutdown() {
  if (thread_.joinable()) {
    stop_ = true;
    curl_multi_wakeup(multi_);
    {
      std::lock_guard lock(mutex_);
      processed_ = true;
    }
    signal_.notify_all();
    thread_.join();
  }
  EventQueue_RemoveInstanceByThreadId(Thread_GetMainId(), this);
  wait_.clear();
  read_meter_ = nullptr;
  must_shutdown_ = false;
}

void WebPool::Poll() {
  Platform_ThreadSelfSetDescription("WebPool::Poll");
  std::unique_lock lock(mutex_);
  while (!stop_) {
    long timeout = -1;
    if (curl_multi_timeout(multi_, &timeout) != CURLM_OK) timeout = 100;
    const int idle = all_paused_ ? kPausedWaitMs : kIdleWaitMs;
    if (timeout != 0) {
      const int wait = timeout < 0 ? idle : static_cast<int>(std::min<long>(timeout, idle));
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
    if (stop_) break;
    PostPass();
    signal_.wait(lock, [this] { return processed_ || stop_.load(); });
  }
}

void WebPool::PostPass() {
  processed_ = false;
  must_shutdown_ = true;
  EventQueue_AddProcess(nullptr, this, ProcessEvent);
}

bool WebPool::ProcessEvent(void* pool) {
  static_cast<WebPool*>(pool)->Process();
  return true;
}

void WebPool::AddWaiting() {
  int handed = 0;
  for (auto it = wait_.begin(); it != wait_.end() && handed < kPerPass;) {
    WebRequest* request = *it;
    if (request->ShouldWaitForProxy()) {
      ++it;
      continue;
    }
    it = wait_.erase(it);
    ++handed;
    if (request->AddToMulti(multi_)) {
      active_.push_back(request);
    } else {
      int code = 0, extended = 0;
      request->GetErrorCode(code, extended);
      if (code == 0) request->SetErrorCode(web_error::kNetwork, CURLE_FAILED_INIT);
      RequestProcess(request, CURLE_OK);
    }
  }
}

void WebPool::Process() {
  CheckMainThread();
  {
    std::lock_guard lock(mutex_);  // the poll thread is parked
  }
  AddWaiting();
  for (WebRequest* request : active_) request->MaybeResume();

  int running = 0;
  curl_multi_perform(multi_, &running);
  WebRequest::SetSiblingCount(0, static_cast<int>(active_.size()), Time_GetCurrent());
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    WebRequest* request = WebRequest::FromEasyHandle(message->easy_handle);
    const CURLcode result = message->data.result;
    curl_multi_remove_handle(multi_, message->easy_handle);
    if (!request) continue;
    Erase(active_, request);
    RequestProcess(request, result);
  }
  bool paused = !active_.empty();
  for (WebRequest* request : active_) paused = paused && !request->MaybeResume();
  all_paused_ = paused;

  if (!wait_.empty()) {
    AddWaiting();
    // More work than one pass takes: another pass follows, the poll thread
    // stays parked.
    EventQueue_AddProcess(nullptr, this, ProcessEvent);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    processed_ = true;
  }
  signal_.notify_all();
}

void WebPool::RequestProcess(WebRequest* request, CURLcode result) {
  int code = 0, extended = 0;
  request->GetErrorCode(code, extended);
  if (result != CURLE_OK && code == 0) request->SetErrorCode(web_error::kNetwork, result);
  NetworkLog::ScopedPush entry = NetworkLog::Get().PushOnExit(*request);
  if (request->RedirectMaybe()) {
    entry.PushNow();
    if (!RequestAdd(request)) RequestProcess(request, CURLE_FAILED_INIT);
    return;
  }
  RequestMaybeRaiseError(request);
  entry.PushNow();
  current_ = request;
  request->SetIsDone();
  if (current_ == request) {
    request->Reset(false);
    current_ = nullptr;
  }
}

bool WebPool::RequestMaybeRaiseError(WebRequest* request) {
  int code = 0, extended = 0;
  request->GetErrorCode(code, extended);
  if (code == 0) {
    code = request->GetHttpCode();
    if (code < 400) return false;
  }
  const std::string url = request->GetUrl();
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
    std::replace(key.begin(), key.end(), '-', '_');
    Dictionary_AddString(ids, key.c_str(), std::string_view(*value), nullptr);
  }
  if (request->report_error_)
    request->GetLog().LogError("WebGet error '{}' ({}:{}): ({}) ({}) ({})", url, ip, port, code, extended,
                               WebGet_TranslateError(code));
  NotificationCenter_FireAfterDelay("WebGetConnection", "Error", request->GetLog().GetInstanceId(), 0, info);
  Dictionary_Release(&info);
  return true;
}

}  // namespace core
