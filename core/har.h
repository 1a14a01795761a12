#pragma once
// The network log: every finished web request of the process as an entry
// of an HTTP Archive (HAR 1.2) file beside the program log, when the program
// runs with the switch "har" (its value, when a number, is the indentation
// width). Finished requests are copied on the main thread; a background
// thread appends them in batches, at most one batch at a time and at most
// every 3 seconds, and the file is a complete JSON document after every
// batch.
//
// Credential header values are masked as in the log dumps, the file is
// readable by its owner only, and text that is not valid UTF-8 is escaped.

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/webcache.h"
#include "core/webrequest.h"

namespace core {

class NetworkLog {
 public:
  struct Entry;

  // One entry of a finished transfer, taken when the scope begins (before a
  // retry changes the request) and written when it ends or at PushNow.
  class ScopedPush {
   public:
    explicit ScopedPush(const WebRequest& request);
    ~ScopedPush();
    ScopedPush(ScopedPush&& other) noexcept;
    ScopedPush(const ScopedPush&) = delete;
    ScopedPush& operator=(const ScopedPush&) = delete;
    ScopedPush& operator=(ScopedPush&&) = delete;
    // Pushes at once and detaches.
    void PushNow();

   private:
    std::unique_ptr<Entry> entry_;
  };

  static NetworkLog& Get();
  NetworkLog(const NetworkLog&) = delete;
  NetworkLog& operator=(const NetworkLog&) = delete;

  // Main thread; nothing happens unless the log is enabled.
  void Push(const WebRequest& request);
  ScopedPush PushOnExit(const WebRequest& request) { return ScopedPush(request); }
  void SetCreatorName(std::string_view name);
  void SetCreatorVersion(std::string_view version);

 private:
  NetworkLog();
  ~NetworkLog();
  friend struct NetworkLogTestAccess;

  static bool DumpEvent(void* log, void* data);
  void Dump();
  void RebuildHeader();
  void Write(std::vector<Entry> batch, std::string header, std::string path);
  void PushEntry(Entry entry);

  std::string creator_name_;
  std::string creator_version_;
  std::string header_;
  std::vector<Entry> pending_;
  bool write_scheduled_ = false;
  std::future<void> writer_;
  bool enabled_ = false;
  int indent_ = -1;
  bool has_entries_ = false;
  std::string path_;  // empty: next to the program log
  double batch_delay_ = 3;
};

// One finished request, as the writer needs it.
struct NetworkLog::Entry {
  std::string initiator;
  std::optional<int64_t> connection;
  int method = 0;
  std::string url;
  int http_version = 0;
  std::string request_headers;
  std::vector<uint8_t> request_body;
  int status = 0;
  std::string status_text;
  std::string response_headers;
  int64_t content_size = 0;
  int64_t compression = 0;
  std::string content_type;
  int64_t body_size = 0;
  std::string redirect_url;
  bool has_cache = false;
  std::optional<WebCacheHit> cache_before;
  std::optional<WebCacheHit> cache_after;
  std::string server_ip;
  WebRequestTimings timings;
};

namespace internal {

// Test seams: turn the log on with an indentation width and a file of its
// own, and set the pause before a batch (seconds); the switch and the log
// file name are not read then.
void NetworkLog_Configure(bool enabled, int indent, const std::string& path, double batchDelay);
// Waits for the running batch; true when nothing is pending or running.
bool NetworkLog_WaitIdle();
// The text of one entry as the file holds it.
std::string NetworkLog_FormatEntry(const NetworkLog::Entry& entry, int indent);
NetworkLog::Entry NetworkLog_MakeEntry(const WebRequest& request);

}  // namespace internal

}  // namespace core
