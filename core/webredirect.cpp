// What a web request decides when a transfer ends, in place of libcurl:
// whether to follow a redirect, which proxy to use (discovered per URL, with
// fail-over along the list), and how credentials for a 401 or 407 reach
// libcurl.

#include <algorithm>

#include "core/debug.h"
#include "core/log.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webauthenticate.h"
#include "core/webget.h"
#include "core/webheader.h"
#include "core/webpool.h"
#include "core/webproxy.h"
#include "core/webrequest.h"

namespace core {

namespace {

bool BeginsWithoutCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CharCaseTraits<char>::compare(text.data(), prefix.data(), prefix.size()) == 0;
}

bool LineBeginsWith(std::string_view line, std::string_view prefix) { return BeginsWithoutCase(line, prefix); }

bool IsHttpScheme(std::string_view url) { return URL_CompareProtocol(url, "http") || URL_CompareProtocol(url, "https"); }

// Scheme, host and port, for "did the request leave its origin".
bool SameOrigin(const std::string& a, const std::string& b) {
  const StringCaseEqualTo eq;
  return eq(URL_ParseProtocol(a), URL_ParseProtocol(b)) &&
         eq(URL_ParseHost(a.c_str(), true), URL_ParseHost(b.c_str(), true)) &&
         URL_ParsePort(a.c_str()) == URL_ParsePort(b.c_str());
}

void WakePool() { WebPool::Get().Wake(); }

bool HaveHttpsProxy() {
  static const bool have = (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTPS_PROXY) != 0;
  return have;
}

// The available mask without Digest-IE: its highest scheme below 16 (NTLM,
// Negotiate, Digest, Basic); Basic only when none of those was offered, so
// that a server offering Digest beside a scheme we do not speak never gets
// the password in the clear. 0 leaves libcurl's choice alone.
long PickAuth(long available) {
  const long mask = available & ~static_cast<long>(CURLAUTH_DIGEST_IE);
  if (mask == 0) return 0;
  long bit = 8;
  while (bit > 0 && !(mask & bit)) bit >>= 1;
  return bit > 0 ? bit : static_cast<long>(CURLAUTH_BASIC);
}

}  // namespace

// Redirects.

bool WebRequest::RedirectMaybe() {
  const int status = GetHttpCode();
  if (status != 301 && status != 302 && status != 303 && status != 307) return false;
  std::string target = GetRedirectUrl();
  if (target.empty()) {
    const std::optional<std::string> location = GetResponseHeader("Location");
    if (location && !location->empty()) target = URL_Join(GetUrl().c_str(), StringTrim(*location));
  }
  if (target.empty()) return false;
  if (redirect_count_ >= limit_redirects_) {
    ++redirect_count_;
    log_.LogError("Redirect limit reached [{} > {}]", redirect_count_, limit_redirects_);
    SetErrorCode(web_error::kRedirectLimit, 0);
    return false;
  }
  ++redirect_count_;
  const std::string previous = GetUrl();
  if (!IsHttpScheme(target) || (URL_CompareProtocol(previous, "https") && !URL_CompareProtocol(target, "https"))) {
    log_.LogError("Redirect refused: only http and https are followed, never from https to http [{}]", target);
    SetErrorCode(web_error::kNetwork, CURLE_UNSUPPORTED_PROTOCOL);
    return false;
  }
  CacheResponse();
  if (status != 307) {
    // A HEAD stays a HEAD; every other method becomes a GET without body.
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr);
    if (GetType() == kHead) {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }
  }
  curl_easy_setopt(easy_, CURLOPT_URL, target.c_str());
  if (!SameOrigin(previous, target)) {
    // Credentials belong to the origin they were given for.
    RemoveHeaderLines(LineBeginsWith, "Authorization");
    RemoveHeaderLines(LineBeginsWith, "X-API-Key");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(), [](const WebCookie& c) { return c.domain.empty(); }),
                   cookies_.end());
    curl_easy_setopt(easy_, CURLOPT_USERNAME, nullptr);
    curl_easy_setopt(easy_, CURLOPT_PASSWORD, nullptr);
  }
  StoreUrl(std::move(target));
  is_localhost_ = URL_IsLocalhost(url_.c_str());
  const std::string cookies = CookieGetOutput();
  curl_easy_setopt(easy_, CURLOPT_COOKIE, cookies.empty() ? nullptr : cookies.c_str());
  ClearResponse();
  CacheDrop();
  return true;
}

// Proxies.

void WebRequest::ClearProxyState() {
  proxy_list_.clear();
  proxy_index_ = -1;
  current_proxy_.clear();
  proxy_resolution_.reset();
  if (!applied_proxy_.empty() && easy_) {
    // Nothing chosen any more: libcurl's own choice until discovery ran.
    curl_easy_setopt(easy_, CURLOPT_PROXY, allow_proxy_ ? nullptr : "");
    curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, nullptr);
    curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, nullptr);
  }
  applied_proxy_.clear();
}

