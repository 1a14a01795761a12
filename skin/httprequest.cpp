/*
 * Gives pages an HTTP request object, addressed by handle, on top of core::WebRequest.
 * HttpRequest_Start sends content URLs to a shared request pool and other URLs to a curl multi
 * handle owned by the object, which the caller must then drive through HttpRequest_Process or
 * HttpRequest_WaitForRequest. Once libcurl has nothing left to run, Finish chooses between
 * following a redirect, trying the next proxy, asking for credentials and ending the request.
 * Listener::RequestDone settles the output file and reports the outcome. Results go out as delayed
 * "HttpRequest" notifications carrying the object's instance id.
 */
#include "skin/httprequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <span>
#include <vector>

#include "core/apigen.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/fileops.h"
#include "core/har.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/str.h"
#include "core/time.h"
#include "core/webauthenticate.h"
#include "core/webget.h"
#include "core/webheader.h"
#include "core/webrequest.h"
#include "core/webserver.h"
#include "skin/skinapp.h"
#include "skin/skinrequest.h"

namespace {

namespace web_error = core::web_error;

// Idle also covers the wait for credentials: Finish leaves the running state before it issues a
// challenge, and AddAgain enters it again once the answer has arrived.
constexpr int kIdle = 0;
constexpr int kRunning = 1;

struct HttpRequestStruct;

// The object's side of its request's events.
class Listener : public core::WebRequest::Observer {
 public:
  // The owner is borrowed. The listener is a member of that same object, so the pointer lives as
  // long as the listener does.
  explicit Listener(HttpRequestStruct* owner) : owner_(owner) {}
  bool ResponseHeaderDone(core::WebRequest* request, int httpStatus) override;
  void RequestDone(core::WebRequest* request) override;

 private:
  HttpRequestStruct* owner_;
};

struct HttpRequestStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  // Holds the address of this very object, so the struct must not be copied or moved. It is
  // declared before request and therefore outlives it during destruction.
  Listener listener{this};
  std::unique_ptr<core::WebRequest> request;
  // Null until the first network start. It is kept for later network runs, dropped when a content
  // URL is started, and freed in Delete.
  CURLM* multi = nullptr;
  int state = kIdle;
  // The final path; the body is first written to this name with ".partial" appended. Empty when no
  // output file is wanted.
  std::string file_name;
  bool use_cache = false;
  bool allow_authentication = false;
  bool cleanup = false;
  bool headers_base64 = false;
  // Where the request went when started: the pool or the private handle.
  bool in_process = false;
  bool in_multi = false;
  // A proxy's refusal of the tunnel, which stands for the HTTP code.
  int connect_code = 0;
  // The authenticator whose "Challenge" "Response" is awaited, or null.
  core::WebAuthenticate* challenge = nullptr;
};

// The default argument is evaluated where Self is called, so the check receives the location of
// the calling function and not of this helper.
HttpRequestStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kHttpRequestClassId, where);
  return static_cast<HttpRequestStruct*>(handle);
}

