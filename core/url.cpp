/*
 * Cuts URL texts into parts and repairs, joins, encodes and decodes them. Find works out the
 * offsets of the parts, and the parsing functions slice the caller's text with them, so the views
 * they return live only as long as that text. The editing functions change a string in place,
 * after which earlier offsets and views into it no longer hold and have to be taken anew. URL_Join
 * and URL_JoinQuery first bring their base into shape with URL_Fix and then take it apart. Queries
 * are walked by SplitRaw, which leaves the decoding to its callers. The only shared state is the
 * public suffix list, loaded at its first use.
 */
#include "core/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libpsl.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <span>
#include <string>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/path.h"
#include "core/str.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// Read in both directions: URL_ParsePort looks up the default port of a scheme, URL_Fix the scheme
// for a written port. The row for 0 gives URL_Fix an empty name when there is no usable port.
const StringTableItem kPorts[] = {
    {0, ""}, {443, "https"}, {80, "http"}, {21, "ftp"}, {23, "telnet"}, {8000, "shout"}, {70, "gopher"},
};

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Where the parts of one URL text lie (offsets; npos when a part is absent).
struct Marks {
  bool scheme = false;   // a "://" introduced the authority
  size_t schemeEnd = 0;  // the ':' of that "://"
  size_t authority = 0;
  size_t host = 0;
  size_t hostEnd = 0;   // end of the host part, port included
  size_t nameEnd = 0;   // end of the host name (before ":port")
  size_t path = npos;   // runs to the end of the text
  size_t pathEnd = npos;
  size_t query = npos;  // its '?'
  size_t queryEnd = npos;
  size_t fragment = npos;
};

Marks Find(std::string_view t) {
  Marks m;
  m.fragment = t.find('#');
  // Only a prefix before any '/', '\\', '?' or '#' can be a scheme: text in
  // a query ("x.json?u=http://a") never is.
  const size_t first = t.find_first_of(":/\\?#");
  if (first != npos && t.compare(first, 3, "://") == 0) {
    m.scheme = true;
    m.schemeEnd = first;
    m.authority = first + 3;
  }
  // User information ends at the first '@' before any '/', '?' or '#'. A
  // backslash does not end it: libcurl, which makes the connection, reads
  // "http://a\\@b/" as a user name before the host b.
  m.host = m.authority;
  const size_t at = t.find_first_of("@/?#", m.authority);
  if (at != npos && t[at] == '@') m.host = at + 1;
  m.hostEnd = t.find_first_of("/\\?#", m.host);
  if (m.hostEnd == npos) m.hostEnd = t.size();
  m.nameEnd = m.hostEnd;
  // The colons inside a bracketed address are no port separators: "[::1]:80" has nameEnd 5 and
  // hostEnd 8. Without a closing bracket the name runs to the end of the host part.
  if (m.host < m.hostEnd && t[m.host] == '[') {
    const size_t close = t.find(']', m.host);
    if (close != npos && close < m.hostEnd) m.nameEnd = close + 1;
  } else {
    const size_t colon = t.find(':', m.host);
    if (colon != npos && colon < m.hostEnd) m.nameEnd = colon;
  }

  const size_t p = m.hostEnd;
  if (p < t.size() && (t[p] == '/' || t[p] == '\\')) {
    m.path = p;
    if (t.size() - p >= 3 && IsAsciiAlpha(t[p + 1]) && t[p + 2] == ':') m.path = p + 1;  // "/D:/x" is "D:/x"
    m.pathEnd = t.find_first_of("?#", m.path);
    if (m.pathEnd == npos) m.pathEnd = t.size();
  }
  // A '?' inside the fragment belongs to the fragment.
  const size_t q = t.find('?', m.host);
  if (q != npos && (m.fragment == npos || q < m.fragment)) {
    m.query = q;
    m.queryEnd = m.fragment == npos ? t.size() : m.fragment;
  }
  return m;
}

// to must not lie before from: the subtraction would wrap around and the slice would run to the
// end of the text.
std::string_view Slice(std::string_view t, size_t from, size_t to) { return t.substr(from, to - from); }

