/*
 * Turns a request path into a status, headers and, for package files, an open entry for the
 * carrier to stream. GetResponse splits and decodes a URL, then GetResponseForPath cleans the path
 * and tries the reserved names before the package. Headers are set before SetResponse, because
 * that call starts the response, and its result decides whether a body is handed over. The static
 * configuration set by SetSkinWebServerConfigHandle supplies the OAuth path and the follow-up URLs
 * that OAuthQueryProcess reads.
 */
#include "skin/skincontent.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webheader.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"

namespace {

// An entry handed out unless release() is called.
class Entry {
 public:
  Entry() : handle_(SkinFile_Create()) {}
  ~Entry() {
    // Null after release(), when the carrier owns the reference.
    if (handle_) SkinFile_Delete(&handle_);
  }
  // A copy would release the same reference twice.
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  void* get() const { return handle_; }
  void* release() {
    void* h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  void* handle_;
};

std::string HttpDate(double seconds) {
  std::string text;
  Time_EncodedString(seconds, core::time_style::kHttp, text);
  return text;
}

std::string Decimal(int64_t value) {
  // The longest int64_t text is 20 characters with its sign, plus the terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "%" PRId64, value);
  return text;
}

std::string_view WithoutQuestionMark(std::string_view query) {
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  return query;
}

bool Contains(const std::string& text, const char* needle) {
  const char* found = nullptr;
  return String_FindStringWithoutCase(text.c_str(), needle, &found);
}

}  // namespace

namespace skin {

// Drops the bytes, so a carrier that accepts a data-store response has to override this to send
// them.
void SkinHandler::MoveDataStore(std::vector<uint8_t>&&) {}

// With level 4, package files are served but "datastore" (2) is not; level 0 passes every test.
bool SkinHandler::HasAccess(uint8_t flags) { return access_level_ == 0 || (access_level_ & flags) != 0; }

bool SkinHandler::SetSkinWebServerConfigHandle(void* webServer) {
  config_handle_ = webServer;
  // Cleared first, so a configuration without a redirect does not keep the path of the previous
  // one.
  oauth_redirect_url_.clear();
  if (!webServer) return true;
  const std::optional<std::string>& redirect = Dictionary_GetStringByPath(webServer, "oauth.redirectUrl");
  if (!redirect) return true;
  const std::string url = SkinApp_ExpandString(*redirect);
  std::string_view path = URL_ParsePath(url.c_str(), false);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Compared with request paths after they are decoded and cleaned.
  if (const std::optional<std::string> clean = SkinFile_CleanName(URL_DecodeString(path)))
    oauth_redirect_url_ = *clean;
  // A redirect to the root, or one that climbs above it, leaves this empty: no OAuth path is
  // matched and no external path is added.
  if (oauth_redirect_url_.empty()) return true;
  void* list = nullptr;
  if (Dictionary_EnsureList(webServer, "externalPaths", nullptr, &list) && list)
    Dictionary_SetStringByKey(list, "#accessiblePath", std::string(path));
  return true;
}

// A "code" parameter gives 200, its absence 400; either becomes 302 when the matching follow-up
// URL is configured. The notification is fired in both cases, with "successful" telling them
// apart.
int SkinHandler::OAuthQueryProcess(std::string_view query, std::string& location) {
  location.clear();
  void* info = Dictionary_Create();
  void* parameters = Dictionary_AddDictionary(info, "query", nullptr);
  URL_SplitQueryToDictionary(WithoutQuestionMark(query), parameters);
  const std::optional<std::string> code = Dictionary_GetStringByKey(parameters, "code");
  int status = 400;
  const char* followUp = "oauth.errorUrl";
  if (code) {
    Dictionary_AddBoolean(info, "successful", true, nullptr);
    Dictionary_AddString(info, "code", *code, nullptr);
    status = 200;
    followUp = "oauth.successUrl";
  } else {
    Dictionary_AddBoolean(info, "successful", false, nullptr);
  }
  NotificationCenter_FireAfterDelay("SkinApp", "NewAuthCode", SkinApp_GetInstanceId(), 0, info);
  // Drops the reference created here; parameters belongs to info and is not released separately.
  Dictionary_Release(&info);
  if (config_handle_) {
    const std::optional<std::string>& url = Dictionary_GetStringByPath(config_handle_, followUp);
    if (url && !url->empty()) {
      location = SkinApp_ExpandString(*url);
      status = 302;
    }
  }
  return status;
}

bool SkinHandler::GetResponse(const char* url, const char* query, bool allowRawGzip, void** file) {
  core::CheckPointer(url);
  core::CheckPointer(file);
  *file = nullptr;
  const std::string_view given = query ? std::string_view(query) : std::string_view();
  const std::string_view effective = given.empty() ? URL_ParseQuery(url) : given;
  const std::string_view path = URL_ParsePath(url, false);
  return GetResponseForPath(URL_DecodeString(path), effective, allowRawGzip, file);
}

bool SkinHandler::GetResponseForPath(std::string_view path, std::string_view query, bool allowRawGzip,
                                     void** file) {
  core::CheckPointer(file);
  *file = nullptr;
  // A terminated copy of the path as given, for answers where no cleaned name exists.
  const std::string shown(path);
  const std::optional<std::string> clean = SkinFile_CleanName(path);
  if (!clean) return SetResponse(shown.c_str(), 403, 0, 0);
  if (clean->empty()) return SetResponse(shown.c_str(), 404, 0, 0);
  const std::string& name = *clean;
  const char* n = name.c_str();
  const core::StringCaseEqualTo equal;

  // Compared without case and after cleaning, so "./App.JSON" is refused too. Only the root names
  // match, not "sub/app.json".
  if (equal(name, "app.json") || equal(name, "app.yaml")) return SetResponse(n, 403, 0, 0);

  // Comes before the access checks, so the redirect is answered at any access level. An empty
  // query gives 400 without a notification.
  if (!oauth_redirect_url_.empty() && equal(name, oauth_redirect_url_)) {
    query = WithoutQuestionMark(query);
    int status = 400;
    if (!query.empty()) {
      std::string location;
      status = OAuthQueryProcess(query, location);
      if (!location.empty()) SetResponseHeader("location", location);
    }
    return SetResponse(n, status, 0, 0);
  }

  if (equal(name, "datastore")) {
    if (!HasAccess(kSkinContentAccessDataStore)) return SetResponse(n, 404, 0, 0);
    std::vector<uint8_t> bytes = SkinApp_GetDataStore(nullptr);
    if (bytes.empty()) return SetResponse(n, 404, 0, 0);
    SetResponseHeader("Content-Type", "application/json; charset=utf-8");
    // The size is read before the bytes are moved away, and they are moved only if the carrier
    // takes a body.
    if (!SetResponse(n, 200, 0, static_cast<int64_t>(bytes.size()))) return false;
    MoveDataStore(std::move(bytes));
    return true;
  }

  if (!HasAccess(kSkinContentAccessContent)) return SetResponse(n, 404, 0, 0);

  // Every early return below closes the entry; only release() passes it on.
  Entry entry;
  const std::string range = GetRequestHeader("Range");
  int64_t start = 0;
  int64_t end = -1;
  const bool ranged = !range.empty();
  // A range counts positions in the inflated entry, so raw gzip is considered only without one.
  // The choice must precede SkinFile_Open, which applies it.
  if (ranged) {
    if (!WebGet_HeaderValueDecodeRange(range, start, end)) return SetResponse(n, 416, 0, 0);
  } else if (allowRawGzip && Contains(GetRequestHeader("Accept-Encoding"), "gzip")) {
    SkinFile_SetReadRaw(entry.get(), true);
  }
  if (!SkinFile_Open(entry.get(), n)) return SetResponse(n, 404, 0, 0);

  const int64_t size = SkinFile_GetFilesize(entry.get());
  if (size == 0) {
    if (!SetResponse(n, 200, 0, 0)) return false;
    *file = entry.release();
    return true;
  }

  const double modified = SkinFile_GetModifiedDate(entry.get());
  const std::string since = GetRequestHeader("If-Modified-Since");
  if (!since.empty()) {
    const std::optional<double> time = Time_ParseStringEncoded(since.c_str());
    // Equal times count as unchanged: with modified 1000, a date of 1000 gives 304 and 999 the
    // full answer. An unknown date (0) never gives 304.
    if (time && *time != 0 && modified > 0 && *time >= modified) {
      if (!SetResponse(n, 304, 0, 0)) return false;
      *file = entry.release();
      return true;
    }
  }

  int64_t length = size;
  if (!ranged) {
    // Asking for raw reading is not enough, since only deflated zip entries open that way; others
    // go out unencoded.
    if (SkinFile_IsOpenedRaw(entry.get())) {
      SetResponseHeader("Content-Encoding", "gzip");
      SkinFile_GetCompressedSize(entry.get(), &length);
    }
  } else {
    // RFC 9110: a suffix longer than the entry is all of it, an end past it
    // is cut to it, and a start at or past it cannot be satisfied.
    if (start < 0) start = std::max<int64_t>(0, size + start);
    if (end < 0 || end >= size) end = size - 1;
    if (start >= size) {
      SetResponseHeader("Content-Range", "bytes */" + Decimal(size));
      return SetResponse(n, 416, 0, 0);
    }
    // Both ends are inclusive. For 1000 bytes, start -200 with end -1 becomes 800 to 999, length
    // 200; 900 to 5000 becomes 900 to 999, length 100.
    length = end - start + 1;
    // A newly opened entry already stands at 0. Zip entries reach a later start by reading up to
    // it.
    if (start > 0 && !SkinFile_Seek(entry.get(), start, 0)) return SetResponse(n, 416, start, length);
    SetResponseHeader("Content-Range", "bytes " + Decimal(start) + "-" + Decimal(end) + "/" + Decimal(size));
  }
  if (modified > 0) SetResponseHeader("Last-Modified", HttpDate(modified));
  SetResponseHeader("Pragma", "no-cache");
  SetResponseHeader("Cache-Control", "no-cache");
  // Expiring at once, together with "no-cache", makes the browser ask again, and Last-Modified
  // lets that request end in a 304.
  SetResponseHeader("Expires", HttpDate(Time_GetCurrentEncodedGMT()));
  if (!SetResponse(n, ranged ? 206 : 200, ranged ? start : 0, length)) return false;
  *file = entry.release();
  return true;
}

}  // namespace skin
