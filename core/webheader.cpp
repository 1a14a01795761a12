/*
 * Reads and writes HTTP header text. The readers return views into the caller's buffer, so results
 * are usable only while that buffer lives and stays unchanged; there is no shared state. A lookup
 * runs from HeaderFind, which picks the line, through HeaderGet, which splits it, to the decoders
 * of range values. WebGet_HeaderToDictionary and WebGet_HeaderFromDictionary convert a whole block
 * in either direction, and MaskSecrets makes a copy with the values of secret headers replaced.
 */
#include "core/webheader.h"

#include <charconv>

#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"

namespace core::webget {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Removes blanks and tabs only; line breaks stay.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The line at the start of text (up to its first CR or LF) and, in *next,
// the text after that line's end: one CR LF, CR or LF.
std::string_view NextLine(std::string_view text, std::string_view* next) {
  size_t end = 0;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
  const std::string_view line = text.substr(0, end);
  size_t skip = end;
  // Taking an optional CR and then an optional LF treats CR LF as one line end: for "a\r\nb" the
  // line is "a" and the next text starts at "b". LF CR counts as two line ends, with an empty line
  // between.
  if (skip < text.size() && text[skip] == '\r') ++skip;
  if (skip < text.size() && text[skip] == '\n') ++skip;
  *next = text.substr(skip);
  return line;
}

bool NameMatches(std::string_view line, std::string_view name) {
  // The length test comes first, so neither the colon check nor the compare reads past the line.
  // The colon must follow the name directly: "Host" matches "Host: x" but not "Hostname: x".
  return line.size() > name.size() && line[name.size()] == ':' &&
         CharCaseTraits<char>::compare(line.data(), name.data(), name.size()) == 0;
}

}  // namespace

// Returns the first matching line without its line end, or an empty view. Empty lines do not stop
// the search, so pass only the header part when a body follows.
std::string_view HeaderFind(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    std::string_view rest;
    const std::string_view line = NextLine(block, &rest);
    if (NameMatches(line, name)) return line;
    // NextLine takes at least one byte from a non-empty block; this test keeps the loop finite
    // should that ever change.
    if (rest.size() == block.size()) break;
    block = rest;
  }
  return {};
}

HeaderPair HeaderGet(std::string_view line) {
  if (const size_t crlf = line.find("\r\n"); crlf != std::string_view::npos) line = line.substr(0, crlf);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  // A name and its colon need at least two characters.
  if (line.size() < 2) return {};
  // The search starts at 1, so the name is never empty and a leading colon belongs to it: ":path:
  // x" gives ":path" and "x".
  const size_t colon = line.find(':', 1);
  if (colon == std::string_view::npos) return {};
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  return {line.substr(0, colon), value};
}

// Tells a missing header from an empty one: no such line gives nullopt, while "X-A:" gives an
// empty view. Testing for an empty line is enough, since a match holds at least its colon.
std::optional<std::string_view> HeaderGetValue(std::string_view block, std::string_view name) {
  const std::string_view line = HeaderFind(block, name);
  if (line.empty()) return std::nullopt;
  return HeaderGet(line).second;
}

// Splits off one parameter: a="1"; b=2 with ';' gives a and 1, and *rest becomes the text after
// the separator. The blank left in front of b is dropped by the next call. A CR or LF also ends
// the parameter.
HeaderPair HeaderParamGet(std::string_view text, std::string_view* rest, char separator) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  if (rest) *rest = {};
  if (text.empty()) return {};
  size_t end = 0;
  while (end < text.size() && text[end] != separator && text[end] != '\r' && text[end] != '\n') ++end;
  if (rest) *rest = end < text.size() ? text.substr(end + 1) : std::string_view();
  const std::string_view param = text.substr(0, end);
  const size_t equals = param.find('=');
  // A bare word is a name with an empty value.
  if (equals == std::string_view::npos) return {param, {}};
  std::string_view value = param.substr(equals + 1);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);
  // Quotes go only as a matching pair, and the size test keeps a lone quote from counting as both
  // ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return {param.substr(0, equals), value};
}

std::optional<std::string_view> HeaderParamGet(std::string_view text, std::string_view name, char separator) {
  while (!text.empty()) {
    std::string_view rest;
    const HeaderPair param = HeaderParamGet(text, &rest, separator);
    // Compared with case, so callers must give the name exactly as it appears. The first match
    // wins.
    if (param.first == name) return param.second;
    text = rest;
  }
  return std::nullopt;
}

std::string MaskSecrets(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  while (!block.empty()) {
    size_t end = block.find('\n');
    // The line keeps its line break, so unmasked lines are copied byte for byte. A status line
    // without a colon gives an empty name below and is copied too.
    end = end == std::string_view::npos ? block.size() : end + 1;
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end);
    const HeaderPair pair = HeaderGet(line);
    if (!IsSecretHeader(pair.first)) {
      out += line;
      continue;
    }
    out += pair.first;
    out += ": ";
    out += kSecretMask;
    // Repeats the line end that was found, so the masked block keeps its line structure, and a
    // last line without one gets none.
    out += line.ends_with("\r\n") ? "\r\n" : (line.ends_with("\n") ? "\n" : "");
  }
  return out;
}

