/*
 * Queues named events in memory and posts them in JSON batches to one endpoint from a background
 * task. SendEvent filters, stamps and queues; Process, called regularly, or Flush starts the
 * sender when none is running. The sender builds a batch, posts it with libcurl and repeats until
 * the queue is empty or a post fails. A failed batch stays built and its events stay queued and
 * marked, so a later run posts the same body. Init and Remove wait for the sender before they
 * replace or free its request.
 */
#include "core/analytics.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/class.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/expand.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/str.h"
#include "core/switches.h"
#include "core/sysinfo.h"
#include "core/time.h"
#include "core/webrequest.h"
#include "core/yaml.h"

namespace {

namespace merge = core::merge_flags;

// Deployments set "analytics.endPoint"; the default host is reserved and
// never answers.
constexpr const char* kDefaultEndpoint = "https://analytics.example.com/track/";
constexpr int kDefaultInterval = 300;
constexpr int kDefaultMaxEvents = 5000;
// The most events one POST carries: a queue of 250 goes out as 100, 100 and 50.
constexpr int kDefaultMaxSendEvents = 100;
// A stalled collector must not hold up shutdown for long.
constexpr int kDefaultRequestTimeout = 30;
// Longest sleep between two looks at a transfer, in milliseconds; socket activity ends it earlier.
constexpr int kPollMs = 100;

// Read at Init and again for each prepared request, so a new value takes effect with the next
// request and leaves a running one alone.
std::atomic<int> g_request_timeout{kDefaultRequestTimeout};

// A queue entry owns its dictionary, so whoever erases the entry releases it first. sending marks
// an event whose contents are in the built batch, and stays set when the post fails.
struct Event {
  void* dictionary = nullptr;
  bool sending = false;
};

// What a send works with, copied on the caller's thread when it starts.
struct SendConfig {
  std::string endpoint;
  std::string key;
  void* global = nullptr;  // copy of the global dictionary, or null
  int max_send_events = kDefaultMaxSendEvents;
  int send_interval = kDefaultInterval;
  bool verbose = false;
  // The config is shared by pointer and not copied: two copies of the struct would each release
  // the same handle.
  ~SendConfig() {
    if (global) Dictionary_Release(&global);
  }
};

// Tells whether plain http may be used for the host. Names are not resolved, so one that merely
// points to the local machine answers false.
bool IsLoopbackHost(std::string host) {
  if (core::StringCaseEqualTo()(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) return (ntohl(address.s_addr) >> 24) == 127;
  return false;
}

// The caller owns the copy and must release it.
void* CopyDictionary(void* source) {
  void* copy = Dictionary_Create();
  Dictionary_Merge(copy, source, merge::kOverwrite | merge::kSkipPrivate);
  return copy;
}

void ReleaseEvents(std::list<Event>& events) {
  for (Event& e : events) Dictionary_Release(&e.dictionary);
  events.clear();
}

// The single service behind the free functions below. SendRequest takes config_mutex_ while
// holding sender_mutex_, and may hold sender_mutex_ until the sender, which takes queue_mutex_,
// has ended. So sender_mutex_ comes first: never take it while holding one of the other two, nor
// on the sender's own thread.
class Analytics : public core::Trackable {
 public:
  static Analytics& Get() {
    // Made on first use and kept until the process ends.
    static Analytics* service = [] {
      // The fields every event gets.
      Dictionary_ShareKeys({"event", "machine", "session"});
      return new Analytics;
    }();
    return *service;
  }

  bool Init();
  bool Remove();
  bool LoadConfig(void* config);
  bool SetEnabled(bool enabled);
  bool SetKey(const char* key);
  bool SetEndpoint(const char* endpoint);
  bool Extend(void* values);
  // owned: info is an event root made to be sent, kept as it is.
  bool SendEvent(const char* name, void* info, bool owned = false);
  bool EventFilter(const char* name);
  bool Process();
  bool Flush(bool wait);
  bool Dump(void* out);
  bool FillCrashEvent(const char* format, const char* appVersion, void* out);
  // The pointer reads into the member string, so it holds until Init assigns the id again; Remove
  // leaves both ids as they are.
  const char* GetSessionId() const { return session_id_.c_str(); }
  const char* GetMachineId() const { return machine_id_.c_str(); }
  void* Global() {
    // Made on demand, so values can be added before Init. Remove releases the dictionary and a
    // later call makes another, so a handle must not be kept across Remove.
    if (!global_) global_ = Dictionary_Create();
    return global_;
  }
  core::MeterRW& RemoteMeter() { return remote_meter_; }
  uint64_t Changes() const { return changes_.load(); }
  core::internal::AnalyticsState State();
  void WaitForSender();

 private:
  Analytics() = default;

  int QueuedCount() const {
    std::shared_lock lock(queue_mutex_);
    return static_cast<int>(queue_.size());
  }
  // There is no default key, so nothing is sent until one is set. SendEvent asks only for
  // enabled_, which lets events collect in the meantime.
  bool Configured() const {
    std::lock_guard lock(config_mutex_);
    return !key_.empty() && !endpoint_.empty() && enabled_.load();
  }
  bool SenderRunning();
  void SendRequest(bool wait);
  void RunSender(std::shared_ptr<SendConfig> config);
  bool BuildBatch(const SendConfig& config);
  bool PrepareRequest(const SendConfig& config);
  int Transfer();
  void Succeeded();
  void Failed(int outcome, int interval);

  // Service state.
  core::WebRequest* request() { return request_.get(); }
  std::unique_ptr<core::WebRequest> request_;
  // The built batch as JSON, kept after a failed post so that the retry sends the same bytes.
  std::string post_body_;
  CURLM* multi_ = nullptr;
  void* global_ = nullptr;
  core::MeterRW remote_meter_;
  mutable std::shared_mutex filter_mutex_;
  std::vector<std::string> include_;
  std::vector<std::string> exclude_;
  void* send_list_ = nullptr;
  void* debug_file_ = nullptr;
  std::atomic<int> send_interval_{kDefaultInterval};
  std::atomic<int> max_events_{kDefaultMaxEvents};
  std::atomic<int> max_send_events_{kDefaultMaxSendEvents};
  std::atomic<int> last_send_error_{0};
  std::atomic<int> consecutive_failures_{0};
  // Zero means that no retry is scheduled.
  std::atomic<double> retry_time_{0};
  // 0 when no batch is built, 1 when post_body_ holds one that was not yet accepted. It is not
  // atomic: the sender changes it, and other threads may touch it only while no sender runs.
  int batch_state_ = 0;
  // The value of queue_epoch_ when the batch was built; a difference later means that its events
  // were dropped.
  uint64_t batch_epoch_ = 0;
  // Starts at zero, so the first Process with a queued event sends at once unless LoadConfig sets
  // an interval first.
  std::atomic<double> next_send_time_{0};
  mutable std::shared_mutex queue_mutex_;
  std::list<Event> queue_;
  // Bumped when the queue is emptied by an opt-out: a batch built before it
  // is never sent again.
  std::atomic<uint64_t> queue_epoch_{0};
  // Bumped by every change of the queue or of the global values.
  std::atomic<uint64_t> changes_{0};
  std::mutex sender_mutex_;
  std::future<void> sender_;
  mutable std::mutex config_mutex_;
  std::string endpoint_;
  std::string key_;
  std::string machine_id_;
  std::string session_id_;
  std::atomic<bool> overflow_warned_{false};
  std::atomic<bool> enabled_{true};
  std::atomic<bool> verbose_{false};
  bool curl_initialized_ = false;
};

bool Analytics::Init() {
  // A sender left from before would still be using the request that is replaced below.
  WaitForSender();
  {
    std::lock_guard lock(config_mutex_);
    endpoint_ = kDefaultEndpoint;
  }
  if (!send_list_) send_list_ = Dictionary_Create();
  Global();

  // Only a SHA-1 hash of the platform's id is kept and sent. Without such an id, the hash is taken
  // over the lower-cased MAC address and machine name.
  const std::string platformId = Platform_GetMachineId();
  if (!platformId.empty())
    machine_id_ = Hash_QuickString(&kSHA1Interface, platformId.data(), platformId.size());
  else
    machine_id_ = String_Expand("{SHA1:{Lower:{MACAddress}-{MachineName}}}", nullptr, nullptr);
  // An id passed on the command line lets several processes report under one session; an empty
  // value counts as none.
  if (auto session = CommandLine_GetFieldByName(nullptr, switches::kSession); session && !session->empty())
    session_id_ = *session;
  else
    session_id_ = String_Guid();
  core::LogDebug("Machine Id: %s", machine_id_.c_str());
  core::LogDebug("Session Id: %s", session_id_.c_str());

  // curl counts its global initialisations, so the flag holds a repeated Init to one, matching the
  // single cleanup in Remove.
  if (!curl_initialized_) {
    curl_global_init(CURL_GLOBAL_ALL);
    curl_initialized_ = true;
  }
  if (!multi_) multi_ = curl_multi_init();
  request_.reset();
  request_ = core::WebRequest::GetCreator()("analytics", nullptr, nullptr);
  if (request_) {
    request_->network_meter_.SetParent(remote_meter_);
    // The sender's thread changes from run to run; a process share would be
    // touched from two threads at once.
    request_->use_share_ = false;
    request_->timeout_ = g_request_timeout.load();
  }

  verbose_ = Log_IsVerboseLevel("Analytics", 1);
  // The file is truncated at each Init. If it cannot be opened, that is logged and Init still
  // succeeds.
  if (CommandLine_IsFieldSet(nullptr, switches::kDebugAnalytics)) {
    verbose_ = true;
    if (debug_file_) File_Delete(&debug_file_);
    debug_file_ = File_Create();
    const std::string path = core::Log().GetFilename("analytics.yaml");
    if (!File_Open(debug_file_, path.c_str(), core::file_mode::kWrite | core::file_mode::kTruncate)) {
      core::LogError("Failed to open analytics debug file");
      File_Delete(&debug_file_);
    }
  }
  return true;
}

// Sends what it can, then puts the settings back to their defaults so that Init can run again. The
// result tells whether the flush emptied the queue; what is still queued after that is discarded.
// This blocks until the sender has ended.
bool Analytics::Remove() {
  const bool configured = Configured();
  const bool flushed = Flush(true);
  WaitForSender();
  const int left = QueuedCount();
  // Events left over without a key or an endpoint, or while disabled, are no failure, as there was
  // nowhere to send them.
  if (left > 0 && configured)
    core::LogError("Failed to send %zu analytics events (%d)", static_cast<size_t>(left), last_send_error_.load());
  {
    std::unique_lock lock(queue_mutex_);
    ReleaseEvents(queue_);
    ++queue_epoch_;
    ++changes_;
  }
  last_send_error_ = 0;
  consecutive_failures_ = 0;
  retry_time_ = 0;
  next_send_time_ = 0;
  send_interval_ = kDefaultInterval;
  max_events_ = kDefaultMaxEvents;
  max_send_events_ = kDefaultMaxSendEvents;
  overflow_warned_ = false;
  batch_state_ = 0;
  post_body_.clear();
  {
    std::lock_guard lock(config_mutex_);
    endpoint_.clear();
    key_.clear();
  }
  enabled_ = true;
  // The request goes before the multi handle it was added to, and both go before curl's global
  // cleanup.
  request_.reset();
  if (multi_) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  if (curl_initialized_) curl_global_cleanup();
  curl_initialized_ = false;
  if (debug_file_) File_Delete(&debug_file_);
  {
    std::unique_lock lock(filter_mutex_);
    include_.clear();
    exclude_.clear();
  }
  if (global_) Dictionary_Release(&global_);
  if (send_list_) Dictionary_Release(&send_list_);
  remote_meter_.Reset();
  return flushed;
}

// Collects the strings of the list at path; a path that is missing or holds no list gives an empty
// vector. Answering true keeps the enumeration going.
std::vector<std::string> StringList(void* config, const char* path) {
  std::vector<std::string> out;
  void* list = nullptr;
  if (!Dictionary_GetListByPath(config, path, &list)) return out;
  Dictionary_EnumerateListString(list, nullptr, [&](const std::string& text) {
    out.push_back(text);
    return true;
  });
  return out;
}

// Settings that config lacks keep their present value, so several configurations can be applied
// one after another.
bool Analytics::LoadConfig(void* config) {
  core::CheckPointer(config);
  bool flag = true;
  if (Dictionary_GetBooleanByPath(config, "analytics.enabled", &flag)) SetEnabled(flag);
  if (const auto& endpoint = Dictionary_GetStringByPath(config, "analytics.endPoint")) SetEndpoint(endpoint->c_str());
  if (const auto& key = Dictionary_GetStringByPath(config, "analytics.key")) SetKey(key->c_str());
  {
    std::unique_lock lock(filter_mutex_);
    // A list in config replaces the old patterns and is not added to them; an empty list therefore
    // clears them.
    if (Dictionary_ContainsPath(config, "analytics.excludeEvents"))
      exclude_ = StringList(config, "analytics.excludeEvents");
    if (Dictionary_ContainsPath(config, "analytics.includeEvents"))
      include_ = StringList(config, "analytics.includeEvents");
    // Added after the lists, because a list found above replaces the whole vector. Matching
    // ignores case, so this also covers the "CrashDump" name that FillCrashEvent writes.
    if (Dictionary_GetBooleanByPath(config, "analytics.crashDump", &flag) && !flag) exclude_.push_back("crashDump");
    if (Dictionary_GetBooleanByPath(config, "analytics.sendWebGetXCache", &flag) && !flag)
      exclude_.push_back("webGetXCache");
  }
  int32_t value = 0;
  // Limits below 1 become 1. With a batch limit of 0, BuildBatch would take no event and nothing
  // would ever go out.
  if (Dictionary_GetInt32ByPath(config, "analytics.maxEvents", &value)) max_events_ = std::max(value, 1);
  if (Dictionary_GetInt32ByPath(config, "analytics.maxSendEvents", &value)) max_send_events_ = std::max(value, 1);
  if (Dictionary_GetInt32ByPath(config, "analytics.sendInterval", &value)) {
    // Counts the new interval from now, replacing the due time that was set before.
    send_interval_ = value;
    next_send_time_ = Time_GetCurrent() + value;
  }
  return true;
}

// Opting out drops the queued events and moves the epoch, so a failed batch that waits for its
// retry is dropped too. A post already under way runs to its end.
bool Analytics::SetEnabled(bool enabled) {
  if (!enabled) {
    std::unique_lock lock(queue_mutex_);
    ReleaseEvents(queue_);
    ++queue_epoch_;
    ++changes_;
    last_send_error_ = 0;
    consecutive_failures_ = 0;
  }
  enabled_ = enabled;
  return true;
}

bool Analytics::SetKey(const char* key) {
  std::lock_guard lock(config_mutex_);
  key_ = key ? key : "";
  return true;
}

bool Analytics::SetEndpoint(const char* endpoint) {
  std::lock_guard lock(config_mutex_);
  endpoint_ = endpoint ? endpoint : "";
  return true;
}

// The values join an event when its batch is built, not when it is queued, so they also reach
// events already waiting. A batch that is already built keeps the older values.
bool Analytics::Extend(void* values) {
  core::CheckPointer(values);
  Dictionary_Merge(Global(), Dictionary_SkipRoot(values), merge::kOverwrite);
  ++changes_;
  return true;
}

// Include patterns are tried first and win over exclude patterns. They do not shut out other
// names: one that matches neither list passes.
bool Analytics::EventFilter(const char* name) {
  core::CheckPointer(name);
  std::shared_lock lock(filter_mutex_);
  for (const std::string& pattern : include_)
    if (String_CompareWildcardWithoutCase(name, pattern.c_str())) return true;
  for (const std::string& pattern : exclude_)
    if (String_CompareWildcardWithoutCase(name, pattern.c_str())) return false;
  return true;
}

// Queues an event and sends nothing itself. With owned set, info belongs to this call even when
// the event is refused, hence the release before returning false; otherwise info is copied and
// stays the caller's.
bool Analytics::SendEvent(const char* name, void* info, bool owned) {
  core::CheckPointer(name);
  if (!enabled_ || !EventFilter(name)) {
    if (owned) Dictionary_Release(&info);
    return false;
  }
  void* event = owned ? info : Dictionary_Create();
  if (info && !owned) Dictionary_Merge(event, info, merge::kOverwrite);
  // Written after the merge, so fields of the same name in info cannot replace the event's name or
  // ids.
  Dictionary_SetStringByKey(event, "event", name);
  Dictionary_SetStringByKey(event, "machine", machine_id_.c_str());
  Dictionary_SetStringByKey(event, "session", session_id_.c_str());
  void* arguments = nullptr;
  void* extra = nullptr;
  // Moves arguments.analytics up to the event's own "analytics" entry, where BuildBatch later adds
  // the global values. The strings are expanded now, so they show the state at the time of the
  // event.
  if (Dictionary_GetDictionaryByKey(event, "arguments", &arguments) &&
      Dictionary_GetDictionaryByKey(arguments, "analytics", &extra)) {
    void* own = nullptr;
    Dictionary_EnsureDictionary(event, "analytics", nullptr, &own);
    Dictionary_Merge(own, extra, merge::kOverwrite);
    String_ExpandDictionary(own, nullptr, nullptr);
    Dictionary_RemoveByKey(arguments, "analytics");
  }

  // The event is complete before the lock is taken, so expansion holds up no one and the sender
  // never sees half an event.
  std::unique_lock lock(queue_mutex_);
  const int limit = max_events_.load();
  // A loop, since the limit may have been lowered below the present size. The oldest event of the
  // same name goes first, otherwise the oldest of all: with a limit of 3 and a, b, a queued, a new
  // b drops the old b, while a new c drops the first a.
  while (!queue_.empty() && static_cast<int>(queue_.size()) >= limit) {
    // Warns once, then stays quiet until a batch gets through and Succeeded clears the flag.
    if (!overflow_warned_.exchange(true)) core::LogWarning("Analytics event count exceeds max size (%d)", limit);
    auto victim = std::find_if(queue_.begin(), queue_.end(), [&](const Event& e) {
      // By pointer: a reference would leave a copy of the name in every
      // queued event.
      const char* queuedName = nullptr;
      return Dictionary_GetStringPtrByKey(e.dictionary, "event", &queuedName) && std::strcmp(queuedName, name) == 0;
    });
    if (victim == queue_.end()) victim = queue_.begin();
    Dictionary_Release(&victim->dictionary);
    queue_.erase(victim);
  }
  queue_.push_back(Event{event, false});
  ++changes_;
  return true;
}

// A wait of zero only polls. A finished sender whose future was not collected yet counts as not
// running.
bool Analytics::SenderRunning() {
  std::lock_guard lock(sender_mutex_);
  return sender_.valid() && sender_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Meant to be called repeatedly; true means that there is still something to send or a sender at
// work.
bool Analytics::Process() {
  if (!Configured()) return false;
  const int queued = QueuedCount();
  if (queued > 0) {
    const double now = Time_GetCurrent();
    const double retry = retry_time_.load();
    // One of three reasons is enough: the interval has passed, a full batch is waiting, or a
    // scheduled retry is due.
    if ((now >= next_send_time_.load() || queued >= max_send_events_.load() || (retry > 0 && now >= retry)) &&
        !SenderRunning())
      SendRequest(false);
  }
  return QueuedCount() > 0 || SenderRunning();
}

// Ignores the interval and the retry time. Without wait it only starts the sender, so the result
// is usually false while events are on their way.
bool Analytics::Flush(bool wait) {
  if (Configured() && QueuedCount() > 0) SendRequest(wait);
  return QueuedCount() == 0;
}

// Starts a sender unless one is running or Init has not made the request and the multi handle.
// With wait it then blocks on whichever sender there is, including one that was started earlier.
void Analytics::SendRequest(bool wait) {
  std::unique_lock lock(sender_mutex_);
  // get() leaves the future invalid, which is what the next test takes as free to start.
  if (sender_.valid() && sender_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) sender_.get();
  if (!sender_.valid() && request_ && multi_) {
    // Set when the send starts, whatever its outcome; a failed send gets its earlier second chance
    // through retry_time_.
    next_send_time_ = Time_GetCurrent() + send_interval_.load();
    auto config = std::make_shared<SendConfig>();
    {
      std::lock_guard configLock(config_mutex_);
      config->endpoint = endpoint_;
      config->key = key_;
    }
    // Copied here so that the sender's thread never reads global_, which callers may change
    // meanwhile.
    if (global_ && Dictionary_ItemGetCount(global_) > 0) config->global = CopyDictionary(global_);
    config->max_send_events = max_send_events_.load();
    config->send_interval = send_interval_.load();
    config->verbose = verbose_.load();
    sender_ = std::async(std::launch::async, [this, config] { RunSender(config); });
  }
  if (wait && sender_.valid()) {
    sender_.wait();
    sender_.get();
  }
}

void Analytics::WaitForSender() {
  std::lock_guard lock(sender_mutex_);
  if (sender_.valid()) sender_.get();
}

// Fills send_list_ with one list of copied events, up to the batch limit and oldest first, and
// turns it into post_body_. False means there was nothing to take, which ends the run without an
// error.
bool Analytics::BuildBatch(const SendConfig& config) {
  Dictionary_Reset(send_list_);
  void* list = nullptr;
  Dictionary_AddList(send_list_, nullptr, &list, nullptr);
  int count = 0;
  {
    std::unique_lock lock(queue_mutex_);
    // Read under the same lock as the events, so an opt-out falls either wholly before this batch
    // or wholly after it.
    batch_epoch_ = queue_epoch_.load();
    for (Event& e : queue_) {
      if (count >= config.max_send_events) break;
      if (e.sending) continue;
      void* copy = Dictionary_AddDictionary(list, nullptr, nullptr);
      Dictionary_Merge(copy, e.dictionary, merge::kOverwrite | merge::kSkipPrivate);
      if (config.global) {
        void* extra = nullptr;
        Dictionary_EnsureDictionary(copy, "analytics", nullptr, &extra);
        // Merged without kOverwrite, so a value that the event brought itself wins over a global
        // one of the same name.
        Dictionary_Merge(extra, config.global, merge::kSkipPrivate);
        String_ExpandDictionary(extra, nullptr, nullptr);
      }
      // Succeeded erases exactly the marked events; those queued during the post stay for the next
      // batch.
      e.sending = true;
      ++count;
    }
  }
  if (count == 0) return false;
  std::ostringstream json;
  json << core::JSON(send_list_, true);
  post_body_ = json.str();
  if (config.verbose) {
    core::LogDebug("Analytics - Sending events:");
    Dictionary_Dump(send_list_);
  }
  if (debug_file_) core::YAML(send_list_).SaveStream(File_GetStreamHandle(debug_file_));
  return true;
}

// Sets up the shared request for post_body_ and adds it to the multi handle. On false, the request
// holds the error code that RunSender reads.
bool Analytics::PrepareRequest(const SendConfig& config) {
  core::WebRequest* r = request();
  // A handle left in the multi by an earlier run must come out before it is reset and added again.
  r->RemoveFromMulti(multi_);
  r->Reset(true);
  r->SetUrl(config.endpoint.c_str());
  // The batch carries the key and the machine's identity: never to a host
  // other than the configured https one (or a loopback test server).
  if (!core::internal::Analytics_EndpointAllowed(r->GetUrl().c_str())) {
    core::LogError("Analytics endpoint refused: only https is used (%s)", r->GetUrl().c_str());
    r->SetErrorCode(core::WebRequest::kErrorNetwork, CURLE_UNSUPPORTED_PROTOCOL);
    return false;
  }
  r->type_ = core::WebRequest::kPost;
  r->timeout_ = g_request_timeout.load();
  r->SetPostData(reinterpret_cast<const uint8_t*>(post_body_.data()), static_cast<int>(post_body_.size()));
  r->SetHeaderValue("Content-Type", "application/json", true);
  r->SetHeaderValue("X-Api-Key", config.key, true);
  if (!r->AddToMulti(multi_)) {
    int code = 0, extended = 0;
    r->GetErrorCode(code, extended);
    // Gives a failure without a code one of its own, since RunSender would take 0 for success.
    if (code == 0) r->SetErrorCode(core::WebRequest::kErrorNetwork, CURLE_FAILED_INIT);
    return false;
  }
  return true;
}

// Runs the prepared request to its end, following redirects; answers the
// outcome (0 for success).
int Analytics::Transfer() {
  core::WebRequest* r = request();
  int redirects = 0;
  // Each pass is one hop of a redirect chain. It first waits for the proxy lookup, as the transfer
  // cannot go on without it.
  for (;;) {
    while (r->ShouldWaitForProxy()) curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    int running = 0;
    for (;;) {
      if (curl_multi_perform(multi_, &running) != CURLM_OK) break;
      if (running == 0) break;
      curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      // The HTTP status is judged further down; only transfer errors are recorded here, and an
      // error the request already holds is kept.
      if (message->msg != CURLMSG_DONE || message->data.result == CURLE_OK) continue;
      int code = 0, extended = 0;
      r->GetErrorCode(code, extended);
      if (code == 0) r->SetErrorCode(core::WebRequest::kErrorNetwork, message->data.result);
    }
    r->RemoveFromMulti(multi_);
    int code = 0, extended = 0;
    r->GetErrorCode(code, extended);
    const int status = r->GetHttpCode();
    if (code == 0 && (status == 301 || status == 302 || status == 303 || status == 307)) {
      const std::string target = r->GetRedirectUrl();
      // No error code is set for a refused target, so the redirect's own status, 302 say, becomes
      // the outcome and the batch counts as failed.
      if (!target.empty() && !core::internal::Analytics_EndpointAllowed(target.c_str())) {
        core::LogError("Analytics redirect refused: only https is used (%s)", target.c_str());
      } else if (++redirects > r->limit_redirects_) {
        // With a limit of 5, five redirects are followed and the sixth ends the transfer.
        core::LogError("Redirect limit reached [%d > %d]", redirects, r->limit_redirects_);
        r->SetErrorCode(core::WebRequest::kErrorRedirectLimit, 0);
      } else if (r->RedirectMaybe()) {
        // The batch goes to the new address as a POST again: a redirect
        // that turned it into a GET would drop it while answering 2xx.
        if (status != 307) r->Reset(true);
        r->network_meter_.ResetCounters();
        if (r->AddToMulti(multi_)) continue;
        r->GetErrorCode(code, extended);
        if (code == 0) r->SetErrorCode(core::WebRequest::kErrorNetwork, CURLE_FAILED_INIT);
      }
    }
    r->SetIsDone();
    r->GetErrorCode(code, extended);
    // A network error is answered by its curl code where there is one, so last_send_error_ may
    // hold a curl code, an HTTP status or one of the request's own codes.
    if (code == core::WebRequest::kErrorNetwork) return extended != 0 ? extended : code;
    if (code != 0) return code;
    const int finalStatus = r->GetHttpCode();
    // 204 gives 0 and 500 gives 500. Having no status at all counts as a network error, so it
    // cannot pass for success.
    return finalStatus >= 200 && finalStatus <= 299 ? 0 : (finalStatus != 0 ? finalStatus : core::WebRequest::kErrorNetwork);
  }
}

// Runs on the sender's thread. If an opt-out emptied the queue during the post, no marked event is
// left, and newer ones are untouched.
void Analytics::Succeeded() {
  batch_state_ = 0;
  overflow_warned_ = false;
  last_send_error_ = 0;
  consecutive_failures_ = 0;
  // A success ends the retry schedule; sends are due by interval again.
  retry_time_ = 0;
  std::unique_lock lock(queue_mutex_);
  ++changes_;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->sending) {
      Dictionary_Release(&it->dictionary);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
}

// The delay comes from the failures before this one, so a first failure may be retried at the next
// Process. batch_state_ stays 1, which keeps the batch for that retry.
void Analytics::Failed(int outcome, int interval) {
  const int before = consecutive_failures_.load();
  retry_time_ = Time_GetCurrent() + core::internal::Analytics_RetryDelay(before, interval);
  last_send_error_ = outcome;
  ++consecutive_failures_;
}

// The background task: one batch per pass until the queue is empty, a post fails or analytics is
// disabled. A batch left by a failed run is posted before a new one is built.
void Analytics::RunSender(std::shared_ptr<SendConfig> config) {
  for (;;) {
    if (!enabled_) return;
    // A batch built before an opt-out is never sent again.
    if (batch_state_ == 1 && batch_epoch_ != queue_epoch_.load()) batch_state_ = 0;
    if (batch_state_ == 0) {
      if (!BuildBatch(*config)) return;
      batch_state_ = 1;
    }
    int outcome = 0;
    if (PrepareRequest(*config)) {
      outcome = Transfer();
    } else {
      int code = 0, extended = 0;
      request()->GetErrorCode(code, extended);
      // PrepareRequest failed before any transfer; its error is mapped as Transfer maps its own.
      outcome = code == core::WebRequest::kErrorNetwork && extended != 0 ? extended : code;
    }
    if (outcome != 0) {
      Failed(outcome, config->send_interval);
      return;
    }
    Succeeded();
    std::shared_lock lock(queue_mutex_);
    if (queue_.empty()) return;
  }
}

// Appends copies of the queued events to out, including those in a batch being sent, and leaves
// the queue as it is.
bool Analytics::Dump(void* out) {
  core::CheckPointer(out);
  std::unique_lock lock(queue_mutex_);
  for (const Event& e : queue_) {
    void* copy = Dictionary_AddDictionary(out, nullptr, nullptr);
    Dictionary_Merge(copy, e.dictionary, merge::kOverwrite | merge::kSkipPrivate);
    if (global_ && Dictionary_ItemGetCount(global_) > 0) {
      void* extra = nullptr;
      Dictionary_EnsureDictionary(copy, "analytics", nullptr, &extra);
      Dictionary_Merge(extra, global_, merge::kOverwrite | merge::kSkipPrivate);
      String_ExpandDictionary(extra, nullptr, nullptr);
    }
  }
  return true;
}

// Only fills the caller's dictionary; the event is neither filtered nor queued here.
bool Analytics::FillCrashEvent(const char* format, const char* appVersion, void* out) {
  core::CheckPointer(out);
  Dictionary_SetStringByKey(out, "event", "CrashDump");
  Dictionary_SetStringByKey(out, "format", format ? format : "");
  Dictionary_SetStringByKey(out, "session", session_id_.c_str());
  Dictionary_SetStringByKey(out, "appVersion", appVersion ? appVersion : "");
  Dictionary_SetStringByKey(out, "os", Platform_GetName().c_str());
  Dictionary_SetStringByKey(out, "osVersion", Platform_GetVersion().c_str());
  if (global_ && Dictionary_ItemGetCount(global_) > 0) {
    void* extra = nullptr;
    Dictionary_EnsureDictionary(out, "analytics", nullptr, &extra);
    Dictionary_Merge(extra, global_, merge::kOverwrite | merge::kSkipPrivate);
  }
  return true;
}

core::internal::AnalyticsState Analytics::State() {
  core::internal::AnalyticsState state;
  {
    std::shared_lock lock(queue_mutex_);
    state.queued = static_cast<int>(queue_.size());
    for (const Event& e : queue_) state.sending += e.sending ? 1 : 0;
  }
  state.senderRunning = SenderRunning();
  // Read only with no sender running, as batch_state_ belongs to the sender; otherwise the default
  // stays.
  if (!state.senderRunning) state.batchState = batch_state_;
  state.lastSendError = last_send_error_;
  state.consecutiveFailures = consecutive_failures_;
  state.retryTime = retry_time_;
  state.nextSendTime = next_send_time_;
  return state;
}

}  // namespace

bool Analytics_Init() { return Analytics::Get().Init(); }
bool Analytics_Remove() { return Analytics::Get().Remove(); }
bool Analytics_LoadConfigFromDictionary(void* config) { return Analytics::Get().LoadConfig(config); }
bool Analytics_SetEnabled(bool enabled) { return Analytics::Get().SetEnabled(enabled); }
bool Analytics_SetKey(const char* key) { return Analytics::Get().SetKey(key); }
bool Analytics_SetEndpoint(const char* endpoint) { return Analytics::Get().SetEndpoint(endpoint); }
bool Analytics_Extend(void* values) { return Analytics::Get().Extend(values); }
bool Analytics_SendEvent(const char* name, void* info) { return Analytics::Get().SendEvent(name, info); }

namespace core::internal {
// The caller's pointer is cleared first, so the event is given away even if it is filtered out. A
// null event is sent with just the name and the ids.
bool Analytics_SendOwnedEvent(const char* name, void** event) {
  core::CheckPointer(event);
  void* taken = *event;
  *event = nullptr;
  if (!taken) return Analytics::Get().SendEvent(name, nullptr);
  return Analytics::Get().SendEvent(name, taken, true);
}
}  // namespace core::internal

// Entries that are not dictionaries or have no string under "event" are skipped. The result is
// true even if none was queued.
bool Analytics_SendEventMultiple(void* list) {
  core::CheckPointer(list);
  Analytics& service = Analytics::Get();
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more && item;
       more = Dictionary_ItemGetNext(list, item, &item)) {
    void* event = nullptr;
    if (!Dictionary_ItemGetDictionaryHandle(list, item, &event) || !event) continue;
    if (Dictionary_ItemGetType(list, item) != core::dictionary_kind::kDictionary) continue;
    int kind = 0;
    const char* name = nullptr;
    if (!Dictionary_GetTypeByKey(event, "event", &kind) || kind != core::dictionary_kind::kString) continue;
    if (!Dictionary_GetStringPtrByKey(event, "event", &name) || !name) continue;
    // The event is copied, so the list stays the caller's, and name may point into it during the
    // call.
    service.SendEvent(name, event);
  }
  return true;
}

bool Analytics_EventFilter(const char* name) { return Analytics::Get().EventFilter(name); }
bool Analytics_Process() { return Analytics::Get().Process(); }
bool Analytics_Flush(bool wait) { return Analytics::Get().Flush(wait); }
bool Analytics_Dump(void* out) { return Analytics::Get().Dump(out); }
bool Analytics_FillCrashEvent(const char* format, const char* appVersion, void* out) {
  return Analytics::Get().FillCrashEvent(format, appVersion, out);
}
const char* Analytics_GetSessionId() { return Analytics::Get().GetSessionId(); }
const char* Analytics_GetMachineId() { return Analytics::Get().GetMachineId(); }
const char* Analytics_GetInstanceId() { return Analytics::Get().GetInstanceId(); }
void* Analytics_GetGlobalDictionaryHandle() { return Analytics::Get().Global(); }
core::MeterRW& Analytics_GetRemoteMeterRW() { return Analytics::Get().RemoteMeter(); }
uint64_t Analytics_GetChangeCount() { return Analytics::Get().Changes(); }

namespace core::internal {

// Delay before the next try, doubling with each failure in a row: 0, 15, 30, 60, 120, 240. The
// exponent stops at 8, which makes 3840 the longest.
double Analytics_RetryDelay(int failuresBefore, int sendInterval) {
  if (failuresBefore <= 0) return 0;
  const double delay = 15.0 * std::ldexp(1.0, std::min(failuresBefore - 1, 8));
  // A retry never waits longer than the normal interval: with 300, the step to 480 becomes 300. An
  // interval of zero or less sets no such limit.
  if (sendInterval > 0 && sendInterval < delay) return sendInterval;
  return delay;
}

// Allows https to any host and http to a loopback host only. It is asked for the endpoint before
// each post and for each redirect target.
bool Analytics_EndpointAllowed(const char* url) {
  if (!url || !*url) return false;
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool allowed = false;
  char* scheme = nullptr;
  char* host = nullptr;
  // With no flags, curl guesses no scheme, so "example.com/track" is refused along with text that
  // does not parse.
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    if (core::StringCaseEqualTo()(scheme, "https"))
      allowed = true;
    else if (core::StringCaseEqualTo()(scheme, "http"))
      allowed = IsLoopbackHost(host);
  }
  // Both pointers may still be null here, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return allowed;
}

AnalyticsState Analytics_GetState() { return Analytics::Get().State(); }
void Analytics_SetRequestTimeout(int seconds) { g_request_timeout = seconds; }
void Analytics_WaitForSender() { Analytics::Get().WaitForSender(); }

}  // namespace core::internal
