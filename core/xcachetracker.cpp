#include "core/xcachetracker.h"

#include <mutex>

#include "core/log.h"

namespace core {

XCacheTracker& XCacheTracker::Get() {
  static XCacheTracker tracker;
  return tracker;
}

// Stand-in until the tracker proper lands: answers as for a response without
// CDN headers.
bool XCacheTracker::ReadHeaders(const char*, std::string_view) {
  static std::once_flag told;
  std::call_once(told, [] { LogDebug("XCacheTracker: a stand-in in this build, nothing is counted"); });
  return false;
}

}  // namespace core
