#include "core/webrequest.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <mutex>
#include <utility>

#include "core/cmdline.h"
#include "core/debug.h"
#include "core/expand.h"
#include "core/socket.h"
#include "core/str.h"
#include "core/switches.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webheader.h"
#include "core/webauthenticate.h"
#include "core/webpool.h"
#include "core/webshare.h"

namespace core {

namespace {

std::unique_ptr<WebRequest> MakePlainRequest(const char* name, WebRequest::Observer* observer, Printable* parent) {
  return std::make_unique<WebRequest>(name, observer, parent);
}

constexpr const char* kAcceptLanguage = "Accept-Language: en-us, en;q=0.9";

bool LineHasName(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         CharCaseTraits<char>::compare(line.data(), name.data(), name.size()) == 0;
}


std::mutex g_resolve_mutex;
std::vector<std::string> g_resolve;

// Decided once for the process: the switch asks for HTTP/1.1 only.
long HttpVersion() {
  static const long version =
      CommandLine_IsFieldSet(nullptr, switches::kHttp1) ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_NONE;
  return version;
}


}  // namespace

namespace internal {

void WebRequest_SetResolve(const std::vector<std::string>& entries) {
  std::lock_guard lock(g_resolve_mutex);
  g_resolve = entries;
}

}  // namespace internal

std::optional<bool> WebRequest::Observer::ResponseBodyFill(WebRequest*, const uint8_t*, int) { return {}; }
bool WebRequest::Observer::ResponseHeaderDone(WebRequest*, int) { return true; }
void WebRequest::Observer::RequestDone(WebRequest*) {}

WebRequest::Creator& WebRequest::GetCreator() {
  static Creator creator = MakePlainRequest;
  return creator;
}

WebRequest::WebRequest(const char* name, Observer* observer, Printable* parent)
    : name_(name), observer_(observer), log_("WebRequest", parent) {
  easy_ = curl_easy_init();
  if (easy_) curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  headers_ = curl_slist_append(nullptr, kAcceptLanguage);
  response_headers_ = std::make_shared<const std::string>();
  request_headers_ = std::make_shared<const std::string>();
}

WebRequest::~WebRequest() {
  if (pooled_) WebPool::Get().RequestRemove(this);
  internal::WebPool_TrackTransfer(nullptr, this, false);
  CacheDrop();
  file_.reset();
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

bool WebRequest::Enqueue() {
  Reset(true);
  if (easy_) curl_easy_setopt(easy_, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(UploadLimit()));
  queued_at_ = Time_GetCurrentEncodedGMT();
  return WebPool::Get().RequestAdd(this);
}

void WebRequest::Dequeue() { WebPool::Get().RequestRemove(this); }

// URLs.

bool WebRequest::ExpandKey(void* context, const char* key, const char* args, std::ostream&) {
  auto* self = static_cast<WebRequest*>(context);
  const StringCaseEqualTo eq;
  const bool header = eq(key, "header");
  if (!header && !eq(key, "cookie")) return false;
  if (!args || !*args) return false;
  const std::string_view text(args);
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return true;
  const std::string name(text.substr(0, comma));
  const std::string value(text.substr(comma + 1));
  if (header)
    self->SetHeaderValue(name, value, true);
  else
    self->CookieSet(name.c_str(), value.c_str(), "");
  return true;
}

void WebRequest::SetUrl(const char* url) {
  CheckPointer(url);
  std::string text = URL_Fix(url, false);
  text = String_Expand(text, this, ExpandKey);
  WebGet_Redirect(redirect_flags::kExpand, text);
  text = String_Expand(text, this, ExpandKey);
  StoreUrl(std::move(text));
  is_file_url_ = URL_CompareProtocol(url_, "file");
}

// A URL that differs only in letter case is still a new address (paths and
// signed query tokens are case-sensitive); it keeps the proxy and
// credential state, which belong to the host.
void WebRequest::StoreUrl(std::string url) {
  if (url == url_) return;
  const bool sameIgnoringCase = StringCaseEqualTo()(url, url_);
  url_ = std::move(url);
  if (sameIgnoringCase) return;
  ClearProxyState();
  if (easy_) {
    curl_easy_setopt(easy_, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(easy_, CURLOPT_PASSWORD, nullptr);
  }
  if (server_auth_) server_auth_->Reset();
  if (proxy_auth_) proxy_auth_->Reset();
}

std::string WebRequest::GetUrl() const {
  char* effective = nullptr;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective && *effective)
    return effective;
  return url_;
}

std::string WebRequest::GetRedirectUrl() const {
  char* target = nullptr;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) return target;
  return {};
}

// Headers and cookies.

void WebRequest::RemoveHeaderLines(bool (*match)(std::string_view line, std::string_view name), std::string_view name) {
  curl_slist* kept = nullptr;
  for (const curl_slist* p = headers_; p; p = p->next) {
    if (match(p->data, name)) continue;
    if (curl_slist* next = curl_slist_append(kept, p->data)) kept = next;
  }
  curl_slist_free_all(headers_);
  headers_ = kept;
}

bool WebRequest::SetHeaderValue(std::string_view name, std::string_view value, bool replace) {
  if (!webget::HeaderTextIsSafe(name) || !webget::HeaderTextIsSafe(value) || name.empty()) {
    log_.LogError("Header refused: a line break in [{}]", std::string(name.substr(0, name.find_first_of("\r\n"))));
    return false;
  }
  bool exists = false;
  for (const curl_slist* p = headers_; p && !exists; p = p->next) exists = LineHasName(p->data, name);
  if (exists && !replace) return false;
  if (exists) RemoveHeaderLines(LineHasName, name);
  const std::string line = fmt::format("{}: {}", name, value);
  if (curl_slist* next = curl_slist_append(headers_, line.c_str())) headers_ = next;
  if (initialized_ && easy_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  return true;
}

std::string WebRequest::GetAssignedHeaderValue(const char* name) const {
  CheckPointer(name);
  const std::string_view n(name);
  for (const curl_slist* p = headers_; p; p = p->next)
    if (LineHasName(p->data, n)) return std::string(StringTrim(std::string_view(p->data + n.size() + 1)));
  return {};
}

void WebRequest::CookieSet(const char* name, const char* value, const char* domain) {
  CheckPointer(name);
  CheckPointer(domain);
  const std::string_view text = value ? value : "";
  if (!webget::HeaderTextIsSafe(name) || !webget::HeaderTextIsSafe(text) || !webget::HeaderTextIsSafe(domain)) {
    log_.LogError("Cookie refused: a line break in [{}]", std::string(name).substr(0, std::string_view(name).find_first_of("\r\n")));
    return;
  }
  const StringCaseEqualTo eq;
  for (auto it = cookies_.begin(); it != cookies_.end(); ++it) {
    if (!eq(it->name, name) || !eq(it->domain, domain)) continue;
    if (!text.empty()) {
      it->value = std::string(text);
      log_.LogDebug("Cookie reset [{}][{}]({})", name, webget::kSecretMask, domain);
    } else {
      cookies_.erase(it);
      log_.LogDebug("Cookie delete [{}][{}]({})", name, webget::kSecretMask, domain);
    }
    return;
  }
  cookies_.push_back(WebCookie{name, domain, std::string(text)});
  log_.LogDebug("Cookie set [{}][{}]({})", name, webget::kSecretMask, domain);
}

std::string WebRequest::CookieGetOutput() const {
  const std::string_view host = URL_ParseHost(url_.c_str(), true);
  std::string out;
  const StringCaseEqualTo eq;
  for (const WebCookie& cookie : cookies_)
    if (cookie.domain.empty() || eq(cookie.domain, host)) out += cookie.name + "=" + cookie.value + "; ";
  if (!out.empty()) out.pop_back();
  return out;
}

// Body, range and output file.

void WebRequest::SetPostData(const uint8_t* data, int size) {
  if (size < 1 || !data) {
    post_data_.reset();
    return;
  }
  post_data_ = std::make_shared<std::vector<uint8_t>>(data, data + size);
}

void WebRequest::AppendPostData(const uint8_t* data, int size) {
  if (size < 1 || !data) return;
  // The network log may still hold the buffer of an earlier run.
  if (!post_data_ || post_data_.use_count() > 1)
    post_data_ = std::make_shared<std::vector<uint8_t>>(post_data_ ? *post_data_ : std::vector<uint8_t>());
  post_data_->insert(post_data_->end(), data, data + size);
}

void WebRequest::SetByteRange(int64_t start, int64_t end) {
  if (start < 0 || end < 0 || (end >= 1 && end < start)) {
    range_start_ = range_end_ = 0;
    return;
  }
  range_start_ = start;
  range_end_ = end >= 1 ? end : 0;
}

void WebRequest::SetOutputFileName(const char* path) {
  if (!path) {
    file_.reset();
    output_file_.clear();
    return;
  }
  if (!file_) {
    file_ = std::make_unique<WebRequestAsyncFile>(*this);
    file_->allow_resume_ = allow_resume_;
    file_->Meter().SetParent(body_meter_);
  }
  // A new path names its file anew.
  file_->SetFileName("");
  output_file_ = path;
}

void WebRequest::SetAllowResume(bool allow) {
  allow_resume_ = allow;
  if (file_) file_->allow_resume_ = allow;
}

bool WebRequest::GetAllowResume() const { return file_ ? file_->allow_resume_ : allow_resume_; }

void WebRequest::SetSkipTimestamp(bool skip) {
  if (file_) file_->skip_timestamp_ = skip;
}

void WebRequest::SetUserAgent(const char* agent) const {
  if (easy_) curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent);
}

// The writer's file name from the owner's path, the server's name and the
// URL; false aborts the transfer.
bool WebRequest::ResolveFileName() {
  if (!file_) return true;
  char* effective = nullptr;
  if (!easy_ || curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return false;
  const std::string url = effective;
  std::string path = output_file_;
  const std::string& found = file_->GetFileName();
  const auto fromUrl = [&url] { return webget::SafeFileName(URL_ParseFilename(url.c_str())).value_or(""); };
  const auto isFolder = [](const std::string& p) { return !p.empty() && (p.back() == '/' || p.back() == '\\'); };
  if (isFolder(path)) {
    // The writer's name is the server's base name, when it sent one.
    path += !found.empty() ? found : fromUrl();
    if (isFolder(path)) {
      log_.LogError("Invalid file name [{}][{}]", output_file_, url);
      return false;
    }
  } else if (path.empty()) {
    path = !found.empty() ? found : fromUrl();
    if (path.empty()) {
      log_.LogError("No file name set [{}]", url);
      return false;
    }
  }
  file_->SetFileName(path);
  output_file_ = path;
  return true;
}

// Lifecycle.

void WebRequest::Reset(bool full) {
  if (full) {
    done_ = false;
    served_from_cache_ = false;
    initialized_ = false;
    error_code_ = 0;
    extended_code_ = 0;
    response_headers_ = std::make_shared<const std::string>();
    request_headers_ = std::make_shared<const std::string>();
    header_text_.clear();
    pending_write_limit_ = 16;
    drain_time_ = 0;
    body_.clear();
    body_.shrink_to_fit();
    queued_at_ = 0;
    ClearProxyState();
  }
  if (file_) file_->Join();
  CacheDrop();
  if (server_auth_) server_auth_->Clear();
  if (proxy_auth_) proxy_auth_->Clear();
}

int WebRequest::Init(const char* ifModifiedSince) {
  if (initialized_) return 0;
  if (!easy_) {
    SetErrorCode(web_error::kNetwork, CURLE_FAILED_INIT);
    return CURLE_FAILED_INIT;
  }
  is_localhost_ = URL_IsLocalhost(url_.c_str());
  content_length_ = -1;
  if (!is_localhost_) {
    SetHeaderValue("Pragma", "akamai-x-cache-on, akamai-x-cache-remote-on, akamai-x-get-request-id", false);
    SetHeaderValue("X-LDebug", "1", false);
  }
  error_code_ = 0;
  extended_code_ = 0;
  // libcurl 7.88 keeps the cookie "file" names set below past a reset,
  // where nothing frees them any more.
  curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(easy_);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  status_line_.clear();
  // The reset dropped the proxy given to libcurl; a chosen one is applied
  // again.
  applied_proxy_.clear();
  if (!allow_proxy_)
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  else if (proxy_index_ != -1)
    SetCurlProxy(current_proxy_.empty() ? nullptr : current_proxy_.c_str());

  const CURLcode urlResult = curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  if (urlResult != CURLE_OK) {
    log_.LogError("Unable to construct URL [{}]", url_);
    SetErrorCode(web_error::kNetwork, urlResult);
    return urlResult;
  }
  // Only what the owner asked for is spoken: a redirect or rewrite never
  // turns a web request into a file read or another protocol.
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, is_file_url_ ? "file" : "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  if (range_end_ > 0) {
    curl_easy_setopt(easy_, CURLOPT_RANGE, fmt::format("{}-{}", range_start_, range_end_).c_str());
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, nullptr);
  } else if (range_start_ > 0) {
    curl_easy_setopt(easy_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(range_start_));
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, nullptr);
  } else {
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, allow_compression_ ? "" : nullptr);
  }

  const bool hasBody = post_data_ && !post_data_->empty();
  if (type_ == kPost && hasBody) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_data_->size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_data_->data());
  } else if (type_ == kPut && hasBody) {
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(post_data_->size()));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, CurlReadCallback);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    // libcurl rewinds the body itself when it must send it again.
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, CurlSeekCallback);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    read_position_ = 0;
  } else if (type_ == kDelete) {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else if (type_ == kHead) {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (type_ == kOptions) {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "OPTIONS");
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
  if (timeout_ >= 1) curl_easy_setopt(easy_, CURLOPT_TIMEOUT, static_cast<long>(timeout_));

  curl_easy_setopt(easy_, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(easy_, CURLOPT_FILETIME, 1L);
  curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, CurlHeaderCallback);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, CurlDebugCallback);
  curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_FUNCTION, CurlResolverStartCallback);
  curl_easy_setopt(easy_, CURLOPT_RESOLVER_START_DATA, this);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, CurlProgressCallback);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  // The share first, so that the in-memory cookie engine is the share's.
  curl_easy_setopt(easy_, CURLOPT_SHARE, use_share_ ? WebRequestShare::Get().Handle() : nullptr);
  curl_easy_setopt(easy_, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, WebGet_GetConnectionReuse() ? 0L : 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, HttpVersion());
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_time_));
  // The chain is judged by this request's own check inside the handshake,
  // which runs OpenSSL's against the system store first (see
  // VerifyHandshake); OpenSSL honours that verdict only with peer
  // verification on. libcurl loads no store of its own and checks the host
  // name against the leaf too.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy_, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, CurlSslContextCallback);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy_, CURLOPT_SSL_FALSESTART, 1L);  // not built in with OpenSSL: ignored
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, file_ ? CurlWriteFileCallback : CurlWriteCallback);
  // Owners drive requests from their own threads too.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, WebRequestShare::OpenSocket);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, WebRequestShare::CloseSocket);
  {
    std::lock_guard lock(g_resolve_mutex);
    curl_slist* resolve = nullptr;
    for (const std::string& entry : g_resolve)
      if (curl_slist* next = curl_slist_append(resolve, entry.c_str())) resolve = next;
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve);
    resolve_list_.reset(resolve);
  }

  if ((type_ == kGet || type_ == kHead) && ifModifiedSince && *ifModifiedSince) {
    const double since = Time_ParseStringEncoded(ifModifiedSince).value_or(0);
    if (since >= 1.0) {
      curl_easy_setopt(easy_, CURLOPT_TIMEVALUE_LARGE, static_cast<curl_off_t>(since));
      curl_easy_setopt(easy_, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
    } else {
      curl_easy_setopt(easy_, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_NONE));
    }
  } else {
    curl_easy_setopt(easy_, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_NONE));
  }
  if (const std::string agent = WebGet_GetUserAgent(); !agent.empty())
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent.c_str());
  int minimum = 4;
  TLS_VersionGetMin(&minimum);
  curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(minimum) | CURL_SSLVERSION_MAX_DEFAULT);
  const std::string cookies = CookieGetOutput();
  curl_easy_setopt(easy_, CURLOPT_COOKIE, cookies.empty() ? nullptr : cookies.c_str());

  body_.clear();
  status_line_.clear();
  http_status_ = 0;
  bytes_received_ = 0;
  redirect_count_ = 0;
  initialized_ = true;
  return 0;
}