// The check has to come first, since making a string_view from a null pointer is undefined.
std::string_view Text(const char* text) {
  core::CheckPointer(text);
  return text;
}

bool StartsWithoutCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && core::StringCaseEqualTo()(text.substr(0, prefix.size()), prefix);
}

// The port after the host name as libcurl reads it: none (also for an
// empty one), or the number, or 0 for text that is no port ("99999", "-1",
// "0x50", "80:81", or anything but ":port" after a bracketed address).
std::optional<int> HostPort(std::string_view t, const Marks& m) {
  if (m.nameEnd >= m.hostEnd) return std::nullopt;
  if (t[m.nameEnd] != ':') return 0;
  const std::string_view text = Slice(t, m.nameEnd + 1, m.hostEnd);
  if (text.empty()) return std::nullopt;
  // 0 is free to mean "written, but no port", because URL_ParsePortNumber accepts nothing below 1.
  return URL_ParsePortNumber(text).value_or(0);
}

// "[::1]" in any spelling, with or without a zone.
bool IsIpv6Loopback(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  std::string address(host.substr(1, host.size() - 2));
  // inet_pton takes no zone, so "::1%lo" is cut to "::1". Comparing the parsed bytes makes
  // "0:0:0:0:0:0:0:1" match as well.
  if (const size_t zone = address.find('%'); zone != std::string::npos) address.resize(zone);
  struct in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1 && IN6_IS_ADDR_LOOPBACK(&parsed);
}

std::string_view Host(std::string_view t, bool withoutPort) {
  const Marks m = Find(t);
  return Slice(t, m.host, withoutPort ? m.nameEnd : m.hostEnd);
}

bool IsIpLiteral(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  if (host.empty()) return false;
  for (char c : host)
    if (!IsAsciiDigit(c) && c != '.') return false;
  return true;
}

const psl_ctx_t* PublicSuffixList() {
  static const psl_ctx_t* const list = [] {
    // psl_latest can return null, and so can psl_builtin when libpsl was built without data;
    // RegistrableDomain has a way for that case. The list is loaded once and kept for the rest of
    // the run.
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

// The registrable domain of a host name, as a view into it.
std::string_view RegistrableDomain(std::string_view host) {
  if (host.empty() || IsIpLiteral(host)) return host;
  if (const psl_ctx_t* list = PublicSuffixList()) {
    const std::string lower = StringLower(host);
    const char* domain = psl_registrable_domain(list, lower.c_str());
    if (!domain) return host;
    return host.substr(static_cast<size_t>(domain - lower.c_str()));
  }
  // No list at all: the last two labels.
  const size_t last = host.rfind('.');
  // With the dot at position 0, last - 1 would wrap around, so ".com" is returned as it is.
  // "a.b.com" has last 3 and second 1 and gives "b.com".
  if (last == npos || last == 0) return host;
  const size_t second = host.rfind('.', last - 1);
  return second == npos ? host : host.substr(second + 1);
}

// One parameter of a query as it stands in the text.
struct RawParam {
  std::string_view name;
  std::string_view value;
};

// Walks the parameters without decoding; visit returns false to stop.
template <typename Visit>
bool SplitRaw(std::string_view text, Visit&& visit) {
  // "?a=1&&b" visits a with "1" and b with an empty value: runs of separators count as one. The
  // result is false only when visit stopped the walk.
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && (text[i] == '?' || text[i] == '&' || text[i] == ' ')) ++i;
    if (i >= n) return true;
    size_t end = text.find_first_of("=&#", i);
    if (end == npos) end = n;
    // Here a '=' or '#' stands where a name should begin. At a '#' the index would not advance and
    // the loop would not end, so the walk stops and whatever follows is not visited.
    if (end == i) return true;
    RawParam param{text.substr(i, end - i), {}};
    i = end;
    if (i < n && text[i] == '=') {
      while (i < n && (text[i] == '=' || text[i] == ' ')) ++i;
      // Only '&' and '#' end a value, so "a=b=c" has the value "b=c"; the '=' signs directly after
      // the name are skipped.
      size_t valueEnd = text.find_first_of("&#", i);
      if (valueEnd == npos) valueEnd = n;
      param.value = text.substr(i, valueEnd - i);
      i = valueEnd;
    }
    if (!visit(param)) return false;
  }
}

