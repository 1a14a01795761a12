#pragma once
// What a web request knows of the response cache: the store it may consult
// and the record of the entry it found (for the network log). The cache
// itself is not part of this build: requests never find an entry, and a
// store set on a request is never consulted.

#include <string>

namespace core {

class WebCacheStore;

// The cache entry a request found; a hit count below 0 means none.
struct WebCacheHit {
  int hit_count = -1;
  double expires = -1;      // encoded seconds
  double last_access = -1;  // encoded seconds; -1 while never read
  double commit_time = -1;  // encoded seconds
  std::string etag;
};

}  // namespace core