void Log(HttpRequestStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(HttpRequestStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "HttpRequest", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

// An httpCode of 400 with errorCode 0 is also what Start sends for a call it refuses; 0 means that
// there was no HTTP answer.
void FireComplete(HttpRequestStruct* self, int httpCode, const std::string& status, int error, int extended) {
  void* info = Dictionary_Create();
  Dictionary_SetIntByKey(info, "httpCode", httpCode);
  Dictionary_SetStringByKey(info, "httpStatus", std::string_view(status));
  Dictionary_SetIntByKey(info, "errorCode", error);
  Dictionary_SetIntByKey(info, "errorCodeEx", extended);
  NotificationCenter_FireAfterDelay("HttpRequest", "Complete", self->header.instance_id, 0, info);
  Dictionary_Release(&info);
}

std::string StatusText(const core::WebRequest& request) {
  // "HTTP/1.1 200 OK": the reason phrase follows the second blank.
  const std::string& line = request.GetStatusLine();
  const size_t code = line.find(' ');
  const size_t reason = code == std::string::npos ? std::string::npos : line.find(' ', code + 1);
  // In "HTTP/1.1 200 OK" the blanks are at 8 and 12, so the text from 13 on, "OK", is returned.
  // "HTTP/2 200" has no second blank and falls through to the text for its code.
  if (reason != std::string::npos && reason + 1 < line.size()) return line.substr(reason + 1);
  const int http = request.GetHttpCode();
  return http ? WebServer_TranslateResponseCode(http) : "";
}

// Declared ahead because OnChallengeResponse calls it, while its own body needs the address of
// OnChallengeResponse.
void StopChallenge(HttpRequestStruct* self);

// Ends the request once: transfer state cleared, the error set, done.
void End(HttpRequestStruct* self, int error, int extended) {
  // The order counts: the old state is cleared first, then the outcome is stored, and only then is
  // the request marked done, because RequestDone reads the error back from the request.
  self->state = kIdle;
  self->request->Reset(false);
  self->request->SetErrorCode(error, extended);
  self->request->SetIsDone();
}

// Leaves the private handle or the pool.
void TakeBack(HttpRequestStruct* self) {
  // Each flag is cleared after its step, so a second call does nothing. Delete, Abort and Reset
  // can therefore call this without checking where the request is.
  if (self->in_multi && self->multi) self->request->RemoveFromMulti(self->multi);
  self->in_multi = false;
  if (self->in_process) self->request->Dequeue();
  self->in_process = false;
}

// Puts the request on the multi handle for the first start as well as after a redirect, a proxy
// change or new credentials. On failure the state is left as it was, and the caller has to report
// the end.
bool AddAgain(HttpRequestStruct* self) {
  if (!self->request->AddToMulti(self->multi)) return false;
  self->in_multi = true;
  self->state = kRunning;
  return true;
}

bool OnChallengeResponse(void* user, const char*, const char*, const char* sender, void* info) {
  HttpRequestStruct* self = Self(user);
  // Only the awaited authenticator's answer counts; others are ignored and the wait goes on.
  if (!self->challenge || !sender || std::string_view(sender) != self->challenge->GetInstanceId()) return true;
  const std::string filter = Dictionary_GetStringByKey(info, "filter").value_or("");
  if (!String_CompareWithoutCase(filter.c_str(), "webgetserver") &&
      !String_CompareWithoutCase(filter.c_str(), "webgetproxy"))
    return true;
  // Copied first, because StopChallenge clears the field and the authenticator is still needed for
  // the credentials below.
  core::WebAuthenticate* auth = self->challenge;
  StopChallenge(self);
  const bool cancel = Dictionary_GetBooleanByKey(info, "cancel").value_or(false);
  const char* name = nullptr;
  const char* password = nullptr;
  const bool complete = Dictionary_GetStringPtrByKey(info, "username", &name) &&
                        Dictionary_GetStringPtrByKey(info, "password", &password);
  // An answer that lacks the user name or the password is treated like a cancelled one and ends
  // the request.
  if (cancel || !complete) {
    End(self, web_error::kAuthRequestCancel, 0);
    return true;
  }
  auth->SetCredentials(name, password);
  // Both the authenticator and the request get the credentials before the request goes back on the
  // multi handle. From then on it is running again and has to be driven as before.
  self->request->SetCredentials(name, password);
  if (!AddAgain(self)) End(self, web_error::kNetwork, CURLE_FAILED_INIT);
  return true;
}

void StopChallenge(HttpRequestStruct* self) {
  if (!self->challenge) return;
  // The observer is registered under the authenticator's id, which is read through a raw pointer
  // obtained from the request. This must therefore happen before the request is destroyed, as
  // Delete does.
  NotificationCenter_RemoveInstanceObserver("Challenge", "Response", self->challenge->GetInstanceId(), self,
                                            OnChallengeResponse);
  self->challenge = nullptr;
}

// A 401 or 407 answer: true while a credential challenge is under way;
// otherwise *error holds the outcome.
bool Authenticate(HttpRequestStruct* self, int code, int* error) {
  core::WebRequest& request = *self->request;
  // A page that did not ask for credentials never causes a prompt.
  if (!self->allow_authentication || (code == 407 && !request.allow_proxy_)) {
    *error = web_error::kAuthRequestCancel;
    return false;
  }
  // Null means that no challenge is possible. The request's own error is then the outcome, with a
  // cancelled authentication as the fallback when it has none, so that *error is not left at 0.
  core::WebAuthenticate* auth = request.AuthenticateMaybe();
  if (!auth) {
    int extended = 0;
    request.GetErrorCode(*error, extended);
    if (*error == 0) *error = web_error::kAuthRequestCancel;
    return false;
  }
  self->challenge = auth;
  // Observed before Authenticate is called, so that an answer arriving at once is not missed.
  NotificationCenter_AddInstanceObserver("Challenge", "Response", auth->GetInstanceId(), self, OnChallengeResponse);
  const std::shared_ptr<const std::string> headers = request.GetResponseHeaders();
  const int result = auth->Authenticate(headers ? *headers : std::string());
  // 0 means that the challenge is out and the observer stays; another value is the error, and the
  // observer is taken off again.
  if (result == 0) return true;
  StopChallenge(self);
  *error = result;
  return false;
}

// The network step once libcurl has no transfer running.
void Finish(HttpRequestStruct* self) {
  core::WebRequest& request = *self->request;
  int left = 0;
  // The queue is read before the handle is removed, since libcurl does not keep these messages
  // valid past the removal. An error the request already holds takes precedence over libcurl's
  // result.
  while (CURLMsg* message = curl_multi_info_read(self->multi, &left)) {
    if (message->msg != CURLMSG_DONE || core::WebRequest::FromEasyHandle(message->easy_handle) != &request) continue;
    int code = 0, extended = 0;
    request.GetErrorCode(code, extended);
    if (message->data.result != CURLE_OK && code == 0) request.SetErrorCode(web_error::kNetwork, message->data.result);
  }
  // PushNow writes the log entry before the request is started again or ended, while it still
  // describes this transfer. The return into a pending challenge relies on the end of the scope
  // instead.
  core::NetworkLog::ScopedPush entry = core::NetworkLog::Get().PushOnExit(request);
  request.RemoveFromMulti(self->multi);
  self->in_multi = false;
  if (request.RedirectMaybe()) {
    // The bytes of the redirect answer must not count towards the transfer that follows it.
    request.body_meter_.ResetCounters();
    request.network_meter_.ResetCounters();
    entry.PushNow();
    if (!AddAgain(self)) End(self, web_error::kNetwork, CURLE_FAILED_INIT);
    return;
  }
  int error = 0, extended = 0;
  request.GetErrorCode(error, extended);
  int http = request.GetHttpCode();
  // With a CONNECT refused by 407, http is 0 and libcurl reports a receive error. The code below
  // turns this into http 407 with error 0, which skips the next proxy and reaches Authenticate.
  if (http == 0 && error == web_error::kNetwork && extended == CURLE_RECV_ERROR && request.GetConnectCode() != 0) {
    // The proxy refused the tunnel: its answer is the response.
    http = request.GetConnectCode();
    self->connect_code = http;
    error = 0;
    extended = 0;
    request.SetErrorCode(0, 0);
  }
  // Only a network failure moves on to another proxy. An HTTP answer, even one such as 502, leaves
  // error at 0 and counts as the result.
  if (error == web_error::kNetwork && request.ProxyMaybeNext()) {
    entry.PushNow();
    if (!AddAgain(self)) End(self, web_error::kNetwork, CURLE_FAILED_INIT);
    return;
  }
  self->state = kIdle;
  if (error == 0 && (http == 401 || http == 407)) {
    // While the challenge is pending the request is neither ended nor reported;
    // OnChallengeResponse continues or ends it. Otherwise error now holds Authenticate's outcome,
    // and the extended code read earlier no longer belongs to it.
    if (Authenticate(self, http, &error)) return;
    extended = 0;
  }
  if (error == 0 && http == 403) {
    // Invalidates the credentials of the server and of the proxy, where there is an authenticator
    // for them. The request still ends normally, with 403 as its HTTP code.
    const auto [server, proxy] = request.GetAuthenticate();
    for (core::WebAuthenticate* auth : {server, proxy})
      if (auth) auth->InvalidateCredentials();
  }
  entry.PushNow();
  End(self, error, extended);
}

std::string PartialFileName(HttpRequestStruct* self) {
  return self->file_name.empty() ? std::string() : self->request->GetOutputFileName();
}

// The server's modification time of the finished file, 0 when unknown.
double ModificationTime(HttpRequestStruct* self) {
  // A network transfer has the time from the request itself, where a value of 0 or below counts as
  // unknown. A content request went through the pool, so its time is parsed from the Last-Modified
  // header.
  if (!self->in_process) {
    const int64_t time = self->request->GetFileTime();
    return time > 0 ? static_cast<double>(time) : 0;
  }
  const std::optional<std::string> header = self->request->GetResponseHeader("Last-Modified");
  if (!header) return 0;
  return Time_ParseStringEncoded(header->c_str()).value_or(0);
}

// The results are ignored, so it does not matter if one of the files does not exist.
void EraseBoth(HttpRequestStruct* self, const std::string& partial) {
  int ignored = 0;
  Path_EraseFile(partial.c_str(), 1, &ignored);
  Path_EraseFile(self->file_name.c_str(), 1, &ignored);
}

bool Listener::ResponseHeaderDone(core::WebRequest* request, int httpStatus) {
  HttpRequestStruct* self = owner_;
  const std::shared_ptr<const std::string> headers = request->GetResponseHeaders();
  void* info = Dictionary_Create();
  Dictionary_SetIntByKey(info, "httpCode", httpStatus);
  Dictionary_SetStringByKey(info, "responseHeaders", std::string_view(headers ? *headers : std::string()));
  NotificationCenter_FireAfterDelay("HttpRequest", "HeaderDone", self->header.instance_id, 0, info);
  Dictionary_Release(&info);
  // A byte range mismatch is only logged at this point; the error stays in the request and is read
  // again in RequestDone.
  int error = 0, extended = 0;
  request->GetErrorCode(error, extended);
  if (error == web_error::kBadByteRange) Log(self, "Request (%s) byte range mismatch", request->GetUrl().c_str());
  return true;
}

void Listener::RequestDone(core::WebRequest* request) {
  HttpRequestStruct* self = owner_;
  self->state = kIdle;
  int error = 0, extended = 0;
  request->GetErrorCode(error, extended);
  // After a refused tunnel the request itself has no HTTP code, so the proxy's code saved by
  // Finish is reported.
  const int http = request->GetHttpCode() ? request->GetHttpCode() : self->connect_code;
  const std::string status = StatusText(*request);
  if (!self->file_name.empty()) {
    const std::string partial = request->GetOutputFileName();
    // Derived from the partial name, "a.zip.partial" giving "a.zip", so that the final name
    // follows the output name the request holds at the end.
    self->file_name = std::string(Path_RemoveExtension(partial));
    // A 2xx body cut off by the size limit is also moved into place below, while its error is kept
    // and still reported.
    const bool answered = http >= 200 && http <= 299;
    if (http == 304) {
      // Revalidated: the file stays as it is.
      int ignored = 0;
      Path_EraseFile(partial.c_str(), 1, &ignored);
    } else if ((error == 0 || error == web_error::kSizeLimit) && answered) {
      // One step: a failed move keeps the file that was there.
      int moveError = 0;
      bool ok = Path_MoveFile(partial.c_str(), self->file_name.c_str(), true, 1, &moveError, nullptr, nullptr);
      if (ok) {
        // The file gets the server's time because Start reads it back to make the next request
        // conditional when the cache is in use. An unknown time is merely logged, but failing to
        // set a known one counts as a failure.
        const double time = ModificationTime(self);
        int timeError = 0;
        if (time <= 0) {
          Log(self, "Header does not contain Last-Modified or has invalid value");
        } else if (!Path_SetModifiedTime(self->file_name.c_str(), time, &timeError)) {
          Log(self, "Unable to set modified date for file (%s)", self->file_name.c_str());
          ok = false;
        }
      }
      if (!ok) {
        if (error == 0) {
          error = web_error::kNetwork;
          extended = 0;
        }
        EraseBoth(self, partial);
      }
    } else if (error == 0) {
      // An error answer (its body stayed in memory): the file that was
      // there is not replaced by nothing.
      int ignored = 0;
      Path_EraseFile(partial.c_str(), 1, &ignored);
    } else {
      EraseBoth(self, partial);
    }
  }
  // Cleared only now, because ModificationTime above needs in_process to choose its source.
  self->in_process = false;
  self->in_multi = false;
  // Sent last, after the file has been moved or erased, so that the reported error includes a
  // failure of that step.
  FireComplete(self, http, status, error, extended);
}

// The order matters: the observer goes first, then the transfer leaves its handle or the pool,
// then the files are erased while the request can still name the partial one. The request is
// destroyed before the multi handle it was attached to.
bool Delete(void** variable) {
  HttpRequestStruct* self = Self(*variable);
  StopChallenge(self);
  TakeBack(self);
  if (self->cleanup && !self->file_name.empty()) EraseBoth(self, self->request->GetOutputFileName());
  self->request.reset();
  if (self->multi) curl_multi_cleanup(self->multi);
  Class_UntrackInstance(self);
  delete self;
  // Balances the curl_global_init of HttpRequest_Create; libcurl counts these calls, so other
  // objects keep it initialised.
  curl_global_cleanup();
  *variable = nullptr;
  return true;
}

// Returns part of the bytes as Base64, so that binary data survives as text. With 10 bytes, offset
// 8 and length 5, only the last 2 are encoded.
bool Base64Slice(const std::string& bytes, void* args, void* result, const char* method) {
  int64_t offset = 0;
  int32_t length = 0;
  if (!ApiGen_GetInt64(args, "HttpRequest", method, "offset", false, &offset)) return false;
  if (!ApiGen_GetInt32(args, "HttpRequest", method, "length", false, &length)) return false;
  const auto size = static_cast<int64_t>(bytes.size());
  // An offset at or past the end yields null and not a failure, so a caller reading in slices can
  // stop there. Empty data gives null for every offset.
  if (offset < 0 || offset >= size) return Dictionary_AddNull(result, "returnValue", nullptr);
  const int64_t take = std::min<int64_t>(length, size - offset);
  // The offset is valid here, so this catches a length of zero or below and fails the call.
  if (take <= 0) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  return Dictionary_AddString(
      result, "returnValue",
      std::string_view(core::Base64::Encode(std::span<const unsigned char>(data, static_cast<size_t>(take)))),
      nullptr);
}

}  // namespace

void* HttpRequest_Create() {
  curl_global_init(CURL_GLOBAL_ALL);
  auto* self = new HttpRequestStruct;
  self->header.Init(kHttpRequestClassId, Delete);
  self->request = core::WebRequest::GetCreator()("HttpRequest", nullptr, nullptr);
  Class_TrackInstance(self);
  return self;
}

int HttpRequest_Release(void** handle) {
  core::CheckPointer(handle);
  Self(*handle);
  return Class_Release(handle);
}

const char* HttpRequest_GetInstanceId(void* handle) { return Self(handle)->header.instance_id; }

bool HttpRequest_SetUrl(void* handle, const char* url) {
  HttpRequestStruct* self = Self(handle);
  core::CheckPointer(url);
  self->request->SetUrl(url);
  return true;
}

std::string HttpRequest_GetUrl(void* handle) { return Self(handle)->request->GetUrl(); }

bool HttpRequest_SetType(void* handle, int32_t type) {
  HttpRequestStruct* self = Self(handle);
  // A value outside the range is refused and the previous type is kept.
  if (type < core::WebRequest::kUnknown || type > core::WebRequest::kOptions) return false;
  self->request->type_ = type;
  return true;
}

int32_t HttpRequest_GetType(void* handle) { return Self(handle)->request->type_; }

bool HttpRequest_SetTimeout(void* handle, int32_t seconds) {
  Self(handle)->request->timeout_ = seconds;
  return true;
}

int32_t HttpRequest_GetTimeout(void* handle) { return Self(handle)->request->timeout_; }

bool HttpRequest_SetLimitBodySize(void* handle, int64_t limit) {
  Self(handle)->request->limit_body_size_ = limit;
  return true;
}

int64_t HttpRequest_GetLimitBodySize(void* handle) { return Self(handle)->request->limit_body_size_; }

bool HttpRequest_SetLimitRedirects(void* handle, int32_t limit) {
  Self(handle)->request->limit_redirects_ = limit;
  return true;
}

int32_t HttpRequest_GetLimitRedirects(void* handle) { return Self(handle)->request->limit_redirects_; }

bool HttpRequest_SetAllowProxy(void* handle, bool allow) {
  Self(handle)->request->allow_proxy_ = allow;
  return true;
}

bool HttpRequest_GetAllowProxy(void* handle) { return Self(handle)->request->allow_proxy_; }

// Off by default. Without it a 401 or 407 answer ends the request with the error for a cancelled
// authentication.
bool HttpRequest_SetAllowAuthentication(void* handle, bool allow) {
  Self(handle)->allow_authentication = allow;
  return true;
}

bool HttpRequest_GetAllowAuthentication(void* handle) { return Self(handle)->allow_authentication; }

// Has an effect only together with a file name: Start then sends the date of the existing file,
// and a 304 answer leaves that file in place.
bool HttpRequest_SetUseCache(void* handle, bool use) {
  Self(handle)->use_cache = use;
  return true;
}

bool HttpRequest_GetUseCache(void* handle) { return Self(handle)->use_cache; }

bool HttpRequest_SetLogging(void* handle, bool logging) {
  Self(handle)->request->logging_ = logging;
  return true;
}

// The files are erased when the object is deleted, not when the request completes, so they can be
// used until then.
bool HttpRequest_SetCleanup(void* handle, bool cleanup) {
  Self(handle)->cleanup = cleanup;
  return true;
}

bool HttpRequest_GetCleanup(void* handle) { return Self(handle)->cleanup; }

bool HttpRequest_SetFileName(void* handle, const char* name) {
  HttpRequestStruct* self = Self(handle);
  core::CheckPointer(name);
  std::string path = SkinApp_ExpandString(name);
  Path_FixSlash(path, false);
  self->file_name = path;
  // For "a.zip" the request writes to "a.zip.partial". An empty name passes null, which takes the
  // output file away again. The temporary string lives until the call returns.
  self->request->SetOutputFileName(path.empty() ? nullptr : (path + ".partial").c_str());
  return true;
}

std::string HttpRequest_GetFileName(void* handle) { return Self(handle)->file_name; }

std::string HttpRequest_GetPartialFileName(void* handle) { return PartialFileName(Self(handle)); }

bool HttpRequest_SetByteRange(void* handle, int64_t start, int64_t end) {
  Self(handle)->request->SetByteRange(start, end);
  return true;
}

bool HttpRequest_SetHeaderValue(void* handle, const char* name, const char* value) {
  HttpRequestStruct* self = Self(handle);
  core::CheckPointer(name);
  core::CheckPointer(value);
  return self->request->SetHeaderValue(name, value, true);
}

// A value the request holds under the name comes first. Without one, "Range" is built from the
// byte range, and other names fall back to GetAssignedHeaderValue.
std::string HttpRequest_GetHeaderValue(void* handle, const char* name) {
  HttpRequestStruct* self = Self(handle);
  core::CheckPointer(name);
  std::string value = self->request->GetHeaderValue(name);
  if (!value.empty()) return value;
  if (!String_CompareWithoutCase(name, "Range")) return self->request->GetAssignedHeaderValue(name);
  const auto [start, end] = self->request->GetByteRange();
  // 0 and 0 stand for no range. An end of 0 means open: 100 and 0 give "bytes=100-", while 0 and
  // 499 give "bytes=0-499".
  if (start == 0 && end == 0) return {};
  if (end == 0 && start >= 1) return "bytes=" + std::to_string(start) + "-";
  return "bytes=" + std::to_string(start) + "-" + std::to_string(end);
}

std::string HttpRequest_GetHeader(void* handle) {
  const std::shared_ptr<const std::string> headers = Self(handle)->request->GetRequestHeaders();
  return headers ? *headers : std::string();
}

namespace {

// Drops blank lines ahead of the header block. The shared pointer keeps the text alive until the
// view on it has been copied.
std::string ResponseBlock(HttpRequestStruct* self) {
  const std::shared_ptr<const std::string> headers = self->request->GetResponseHeaders();
  std::string_view block = headers ? std::string_view(*headers) : std::string_view();
  while (!block.empty() && (block.front() == '\r' || block.front() == '\n')) block.remove_prefix(1);
  return std::string(block);
}

}  // namespace

// The form depends on an earlier call: plain text until the size has been asked for, Base64
// afterwards.
std::string HttpRequest_GetResponseHeader(void* handle) {
  HttpRequestStruct* self = Self(handle);
  const std::string block = ResponseBlock(self);
  if (!self->headers_base64) return block;
  return core::Base64::Encode(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(block.data()), block.size()));
}