// What one attempt received; the next attempt starts without it.
void WebRequest::ClearResponse() {
  response_headers_ = std::make_shared<const std::string>();
  request_headers_ = std::make_shared<const std::string>();
  header_text_.clear();
  body_.clear();
  status_line_.clear();
  http_status_ = 0;
  bytes_received_ = 0;
}

bool WebRequest::AddToMulti(CURLM* multi) {
  if (!initialized_ && Init(nullptr) != 0) return false;
  // Every attempt (redirect, credentials, next proxy) starts without error.
  error_code_ = 0;
  extended_code_ = 0;
  certificate_verified_ = false;
  ClearResponse();
  file_body_counted_ = 0;
  range_satisfied_ = false;
  connection_serial_ = 0;
  body_consumed_ = false;
  connect_block_ = false;
  // A body sent again (redirect 307, retry) starts from its beginning.
  read_position_ = 0;
  // Time in the pool's queues counts as blocked; the resolver callback that
  // would mark it runs only on a DNS cache miss.
  const double now = Time_GetCurrentEncodedGMT();
  start_time_ = queued_at_ > 0 ? queued_at_ : now;
  queue_time_ = now - start_time_;
  queued_at_ = 0;
  body_meter_.ResetCounters();
  network_meter_.ResetCounters();
  if (curl_multi_add_handle(multi, easy_) != CURLM_OK) return false;
  internal::WebPool_TrackTransfer(multi, this, true);
  return true;
}