// Decides what MaskSecrets hides; a further header is covered by adding its name to this list, in
// any case.
bool IsSecretHeader(std::string_view name) {
  for (const std::string_view secret : {"authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key"})
    if (StringCaseEqualTo()(name, secret)) return true;
  return false;
}

// The length of 3 is given because the set includes a zero byte, at which a plain literal would
// end.
bool HeaderTextIsSafe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace core::webget

namespace {

using core::webget::TrimBlanks;

// A non-negative decimal number at the start of text; *rest gets what
// follows. Overflow is no number.
std::optional<int64_t> ReadNumber(std::string_view text, std::string_view* rest) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The tests before front() also catch empty text, for which front() must not be called.
  // from_chars accepts a minus sign, hence the explicit check.
  if (error != std::errc() || end == text.data() || text.front() == '-' || text.front() == '+') return std::nullopt;
  *rest = text.substr(static_cast<size_t>(end - text.data()));
  return value;
}

}  // namespace

// Gives the first line with its CR LF, so a caller walks the block by dropping as many bytes as it
// got. Empty at the blank line that ends the headers or when no CR LF is left.
std::string_view WebGet_HeaderEnum(std::string_view block) {
  const size_t crlf = block.find("\r\n");
  if (crlf == std::string_view::npos || crlf == 0) return {};
  return block.substr(0, crlf + 2);
}

// "HTTP/1.1 404 Not Found" gives 404. The upper limit keeps the cast to int in range. A number
// below 100 is stored in code but reported as false.
bool WebGet_HeaderGetHTTPCode(std::string_view statusLine, int& code) {
  code = 0;
  const size_t blank = statusLine.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view rest;
  const std::optional<int64_t> number = ReadNumber(statusLine.substr(blank + 1), &rest);
  if (!number || *number > 999999) return false;
  code = static_cast<int>(*number);
  return code > 99;
}

// The text after the second blank, here "Not Found"; "HTTP/2 200" has no second blank and gives an
// empty view.
std::string_view WebGet_HeaderGetHTTPStatus(std::string_view statusLine) {
  if (const size_t end = statusLine.find_first_of("\r\n"); end != std::string_view::npos)
    statusLine = statusLine.substr(0, end);
  const size_t first = statusLine.find(' ');
  if (first == std::string_view::npos) return {};
  const size_t second = statusLine.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return statusLine.substr(second + 1);
}

bool WebGet_HeaderValueDecodeContentRange(std::string_view value, int64_t& start, int64_t& end, int64_t& total) {
  start = 0;
  end = -1;
  total = -1;
  if (value.find("bytes ") == std::string_view::npos || value.size() < 6) return false;
  std::string_view text = TrimBlanks(value.substr(6));
  if (text.size() < 3) return false;
  if (text == "*/*") return true;
  std::string_view rest;
  if (text.starts_with("*/")) {
    const std::optional<int64_t> n = ReadNumber(text.substr(2), &rest);
    if (!n || !rest.empty()) return false;
    total = *n;
    return true;
  }
  const std::optional<int64_t> first = ReadNumber(text, &rest);
  if (!first || rest.empty() || rest.front() != '-') return false;
  rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // rest may be both input and output, because ReadNumber takes its text by value.
  const std::optional<int64_t> last = ReadNumber(rest, &rest);
  if (!last || rest.empty() || rest.front() != '/') return false;
  rest.remove_prefix(1);
  if (rest == "*") {
    if (*last < *first) return false;
    start = *first;
    end = *last;
    return true;
  }
  const std::optional<int64_t> whole = ReadNumber(rest, &rest);
  if (!whole || !rest.empty() || *last < *first) return false;
  start = *first;
  end = *last;
  total = *whole;
  return true;
}

bool WebGet_HeaderDecodeContentRange(std::string_view block, int64_t& start, int64_t& end) {
  int64_t total = 0;
  const std::optional<std::string_view> value = core::webget::HeaderGetValue(block, "Content-Range");
  if (!value) {
    start = 0;
    end = -1;
    return false;
  }
  return WebGet_HeaderValueDecodeContentRange(*value, start, end, total);
}

// end stays -1 when the range has no upper bound: "bytes=500-" gives 500 and -1. A suffix comes
// back as a negative start, so "bytes=-200" gives -200 and -1. Of several ranges only the first is
// read: "bytes=0-9,20-29" gives 0 and 9.
bool WebGet_HeaderValueDecodeRange(std::string_view value, int64_t& start, int64_t& end) {
  start = 0;
  end = -1;
  if (value.find("bytes=") == std::string_view::npos || value.size() < 6) return false;
  std::string_view text = TrimBlanks(value.substr(6));
  if (text.size() < 2) return false;
  std::string_view rest;
  if (text.front() == '-') {
    const std::optional<int64_t> suffix = ReadNumber(text.substr(1), &rest);
    if (!suffix) return false;
    start = -*suffix;
    return true;
  }
  const std::optional<int64_t> first = ReadNumber(text, &rest);
  if (!first || rest.empty() || rest.front() != '-') return false;
  rest.remove_prefix(1);
  if (rest.empty()) {
    start = *first;
    return true;
  }
  const std::optional<int64_t> last = ReadNumber(rest, &rest);
  if (!last || (!rest.empty() && rest.front() != ',') || *last < *first) return false;
  start = *first;
  end = *last;
  return true;
}