// The order of the parameter map in URL_JoinQuery. Names that differ only in case are equivalent
// and share one entry; where one name begins with the other, the shorter comes first.
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    const int order = core::CharCaseTraits<char>::compare(a.data(), b.data(), std::min(a.size(), b.size()));
    return order < 0 || (order == 0 && a.size() < b.size());
  }
};

bool HasScheme(std::string_view t) { return Find(t).scheme; }

bool SplitFirstComma(std::string_view args, std::string_view& first, std::string_view& rest) {
  const size_t comma = args.find(',');
  if (comma == npos) return false;
  first = args.substr(0, comma);
  rest = args.substr(comma + 1);
  return true;
}

// Writes one named part of url. A part that is absent and a part name that is not known both write
// nothing.
void WriteUrlPart(std::string_view part, const std::string& url, std::ostream& out) {
  const core::StringCaseEqualTo eq;
  const char* u = url.c_str();
  const Marks m = Find(url);
  if (eq(part, "protocol")) {
    out << URL_ParseProtocol(url);
  } else if (eq(part, "username")) {
    out << URL_ParseUsername(u);
  } else if (eq(part, "password")) {
    out << URL_ParsePassword(u);
  } else if (eq(part, "domain")) {
    out << URL_ParseDomain(u);
  } else if (eq(part, "host")) {
    out << Slice(url, m.host, m.hostEnd);
  } else if (eq(part, "hostWithoutPort")) {
    out << Slice(url, m.host, m.nameEnd);
  } else if (eq(part, "path")) {
    out << URL_ParsePath(u, false);
  } else if (eq(part, "pathWithQuery")) {
    // Runs to the end of the text, so a fragment is written too.
    if (m.path != npos) out << std::string_view(url).substr(m.path);
  } else if (eq(part, "pathWithoutFilename")) {
    out << URL_ParsePath(u, true);
  } else if (eq(part, "filename")) {
    out << URL_ParseFilename(u);
  } else if (eq(part, "query")) {
    out << URL_ParseQuery(u);
  } else if (eq(part, "queryWithFragment")) {
    if (m.query != npos) out << std::string_view(url).substr(m.query);
  } else if (StartsWithoutCase(part, "query") && part.find('=') != npos) {
    if (const auto value = URL_ParseQueryParam(u, part.substr(part.find('=') + 1))) out << *value;
  } else if (eq(part, "fragment")) {
    out << URL_ParseFragment(url);
  } else if (eq(part, "port")) {
    if (const int port = URL_ParsePort(u); port > 0) out << port;
  } else if (eq(part, "urlWithoutQuery")) {
    std::string copy = url;
    URL_RemoveQuery(copy);
    out << copy;
  } else if (eq(part, "urlWithoutFragment")) {
    std::string copy = url;
    URL_RemoveFragment(copy);
    out << copy;
  } else if (eq(part, "urlWithoutFilename")) {
    std::string copy = url;
    URL_RemoveFilename(copy);
    out << copy;
  }
}

}  // namespace

std::string_view URL_ParseProtocol(std::string_view url) {
  const Marks m = Find(url);
  // Without a scheme this is an empty view at the start of url.
  return url.substr(0, m.scheme ? m.schemeEnd : 0);
}

// *host is set in either case and points into url; it runs on to the end of the text. The result
// only tells whether a "://" came before it, so for "a.com/x" it is false and *host is url itself.
bool URL_ParseHostPtr(const char* url, const char** host) {
  const std::string_view t = Text(url);
  core::CheckPointer(host);
  const Marks m = Find(t);
  *host = url + m.host;
  return m.scheme;
}

std::string_view URL_ParseHost(const char* url, bool withoutPort) { return Host(Text(url), withoutPort); }