int64_t HttpRequest_GetResponseHeaderSize(void* handle) {
  HttpRequestStruct* self = Self(handle);
  // From now on the block is handed over in Base64: it may hold any bytes.
  self->headers_base64 = true;
  // Counts the raw bytes, not the encoded text: for a block of 10 bytes this is 10, although its
  // Base64 form has 16 characters.
  return static_cast<int64_t>(ResponseBlock(self).size());
}

std::string HttpRequest_GetResponseHeaderValue(void* handle, const char* name) {
  core::CheckPointer(name);
  return Self(handle)->request->GetResponseHeader(name).value_or("");
}

bool HttpRequest_HasResponseHeader(void* handle, const char* name) {
  core::CheckPointer(name);
  return Self(handle)->request->HasResponseHeader(name);
}

bool HttpRequest_SetPostData(void* handle, const uint8_t* data, int size) {
  Self(handle)->request->SetPostData(data, size);
  return true;
}

bool HttpRequest_ClearPostData(void* handle) { return HttpRequest_SetPostData(handle, nullptr, 0); }

bool HttpRequest_AppendPostDataInterop(void* context, void* args, void* result) {
  HttpRequestStruct* self = Self(context);
  const char* text = nullptr;
  if (!ApiGen_GetStringPtr(args, "HttpRequest", "appendPostData", "postData", false, &text)) return false;
  const std::string_view encoded = text;
  // An empty string is accepted and appends nothing. Text that is not empty but decodes to no
  // bytes is refused, and the post data stays as it was.
  if (!encoded.empty()) {
    const std::vector<unsigned char> bytes = core::Base64::Decode(encoded, false);
    if (bytes.empty()) return false;
    self->request->AppendPostData(bytes.data(), static_cast<int>(bytes.size()));
  }
  return Dictionary_AddBoolean(result, "returnValue", true, nullptr);
}

