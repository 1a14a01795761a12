#pragma once
// The process-wide record of how content delivery networks answered: every
// finished network response's host and header block are handed to it. The
// counting of cache layers and verdicts is not part of this build: the
// tracker records nothing and recognises no headers.

#include <string_view>

namespace core {

class XCacheTracker {
 public:
  static XCacheTracker& Get();
  // Counts one response; true when a CDN family's headers were recognised.
  bool ReadHeaders(const char* host, std::string_view headers);

 private:
  XCacheTracker() = default;
};

}  // namespace core