// Reports only a port written in the text, with no default from the scheme; *port is 0 whenever
// the result is false.
bool URL_ParseHostPort(const char* url, int* port) {
  const std::string_view t = Text(url);
  core::CheckPointer(port);
  *port = HostPort(t, Find(t)).value_or(0);
  return *port > 0;
}

int URL_ParsePort(const char* url) {
  const std::string_view t = Text(url);
  // A port that is written but is no port names none: no default for it.
  if (const std::optional<int> port = HostPort(t, Find(t))) return *port;
  const std::string_view scheme = URL_ParseProtocol(url);
  return scheme.empty() ? 0 : String_ValueFromTable(kPorts, scheme);
}

std::optional<int> URL_ParsePortNumber(std::string_view text, bool radixPrefixes) {
  int base = 10;
  if (radixPrefixes) {
    // With radixPrefixes "0x50" is read as hexadecimal and gives 80, and "0120" as octal, also 80.
    // A bare "0x" is too short for this branch and fails the digit test below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0' && text.find_first_not_of("01234567") == npos) {
      // A leading 0 before an 8 or a 9 is read as decimal.
      base = 8;
    }
  }
  // Digits only: from_chars alone would take a sign.
  const std::string_view digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
  if (text.empty() || text.find_first_not_of(digits) != npos) return std::nullopt;
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port, base);
  // A number too large for int comes back as an error; one that fits int still has to lie in 1 to
  // 65535.
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string_view URL_ParseUsername(const char* url) {
  const std::string_view t = Text(url);
  const Marks m = Find(t);
  // host differs from authority only when Find saw an '@'. Without one the result is an empty view
  // at the place where a user name would stand.
  if (m.host == m.authority) return t.substr(m.authority, 0);
  // Cannot be npos, since the '@' is known to be there.
  const size_t end = t.find_first_of(":@", m.authority);
  return Slice(t, m.authority, end);
}

std::string_view URL_ParsePassword(const char* url) {
  const std::string_view t = Text(url);
  const Marks m = Find(t);
  if (m.host == m.authority) return t.substr(m.authority, 0);
  // Find places host directly after the '@', so this is the '@' itself.
  const size_t at = m.host - 1;
  const size_t colon = t.find(':', m.authority);
  if (colon == npos || colon > at) return t.substr(at, 0);
  return Slice(t, colon + 1, at);
}

// *domain points into url and has no terminator of its own: the text behind it goes on with the
// port, path and query. URL_ParseDomain gives the length.
bool URL_ParseDomainPtr(const char* url, const char** domain) {
  core::CheckPointer(domain);
  *domain = URL_ParseDomain(url).data();
  return true;
}

std::string_view URL_ParseDomain(const char* url) { return RegistrableDomain(Host(Text(url), true)); }

// *path runs on through the query and fragment, unlike the view from URL_ParsePath, which ends
// before them. It is null when there is no path.
bool URL_ParsePathPtr(const char* url, const char** path) {
  const std::string_view t = Text(url);
  core::CheckPointer(path);
  const Marks m = Find(t);
  *path = m.path == npos ? nullptr : url + m.path;
  return m.path != npos;
}

std::string_view URL_ParsePath(const char* url, bool withoutFilename) {
  const std::string_view t = Text(url);
  const Marks m = Find(t);
  if (m.path == npos) return {};
  const std::string_view path = Slice(t, m.path, m.pathEnd);
  return withoutFilename ? Path_RemoveFilename(path) : path;
}

bool URL_ParseFilenamePtr(const char* url, const char** filename) {
  const std::string_view t = Text(url);
  core::CheckPointer(filename);
  *filename = nullptr;
  const Marks m = Find(t);
  if (m.path == npos) return false;
  const std::string_view path = Slice(t, m.path, m.pathEnd);
  const size_t slash = path.find_last_of("/\\");
  // A path without any slash occurs after a drive letter: Find turns "/D:x" into "D:x", which is
  // then the whole name. A path that ends in a slash has no file name and gives false.
  const size_t start = slash == npos ? 0 : slash + 1;
  if (start >= path.size()) return false;
  *filename = url + m.path + start;
  return true;
}