bool HttpRequest_GetBodyInterop(void* context, void* args, void* result) {
  return Base64Slice(Self(context)->request->GetBody(), args, result, "getBody");
}

int64_t HttpRequest_GetBodySize(void* handle) {
  const core::WebRequest& request = *Self(handle)->request;
  // The larger count answers: 500 bytes received with no body in memory, as when it goes to a
  // file, give 500.
  return std::max<int64_t>(request.GetBytesReceived(), static_cast<int64_t>(request.GetBody().size()));
}

int64_t HttpRequest_GetContentLength(void* handle) { return Self(handle)->request->GetContentLength(); }

int64_t HttpRequest_GetFilePosition(void* handle) { return Self(handle)->request->GetFilePosition().value_or(0); }

int32_t HttpRequest_GetHttpCode(void* handle) { return Self(handle)->request->GetHttpCode(); }

std::string HttpRequest_GetHttpStatus(void* handle) { return StatusText(*Self(handle)->request); }

// Reports each refusal or failure through "Complete" as well, so the page need not look at the
// return value. A call refused because of a running request or an empty URL returns true; a start
// that fails later returns false.
bool HttpRequest_Start(void* handle) {
  HttpRequestStruct* self = Self(handle);
  core::WebRequest& request = *self->request;
  if (self->state == kRunning) {
    Log(self, "Download already in progress");
    FireComplete(self, 400, "", 0, 0);
    return true;
  }
  const std::string url = request.GetUrl();
  if (url.empty()) {
    Log(self, "Download url is empty");
    FireComplete(self, 400, "", 0, 0);
    return true;
  }
  // A challenge of an earlier run that nobody answered is given up.
  StopChallenge(self);
  NotificationCenter_FireAfterDelay("HttpRequest", "Start", self->header.instance_id, 0, nullptr);
  // A code left over from an earlier run would otherwise be reported by RequestDone when this one
  // gets no answer.
  self->connect_code = 0;
  std::string since;
  double modified = 0;
  int ignored = 0;
  // The date is sent only if the target file exists and its time can be read; otherwise since
  // stays empty and the request is unconditional.
  if (!self->file_name.empty() && self->use_cache && Path_Exists(self->file_name.c_str()) &&
      Path_GetModifiedTime(self->file_name.c_str(), &modified, &ignored))
    Time_EncodedString(modified, core::time_style::kHttp, since);
  request.Reset(true);
  if (request.Init(since.empty() ? nullptr : since.c_str()) != 0) {
    int error = 0, extended = 0;
    request.GetErrorCode(error, extended);
    FireComplete(self, 0, "", error ? error : web_error::kNetwork, extended);
    return false;
  }
  request.observer_ = &self->listener;
  // A partial file left by an earlier run must not mix with the new body.
  if (!self->file_name.empty()) Path_EraseFile(request.GetOutputFileName().c_str(), 1, &ignored);

  if (SkinApp_IsContentUrl(url.c_str())) {
    if (self->multi) {
      curl_multi_cleanup(self->multi);
      self->multi = nullptr;
    }
    // Both are set before Enqueue, so that a request completing within the call finds the right
    // state and its result is not overwritten afterwards. A failure puts them back.
    self->in_process = true;
    self->state = kRunning;
    if (!request.Enqueue()) {
      self->in_process = false;
      self->state = kIdle;
      FireComplete(self, 0, "", web_error::kNetwork, CURLE_FAILED_INIT);
      return false;
    }
    return true;
  }
  if (!self->multi) self->multi = curl_multi_init();
  if (const std::string agent = WebGet_GetUserAgent(); !agent.empty()) request.SetUserAgent(agent.c_str());
  // The null test comes first because AddAgain uses the multi handle without checking it.
  if (!self->multi || !AddAgain(self)) {
    self->state = kIdle;
    FireComplete(self, 0, "", web_error::kNetwork, CURLE_FAILED_INIT);
    return false;
  }
  return true;
}

