#pragma once
// Response-header rules of the "cef" configuration: for URLs matching
// wildcard patterns, named response headers are rewritten by regular
// expression substitutions, dropped when a rewrite empties them, or added
// when missing. The rules are process-wide; Init runs on the main thread
// before any browser exists, ShouldFilter and Filter on the engine's I/O
// thread. Init also asks the engine to let the skin's origins reach the
// rules' hosts.

#include <optional>

#include "browser/cef/engine/cef_base.h"
#include <string>
#include <string_view>
#include <vector>

namespace browser::cef {

struct ResponseHeader {
  std::string name;
  std::string value;
  bool operator==(const ResponseHeader&) const = default;
};
// In response order; one name may occur more than once.
using ResponseHeaders = std::vector<ResponseHeader>;

// One host a URL pattern names, as the engine's cross-origin whitelist
// takes it.
struct WhitelistTarget {
  std::string scheme;  // "http" or "https"
  std::string domain;
  bool allowSubdomains = false;
  bool operator==(const WhitelistTarget&) const = default;
};

class RegexHeaderFilter {
 public:
  // Replaces the rule table with the entries of the list (the value of
  // "cef"."responseHeaders"); null empties it.
  static void Init(void* list);
  static bool ShouldFilter(std::u16string_view url);
  // The rewritten headers, or none when nothing was replaced; then only
  // headers added because they were missing went into headers.
  static std::optional<ResponseHeaders> Filter(std::u16string_view url, ResponseHeaders& headers);
  // The same over the engine's header map: a new map owned by the caller,
  // or null (then missing headers were appended to headers).
  static cef_string_multimap_t Filter(const cef_string_t* url, cef_string_multimap_t headers);

  // What a URL pattern whitelists: none for schemes other than http(s).
  static std::vector<WhitelistTarget> WhitelistTargets(std::u16string_view pattern);

  // Adds one whitelist entry; answers whether the engine took it.
  using WhitelistFunction = bool (*)(const std::string& sourceOrigin, const WhitelistTarget& target);
  // null restores the engine's own call.
  static void SetWhitelistFunction(WhitelistFunction function);
};

}  // namespace browser::cef
