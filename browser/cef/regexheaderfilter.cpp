/*
 * Rewrites the response headers of matching URLs by rules read from a configuration list, and
 * opens the hosts in those URLs to the skin's origins. Init builds a fresh table, swaps it in
 * under the exclusive lock and then whitelists each distinct URL pattern once. Filter picks the
 * entries whose patterns match, runs their rules over the headers they name and adds headers that
 * were missing; its engine overload only converts between the engine's map and ResponseHeaders.
 * Readers keep the shared lock for as long as they use entries, because replacing the table frees
 * the rules and their compiled patterns.
 */
#include "browser/cef/regexheaderfilter.h"

// Must stand before the include: it makes the unsuffixed PCRE2 names mean the 8-bit functions,
// which take the UTF-8 strings used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "browser/cef/engine/cef.h"
#include "browser/cef/scopedcefstring.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/url.h"
#include "skin/skinapp.h"
#include "workflow/workflowapp.h"

namespace browser::cef {
namespace {

// Room for one rewritten value with the closing zero PCRE2 writes, so 8191 bytes at most. A longer
// result makes the substitution fail and leaves the value as it was.
constexpr size_t kOutputSize = 8192;

// The atomic member makes a rule neither copyable nor movable, so entries hold rules through
// unique_ptr and can still be moved themselves.
struct Rule {
  std::string pattern;
  std::string replacement;
  // Compiled at first use, then kept; a pattern that fails is tried again.
  mutable std::atomic<pcre2_code*> code{nullptr};
  ~Rule() {
    if (pcre2_code* c = code.load()) pcre2_code_free(c);
  }
};

// Orders header names without regard to case, so "X-Test" and "x-test" in the configuration share
// one rule list and a response header finds it in either spelling.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return core::CaseStringView(a.data(), a.size()) < core::CaseStringView(b.data(), b.size());
  }
};

bool SameName(std::string_view a, std::string_view b) {
  return core::CaseStringView(a.data(), a.size()) == core::CaseStringView(b.data(), b.size());
}

struct Entry {
  std::vector<std::u16string> urls;
  std::map<std::string, std::vector<std::unique_ptr<Rule>>, CaseLess> headers;

  bool Matches(const std::u16string& url) const {
    // One matching pattern is enough; an entry without patterns matches nothing.
    for (const auto& pattern : urls)
      if (StringUtf16_CompareWildcardWithoutCase(url.c_str(), pattern.c_str())) return true;
    return false;
  }
};

struct Table {
  std::shared_mutex mutex;
  std::vector<Entry> entries;
  // Separate from mutex because Filter compiles while holding only the shared lock, so two
  // filtering threads could reach the same rule together.
  std::mutex compileMutex;
};

Table& Rules() {
  static Table* table = new Table;  // outlives every engine thread
  return *table;
}

bool EngineWhitelist(const std::string& origin, const WhitelistTarget& target) {
  cef_string_t source = ToCefString(origin);
  cef_string_t scheme = ToCefString(target.scheme);
  cef_string_t domain = ToCefString(target.domain);
  const bool ok = cef_add_cross_origin_whitelist_entry(&source, &scheme, &domain, target.allowSubdomains ? 1 : 0) != 0;
  cef_string_clear(&source);
  cef_string_clear(&scheme);
  cef_string_clear(&domain);
  return ok;
}

std::atomic<RegexHeaderFilter::WhitelistFunction> g_whitelist{&EngineWhitelist};

// Scheme, host and port of a URL: the text before its path.
std::string OriginOf(const std::string& url) {
  const char* path = nullptr;
  // A URL in which no path is found comes back whole.
  if (!URL_ParsePathPtr(url.c_str(), &path) || !path) return url;
  return url.substr(0, static_cast<size_t>(path - url.c_str()));
}

const std::vector<std::string>& SourceOrigins() {
  // Worked out once, at the first call, and kept for the life of the process; later changes of the
  // content URL or development server are not seen.
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> list;
    const char* content = SkinApp_GetContentUrl();
    list.push_back(OriginOf(content ? content : ""));
    const std::string dev = SkinApp_GetDevServer();
    if (!dev.empty()) list.push_back(OriginOf(dev));
    return list;
  }();
  return origins;
}

std::optional<std::string> StringOf(void* dictionary, const char* key) {
  int kind = 0;
  // A key that is absent and one that holds another type give the same answer, so callers need
  // only one test.
  if (!Dictionary_GetTypeByKey(dictionary, key, &kind) || kind != core::dictionary_kind::kString) return std::nullopt;
  return Dictionary_GetStringByKey(dictionary, key);
}

