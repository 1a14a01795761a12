#pragma once
// The skin content handler: the one routine that answers every request for
// skin content, whatever carries it (the in-process content requests, the
// skin web server, the browser engine's resource handler, the host's
// web-cache filler). A carrier implements skin::SkinHandler; the routine
// reads request headers through it and writes the status, the headers and
// the body, and hands the carrier the opened package entry to stream.
//
// What a path means: "app.json" and "app.yaml" are refused (403), the OAuth
// redirect path reports the code it carries, "datastore" is the embedded
// data store, anything else is a file of the skin package, with byte
// ranges, conditional requests and gzip pass-through of deflated entries.
//
// The path is percent-decoded once and cleaned (empty and "." segments
// dropped, ".." folded) before any of these checks; a path that climbs
// above the package root is refused with 403.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skin {

// Bits of SkinHandler::access_level_ (0 allows everything).
enum SkinContentAccessFlags : uint8_t {
  kSkinContentAccessAll = 0,
  kSkinContentAccessInterop = 1,    // the skin web server's "instances/"
  kSkinContentAccessDataStore = 2,  // "datastore"
  kSkinContentAccessContent = 4,    // the skin's files
};

class SkinHandler {
 public:
  // The request's value of the header, empty when absent.
  virtual std::string GetRequestHeader(const char* name) = 0;
  // Starts the response. length is the body length that follows (0 for
  // none), offset the position of its first byte in the entry (non-zero only
  // for a partial response); path chooses the content type. True when the
  // carrier will take a body, false when the answer ends here.
  virtual bool SetResponse(const char* path, int code, int64_t offset, int64_t length) = 0;
  virtual void SetResponseHeader(const char* name, const std::string& value) = 0;
  // Takes the bytes as the body; the base does nothing.
  virtual void MoveDataStore(std::vector<uint8_t>&& bytes);

  // Answers one request. url is a URL or an absolute path as sent (its path
  // is percent-decoded here, once); query is the query when the carrier has
  // it apart (null or empty: the URL's own); allowRawGzip says whether the
  // carrier can deliver a gzip-encoded body. *file receives the open
  // SkinFile whose bytes form the body (the carrier closes and releases
  // it), or null. The result is that of the last SetResponse (or true after
  // a data-store body).
  bool GetResponse(const char* url, const char* query, bool allowRawGzip, void** file);
  // The same for a path that is already decoded (the skin web server's
  // request path); it is cleaned but not decoded again. query is the
  // request's query, with or without its '?', or empty.
  bool GetResponseForPath(std::string_view path, std::string_view query, bool allowRawGzip, void** file);

  // True when access_level_ is 0 or shares a bit with flags.
  static bool HasAccess(uint8_t flags);
  // The "webServer" dictionary of the configuration (not owned), or null.
  // Takes its "oauth.redirectUrl" as the OAuth redirect path and adds that
  // path to its "externalPaths" as "#accessiblePath". True.
  static bool SetSkinWebServerConfigHandle(void* webServer);
  // Reports the OAuth answer in query as "SkinApp" "NewAuthCode"; the HTTP
  // status, and in location the follow-up URL (302) when one is configured.
  static int OAuthQueryProcess(std::string_view query, std::string& location);

  // Process-wide; written during configuration load on the main thread.
  static inline uint8_t access_level_ = kSkinContentAccessAll;
  static inline void* config_handle_ = nullptr;
  // Cleaned, without a leading "/"; empty when none.
  static inline std::string oauth_redirect_url_;

 protected:
  // Carriers are owned and destroyed as their own types.
  ~SkinHandler() = default;
};

}  // namespace skin
