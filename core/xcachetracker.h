#pragma once
// The process-wide record of how content delivery networks answered: every
// finished network response's host and header block are handed to it. It
// recognises the cache-status headers of three CDN families (Akamai's
// X-Cache and X-Cache-Remote, Fastly's X-Cache with X-Served-By, and
// LimeLight's X-Cache lines), counts requests and bytes per host and per
// chain of cache layers and verdicts, and at shutdown sends one analytics
// event "WebGetXCache" per counted chain and, with the switch "xcache",
// writes the statistics beside the log file (".xcache.json").
//
// Statistics: host -> server 1 -> verb 1 -> ... -> server n -> verb n ->
// {"requests", "bytes", "responsesWithBytes"}. Totals: host -> verb 1 -> ...
// -> verb n = requests. Since any server can steer the tree, a chain keeps at
// most kMaxLayers layers and the tree at most kMaxHosts hosts with
// kMaxChainsPerHost chains each. Any thread may call in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class XCacheTracker {
 public:
  // One cache layer's report: the cache server and its verdict.
  struct XCacheHeader {
    std::string server;
    std::string verb;
  };

  static constexpr int kMaxLayers = 8;
  static constexpr int kMaxHosts = 256;
  static constexpr int kMaxChainsPerHost = 64;

  static XCacheTracker& Get();
  // Ends the process-wide tracker and releases the totals (the next Get
  // starts afresh): at shutdown, once no transfer is left to report.
  static void Remove();
  // A tracker of its own (tests); the totals are shared by all trackers.
  XCacheTracker();
  ~XCacheTracker();
  XCacheTracker(const XCacheTracker&) = delete;
  XCacheTracker& operator=(const XCacheTracker&) = delete;

  // Counts one response; true when a CDN family's headers were recognised.
  bool ReadHeaders(const char* host, std::string_view headers);
  // One "WebGetXCache" event per counted chain; true when any host was seen.
  bool SendAnalyticsEvent();
  // Logs the trees; with the switch "xcache" also writes the statistics.
  void Dump() const;

  // "TCP_HIT from server (comment)": the verb, "from", the server.
  static bool ParseFromVerbHeader(std::string_view text, XCacheHeader& out);

 private:
  bool ReadAkamaiHeaders(const char* host, std::string_view headers, int64_t contentLength);
  bool ReadFastlyHeaders(const char* host, std::string_view headers, int64_t contentLength);
  bool ReadLimeLightHeaders(const char* host, std::string_view headers, int64_t contentLength);
  static std::vector<XCacheHeader> ReadBasicHeaders(std::string_view headers);
  void MergeHeaderChain(void* statistics, const char* host, int64_t contentLength,
                        std::vector<XCacheHeader> chain);
  static void MergeHeaderVerb(void* verbNode, int64_t contentLength);
  void* Statistics() const;

  void* root_ = nullptr;
};

}  // namespace core
