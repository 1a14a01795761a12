#pragma once
// Media types by file extension, and whether a media type names text.

#include <string_view>

namespace core {

// A media type: type "/" subtype. The strings are constants that live for
// the whole run.
struct Mime {
  const char* type;
  const char* subtype;

  // The media type of a file name's extension (without case);
  // application/octet-stream when there is none or it is unknown.
  static const Mime& Find(std::string_view fileName);
  static bool ContainsText(std::string_view mediaType);
};

}  // namespace core
