#include "core/webcache.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/debug.h"
#include "core/str.h"
#include "core/time.h"
#include "core/webheader.h"

namespace core {

namespace {

std::shared_mutex& Mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

std::map<std::string, std::unique_ptr<WebCacheStore>>& Stores() {
  static std::map<std::string, std::unique_ptr<WebCacheStore>> stores;
  return stores;
}

std::atomic<uint64_t> g_commit_count{0};

bool ContainsWithoutCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (CharCaseTraits<char>::compare(text.data() + i, part.data(), part.size()) == 0) return true;
  return false;
}

// The first line of the data without its line end, at most 256 characters.
std::string_view FirstLine(const std::string& data) {
  const std::string_view text(data);
  return text.substr(0, std::min<size_t>(text.find_first_of("\r\n"), 256));
}

std::string_view HeaderPart(const std::string& data) {
  const size_t end = data.find("\r\n\r\n");
  return std::string_view(data).substr(0, end == std::string::npos ? data.size() : end + 2);
}

}  // namespace

// Items.

WebCacheItem::WebCacheItem(const Printable* parent, Directive directive, const char* url)
    : log_("WebCacheItem", parent), directive_(directive) {
  CheckPointer(url);
  key_ = WebCacheStore::Key(url);
  log_.LogInfo("Wait - {}", url);
}

WebCacheItem::~WebCacheItem() = default;

void WebCacheItem::WriteHeaders(std::string_view block) {
  max_age_ = 10;
  etag_.clear();
  const std::optional<std::string_view> control = webget::HeaderGetValue(block, "Cache-Control");
  if (control && !control->empty()) {
    if (const std::optional<std::string_view> age = webget::HeaderParamGet(*control, "max-age", ',')) {
      int64_t value = 0;
      const std::string_view text = StringTrim(*age);
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc() && end != text.data() && value >= 0) max_age_ = value;
    }
    if (ContainsWithoutCase(*control, "no-store")) {
      directive_ = kNoStore;
      data_.clear();
      data_.shrink_to_fit();
      return;
    }
    directive_ = ContainsWithoutCase(*control, "no-cache") ? kRevalidate : kCache;
  } else {
    const std::optional<std::string_view> pragma = webget::HeaderGetValue(block, "Pragma");
    directive_ = pragma && ContainsWithoutCase(*pragma, "no-cache") ? kRevalidate : kCache;
  }
  data_.assign(block);
}

void WebCacheItem::Write(const uint8_t* data, size_t size) {
  if (directive_ == kNoStore || size == 0) return;
  data_.append(reinterpret_cast<const char*>(data), size);
}

void WebCacheItem::Commit(const char* url) {
  CheckPointer(url);
  commit_time_ = Time_GetCurrentEncodedGMT();
  hits_ = 0;
  etag_ = std::string(webget::HeaderGetValue(HeaderPart(data_), "ETag").value_or(""));
  WebCacheStore* store = nullptr;
  {
    std::shared_lock lock(Mutex());
    store = store_;
  }
  if (store) store->Committed(*this, url);
  committed_ = true;
  ++g_commit_count;
  if (log_.IsVerbose(1)) log_.LogInfo("Committed - {}", FirstLine(data_));
}

void WebCacheItem::Discard() {
  data_.clear();
  data_.shrink_to_fit();
}

void WebCacheItem::Invalidate() {
  if (!valid_.exchange(false)) return;
  if (log_.IsVerbose(1)) log_.LogInfo("Invalidated");
  ++g_commit_count;  // waiters look again and one of them fetches
}

void WebCacheItem::Expire() {
  log_.LogInfo("Expired");
  store_ = nullptr;
}

void WebCacheItem::Freshen() { commit_time_ = Time_GetCurrentEncodedGMT(); }

const std::string& WebCacheItem::Data(bool countHit) {
  if (countHit) {
    ++hits_;
    last_access_ = Time_GetCurrentEncodedGMT();
  }
  return data_;
}

std::string WebCacheItem::GetLastModified() const {
  return std::string(webget::HeaderGetValue(HeaderPart(data_), "Last-Modified").value_or(""));
}

// Stores.

WebCacheStore* WebCacheStore::Add(const char* name) {
  CheckPointer(name);
  std::unique_lock lock(Mutex());
  std::unique_ptr<WebCacheStore>& store = Stores()[name];
  if (!store) store = std::make_unique<WebCacheStore>(name);
  return store.get();
}

WebCacheStore* WebCacheStore::Get(const char* name) {
  CheckPointer(name);
  std::shared_lock lock(Mutex());
  const auto it = Stores().find(name);
  return it == Stores().end() ? nullptr : it->second.get();
}