bool WebRequest::RemoveFromMulti(CURLM* multi) const {
  internal::WebPool_TrackTransfer(multi, this, false);
  return easy_ && curl_multi_remove_handle(multi, easy_) == CURLM_OK;
}

WebRequest* WebRequest::FromEasyHandle(CURL* easy) {
  char* request = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &request);
  return reinterpret_cast<WebRequest*>(request);
}

void WebRequest::SetIsDone() {
  if (file_) file_->Flush();
  CacheResponse();
  bytes_received_ = std::max<int64_t>(bytes_received_, static_cast<int64_t>(body_.size()));
  const bool wasDone = done_;
  done_ = true;
  if (!wasDone && observer_) observer_->RequestDone(this);
}

bool WebRequest::IsOk() const {
  const int status = GetHttpCode();
  return done_ && error_code_ == 0 && status >= 200 && status <= 299;
}

// In-process answers.

void WebRequest::AddResponseHeader(const std::string& name, const std::string& value) {
  if (!webget::HeaderTextIsSafe(name) || !webget::HeaderTextIsSafe(value)) {
    log_.LogError("Response header refused: a line break in [{}]", name.substr(0, name.find_first_of("\r\n")));
    return;
  }
  response_headers_ = std::make_shared<const std::string>(*response_headers_ + name + ": " + value + "\r\n");
}

