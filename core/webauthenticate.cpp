#include "core/webauthenticate.h"

#include "core/challenge.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/webget.h"
#include "core/webheader.h"

namespace core {

namespace {

bool BeginsWithoutCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CharCaseTraits<char>::compare(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string RealmOf(std::string_view parameters) {
  return std::string(webget::HeaderParamGet(parameters, "realm", ',').value_or(""));
}

}  // namespace

WebAuthenticate::WebAuthenticate(bool proxy) : proxy_(proxy) {}

WebAuthenticate::~WebAuthenticate() = default;

void WebAuthenticate::SetHost(std::string_view host) {
  if (StringCaseEqualTo()(host, host_)) return;
  request_type_ = 0;
  realm_.clear();
  password_.clear();
  host_ = std::string(host);
}

void WebAuthenticate::SetOrigin(std::string_view scheme, int port) {
  std::string lower(scheme);
  for (char& c : lower) c = AsciiLower(c);
  if (lower != scheme_ || port != port_) password_.clear();
  scheme_ = std::move(lower);
  port_ = port;
}

void WebAuthenticate::SetCredentials(const char* user, const char* password) {
  user_ = user ? user : "";
  password_ = password ? password : "";
}

void WebAuthenticate::Clear() { password_.clear(); }

void WebAuthenticate::Reset() {
  request_type_ = 0;
  host_.clear();
  scheme_.clear();
  port_ = 0;
  realm_.clear();
  password_.clear();
}

int WebAuthenticate::Authenticate(std::string_view responseHeaders) {
  const std::optional<std::string_view> header =
      webget::HeaderGetValue(responseHeaders, proxy_ ? "Proxy-Authenticate" : "WWW-Authenticate");
  if (!header) return web_error::kAuthHeaderNotFound;
  const std::string_view v = StringTrim(*header);
  if (v.size() > 4 && BeginsWithoutCase(v, "Basic")) {
    realm_ = RealmOf(v.substr(std::min<size_t>(6, v.size())));
  } else if (v.size() > 5 && BeginsWithoutCase(v, "Digest")) {
    realm_ = RealmOf(v.substr(std::min<size_t>(7, v.size())));
  } else if (v.size() >= 4 && BeginsWithoutCase(v, "NTLM")) {
    realm_.clear();
  } else if (v.size() >= 9 && BeginsWithoutCase(v, "Negotiate")) {
    realm_.clear();
  } else {
    return web_error::kAuthNotSupported;
  }
  RaiseAuthenticate();
  return 0;
}

void* WebAuthenticate::MakeRequest(bool credentials) const {
  namespace key = challenge_key;
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, key::kFilter, proxy_ ? "webgetproxy" : "webgetserver");
  Dictionary_SetIntByKey(info, key::kType, proxy_ ? 1 : 0);
  Dictionary_SetStringByKey(info, key::kHost, std::string_view(host_));
  Dictionary_SetStringByKey(info, key::kRealm, std::string_view(realm_));
  Dictionary_SetStringByKey(info, key::kScheme, std::string_view(scheme_));
  Dictionary_SetIntByKey(info, key::kPort, port_);
  if (credentials) {
    Dictionary_SetStringByKey(info, key::kUsername, std::string_view(user_));
    Dictionary_SetStringByKey(info, key::kPassword, std::string_view(password_));
  }
  return info;
}

// The credentials tried last go along, so that the broker can tell that a
// remembered answer has just failed.
void WebAuthenticate::RaiseAuthenticate() const {
  void* info = MakeRequest(true);
  Challenge_Request(info, GetInstanceId());
  Dictionary_Release(&info);
}

void WebAuthenticate::InvalidateCredentials() const {
  void* info = MakeRequest(false);
  Challenge_ResponseInvalidate(info);
  Dictionary_Release(&info);
}

}  // namespace core