void WebCacheStore::Shutdown() {
  std::map<std::string, std::unique_ptr<WebCacheStore>> stores;
  {
    std::unique_lock lock(Mutex());
    stores.swap(Stores());
    for (auto& [name, store] : stores)
      for (auto& [key, entry] : store->items_) entry.item->store_ = nullptr;
  }
}

void WebCacheStore::ExpireAll(bool all) {
  const double now = Time_GetCurrentEncodedGMT();
  std::unique_lock lock(Mutex());
  for (auto& [name, store] : Stores())
    if (all || store->next_expiry_ <= now) store->ExpireLocked(now);
}

uint64_t WebCacheStore::CommitCount() { return g_commit_count.load(); }

std::string WebCacheStore::Key(std::string_view url) {
  std::string key(url);
  size_t start = 0;
  const size_t scheme = key.find("://");
  if (scheme != std::string::npos && key.find_first_of("/?#") >= scheme) {
    for (size_t i = 0; i < scheme; ++i) key[i] = AsciiLower(key[i]);
    start = scheme + 3;
  }
  const size_t end = std::min(key.find_first_of("/?#\\", start), key.size());
  // User information keeps its case; the host (and port) follow its '@'.
  const size_t at = key.rfind('@', end == 0 ? 0 : end - 1);
  const size_t host = at != std::string::npos && at >= start ? at + 1 : start;
  for (size_t i = host; i < end; ++i) key[i] = AsciiLower(key[i]);
  return key;
}

WebCacheStore::WebCacheStore(const char* name)
    : log_("WebCacheStore"), next_expiry_(Time_GetCurrentEncodedGMT() + 10) {
  log_.SetSubName(name);
}

WebCacheStore::~WebCacheStore() = default;

void WebCacheStore::DropFromLru(Entry& entry) {
  if (!entry.in_lru) return;
  lru_.erase(entry.lru);
  entry.in_lru = false;
}

void WebCacheStore::Touch(const std::string& key, Entry& entry) {
  DropFromLru(entry);
  entry.lru = lru_.insert(lru_.end(), key);
  entry.in_lru = true;
}

void WebCacheStore::Remove(std::unordered_map<std::string, Entry>::iterator it) {
  Entry& entry = it->second;
  DropFromLru(entry);
  if (entry.item) {
    total_size_ -= std::min(total_size_, entry.item->counted_size_);
    entry.item->counted_size_ = 0;
    entry.item->store_ = nullptr;
  }
  items_.erase(it);
}

std::pair<bool, std::shared_ptr<WebCacheItem>> WebCacheStore::WaitOne(const char* url) {
  CheckPointer(url);
  const std::string key = Key(url);
  std::unique_lock lock(Mutex());
  auto it = items_.find(key);
  if (it != items_.end() && it->second.item && it->second.item->IsCommitted() && it->second.item->IsValid()) {
    // Past its lifetime it is as good as expired, whether or not the
    // periodic expiry has run yet.
    const WebCacheItem& item = *it->second.item;
    const double now = Time_GetCurrentEncodedGMT();
    if (item.GetCommitTime() > 0 && now >= item.GetCommitTime() + static_cast<double>(std::max(item.max_age_, min_age_))) {
      it->second.item->Expire();
      Remove(it);
      it = items_.end();
    }
  }
  if (it == items_.end()) it = items_.try_emplace(key).first;
  Entry& entry = it->second;
  if (!entry.item || !entry.item->IsValid()) {
    if (entry.item) {
      total_size_ -= std::min(total_size_, entry.item->counted_size_);
      entry.item->counted_size_ = 0;
      entry.item->store_ = nullptr;
    }
    entry.item = std::make_shared<WebCacheItem>(&log_, directive_, url);
    entry.item->store_ = this;
    return {false, entry.item};
  }
  if (entry.item->IsCommitted()) {
    Touch(key, entry);
    if (log_.IsVerbose(1)) log_.LogInfo("Hit - {} - {}", url, FirstLine(entry.item->data_));
    return {false, entry.item};
  }
  if (log_.IsVerbose(1)) log_.LogInfo("Wait - {}", url);
  return {true, entry.item};
}

std::shared_ptr<WebCacheItem> WebCacheStore::Find(const char* url) {
  CheckPointer(url);
  const std::string key = Key(url);
  std::unique_lock lock(Mutex());
  const auto it = items_.find(key);
  if (it == items_.end() || !it->second.item || !it->second.item->IsValid() || !it->second.item->IsCommitted())
    return nullptr;
  Touch(key, it->second);
  return it->second.item;
}