void WebRequest::BeginInProcessAnswer() {
  ClearResponse();
  content_length_ = -1;
  file_body_counted_ = 0;
  range_satisfied_ = false;
  body_consumed_ = false;
}

void WebRequest::SetResponseStatus(int code, int64_t contentLength) {
  http_status_ = code;
  content_length_ = contentLength;
}

bool WebRequest::RaiseHeaderDone() {
  if (file_) file_->range_supported_ = http_status_ == 206;
  return !observer_ || observer_->ResponseHeaderDone(this, http_status_);
}

bool WebRequest::PushBody(const uint8_t* data, int size) {
  if (size < 0) return false;
  const size_t length = static_cast<size_t>(size);
  if (file_) {
    if (file_->GetFileName().empty() && !ResolveFileName()) return false;
    return CurlWriteFile(data, length) == length;
  }
  return CurlWrite(data, length) == length;
}

bool WebRequest::SetErrorCode(int code, int extendedCode) {
  error_code_ = code;
  extended_code_ = extendedCode;
  if (is_file_url_ && code == web_error::kNetwork && extendedCode == CURLE_FILE_COULDNT_READ_FILE) http_status_ = 404;
  return code != 0;
}

void WebRequest::OnFileError(int code, int extendedCode) {
  int none = 0;
  if (error_code_.compare_exchange_strong(none, code)) extended_code_.exchange(extendedCode);
}

