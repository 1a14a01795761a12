#pragma once
// HTTP header text: a block is a status or request line, then lines of name,
// colon, blank and value, each ending in CR LF, and an empty line. Every part
// of the web layer that needs a header value reads the raw block with these
// pure functions instead of parsing it into a structure. Names match without
// ASCII case and only when a ':' follows directly ("X-A" never finds
// "X-AB"). Nothing here allocates except the two dictionary converters, and
// everything may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core::webget {

using HeaderPair = std::pair<std::string_view, std::string_view>;

// The first line (without its line end) whose name is name; empty when none.
std::string_view HeaderFind(std::string_view block, std::string_view name);
// {name, value} of one line; both empty without a ':' after the first character.
HeaderPair HeaderGet(std::string_view line);
// The value of the first line named so; present also when it is empty.
std::optional<std::string_view> HeaderGetValue(std::string_view block, std::string_view name);
// The first parameter of a list ("a=1; b=\"two\""); *rest (when given) gets
// the text after it. Quotes around a value are removed.
HeaderPair HeaderParamGet(std::string_view text, std::string_view* rest, char separator);
// The value of the first parameter whose name is exactly name.
std::optional<std::string_view> HeaderParamGet(std::string_view text, std::string_view name, char separator);
// What logs and the network log show in place of a credential.
inline constexpr std::string_view kSecretMask = "********";
// Authorization, Proxy-Authorization, Cookie, Set-Cookie and X-API-Key.
bool IsSecretHeader(std::string_view name);
// The block with the values of those headers replaced by kSecretMask.
std::string MaskSecrets(std::string_view block);
// True when the text can be placed in a header line as it is: no CR, LF or NUL.
bool HeaderTextIsSafe(std::string_view text);

}  // namespace core::webget

// The first line of the block with its CR LF; empty when the block starts
// with CR LF or has none.
std::string_view WebGet_HeaderEnum(std::string_view block);
// code = the number after the first blank (0 when none); true when above 99.
bool WebGet_HeaderGetHTTPCode(std::string_view statusLine, int& code);
// The reason phrase: the text after the second blank.
std::string_view WebGet_HeaderGetHTTPStatus(std::string_view statusLine);
// The block's "Content-Range" value decoded (its total is not returned).
bool WebGet_HeaderDecodeContentRange(std::string_view block, int64_t& start, int64_t& end);
// "bytes 0-99/1000", "bytes 0-99/*", "bytes */1000": end and total are -1
// when unknown.
bool WebGet_HeaderValueDecodeContentRange(std::string_view value, int64_t& start, int64_t& end, int64_t& total);
// "bytes=0-99", "bytes=500-" (end -1), "bytes=-500" (start -500, a suffix);
// only the first range of a list counts.
bool WebGet_HeaderValueDecodeRange(std::string_view value, int64_t& start, int64_t& end);
// Adds the block's lines to a Dictionary: the first line as an unnamed list
// of its blank-separated words when firstLineIsList, a "Cookie" line as a
// dictionary of its pairs, every other line as a string item. Always true.
bool WebGet_HeaderToDictionary(std::string_view block, void* dictionary, bool firstLineIsList);
// The header text of a Dictionary (the reverse of WebGet_HeaderToDictionary),
// ending with the empty line. Items whose name or text holds CR, LF or NUL
// are left out, so no value can add lines of its own.
std::string WebGet_HeaderFromDictionary(void* dictionary);