bool WebCacheStore::Drop(const char* url) {
  CheckPointer(url);
  const std::string key = Key(url);
  std::unique_lock lock(Mutex());
  const auto it = items_.find(key);
  if (it == items_.end() || !it->second.item || !it->second.item->IsCommitted()) return false;
  Remove(it);
  return true;
}

std::shared_ptr<WebCacheItem> WebCacheStore::Refill(const char* url) {
  auto item = std::make_shared<WebCacheItem>(&log_, directive_, url);
  std::unique_lock lock(Mutex());
  item->store_ = this;
  return item;
}

void WebCacheStore::Committed(WebCacheItem& item, const char* url) {
  const double now = Time_GetCurrentEncodedGMT();
  const std::string key = Key(url);
  std::unique_lock lock(Mutex());
  next_expiry_ = std::min(next_expiry_, now + static_cast<double>(item.max_age_));
  Assert(key == item.key_, "item_it != items_.end()", "Commit URL changed after one passed to wait");
  // A refill may outlive the entry it refreshes (expired meanwhile).
  auto it = items_.try_emplace(key).first;
  Entry& entry = it->second;
  if (entry.item.get() != &item) {
    // A refill takes the place of the item it revalidated.
    if (entry.item) {
      total_size_ -= std::min(total_size_, entry.item->counted_size_);
      entry.item->counted_size_ = 0;
      entry.item->store_ = nullptr;
    }
    entry.item = item.shared_from_this();
  }
  item.store_ = this;
  item.committed_ = true;
  const size_t size = item.data_.size();
  total_size_ -= std::min(total_size_, item.counted_size_);
  item.counted_size_ = size;
  total_size_ += size;
  if (size > max_size_) {
    Remove(it);
    return;
  }
  if (total_size_ > max_size_) {
    ExpireLocked(now);
    it = items_.find(key);
    if (it == items_.end()) return;
  }
  if (total_size_ > max_size_) {
    size_t others = 0;
    size_t recent = 0;
    bool found = false;
    for (auto l = lru_.rbegin(); l != lru_.rend(); ++l) {
      if (*l == key) continue;
      ++others;
      const auto other = items_.find(*l);
      if (!found && other != items_.end() && other->second.item && other->second.item->IsCommitted() &&
          !other->second.item->data_.empty()) {
        recent = other->second.item->data_.size();
        found = true;
      }
    }
    if (others >= 2 && recent + size > max_size_) {
      Remove(it);
      return;
    }
  }
  Touch(key, it->second);
  for (auto l = lru_.begin(); l != lru_.end() && total_size_ > max_size_;) {
    const auto other = items_.find(*l);
    ++l;
    if (other == items_.end() || other->first == key) continue;
    if (!other->second.item || !other->second.item->IsCommitted()) continue;
    Remove(other);
  }
}

void WebCacheStore::Expire(double now) {
  std::unique_lock lock(Mutex());
  ExpireLocked(now);
}

void WebCacheStore::ExpireLocked(double now) {
  next_expiry_ = now + 10;
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    const std::shared_ptr<WebCacheItem>& item = it->second.item;
    const bool due = item && item->IsCommitted() && item->GetCommitTime() > 0 &&
                     now >= item->GetCommitTime() + static_cast<double>(std::max(item->max_age_, min_age_));
    if (!item || !item->IsValid() || due) {
      if (item) item->Expire();
      Remove(it);
    }
    it = next;
  }
}

void WebCacheStore::SetMinAge(int64_t seconds) {
  std::unique_lock lock(Mutex());
  min_age_ = seconds;
}

void WebCacheStore::SetMaxSize(uint32_t bytes) {
  std::unique_lock lock(Mutex());
  max_size_ = bytes;
}

void WebCacheStore::SetDirective(WebCacheItem::Directive directive) {
  std::unique_lock lock(Mutex());
  directive_ = directive;
}

int64_t WebCacheStore::GetMinAge() const {
  std::shared_lock lock(Mutex());
  return min_age_;
}

uint32_t WebCacheStore::GetMaxSize() const {
  std::shared_lock lock(Mutex());
  return max_size_;
}

size_t WebCacheStore::GetTotalSize() const {
  std::shared_lock lock(Mutex());
  return total_size_;
}

double WebCacheStore::GetNextExpiry() const {
  std::shared_lock lock(Mutex());
  return next_expiry_;
}

size_t WebCacheStore::GetEntryCount() const {
  std::shared_lock lock(Mutex());
  return items_.size();
}

}  // namespace core