// Advances a network request by one step without waiting for it; the caller repeats this while the
// request runs. The return value is true in every case and says nothing about progress.
bool HttpRequest_Process(void* handle) {
  HttpRequestStruct* self = Self(handle);
  if (self->state == kIdle) return true;
  if (self->state != kRunning) {
    Log(self, "Unknown state (%d)", self->state);
    return true;
  }
  // Content requests advance through the pool.
  if (self->in_process || !self->multi) return true;
  core::WebRequest& request = *self->request;
  int error = 0, extended = 0;
  request.GetErrorCode(error, extended);
  // A request that already holds an error is not driven any further and goes on to Finish, which
  // ends it or tries another proxy.
  if (error == 0) {
    // The transfer must not be driven until the proxy to use is known.
    if (request.ShouldWaitForProxy()) return true;
    int running = 0;
    curl_multi_perform(self->multi, &running);
    if (running > 0) return true;
  }
  // Finishing waits for outstanding writes, since the end of the request moves the partial file
  // into place.
  if (request.IsWritingFile()) return true;
  Finish(self);
  return true;
}

// Blocks until the request leaves the running state. That is also the case when it starts waiting
// for credentials, so a return does not prove that it has completed.
bool HttpRequest_WaitForRequest(void* handle) {
  HttpRequestStruct* self = Self(handle);
  while (self->state == kRunning) {
    if (self->in_process) {
      // The pool advances on the main queue, which this loop does not
      // run: it is driven from here.
      if (!skin::SkinRequestPool::Get().Process() && self->state == kRunning) {
        // The pool had nothing to advance although this request still counts as running; without
        // ending it here the loop would not stop.
        End(self, web_error::kNetwork, CURLE_FAILED_INIT);
        break;
      }
      continue;
    }
    HttpRequest_Process(self);
    // Sleeps until there is socket activity, at most 50 ms, so the loop does not spin while a
    // proxy lookup or a file write is pending.
    if (self->state == kRunning && self->multi) curl_multi_poll(self->multi, nullptr, 0, 50, nullptr);
  }
  return true;
}

bool HttpRequest_Abort(void* handle) {
  HttpRequestStruct* self = Self(handle);
  if (self->state != kRunning) return true;
  // The request leaves the multi handle or the pool before its state is cleared. "Complete" is
  // then fired directly, with HTTP code 0 and the user abort error, and not through End.
  TakeBack(self);
  self->state = kIdle;
  self->request->Reset(true);
  FireComplete(self, 0, "", web_error::kUserAbort, 0);
  return true;
}

// Unlike Abort this also gives up a pending challenge, works in the idle state and fires no
// "Complete" of its own. The settings kept in the object, such as file_name and use_cache, are not
// touched.
bool HttpRequest_Reset(void* handle) {
  HttpRequestStruct* self = Self(handle);
  // A running request leaves its handle or the pool before its state goes.
  StopChallenge(self);
  TakeBack(self);
  self->state = kIdle;
  self->request->Reset(true);
  return true;
}