// A transfer paused for the disk continues as soon as a block is written.
void WebRequest::OnFileWritten() {
  if (pooled_ && paused_) WebPool::Get().Wake();
}

// Results.

int WebRequest::GetHttpCode() const {
  if (http_status_ != 0) return http_status_;
  long code = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) return static_cast<int>(code);
  return 0;
}

int WebRequest::GetConnectCode() const {
  long code = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_HTTP_CONNECTCODE, &code) == CURLE_OK) return static_cast<int>(code);
  return 0;
}

int WebRequest::GetHttpVersion() const {
  long version = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) return static_cast<int>(version);
  return 0;
}

int WebRequest::GetType() const {
  if (initialized_) {
    char* method = nullptr;
    if (easy_ && curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_METHOD, &method) == CURLE_OK && method && *method)
      return WebGet_TranslateRequestTypeString(method);
  }
  return type_;
}

void WebRequest::GetErrorCode(int& code, int& extendedCode) const {
  code = error_code_;
  extendedCode = extended_code_;
}

bool WebRequest::HasResponseHeader(const char* name) const {
  CheckPointer(name);
  return webget::HeaderGetValue(*response_headers_, name).has_value();
}

std::optional<std::string> WebRequest::GetResponseHeader(std::string_view name) const {
  const std::optional<std::string_view> value = webget::HeaderGetValue(*response_headers_, name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::string WebRequest::GetHeaderValue(const char* name) const {
  CheckPointer(name);
  return std::string(webget::HeaderGetValue(*request_headers_, name).value_or(""));
}

std::string WebRequest::GetContentType() const {
  char* type = nullptr;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) return type;
  return {};
}

int64_t WebRequest::GetFileTime() const {
  curl_off_t time = -1;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_FILETIME_T, &time) == CURLE_OK) return time;
  return -1;
}