std::string_view URL_ParseFilename(const char* url) {
  const std::string_view path = URL_ParsePath(url, false);
  return path.empty() ? path : Path_ParseFilename(path, false);
}

std::string_view URL_ParseQuery(const char* url) {
  const std::string_view t = Text(url);
  const Marks m = Find(t);
  return m.query == npos ? std::string_view() : Slice(t, m.query, m.queryEnd);
}

std::string_view URL_ParseFragment(std::string_view url) {
  const size_t hash = url.find('#');
  return url.substr(hash == npos ? url.size() : hash);
}

// The name is compared in decoded form and without case, and the first match ends the walk. An
// absent parameter gives nullopt, while one without a value gives an empty string.
std::optional<std::string> URL_ParseQueryParam(const char* url, std::string_view name) {
  struct Search {
    std::string_view name;
    std::optional<std::string> value;
  } search{name, std::nullopt};
  URL_SplitQuery(URL_ParseQuery(url), &search, [](void* context, int, std::string_view n, std::string_view v) {
    auto* s = static_cast<Search*>(context);
    if (!core::StringCaseEqualTo()(n, s->name)) return true;
    s->value = std::string(v);
    return false;
  });
  return search.value;
}

bool URL_IsLocalhost(const char* url) {
  const std::string_view host = URL_ParseHost(url, true);
  return host == "127.0.0.1" || core::StringCaseEqualTo()(host, "localhost") || IsIpv6Loopback(host);
}

bool URL_CompareProtocol(std::string_view url, std::string_view scheme) {
  return url.size() >= scheme.size() + 3 && StartsWithoutCase(url, scheme) &&
         url.compare(scheme.size(), 3, "://") == 0;
}

bool URL_CompareHosts(const char* a, const char* b) {
  return core::StringCaseEqualTo()(URL_ParseHost(a, false), URL_ParseHost(b, false));
}

bool URL_CompareDomains(const char* a, const char* b) {
  return core::StringCaseEqualTo()(URL_ParseDomain(a), URL_ParseDomain(b));
}

// Takes out the '?' and everything up to the fragment, which stays: "/p?x=1#f" becomes "/p#f".
void URL_RemoveQuery(std::string& url) {
  const Marks m = Find(url);
  if (m.query != npos) url.erase(m.query, m.queryEnd - m.query);
}

void URL_RemoveFragment(std::string& url) {
  const size_t hash = url.find('#');
  if (hash != npos) url.resize(hash);
}

void URL_RemoveFilename(std::string& url) {
  const char* name = nullptr;
  if (!URL_ParseFilenamePtr(url.c_str(), &name)) return;
  const size_t start = static_cast<size_t>(name - url.c_str());
  size_t end = url.find_first_of("#?", start);
  if (end == npos) end = url.size();
  url.erase(start, end - start);
}

void URL_FixRelativePath(std::string& url) {
  const Marks m = Find(url);
  if (m.path == npos) return;
  // Only the text before the query or fragment goes through Path_Fix, so slashes and dots in a
  // parameter value stay as written.
  const size_t tail = m.query != npos ? m.query : (m.fragment != npos ? m.fragment : url.size());
  std::string head = url.substr(0, tail);
  const std::string rest = url.substr(tail);
  Path_Fix(head, '/', m.path);
  url = head + rest;
}