// Calls fn with each dictionary of a list.
template <typename F>
void ForEachDictionary(void* list, F fn) {
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    if (Dictionary_ItemGetType(list, item) != core::dictionary_kind::kDictionary) continue;
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(list, item, &child) && child) fn(child);
  }
}

std::u16string UrlPattern(const std::string& text) { return core::ToUtf16(StringUtf8_DecodeString(text.c_str())); }

// Takes patterns from both "url" and "urls" if both are there. Rules for one header keep their
// order in the list, which matters because Filter feeds each rule the result of the one before.
Entry LoadEntry(void* item) {
  Entry entry;
  if (auto url = StringOf(item, "url")) entry.urls.push_back(UrlPattern(*url));
  void* urls = nullptr;
  if (Dictionary_GetListByKey(item, "urls", &urls) && urls) {
    void* it = nullptr;
    for (bool more = Dictionary_ItemGetFirst(urls, &it); more; more = Dictionary_ItemGetNext(urls, it, &it)) {
      if (Dictionary_ItemGetType(urls, it) != core::dictionary_kind::kString) continue;
      if (const auto& text = Dictionary_ItemGetString(urls, it)) entry.urls.push_back(UrlPattern(*text));
    }
  }
  void* rules = nullptr;
  if (Dictionary_GetListByKey(item, "rules", &rules) && rules) {
    ForEachDictionary(rules, [&](void* rule) {
      const auto header = StringOf(rule, "header");
      const auto pattern = StringOf(rule, "pattern");
      const auto replacement = StringOf(rule, "replacement");
      // An incomplete rule is logged and passed over; the entry keeps its other rules. An empty
      // replacement is complete, since it is how a rule removes text.
      if (!header || !pattern || !replacement) {
        core::LogError("Unable to add response header rule (%s) (%s)", header ? header->c_str() : "",
                       pattern ? pattern->c_str() : "");
        return;
      }
      auto added = std::make_unique<Rule>();
      added->pattern = WorkflowApp_ExpandString(*pattern);
      added->replacement = WorkflowApp_ExpandString(*replacement);
      entry.headers[*header].push_back(std::move(added));
    });
  }
  return entry;
}

void Whitelist(const std::u16string& pattern) {
  const std::string text = core::FromUtf16(pattern);
  const auto targets = RegexHeaderFilter::WhitelistTargets(pattern);
  const auto function = g_whitelist.load();
  bool ok = true;
  for (const auto& target : targets)
    for (const auto& origin : SourceOrigins()) ok = function(origin, target) && ok;
  // Every target of one pattern has the same domain.
  const std::string domain = targets.empty() ? std::string() : targets.front().domain;
  if (ok) {
    core::LogDebug("Added host to cross-origin whitelist (%s) (T:%s)", text.c_str(), domain.c_str());
  } else if (domain.find('*') != std::string::npos) {
    core::LogInfo("Unable to add host to cross-origin whitelist (%s) (T:%s)", text.c_str(), domain.c_str());
  } else {
    core::LogError("Unable to add host to cross-origin whitelist (%s) (T:%s)", text.c_str(), domain.c_str());
  }
}

// Double-checked: the first load is the quick path without a lock, and the second catches a thread
// that compiled the rule while this one waited. The release store pairs with the acquire loads, so
// a pointer seen by another thread leads to a finished pattern.
pcre2_code* Compiled(const Rule& rule) {
  if (pcre2_code* code = rule.code.load(std::memory_order_acquire)) return code;
  std::lock_guard lock(Rules().compileMutex);
  if (pcre2_code* code = rule.code.load(std::memory_order_acquire)) return code;
  // An empty pattern would match at every position; "^$" restricts it to an empty value. The
  // reference may bind to a temporary, which then lives until the function returns.
  const std::string& pattern = rule.pattern.empty() ? std::string("^$") : rule.pattern;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS, &error, &offset, nullptr);
  if (!code) {
    core::LogError("Failed to compile regex pattern in response header rule  (%s) [%d:%d]", rule.pattern.c_str(), error,
                   static_cast<int>(offset));
    return nullptr;
  }
  rule.code.store(code, std::memory_order_release);
  return code;
}