std::string WebRequest::GetPrimaryIP() const {
  char* ip = nullptr;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) return ip;
  return {};
}

int64_t WebRequest::GetTransferredSize() const {
  curl_off_t size = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &size) == CURLE_OK) return size;
  return 0;
}

int WebRequest::GetPrimaryPort() const {
  long port = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) return static_cast<int>(port);
  return 0;
}

// libcurl 7.88 has no connection ids: the socket's serial stands in.
void WebRequest::FindConnection() {
  if (is_file_url_ || !easy_) return;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int64_t serial = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
    serial = WebRequestShare::Get().SocketSerial(fd);
  long port = 0;
  if (serial == 0 && curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0)
    serial = WebRequestShare::Get().SocketSerialByLocalPort(static_cast<int>(port));
  connection_serial_ = serial;
}

std::optional<int64_t> WebRequest::GetConnId() const {
  if (is_file_url_ || connection_serial_ == 0) return std::nullopt;
  long port = 0;
  if (!easy_ || curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &port) != CURLE_OK) port = 0;
  return connection_serial_ * 65536 + port;
}

std::optional<int64_t> WebRequest::GetFilePosition() const {
  if (!file_) return std::nullopt;
  const std::optional<int64_t> start = file_->GetStartPosition();
  if (!start) return std::nullopt;
  return *start + file_->GetBytesWritten();
}