std::string URL_FixPath(std::string_view text, bool spaceAsPlus) {
  const bool fileScheme = StartsWithoutCase(text, "file://");
  bool collapsing = !fileScheme;
  bool tail = false;  // in the query or fragment
  bool sawColon = false;
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!tail && (c == '?' || c == '#')) {
      // From the first '?' or '#' on, slashes and backslashes are data and are copied; only spaces
      // are still replaced.
      tail = true;
      collapsing = false;
    }
    // Without the tail test, the query of a file URL would switch collapsing on again right after
    // the line above switched it off.
    if (fileScheme && !tail && !collapsing) {
      // The slashes after "file:" stay as they are.
      if (sawColon && c != '/' && c != '\\') collapsing = true;
      if (c == ':') sawColon = true;
    }
    if (c == ' ') {
      out += spaceAsPlus ? "+" : "%20";
    } else if (c == '\\') {
      if (!collapsing) {
        out += c;
      } else if (out.empty() || out.back() != '/') {
        out += '/';
      }
    } else if (c == '/' && collapsing && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '\\') &&
               (out.empty() || out.back() != ':')) {
      out += '/';
      ++i;
    } else {
      out += c;
    }
  }
  URL_FixRelativePath(out);
  return out;
}

std::string URL_Fix(const char* text, bool spaceAsPlus) {
  std::string_view t = Text(text);
  if (t.empty()) return {};
  // These carry no host or path to repair and are returned unchanged, even untrimmed.
  if (StartsWithoutCase(t, "javascript:") || StartsWithoutCase(t, "mailto:")) return std::string(t);
  t = StringTrim(t, " \r\n");
  std::string result;
  if (!HasScheme(t)) {
    const Marks m = Find(t);
    const char* scheme = String_FromTable(kPorts, HostPort(t, m).value_or(0));
    result = *scheme ? scheme : "http";
    result += "://";
  }
  result += URL_FixPath(t, spaceAsPlus);
  return result;
}

std::string URL_Join(const char* base, std::string_view relative) {
  std::string b = URL_Fix(base, false);
  std::string r = URL_FixPath(relative, false);
  // A reference with its own scheme replaces the base altogether.
  if (HasScheme(relative)) return r;

  // find_first_not_of gives npos for an empty text or one of question marks only; the min turns
  // that into an empty result instead of an exception.
  const auto withoutMarks = [](std::string_view q) { return q.substr(std::min(q.find_first_not_of('?'), q.size())); };
  std::string query(withoutMarks(URL_ParseQuery(b.c_str())));
  const std::string_view relativeQuery = withoutMarks(URL_ParseQuery(r.c_str()));
  // relativeQuery is a view into r, so it has to be copied into query before r is edited below.
  if (!relativeQuery.empty()) {
    if (!query.empty()) query += '&';
    query += relativeQuery;
  }
  if (const size_t hash = query.find('#'); hash != npos) query.resize(hash);

  // Copies, because the views would point into strings that the next four lines change.
  const std::string relativeFragment(URL_ParseFragment(r));
  const std::string baseFragment(URL_ParseFragment(b));
  URL_RemoveQuery(b);
  URL_RemoveQuery(r);
  URL_RemoveFragment(b);
  URL_RemoveFragment(r);

  if (!r.empty() && (r.front() == '/' || r.front() == '\\')) {
    const Marks m = Find(b);
    if (m.path != npos) b.resize(m.path);
  } else if (!r.empty()) {
    URL_RemoveFilename(b);
    // A base without any path gets one, so that the reference does not run
    // into the authority.
    if (Find(b).path == npos) b += '/';
  }
  b += r;
  // Where both queries name the same parameter, the reference's value wins, because it comes later
  // in query.
  if (!query.empty()) b = URL_JoinQuery(b.c_str(), query);
  b += !relativeFragment.empty() ? relativeFragment : baseFragment;
  return URL_Fix(b.c_str(), false);
}

std::string URL_JoinQuery(const char* url, std::string_view query) {
  std::string result = URL_Fix(url, false);
  // A copy, since result is cut right after this and the map is filled from it later.
  const std::string own(URL_ParseQuery(result.c_str()));
  URL_RemoveQuery(result);
  // The query goes before any fragment.
  const std::string fragment(URL_ParseFragment(result));
  URL_RemoveFragment(result);

  struct Entry {
    std::string name;
    std::string value;
  };
  std::map<std::string, Entry, CaseLess> params;
  const auto add = [&params](const RawParam& p) {
    // The key is decoded so that "%61" and "a" meet in one entry. try_emplace keeps the name as
    // first spelled, while the value is overwritten each time, so the last one stays. Both are
    // stored undecoded and can be written back as they are.
    auto [it, inserted] = params.try_emplace(URL_DecodeString(p.name), Entry{std::string(p.name), {}});
    it->second.value = p.value;
    return true;
  };
  SplitRaw(own, add);
  SplitRaw(query, add);
  if (!params.empty()) {
    char separator = '?';
    for (const auto& [key, entry] : params) {
      result += separator;
      result += entry.name;
      // Written for empty values as well: "?a" comes back as "?a=".
      result += '=';
      result += entry.value;
      separator = '&';
    }
  }
  result += fragment;
  return result;
}

