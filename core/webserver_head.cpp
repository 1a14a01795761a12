/*
 * Judges the text of one HTTP request head without touching a socket or keeping state between
 * calls. ReadHeadLines walks the header block once, collecting the body length and host and
 * setting a bad flag that no later line clears. VersionRefusal and IsUnsafePath judge the request
 * line's version word and path separately, by a status code and a yes or no. The results only
 * report; acting on them is left to the caller.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "core/url.h"
#include "core/webserver_internal.h"

namespace core::webserver_internal {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower; '@' and '[' become '`' and '{', just outside the
  // range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating NUL, so a zero byte must be excluded explicitly.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

// Compares whole list elements: "keep-alive, Close" holds "close", but "closed" does not.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (CaseEqual(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HeadLines ReadHeadLines(std::string_view block) {
  HeadLines out;
  // The block ends with CR LF CR LF; the lines are everything before the
  // final empty line.
  std::string_view rest = block.substr(0, block.size() - 2);
  bool first = true;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    // The split is at CR LF pairs, so a CR or LF still inside a line stood alone.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      out.bad = true;
      continue;
    }
    if (first) {
      // Checked whole: a NUL would otherwise end the target early wherever
      // it is read as a C string.
      first = false;
      if (std::any_of(line.begin(), line.end(), [](char c) { return IsControl(c); })) out.bad = true;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      // Also a folded line, and blanks before the colon.
      out.bad = true;
      continue;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) { return c != '\t' && IsControl(c); })) out.bad = true;
    if (CaseEqual(name, "Content-Length")) {
      ++out.lengths;
      int64_t n = -1;
      const auto [end_ptr, error] = std::from_chars(value.data(), value.data() + value.size(), n);
      const bool decimal = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      // from_chars alone would accept "-5" and stop early in "12x"; the digit test rejects both,
      // and error catches values beyond int64_t.
      if (!decimal || error != std::errc() || end_ptr != value.data() + value.size())
        out.bad = true;
      else
        out.length = n;
    } else if (CaseEqual(name, "Transfer-Encoding")) {
      out.bad = true;
    } else if (CaseEqual(name, "Host")) {
      ++out.hosts;
      out.host = value;
    }
  }
  // Repeats are bad even when their values agree.
  if (out.lengths > 1 || out.hosts > 1) out.bad = true;
  return out;
}

// Returns 0 for a served version: "HTTP/2.0" gives 505, while "http/1.1" and "HTTP/1.10" give 400.
int VersionRefusal(std::string_view word) {
  if (word == "HTTP/1.1" || word == "HTTP/1.0") return 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool wellFormed =
      word.size() == 8 && word.starts_with("HTTP/") && digit(word[5]) && word[6] == '.' && digit(word[7]);
  return wellFormed ? 505 : 400;
}

bool IsUnsafePath(std::string_view path) {
  const std::string decoded = URL_DecodeString(path);
  // Both forms are checked, since "%2e%2e" shows as ".." only once decoded.
  for (const std::string& text : {std::string(path), decoded}) {
    if (std::any_of(text.begin(), text.end(), [](char c) { return c == '\\' || IsControl(c); })) return true;
    std::string_view rest = text;
    while (true) {
      const size_t slash = rest.find('/');
      // Only a whole segment counts: "/a/.." is unsafe, "/a..b" is not.
      if (rest.substr(0, slash) == "..") return true;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  return false;
}

}  // namespace core::webserver_internal
