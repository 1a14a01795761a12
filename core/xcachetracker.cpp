#include "core/xcachetracker.h"

#include <charconv>
#include <map>
#include <mutex>

#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/str.h"
#include "core/switches.h"
#include "core/webheader.h"

namespace core {

namespace {

namespace kind = dictionary_kind;

// One lock for every tracker, since they share the totals.
std::mutex& Lock() {
  static std::mutex mutex;
  return mutex;
}

void*& TotalsSlot() {
  static void* totals = nullptr;
  return totals;
}

// Under Lock().
void* Totals() {
  void*& totals = TotalsSlot();
  if (!totals) {
    totals = Dictionary_Create();
    Dictionary_SetLogIdentifier(totals, "XCacheTotal");
  }
  return totals;
}

// The process-wide tracker, made on first use; its lock is taken before the
// trackers' one, never while that is held.
XCacheTracker*& ProcessTracker() {
  static XCacheTracker* tracker = nullptr;
  return tracker;
}

std::mutex& ProcessTrackerLock() {
  static std::mutex mutex;
  return mutex;
}

// Chains counted per host, per statistics tree.
std::map<const void*, std::map<std::string, int>>& ChainCounts() {
  static std::map<const void*, std::map<std::string, int>> counts;
  return counts;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits at a separator into trimmed members, at most limit of them.
std::vector<std::string_view> Members(std::string_view text, char separator, size_t limit) {
  std::vector<std::string_view> out;
  while (out.size() < limit) {
    const size_t at = text.find(separator);
    out.push_back(Trim(text.substr(0, at)));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// Every line of the block with this header name, in order.
std::vector<std::string_view> AllValues(std::string_view block, std::string_view name) {
  std::vector<std::string_view> out;
  while (!block.empty()) {
    const size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const webget::HeaderPair pair = webget::HeaderGet(line);
    if (!pair.first.empty() && StringCaseEqualTo()(pair.first, name)) out.push_back(Trim(pair.second));
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return out;
}

// The child dictionary under key; made when missing and make is set. Null
// when the key holds something else: that item is never overwritten.
void* Child(void* parent, const std::string& key, bool make) {
  void* item = nullptr;
  if (Dictionary_ItemFindByKey(parent, key.c_str(), nullptr, &item)) {
    if (Dictionary_ItemGetType(parent, item) != kind::kDictionary) return nullptr;
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(parent, item, &child);
    return child;
  }
  if (!make) return nullptr;
  void* child = nullptr;
  Dictionary_AddDictionary(parent, key.c_str(), &child, nullptr);
  return child;
}

// Adds to an integer under key; false when the key holds something else.
bool AddInt(void* parent, const char* key, int64_t amount) {
  void* item = nullptr;
  if (!Dictionary_ItemFindByKey(parent, key, nullptr, &item)) return Dictionary_AddInt(parent, key, amount, nullptr);
  int64_t value = 0;
  if (Dictionary_ItemGetType(parent, item) != kind::kInt64 || !Dictionary_ItemGetInt64(parent, item, &value))
    return false;
  return Dictionary_ItemSetInt(parent, item, value + amount);
}

bool HasCounter(void* node) {
  int type = 0;
  return Dictionary_GetTypeByKey(node, "requests", &type) && type == kind::kInt64;
}

bool IsCounterKey(std::string_view key) {
  return key == "requests" || key == "bytes" || key == "responsesWithBytes";
}

struct Walk {
  const std::string& host;
  std::string from;
  std::string verb;
  int sent = 0;
};

// Depth first over server -> verb pairs; one event for each verb node that
// counted requests.
void SendNode(void* serverLevel, Walk& walk) {
  void* serverItem = nullptr;
  for (bool more = Dictionary_ItemGetFirst(serverLevel, &serverItem); more;
       more = Dictionary_ItemGetNext(serverLevel, serverItem, &serverItem)) {
    const char* server = nullptr;
    void* verbs = nullptr;
    if (!Dictionary_ItemGetKeyPtr(serverLevel, serverItem, &server) || !server || IsCounterKey(server) ||
        !Dictionary_ItemGetDictionaryHandle(serverLevel, serverItem, &verbs) ||
        Dictionary_ItemGetType(serverLevel, serverItem) != kind::kDictionary)
      continue;
    void* verbItem = nullptr;
    for (bool v = Dictionary_ItemGetFirst(verbs, &verbItem); v; v = Dictionary_ItemGetNext(verbs, verbItem, &verbItem)) {
      const char* verb = nullptr;
      void* node = nullptr;
      if (!Dictionary_ItemGetKeyPtr(verbs, verbItem, &verb) || !verb ||
          Dictionary_ItemGetType(verbs, verbItem) != kind::kDictionary ||
          !Dictionary_ItemGetDictionaryHandle(verbs, verbItem, &node))
        continue;
      const size_t fromSize = walk.from.size();
      const size_t verbSize = walk.verb.size();
      walk.from += (fromSize ? "," : "") + std::string(server);
      walk.verb += (verbSize ? "," : "") + std::string(verb);
      if (HasCounter(node)) {
        void* payload = Dictionary_Create();
        Dictionary_SetStringByKey(payload, "host", walk.host);
        Dictionary_SetStringByKey(payload, "from", walk.from);
        Dictionary_SetStringByKey(payload, "verb", walk.verb);
        int64_t value = 0;
        if (Dictionary_GetInt64ByKey(node, "bytes", &value)) Dictionary_SetIntByKey(payload, "bytes", value);
        Dictionary_GetInt64ByKey(node, "requests", &value);
        Dictionary_SetIntByKey(payload, "requests", value);
        Analytics_SendEvent("WebGetXCache", payload);
        Dictionary_Release(&payload);
        ++walk.sent;
      }
      SendNode(node, walk);
      walk.from.resize(fromSize);
      walk.verb.resize(verbSize);
    }
  }
}

}  // namespace

XCacheTracker& XCacheTracker::Get() {
  std::lock_guard lock(ProcessTrackerLock());
  XCacheTracker*& tracker = ProcessTracker();
  if (!tracker) tracker = new XCacheTracker;
  return *tracker;
}

void XCacheTracker::Remove() {
  XCacheTracker* tracker = nullptr;
  {
    std::lock_guard lock(ProcessTrackerLock());
    std::swap(tracker, ProcessTracker());
  }
  delete tracker;
  std::lock_guard lock(Lock());
  if (TotalsSlot()) Dictionary_Release(&TotalsSlot());
}

XCacheTracker::XCacheTracker() : root_(Dictionary_Create()) {
  void* statistics = nullptr;
  Dictionary_AddDictionary(root_, nullptr, &statistics, nullptr);
  Dictionary_SetLogIdentifier(statistics, "XCache");
  std::lock_guard lock(Lock());
  Totals();
}

XCacheTracker::~XCacheTracker() {
  std::lock_guard lock(Lock());
  ChainCounts().erase(Statistics());
  Dictionary_Release(&root_);
}

void* XCacheTracker::Statistics() const { return Dictionary_SkipRoot(root_); }

bool XCacheTracker::ParseFromVerbHeader(std::string_view text, XCacheHeader& out) {
  std::vector<std::string_view> members;
  for (std::string_view rest = Trim(text); !rest.empty() && members.size() < 3;) {
    const size_t blank = rest.find_first_of(" \t");
    members.push_back(rest.substr(0, blank));
    rest = blank == std::string_view::npos ? std::string_view() : Trim(rest.substr(blank));
  }
  if (members.size() < 3 || !StringCaseEqualTo()(members[1], "from")) return false;
  out.verb = std::string(members[0]);
  out.server = std::string(members[2]);
  return true;
}

std::vector<XCacheTracker::XCacheHeader> XCacheTracker::ReadBasicHeaders(std::string_view headers) {
  std::vector<XCacheHeader> chain;
  for (std::string_view value : AllValues(headers, "X-Cache")) {
    XCacheHeader layer;
    if (ParseFromVerbHeader(value, layer)) chain.push_back(std::move(layer));
    if (static_cast<int>(chain.size()) >= kMaxLayers) break;
  }
  return chain;
}

bool XCacheTracker::ReadAkamaiHeaders(const char* host, std::string_view headers, int64_t contentLength) {
  const std::optional<std::string_view> remote = webget::HeaderGetValue(headers, "X-Cache-Remote");
  XCacheHeader remoteLayer;
  if (!remote || Trim(*remote).empty() || !ParseFromVerbHeader(*remote, remoteLayer)) return false;
  std::vector<XCacheHeader> chain = ReadBasicHeaders(headers);
  if (chain.empty()) return false;
  chain.push_back(std::move(remoteLayer));
  MergeHeaderChain(Statistics(), host, contentLength, std::move(chain));
  return true;
}

bool XCacheTracker::ReadFastlyHeaders(const char* host, std::string_view headers, int64_t contentLength) {
  const std::optional<std::string_view> cache = webget::HeaderGetValue(headers, "X-Cache");
  const std::optional<std::string_view> servedBy = webget::HeaderGetValue(headers, "X-Served-By");
  if (!cache || !servedBy || Trim(*cache).empty() || Trim(*servedBy).empty()) return false;
  const std::vector<std::string_view> verbs = Members(*cache, ',', kMaxLayers);
  const std::vector<std::string_view> servers = Members(*servedBy, ',', kMaxLayers);
  std::vector<XCacheHeader> chain;
  for (size_t i = 0; i < verbs.size() && i < servers.size(); ++i)
    chain.push_back({std::string(servers[i]), std::string(verbs[i])});
  if (chain.empty()) return false;
  MergeHeaderChain(Statistics(), host, contentLength, std::move(chain));
  return true;
}

bool XCacheTracker::ReadLimeLightHeaders(const char* host, std::string_view headers, int64_t contentLength) {
  std::vector<XCacheHeader> chain = ReadBasicHeaders(headers);
  if (chain.empty()) return false;
  MergeHeaderChain(Statistics(), host, contentLength, std::move(chain));
  return true;
}

bool XCacheTracker::ReadHeaders(const char* host, std::string_view headers) {
  CheckPointer(host);
  std::lock_guard lock(Lock());
  int64_t contentLength = -1;
  if (const std::optional<std::string_view> value = webget::HeaderGetValue(headers, "Content-Length")) {
    const std::string_view text = Trim(*value);
    int64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error == std::errc() && end == text.data() + text.size() && n >= 0) contentLength = n;
  }
  return ReadAkamaiHeaders(host, headers, contentLength) || ReadFastlyHeaders(host, headers, contentLength) ||
         ReadLimeLightHeaders(host, headers, contentLength);
}

void XCacheTracker::MergeHeaderVerb(void* verbNode, int64_t contentLength) {
  AddInt(verbNode, "requests", 1);
  if (contentLength >= 0) {
    AddInt(verbNode, "bytes", contentLength);
    AddInt(verbNode, "responsesWithBytes", 1);
  }
}

void XCacheTracker::MergeHeaderChain(void* statistics, const char* host, int64_t contentLength,
                                     std::vector<XCacheHeader> chain) {
  if (chain.empty()) return;
  if (static_cast<int>(chain.size()) > kMaxLayers) chain.resize(kMaxLayers);
  for (const XCacheHeader& layer : chain)
    if (IsCounterKey(layer.server)) return;
  const std::string hostKey = host;

  // Is this chain counted already? Then nothing new is made.
  void* node = Child(statistics, hostKey, false);
  for (size_t i = 0; node && i < chain.size(); ++i) {
    node = Child(node, chain[i].server, false);
    if (node) node = Child(node, chain[i].verb, false);
  }
  const bool known = node && HasCounter(node);
  int& chains = ChainCounts()[statistics][hostKey];
  if (!known) {
    if (!Child(statistics, hostKey, false) && Dictionary_ItemGetCount(statistics) >= kMaxHosts) return;
    if (chains >= kMaxChainsPerHost) return;
  }

  node = Child(statistics, hostKey, true);
  void* totals = Child(Totals(), hostKey, true);
  for (size_t i = 0; node && i < chain.size(); ++i) {
    node = Child(node, chain[i].server, true);
    if (node) node = Child(node, chain[i].verb, true);
    if (totals && i + 1 < chain.size()) totals = Child(totals, chain[i].verb, true);
  }
  if (!node) return;
  if (!known) ++chains;
  MergeHeaderVerb(node, contentLength);
  if (totals) AddInt(totals, chain.back().verb.c_str(), 1);
}

bool XCacheTracker::SendAnalyticsEvent() {
  std::lock_guard lock(Lock());
  void* statistics = Statistics();
  void* hostItem = nullptr;
  for (bool more = Dictionary_ItemGetFirst(statistics, &hostItem); more;
       more = Dictionary_ItemGetNext(statistics, hostItem, &hostItem)) {
    const char* host = nullptr;
    void* servers = nullptr;
    if (!Dictionary_ItemGetKeyPtr(statistics, hostItem, &host) || !host ||
        !Dictionary_ItemGetDictionaryHandle(statistics, hostItem, &servers))
      continue;
    const std::string hostText = host;
    Walk walk{hostText, {}, {}, 0};
    SendNode(servers, walk);
  }
  return Dictionary_ItemGetCount(statistics) > 0;
}

void XCacheTracker::Dump() const {
  std::lock_guard lock(Lock());
  Dictionary_Dump(Statistics());
  Dictionary_Dump(Totals());
  if (!CommandLine_IsFieldSet(nullptr, switches::kXCache)) return;
  const std::string path = Log().GetFilename("xcache.json");
  if (!JSON(root_).SaveFile(path.c_str())) LogWarning("Unable to write %s", path.c_str());
}

}  // namespace core
