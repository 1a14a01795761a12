#pragma once
// The web server's reading of a request head, shared by its files: the
// token and case helpers, the raw line checks made before the head reaches
// the dictionary, and the path check for observers that map paths to files.

#include <cstdint>
#include <string_view>

#include "core/str.h"

namespace core::webserver_internal {

inline bool CaseEqual(std::string_view a, std::string_view b) { return StringCaseEqualTo()(a, b); }

inline bool CaseStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CaseEqual(text.substr(0, prefix.size()), prefix);
}

bool IsToken(std::string_view text);

// A list of comma-separated tokens holds this one (without case).
bool HasToken(std::string_view list, std::string_view token);

// What the raw head tells about framing and the host, read before the
// dictionary sees it (the dictionary trims and merges what must be refused).
struct HeadLines {
  bool bad = false;  // answered with 400 and a close
  int lengths = 0;
  int64_t length = -1;
  int hosts = 0;
  std::string_view host;
};

HeadLines ReadHeadLines(std::string_view block);

// The longest method taken; a longer one is 400.
inline constexpr size_t kMaxMethodLength = 16;

// The request line's version word: 0 for "HTTP/1.0" and "HTTP/1.1", 505 for
// another well-formed "HTTP/x.y", 400 for anything else.
int VersionRefusal(std::string_view word);

// A path that an observer mapping it to files could be led out of its root
// with: a ".." segment, a backslash, NUL or another control byte, once the
// percent escapes are decoded.
bool IsUnsafePath(std::string_view path);

}  // namespace core::webserver_internal