// A global substitution would also replace the empty match that follows a
// match at the end of the value (".*" turning "a" into "**"); like sed, an
// empty match right after a match is left alone.
struct SubstituteState {
  PCRE2_SIZE lastEnd = PCRE2_UNSET;
};

int SkipEmptyAfterMatch(pcre2_substitute_callout_block* block, void* data) {
  auto* state = static_cast<SubstituteState*>(data);
  const PCRE2_SIZE start = block->ovector[0];
  const PCRE2_SIZE end = block->ovector[1];
  // A positive answer refuses this replacement and lets the global search go on; zero accepts it.
  // For ".*" on "a", the match 0 to 1 sets lastEnd to 1, and the empty match at 1 is refused. On
  // an empty value lastEnd is still unset, so the empty match at 0 is accepted.
  if (start == end) return start == state->lastEnd ? 1 : 0;
  state->lastEnd = end;
  return 0;
}

// True with the new value when the rule replaced something.
bool Substitute(const Rule& rule, std::string& value) {
  pcre2_code* code = Compiled(rule);
  if (!code) return false;
  SubstituteState state;
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (!context) return false;
  pcre2_set_substitute_callout(context, &SkipEmptyAfterMatch, &state);
  std::vector<PCRE2_UCHAR> output(kOutputSize);
  // In and out: the buffer's size going in, the length of the result without its closing zero
  // coming back.
  PCRE2_SIZE length = output.size();
  const int result = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0,
                                      PCRE2_SUBSTITUTE_GLOBAL, nullptr, context,
                                      reinterpret_cast<PCRE2_SPTR>(rule.replacement.data()), rule.replacement.size(),
                                      output.data(), &length);
  pcre2_match_context_free(context);
  if (result < 0) {
    core::LogDebug("Regex substitution failed in response header rule (%s) [%d]", rule.pattern.c_str(), result);
    return false;
  }
  if (result == 0) return false;
  value.assign(reinterpret_cast<const char*>(output.data()), length);
  return true;
}

struct Missing {
  std::string name;
  std::string value;
};

}  // namespace

void RegexHeaderFilter::Init(void* list) {
  Table& table = Rules();
  std::vector<Entry> entries;
  if (list) {
    ForEachDictionary(list, [&](void* item) {
      Entry entry = LoadEntry(item);
      // An entry without a URL pattern or without a usable rule could never change a response, so
      // it is left out and its hosts are not whitelisted.
      if (!entry.urls.empty() && !entry.headers.empty()) entries.push_back(std::move(entry));
    });
  }
  {
    std::unique_lock lock(table.mutex);
    // Loading was done before taking the lock, so readers wait only for this move. The old rules
    // are destroyed here, when no reader can be using their compiled patterns.
    table.entries = std::move(entries);
  }
  if (!list) return;
  std::shared_lock lock(table.mutex);
  std::set<std::u16string> done;
  for (const auto& entry : table.entries)
    for (const auto& pattern : entry.urls)
      if (done.insert(pattern).second) Whitelist(pattern);
}

bool RegexHeaderFilter::ShouldFilter(std::u16string_view url) {
  Table& table = Rules();
  // The wildcard comparison takes a zero-terminated string, which a view does not promise, hence
  // the copy.
  const std::u16string text(url);
  std::shared_lock lock(table.mutex);
  for (const auto& entry : table.entries)
    if (entry.Matches(text)) return true;
  return false;
}

