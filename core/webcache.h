#pragma once
// The in-memory response cache: named stores of whole HTTP responses (the
// header block directly followed by the body), each with a byte budget,
// least-recently-used eviction and expiry after the response's max-age (or
// the store's minimum age when that is longer). Requests that want the same
// URL at the same time are served by one fetch: the first becomes the
// filler of a pending item, the others wait until it is committed.
//
// Keys are URLs whose scheme and host compare without case and whose path
// and query compare exactly. Only a GET without a range fills an item, and
// only a 2xx, 301, 302, 303 or 307 answer is committed; a refill (after a
// revalidation) is a new item swapped in at its commit, so nobody ever reads
// a half-written response. One process-wide mutex guards every store; item
// data are written by the one filler before the commit and only read after.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/log.h"

namespace core {

class WebCacheStore;

class WebCacheItem : public std::enable_shared_from_this<WebCacheItem> {
 public:
  enum Directive : int { kCache = 0, kRevalidate = 1, kNoStore = 2 };

  WebCacheItem(const Printable* parent, Directive directive, const char* url);
  ~WebCacheItem();
  WebCacheItem(const WebCacheItem&) = delete;
  WebCacheItem& operator=(const WebCacheItem&) = delete;

  // The response's header block: its Cache-Control (or Pragma) decides the
  // directive and the max-age; the data becomes the block.
  void WriteHeaders(std::string_view block);
  // Replaces the max-age the header block gave (seconds, not negative).
  void SetMaxAge(int64_t seconds) { max_age_ = seconds < 0 ? 0 : seconds; }
  void Write(const uint8_t* data, size_t size);
  // Makes the item readable under the URL it was created for (anything
  // else is a programming error and ends the process).
  void Commit(const char* url);
  void Discard();
  void Invalidate();
  // Forgets its store (expired or evicted).
  void Expire();
  // A revalidation answered 304: the entry counts as committed now.
  void Freshen();
  const std::string& Data() const { return data_; }
  const std::string& Data(bool countHit);

  Directive GetDirective() const { return directive_; }
  int64_t GetMaxAge() const { return max_age_; }
  int64_t GetHits() const { return hits_.load(); }
  double GetLastAccess() const { return last_access_.load(); }
  double GetCommitTime() const { return commit_time_.load(); }
  const std::string& GetETag() const { return etag_; }
  // The Last-Modified value of the committed response; empty when none.
  std::string GetLastModified() const;
  bool IsValid() const { return valid_.load(); }
  bool IsCommitted() const { return committed_.load(); }
  const std::string& GetKey() const { return key_; }
  Printable& GetLog() { return log_; }

 private:
  friend class WebCacheStore;

  Printable log_;
  WebCacheStore* store_ = nullptr;  // under the store mutex
  std::string key_;
  int64_t max_age_ = 10;
  std::atomic<int64_t> hits_{0};
  std::atomic<double> last_access_{0};
  std::atomic<double> commit_time_{0};
  Directive directive_;
  std::string data_;
  std::string etag_;
  size_t counted_size_ = 0;  // what the store's total holds for it
  std::atomic<bool> valid_{true};
  std::atomic<bool> committed_{false};
};

class WebCacheStore {
 public:
  static constexpr uint32_t kDefaultMaxSize = 0x2000000;

  // The store of that name (compared exactly), created with the defaults.
  static WebCacheStore* Add(const char* name);
  static WebCacheStore* Get(const char* name);
  static void Shutdown();
  // Expires due entries of every store whose next expiry has come (of
  // every store with all).
  static void ExpireAll(bool all);
  // Counts commits of every store, so that waiters can be looked at again.
  static uint64_t CommitCount();
  // The cache key of a URL: scheme and host in lower case, the rest exact.
  static std::string Key(std::string_view url);

  explicit WebCacheStore(const char* name);
  ~WebCacheStore();
  WebCacheStore(const WebCacheStore&) = delete;
  WebCacheStore& operator=(const WebCacheStore&) = delete;

  // Single flight: {wait, item}. Without an item, or with an invalid one, a
  // new item is made and the caller fills it (wait false); a committed item
  // is read (wait false); an item still being filled makes the caller wait.
  std::pair<bool, std::shared_ptr<WebCacheItem>> WaitOne(const char* url);
  // The committed, valid item of the URL, or null; nothing is created.
  std::shared_ptr<WebCacheItem> Find(const char* url);
  // A new item for refilling the URL's entry (after a revalidation or for
  // a response that was not to be stored): it takes the entry's place at
  // its commit, so the entry stays readable meanwhile.
  std::shared_ptr<WebCacheItem> Refill(const char* url);
  void Committed(WebCacheItem& item, const char* url);
  // Drops the URL's committed entry (a document found bad after its
  // transfer must not be served again); an entry being filled stays.
  bool Drop(const char* url);
  void Expire(double now);

  void SetMinAge(int64_t seconds);
  void SetMaxSize(uint32_t bytes);
  void SetDirective(WebCacheItem::Directive directive);
  int64_t GetMinAge() const;
  uint32_t GetMaxSize() const;
  size_t GetTotalSize() const;
  double GetNextExpiry() const;
  size_t GetEntryCount() const;
  const Printable& GetLog() const { return log_; }

 private:
  struct Entry {
    std::shared_ptr<WebCacheItem> item;
    bool in_lru = false;
    std::list<std::string>::iterator lru;
  };

  void ExpireLocked(double now);
  void Remove(std::unordered_map<std::string, Entry>::iterator it);
  void DropFromLru(Entry& entry);
  void Touch(const std::string& key, Entry& entry);

  Printable log_;
  double next_expiry_;
  int64_t min_age_ = 0;
  uint32_t max_size_ = kDefaultMaxSize;
  size_t total_size_ = 0;
  WebCacheItem::Directive directive_ = WebCacheItem::kCache;
  std::unordered_map<std::string, Entry> items_;
  std::list<std::string> lru_;  // least recently used first
};

// The cache entry a request found; a hit count below 0 means none.
struct WebCacheHit {
  int64_t hit_count = -1;
  double expires = -1;      // encoded seconds: commit time + max-age
  double last_access = -1;  // encoded seconds; -1 while never read
  double commit_time = -1;  // encoded seconds
  std::string etag;
  std::shared_ptr<const WebCacheItem> item;
};

}  // namespace core
