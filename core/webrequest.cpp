#include "core/webrequest.h"

#include <utility>

#include "core/debug.h"
#include "core/expand.h"
#include "core/str.h"
#include "core/url.h"

namespace core {

namespace {

std::unique_ptr<WebRequest> MakePlainRequest(const char* name, WebRequest::Observer* observer, Printable* parent) {
  return std::make_unique<WebRequest>(name, observer, parent);
}

bool LineHasName(const char* line, std::string_view name) {
  return String_CompareLengthWithoutCase(line, std::string(name).c_str(), name.size()) && line[name.size()] == ':';
}

// Header lines whose name begins with the prefix, as the redirect rule
// reads them ("Authorization", "X-API-Key").
bool LineBeginsWith(const char* line, const char* prefix) { return String_CompareBeginningWithoutCase(line, prefix); }

curl_slist* CopyListWithout(const curl_slist* list, bool (*drop)(const char*, const void*), const void* user) {
  curl_slist* out = nullptr;
  for (const curl_slist* p = list; p; p = p->next) {
    if (drop(p->data, user)) continue;
    curl_slist* next = curl_slist_append(out, p->data);
    if (!next) break;
    out = next;
  }
  return out;
}

}  // namespace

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
  headers_ = curl_slist_append(nullptr, "Accept-Language: en-us, en;q=0.9");
}

WebRequest::~WebRequest() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

void WebRequest::SetUrl(const char* url) {
  CheckPointer(url);
  StoreUrl(String_Expand(URL_Fix(url, false), nullptr, nullptr));
}

void WebRequest::StoreUrl(std::string url) {
  if (StringCaseEqualTo()(url, url_)) return;
  url_ = std::move(url);
}

std::string WebRequest::GetUrl() const { return url_; }

std::string WebRequest::GetRedirectUrl() const {
  char* target = nullptr;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) return target;
  return {};
}

void WebRequest::SetPostData(const uint8_t* data, int size) {
  if (size < 1 || !data) {
    post_data_.clear();
    has_post_data_ = false;
    return;
  }
  post_data_.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  has_post_data_ = true;
}

void WebRequest::RemoveHeaders(std::string_view name) {
  curl_slist* kept = CopyListWithout(
      headers_, [](const char* line, const void* user) { return LineHasName(line, *static_cast<const std::string_view*>(user)); },
      &name);
  curl_slist_free_all(headers_);
  headers_ = kept;
}

bool WebRequest::SetHeaderValue(std::string_view name, std::string_view value, bool replace) {
  bool exists = false;
  for (const curl_slist* p = headers_; p; p = p->next) exists = exists || LineHasName(p->data, name);
  if (exists && !replace) return false;
  if (exists) RemoveHeaders(name);
  std::string line(name);
  line += ": ";
  line += value;
  if (curl_slist* next = curl_slist_append(headers_, line.c_str())) headers_ = next;
  if (initialized_ && easy_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  return true;
}

std::string WebRequest::GetAssignedHeaderValue(const char* name) const {
  CheckPointer(name);
  const std::string_view n(name);
  for (const curl_slist* p = headers_; p; p = p->next) {
    if (!LineHasName(p->data, n)) continue;
    return std::string(StringTrim(std::string_view(p->data + n.size() + 1)));
  }
  return {};
}

void WebRequest::Reset(bool full) {
  if (full) {
    done_ = false;
    started_ = false;
    initialized_ = false;
    error_code_ = 0;
    extended_code_ = 0;
  }
  body_.clear();
  body_.shrink_to_fit();
  http_status_ = 0;
}

int WebRequest::Init(const char*) {
  if (initialized_) return 0;
  if (!easy_) {
    SetErrorCode(kErrorNetwork, CURLE_FAILED_INIT);
    return CURLE_FAILED_INIT;
  }
  is_localhost_ = URL_IsLocalhost(url_.c_str());
  error_code_ = 0;
  curl_easy_reset(easy_);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  if (!allow_proxy_) curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  const CURLcode urlResult = curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  if (urlResult != CURLE_OK) {
    log_.LogError("Unable to construct URL [{}]", url_);
    SetErrorCode(kErrorNetwork, urlResult);
    return urlResult;
  }
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
  if (type_ == kPost && has_post_data_) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_data_.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_data_.data());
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
  // Owners drive requests from worker threads too.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_time_));
  body_.clear();
  http_status_ = 0;
  redirect_count_ = 0;
  initialized_ = true;
  return 0;
}

size_t WebRequest::WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<WebRequest*>(user);
  const size_t bytes = size * count;
  if (!request->is_localhost_) request->network_meter_.ReportRead(static_cast<int>(bytes));
  if (request->observer_) {
    const std::optional<bool> handled =
        request->observer_->ResponseBodyFill(request, reinterpret_cast<const uint8_t*>(data), static_cast<int>(bytes));
    if (handled.has_value()) return *handled ? bytes : 0;
  }
  request->body_.append(data, bytes);
  return bytes;
}

bool WebRequest::AddToMulti(CURLM* multi) {
  if (!initialized_ && Init(nullptr) != 0) return false;
  body_.clear();
  http_status_ = 0;
  started_ = true;
  return curl_multi_add_handle(multi, easy_) == CURLM_OK;
}

bool WebRequest::RemoveFromMulti(CURLM* multi) const {
  return easy_ && curl_multi_remove_handle(multi, easy_) == CURLM_OK;
}

WebRequest* WebRequest::FromEasyHandle(CURL* easy) {
  char* request = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &request);
  return reinterpret_cast<WebRequest*>(request);
}

bool WebRequest::ShouldWaitForProxy() { return false; }

bool WebRequest::RedirectMaybe() {
  const int status = GetHttpCode();
  if (status != 301 && status != 302 && status != 303 && status != 307) return false;
  std::string target = GetRedirectUrl();
  if (target.empty()) return false;
  if (redirect_count_++ >= limit_redirects_) {
    log_.LogError("Redirect limit reached [{} > {}]", redirect_count_, limit_redirects_);
    SetErrorCode(kErrorRedirectLimit, 0);
    return false;
  }
  if (status != 307) curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_URL, target.c_str());
  if (!URL_CompareDomains(url_.c_str(), target.c_str())) {
    curl_slist* kept = CopyListWithout(
        headers_,
        [](const char* line, const void*) { return LineBeginsWith(line, "Authorization") || LineBeginsWith(line, "X-API-Key"); },
        nullptr);
    curl_slist_free_all(headers_);
    headers_ = kept;
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }
  StoreUrl(std::move(target));
  is_localhost_ = URL_IsLocalhost(url_.c_str());
  body_.clear();
  http_status_ = 0;
  return true;
}

void WebRequest::SetIsDone() {
  if (easy_ && started_ && !is_localhost_) {
    curl_off_t sent = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent > 0)
      network_meter_.ReportWrite(static_cast<int>(sent));
  }
  const bool wasDone = done_;
  done_ = true;
  if (!wasDone && observer_) observer_->RequestDone(this);
}

bool WebRequest::IsOk() const {
  const int status = GetHttpCode();
  return done_ && error_code_ == 0 && status >= 200 && status <= 299;
}

void WebRequest::GetErrorCode(int& code, int& extendedCode) const {
  code = error_code_;
  extendedCode = extended_code_;
}

bool WebRequest::SetErrorCode(int code, int extendedCode) {
  error_code_ = code;
  extended_code_ = extendedCode;
  return code != 0;
}

int WebRequest::GetHttpCode() const {
  if (http_status_ != 0) return http_status_;
  long code = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) return static_cast<int>(code);
  return 0;
}

}  // namespace core