std::string URL_Encode(std::string_view text, bool encodeAllQuestionMarks, const char* keep) {
  // A null keep selects the default set, while an empty keep leaves only letters and digits
  // unencoded.
  const std::string_view kept = keep ? std::string_view(keep) : std::string_view("@*-_./:\\");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  bool questionMarkKept = false;
  for (const char c : text) {
    if (kept.find(c) != npos || IsAsciiAlpha(c) || IsAsciiDigit(c)) {
      out += c;
    } else if (c == '?' && !encodeAllQuestionMarks && !questionMarkKept) {
      out += c;
      questionMarkKept = true;
    } else {
      // char may be signed; without the cast a byte from 0x80 up could give a negative index into
      // kHex. The byte 0xC3 becomes "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string URL_DecodeString(std::string_view text) {
  // Length 0 would make libcurl measure the text itself.
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
  int length = 0;
  // Decodes only percent sequences; a '+' stays a '+'. The result belongs to libcurl and has to be
  // released with curl_free.
  char* decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (!decoded) return {};
  // Built with the length, because a decoded "%00" puts a zero byte inside the text.
  std::string result(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return result;
}

// index counts the visited parameters from 0. The name and value passed to the callback are
// decoded temporaries, so a callback that needs them later has to copy them. The result is false
// only when the callback stopped the walk.
bool URL_SplitQuery(std::string_view query, void* context, URLSplitQueryCallback callback) {
  if (!callback) Debug_AbortInt(__FILE__, __LINE__, "Pointer is NULL");
  int index = 0;
  return SplitRaw(query, [&](const RawParam& p) {
    const std::string name = URL_DecodeString(p.name);
    const std::string value = URL_DecodeString(p.value);
    return callback(context, index++, name, value);
  });
}

bool URL_SplitQueryToDictionary(std::string_view query, void* dictionary) {
  core::CheckPointer(dictionary);
  return URL_SplitQuery(query, dictionary, [](void* context, int, std::string_view name, std::string_view value) {
    // The view is copied to get a terminated name; a name with a decoded zero byte ends there.
    Dictionary_AddString(context, std::string(name).c_str(), value, nullptr);
    return true;
  });
}

// The result tells whether key is one of the functions here, not whether anything was written:
// "urlJoin" without a comma in args writes nothing and still gives true.
bool URL_ExpandKey(const char* key, const char* args, std::ostream& out) {
  if (!key || !args) return false;
  const core::StringCaseEqualTo eq;
  const std::string_view a(args);
  std::string_view first, rest;
  if (eq(key, "urlFix")) {
    out << URL_Fix(args, false);
  } else if (eq(key, "urlJoin")) {
    if (SplitFirstComma(a, first, rest)) out << URL_Join(std::string(first).c_str(), rest);
  } else if (eq(key, "urlParse")) {
    if (SplitFirstComma(a, first, rest)) WriteUrlPart(first, std::string(rest), out);
  } else if (eq(key, "urlDecode")) {
    out << URL_DecodeString(a);
  } else if (eq(key, "urlEncode")) {
    out << URL_Encode(a, true, nullptr);
  } else if (eq(key, "urlQueryEncode")) {
    // Keeps fewer characters than "urlEncode", for use inside a parameter: "a/b" becomes "a%2Fb"
    // here and stays "a/b" there.
    out << URL_Encode(a, true, "-_.~");
  } else {
    return false;
  }
  return true;
}
