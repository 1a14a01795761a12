#pragma once
// URL text: taking it apart, comparing hosts and domains, fixing, joining,
// query handling, percent-encoding and the url* macro keys.
//
// There is no parsed structure: every function works on the text and
// returns views into it or new strings. Parsing is lenient (no scheme,
// backslashes, drive paths) and never fails; only null pointers abort.
//
// The host ends at the first '/', '\\', '?' or '#', and user information at
// the first '@' before any '/', '?' or '#', as libcurl reads them: text after
// a '?' or '#' never names the host. A scheme is only a prefix ending in
// "://" before any '/', '\\', '?' or '#'.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

// Parsing.
std::string_view URL_ParseProtocol(std::string_view url);
// *host = the host start; true when a scheme's "://" introduced it.
bool URL_ParseHostPtr(const char* url, const char** host);
// The host part with its port ("[v6]:port" keeps its brackets).
std::string_view URL_ParseHost(const char* url, bool withoutPort);
// *port = the decimal number after the host's ':' (0 when none, or when the
// text there is no port); true when > 0.
bool URL_ParseHostPort(const char* url, int* port);
// The explicit port, else the scheme's default port, else 0. A port that is
// written but is no port (libcurl refuses the URL) gives 0.
int URL_ParsePort(const char* url);
// A port written out in full: 1 to 65535 in decimal digits (leading zeros
// allowed); with radixPrefixes also hexadecimal after "0x" and octal after
// a leading 0. A sign, a blank or anything after the number is no port.
std::optional<int> URL_ParsePortNumber(std::string_view text, bool radixPrefixes = false);
std::string_view URL_ParseUsername(const char* url);
std::string_view URL_ParsePassword(const char* url);
// The registrable domain of the host (public suffix list); the whole host
// for addresses, single labels and hosts that are a public suffix.
bool URL_ParseDomainPtr(const char* url, const char** domain);
std::string_view URL_ParseDomain(const char* url);
// *path = the path start (to the end of the text), or null without a path.
bool URL_ParsePathPtr(const char* url, const char** path);
// The path up to its query or fragment.
std::string_view URL_ParsePath(const char* url, bool withoutFilename);
bool URL_ParseFilenamePtr(const char* url, const char** filename);
std::string_view URL_ParseFilename(const char* url);
// With its '?', up to the fragment.
std::string_view URL_ParseQuery(const char* url);
// With its '#'; an empty view at the end when there is none.
std::string_view URL_ParseFragment(std::string_view url);
// The percent-decoded value of the first parameter named so (without case).
std::optional<std::string> URL_ParseQueryParam(const char* url, std::string_view name);

// Comparing.
// The host is 127.0.0.1, localhost (without case) or the IPv6 loopback.
bool URL_IsLocalhost(const char* url);
bool URL_CompareProtocol(std::string_view url, std::string_view scheme);
bool URL_CompareHosts(const char* a, const char* b);
bool URL_CompareDomains(const char* a, const char* b);

// Changing in place.
void URL_RemoveQuery(std::string& url);
void URL_RemoveFragment(std::string& url);
void URL_RemoveFilename(std::string& url);
// Folds "." and ".." and repeated separators of the path; query and
// fragment stay as they are.
void URL_FixRelativePath(std::string& url);

// Building.
std::string URL_FixPath(std::string_view text, bool spaceAsPlus);
std::string URL_Fix(const char* text, bool spaceAsPlus);
std::string URL_Join(const char* base, std::string_view relative);
// Merges the parameters of query into the url's own, sorted by name without
// case, a later value replacing an earlier one. Names and values keep the
// encoding they had.
std::string URL_JoinQuery(const char* url, std::string_view query);
// keep: bytes copied as they are besides letters and digits; null means
// "@*-_./:\\".
std::string URL_Encode(std::string_view text, bool encodeAllQuestionMarks, const char* keep);
// Only %XX sequences are decoded ('+' stays); empty when decoding fails.
std::string URL_DecodeString(std::string_view text);

// Splitting. Names and values are percent-decoded; the callback returns
// true to go on.
using URLSplitQueryCallback = bool (*)(void* context, int index, std::string_view name, std::string_view value);
bool URL_SplitQuery(std::string_view query, void* context, URLSplitQueryCallback callback);
bool URL_SplitQueryToDictionary(std::string_view query, void* dictionary);

// Macro keys urlFix, urlJoin, urlParse, urlDecode, urlEncode, urlQueryEncode.
bool URL_ExpandKey(const char* key, const char* args, std::ostream& out);