std::optional<ResponseHeaders> RegexHeaderFilter::Filter(std::u16string_view url, ResponseHeaders& headers) {
  Table& table = Rules();
  const std::u16string text(url);
  std::shared_lock lock(table.mutex);
  // Points into the table, so it is valid only while the shared lock above is held.
  std::vector<const Entry*> matching;
  for (const auto& entry : table.entries)
    if (entry.Matches(text)) matching.push_back(&entry);
  if (matching.empty()) return std::nullopt;

  std::vector<Missing> missing;
  for (const Entry* entry : matching)
    for (const auto& [name, rules] : entry->headers)
      for (const auto& rule : rules) {
        // Only a rule that replaces any value, ".*" with a non-empty replacement, can supply a
        // header the response lacks. The first such rule among the matching entries wins for each
        // name, and its replacement is later added literally, without expanding group references.
        if (rule->pattern != ".*" || rule->replacement.empty()) continue;
        bool noted = false;
        for (const auto& m : missing) noted = noted || SameName(m.name, name);
        if (!noted) missing.push_back({name, rule->replacement});
        break;
      }

  std::optional<ResponseHeaders> out;
  for (size_t i = 0; i < headers.size(); ++i) {
    std::string value = headers[i].value;
    bool replaced = false;
    for (const Entry* entry : matching) {
      const auto found = entry->headers.find(headers[i].name);
      if (found == entry->headers.end()) continue;
      // Substitute comes first in the expression so that every rule of the entry runs, each on the
      // previous result. With "a" to "b" and then "b" to "c", the value "a" ends as "c".
      for (const auto& rule : found->second) replaced = Substitute(*rule, value) || replaced;
      // The first entry that replaces something settles this header; later matching entries are
      // not applied to it.
      if (replaced) break;
    }
    if (replaced) {
      // The copy starts at the first replaced header and takes over the untouched ones before it.
      // If header 2 is the first to change, headers 0 and 1 are copied here and the rest follow
      // one by one.
      if (!out) out.emplace(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(i));
      std::erase_if(missing, [&](const Missing& m) { return SameName(m.name, headers[i].name); });
    }
    // A header whose value was emptied by a rule is not carried over, which is how rules delete
    // headers.
    if (out && !value.empty()) out->push_back({headers[i].name, std::move(value)});
  }
  ResponseHeaders& target = out ? *out : headers;
  for (auto& m : missing) target.push_back({std::move(m.name), std::move(m.value)});
  return out;
}

cef_string_multimap_t RegexHeaderFilter::Filter(const cef_string_t* url, cef_string_multimap_t headers) {
  if (!url || !headers) return nullptr;
  ResponseHeaders list;
  const size_t count = cef_string_multimap_size(headers);
  for (size_t i = 0; i < count; ++i) {
    cef_string_t name{};
    cef_string_t value{};
    cef_string_multimap_key(headers, i, &name);
    cef_string_multimap_value(headers, i, &value);
    list.push_back({ToUtf8(&name), ToUtf8(&value)});
    // The engine's getters fill these strings with copies of their own, which have to be freed on
    // each round.
    cef_string_clear(&name);
    cef_string_clear(&value);
  }
  const auto append = [](cef_string_multimap_t map, const ResponseHeader& header) {
    cef_string_t name = ToCefString(header.name);
    cef_string_t value = ToCefString(header.value);
    cef_string_multimap_append(map, &name, &value);
    cef_string_clear(&name);
    cef_string_clear(&value);
  };
  const auto out = Filter(std::u16string_view(url->str ? url->str : u"", url->str ? url->length : 0), list);
  if (!out) {
    // Entries from count on are the missing headers Filter added to the list; the earlier ones are
    // in the engine's map already.
    for (size_t i = count; i < list.size(); ++i) append(headers, list[i]);
    return nullptr;
  }
  cef_string_multimap_t map = cef_string_multimap_alloc();
  for (const auto& header : *out) append(map, header);
  return map;
}

std::vector<WhitelistTarget> RegexHeaderFilter::WhitelistTargets(std::u16string_view pattern) {
  const std::string text = core::FromUtf16(pattern);
  const size_t separator = text.find("://");
  const size_t hostStart = separator == std::string::npos ? 0 : separator + 3;
  size_t hostEnd = text.find_first_of("#/:?\\", hostStart);
  if (hostEnd == std::string::npos) hostEnd = text.size();
  std::string_view host = std::string_view(text).substr(hostStart, hostEnd - hostStart);

  bool https = true;
  bool http = true;
  // The scheme is itself treated as a wildcard pattern: "*" and "http*" select both schemes, "ftp"
  // neither. A pattern without "://" also gets both.
  if (separator != std::string::npos && separator <= 5) {
    const std::string scheme = text.substr(0, separator);
    https = String_CompareWildcardWithoutCase("https", scheme.c_str());
    http = String_CompareWildcardWithoutCase("http", scheme.c_str());
  }
  while (!host.empty() && host.front() == '*') host.remove_prefix(1);
  const bool subdomains = !host.empty() && host.front() == '.';
  if (subdomains) host.remove_prefix(1);

  std::vector<WhitelistTarget> targets;
  if (https) targets.push_back({"https", std::string(host), subdomains});
  if (http) targets.push_back({"http", std::string(host), subdomains});
  return targets;
}

void RegexHeaderFilter::SetWhitelistFunction(WhitelistFunction function) {
  // Init reads the pointer while it whitelists, so a replacement has to be set before the Init it
  // should affect.
  g_whitelist.store(function ? function : &EngineWhitelist);
}

}  // namespace browser::cef