std::string WebRequest::GetBodyPrintable(int maxChars) const {
  if (body_.empty() || maxChars <= 0) return {};
  const size_t n = std::min(body_.size(), static_cast<size_t>(maxChars));
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(body_[i]);
    if (!(std::isprint(c) || std::isspace(c))) return std::string("<Binary data>").substr(0, std::min(maxChars, 13));
  }
  return body_.substr(0, n);
}

bool WebRequest::CLog(void* request, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  String_VPrintFormat(format, text, args);
  va_end(args);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  static_cast<WebRequest*>(request)->log_.LogInfo("{}", text);
  return true;
}

// The response cache, request side.

// Whether the transfer is a plain GET (the only method that fills an entry).
bool WebRequest::SendsGet() const {
  const bool hasBody = post_data_ && !post_data_->empty();
  if (type_ == kHead || type_ == kDelete || type_ == kOptions) return false;
  return !((type_ == kPost || type_ == kPut) && hasBody);
}

void WebRequest::CacheRecordHit(const WebCacheItem& item) {
  if (!item.IsCommitted()) return;
  WebCacheHit hit;
  hit.hit_count = item.GetHits();
  hit.commit_time = item.GetCommitTime();
  hit.expires = item.GetCommitTime() + static_cast<double>(item.GetMaxAge());
  if (item.GetLastAccess() > 0) hit.last_access = item.GetLastAccess();
  hit.etag = item.GetETag();
  hit.item = item.shared_from_this();
  cache_hit_ = std::move(hit);
}