bool WebRequest::GetProxy(const char** proxy, bool next, bool* pending) {
  CheckPointer(proxy);
  CheckPointer(pending);
  *pending = false;
  *proxy = nullptr;
  if (!next && proxy_index_ != -1) {
    *proxy = current_proxy_.empty() ? nullptr : current_proxy_.c_str();
    return true;
  }
  if (!proxy_list_.empty()) ++proxy_index_;
  if (proxy_list_.empty()) {
    if (!proxy_resolution_) {
      // A pooled request's pool looks again as soon as the answer is there.
      proxy_resolution_ = ProxyResolver::Resolve(url_, pooled_ ? WakePool : nullptr);
      if (!proxy_resolution_) return false;
    }
    if (!proxy_resolution_->Done()) {
      *pending = true;
      return true;
    }
    proxy_list_ = proxy_resolution_->List();
    if (proxy_list_.empty() && proxy_resolution_->Error() != 0)
      log_.LogWarning("Cannot retrieve proxy list ({}) [Err: {}]", url_, proxy_resolution_->Error());
    proxy_resolution_.reset();
    proxy_index_ = 0;
    current_proxy_.clear();
    if (proxy_list_.empty()) {
      log_.LogDebug("Next proxy is DIRECT");
      return false;
    }
    log_.LogDebug("Proxy list retrieved: {}", proxy_list_);
  }
  const std::optional<std::string_view> member = String_ListGetMember(proxy_list_, ',', true, proxy_index_);
  if (!member) {
    proxy_list_.clear();
    proxy_index_ = -1;
    current_proxy_.clear();
    return false;
  }
  current_proxy_ = std::string(*member);
  if (current_proxy_.size() == 9 && StringCaseEqualTo()(current_proxy_, "direct://"))
    current_proxy_.clear();
  else if (BeginsWithoutCase(current_proxy_, "https://") && !HaveHttpsProxy())
    current_proxy_.erase(4, 1);
  if (!current_proxy_.empty()) {
    log_.LogDebug("Next proxy {}", current_proxy_);
    *proxy = current_proxy_.c_str();
  } else {
    log_.LogDebug("Next proxy is DIRECT");
  }
  return true;
}

bool WebRequest::ShouldWaitForProxy() {
  if (!allow_proxy_ || is_file_url_) return false;
  const bool first = proxy_index_ == -1;
  const char* proxy = nullptr;
  bool pending = false;
  if (!GetProxy(&proxy, false, &pending)) return false;
  if (pending) return true;
  if (first) {
    Init(nullptr);
    // Direct means direct: libcurl's default would take the proxy from the
    // environment again.
    SetCurlProxy(proxy);
  }
  return false;
}

void WebRequest::SetCurlProxy(const char* proxy) {
  if (!easy_) return;
  if (proxy && StringCaseEqualTo()(proxy, applied_proxy_)) return;
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy ? proxy : "");
  curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, nullptr);
  applied_proxy_ = proxy ? proxy : "";
}

bool WebRequest::ProxyMaybeNext() {
  // Only a list being walked has a next entry; a new discovery would start
  // the walk over.
  if (!allow_proxy_ || is_file_url_ || proxy_list_.empty()) return false;
  const char* proxy = nullptr;
  bool pending = false;
  if (!GetProxy(&proxy, true, &pending) || pending) return false;
  SetCurlProxy(proxy);
  return true;
}

// Credentials.

WebAuthenticate* WebRequest::AuthenticateMaybe() {
  if (error_code_ != 0 && !(error_code_ == web_error::kNetwork && extended_code_ == CURLE_RECV_ERROR)) return nullptr;
  int status = 0;
  long code = 0;
  if (easy_ && curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) status = static_cast<int>(code);
  if (status == 0) status = GetConnectCode();
  std::unique_ptr<WebAuthenticate>* slot = nullptr;
  std::string origin;
  if (status == 407) {
    if (!allow_proxy_) {
      SetErrorCode(web_error::kAuthRequestCancel, 0);
      return nullptr;
    }
    slot = &proxy_auth_;
    origin = current_proxy_;
    if (origin.find("://") == std::string::npos && !origin.empty()) origin = "http://" + origin;
  } else if (status == 401) {
    slot = &server_auth_;
    origin = GetUrl();
  } else {
    return nullptr;
  }
  if (!*slot) *slot = std::make_unique<WebAuthenticate>(status == 407);
  WebAuthenticate& auth = **slot;
  auth.SetHost(URL_ParseHost(origin.c_str(), false));
  auth.SetOrigin(URL_ParseProtocol(origin), URL_ParsePort(origin.c_str()));
  auth.SetRequestType(GetType());
  return &auth;
}

bool WebRequest::SetCredentials(const char* user, const char* password) {
  if (!easy_) return false;
  int status = 0;
  long code = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) status = static_cast<int>(code);
  if (status == 0) status = GetConnectCode();
  const bool proxy = status == 407;
  if (!proxy && status != 401) return false;
  long available = 0;
  curl_easy_getinfo(easy_, proxy ? CURLINFO_PROXYAUTH_AVAIL : CURLINFO_HTTPAUTH_AVAIL, &available);
  if (const long method = PickAuth(available); method != 0)
    curl_easy_setopt(easy_, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH, method);
  curl_easy_setopt(easy_, proxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, user);
  curl_easy_setopt(easy_, proxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD, password);
  return true;
}

}  // namespace core