// Reads up to the blank line; a last line without CR LF is not taken. With firstLineIsList the
// first line becomes an unnamed list of words, so "HTTP/1.1 200 OK" gives three strings. Later
// lines without a colon are skipped.
bool WebGet_HeaderToDictionary(std::string_view block, void* dictionary, bool firstLineIsList) {
  bool first = true;
  for (;;) {
    const size_t crlf = block.find("\r\n");
    if (crlf == std::string_view::npos || crlf == 0) break;
    const std::string_view line = block.substr(0, crlf);
    block.remove_prefix(crlf + 2);
    if (first && firstLineIsList) {
      void* list = nullptr;
      Dictionary_AddList(dictionary, nullptr, &list, nullptr);
      for (std::string_view word : StringSplit(line, ' '))
        if (!word.empty()) Dictionary_AddString(list, nullptr, word, nullptr);
      first = false;
      continue;
    }
    first = false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // Cookies become a dictionary of their own: "a=1; b=2" gives a with 1 and b with 2. A piece
    // without '=' is stored under its whole text with an empty value.
    if (core::StringCaseEqualTo()(name, "Cookie")) {
      void* cookies = nullptr;
      Dictionary_AddDictionary(dictionary, name.c_str(), &cookies, nullptr);
      for (std::string_view pair : StringSplit(value, ';')) {
        pair = TrimBlanks(pair);
        if (pair.empty()) continue;
        const size_t equals = pair.find('=');
        const std::string key(pair.substr(0, equals));
        Dictionary_AddString(cookies, key.c_str(),
                             equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1),
                             nullptr);
      }
    } else {
      Dictionary_AddString(dictionary, name.c_str(), value, nullptr);
    }
  }
  return true;
}

// Builds the block that WebGet_HeaderToDictionary reads: a leading unnamed list becomes the first
// line, its words joined by blanks, and a nested dictionary becomes pairs such as "a=1;b=2".
std::string WebGet_HeaderFromDictionary(void* dictionary) {
  using core::webget::HeaderTextIsSafe;
  namespace kind = core::dictionary_kind;
  std::string out;
  bool firstItem = true;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const bool isFirst = firstItem;
    firstItem = false;
    std::string line;
    const char* key = nullptr;
    const bool named = Dictionary_ItemGetKeyPtr(dictionary, item, &key) && key;
    if (named) {
      line += key;
      line += ": ";
    }
    const int type = Dictionary_ItemGetType(dictionary, item);
    void* child = nullptr;
    if (type == kind::kList && isFirst && !named && Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) {
      bool firstWord = true;
      void* word = nullptr;
      for (bool w = Dictionary_ItemGetFirst(child, &word); w; w = Dictionary_ItemGetNext(child, word, &word)) {
        const char* text = nullptr;
        int length = 0;
        if (!Dictionary_ItemGetBufferPtr(child, word, &text, &length)) continue;
        if (!firstWord) line += ' ';
        line.append(text, static_cast<size_t>(length));
        // Cleared only after a word was written, so a skipped item leaves no extra blank.
        firstWord = false;
      }
    } else if (type == kind::kDictionary && Dictionary_ItemGetDictionaryHandle(dictionary, item, &child)) {
      bool firstPair = true;
      void* pair = nullptr;
      for (bool p = Dictionary_ItemGetFirst(child, &pair); p; p = Dictionary_ItemGetNext(child, pair, &pair)) {
        const char* name = nullptr;
        const char* text = nullptr;
        int length = 0;
        if (!Dictionary_ItemGetKeyPtr(child, pair, &name) || !name) continue;
        if (!firstPair) line += ';';
        line += name;
        line += '=';
        if (Dictionary_ItemGetBufferPtr(child, pair, &text, &length)) line.append(text, static_cast<size_t>(length));
        firstPair = false;
      }
    } else if (type == kind::kString) {
      const char* text = nullptr;
      int length = 0;
      // Appended by length, so a zero byte inside the value reaches the check below instead of
      // cutting the text short.
      if (Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length)) line.append(text, static_cast<size_t>(length));
    }
    // Tests the finished line, name and value together, before its own line end is added. A value
    // holding CR LF would otherwise turn one header into two. Only this line is dropped; the rest
    // is still written.
    if (!HeaderTextIsSafe(line)) {
      core::LogWarning("Header line with a line break left out (%s)", named ? key : "");
      continue;
    }
    out += line;
    out += "\r\n";
  }
  // The blank line that ends the headers; an empty dictionary gives just this.
  out += "\r\n";
  return out;
}