// The validators of the cached response: its ETag and its Last-Modified,
// the commit time only when it has no Last-Modified.
void WebRequest::CacheSetValidators(const WebCacheItem& item) {
  double since = 0;
  if (const std::string modified = item.GetLastModified(); !modified.empty())
    since = Time_ParseStringEncoded(modified.c_str()).value_or(0);
  if (since < 1) since = item.GetCommitTime();
  if (since >= 0 && easy_) {
    curl_easy_setopt(easy_, CURLOPT_TIMEVALUE_LARGE, static_cast<curl_off_t>(since));
    curl_easy_setopt(easy_, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
  }
  if (!item.GetETag().empty() && GetAssignedHeaderValue("If-None-Match").empty())
    cache_if_none_match_ = SetHeaderValue("If-None-Match", item.GetETag(), false);
}

void WebRequest::CacheClearConditional() {
  if (!cache_if_none_match_) return;
  cache_if_none_match_ = false;
  RemoveHeaderLines(LineHasName, "If-None-Match");
  if (easy_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
}

// The response will not be kept: the item is given up so that requests
// waiting for it fetch for themselves.
void WebRequest::CacheAbandon() {
  if (cache_pending_ && !cache_pending_->IsCommitted()) cache_pending_->Invalidate();
  cache_pending_.reset();
  cache_revalidate_.reset();
  cache_item_.reset();
}

void WebRequest::CacheDrop() {
  CacheAbandon();
  CacheClearConditional();
}

std::pair<bool, bool> WebRequest::LoadFromCache() {
  served_from_cache_ = false;
  cache_hit_.reset();
  if (!cache_store_ || is_file_url_ || file_ || cache_pending_) return {false, false};
  // A ranged or non-GET transfer neither fills nor reads an entry; HEAD
  // reads committed ones but never creates or fills one.
  if (range_start_ != 0 || range_end_ != 0) return {false, false};
  if (type_ == kHead) {
    const std::shared_ptr<WebCacheItem> item = cache_store_->Find(url_.c_str());
    if (!item) return {false, false};
    CacheRecordHit(*item);
    if (item->GetDirective() == WebCacheItem::kCache && ReadFromCache(item.get())) return {true, false};
    cache_hit_.reset();
    return {false, false};
  }
  if (!SendsGet()) return {false, false};
  if (!cache_item_ || !cache_item_->IsValid()) {
    auto [wait, item] = cache_store_->WaitOne(url_.c_str());
    cache_item_ = std::move(item);
    if (wait) return {true, true};
  } else if (!cache_item_->IsCommitted()) {
    return {true, true};  // another request is still filling it
  }
  std::shared_ptr<WebCacheItem> item = std::move(cache_item_);
  if (!item->IsCommitted()) {
    cache_pending_ = std::move(item);  // this request fills it
    return {false, false};
  }
  if (item->GetDirective() == WebCacheItem::kNoStore) {
    cache_pending_ = cache_store_->Refill(url_.c_str());
    return {false, false};
  }
  CacheRecordHit(*item);
  if (item->GetDirective() == WebCacheItem::kRevalidate) {
    CacheSetValidators(*item);
    cache_revalidate_ = std::move(item);
    cache_pending_ = cache_store_->Refill(url_.c_str());
    return {false, false};
  }
  if (ReadFromCache(item.get())) return {true, false};
  cache_pending_ = cache_store_->Refill(url_.c_str());
  return {false, false};
}

bool WebRequest::ReadFromCache(WebCacheItem* item) {
  CheckPointer(item);
  const std::string& data = item->Data(true);
  if (data.empty()) return false;
  const size_t separator = data.find("\r\n\r\n");
  if (separator == std::string::npos) {
    log_.LogInfo("Wrong data cached [{}]", url_);
    return false;
  }
  const std::string_view text(data);
  int code = 0;
  WebGet_HeaderGetHTTPCode(text.substr(0, text.find("\r\n")), code);
  http_status_ = code;
  header_text_.clear();
  status_line_.clear();
  replaying_ = true;
  bool ok = ProcessHeader(text.substr(0, separator + 2)) && ProcessHeader("\r\n");
  if (ok && type_ != kHead) {
    const std::string_view body = text.substr(separator + 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    ok = (file_ ? CurlWriteFile(bytes, body.size()) : CurlWrite(bytes, body.size())) == body.size();
  }
  replaying_ = false;
  if (ok) served_from_cache_ = true;
  return ok;
}

void WebRequest::CacheResponse() {
  CacheClearConditional();
  std::shared_ptr<WebCacheItem> pending = std::move(cache_pending_);
  std::shared_ptr<WebCacheItem> revalidated = std::move(cache_revalidate_);
  cache_item_.reset();
  if (!pending) return;
  const int status = GetHttpCode();
  const bool kept = (status >= 200 && status <= 299) || status == 301 || status == 302 || status == 303 ||
                    status == 307;
  if (error_code_ != 0 || !kept || !pending->IsValid() || body_consumed_ || served_from_cache_) {
    pending->Invalidate();
    // A refresh that failed leaves nothing behind to revalidate against.
    if (revalidated) revalidated->Invalidate();
    return;
  }
  pending->Write(reinterpret_cast<const uint8_t*>(body_.data()), body_.size());
  pending->Commit(pending->GetKey().c_str());
}

// Proxies and credentials are in webredirect.cpp.

}  // namespace core
