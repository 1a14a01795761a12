#pragma once
// The HTTP side of credential challenges: one object per request for its
// server (401) and one for its proxy (407). It reads the challenge header
// (WWW-Authenticate or Proxy-Authenticate), takes the realm of a Basic or
// Digest challenge, and raises a credential request to the broker
// (core/challenge.h) under its own instance id. The schemes themselves are
// libcurl's: Basic, Digest, NTLM and Negotiate.

#include <string>
#include <string_view>

#include "core/class.h"

namespace core {

class WebAuthenticate : public Trackable {
 public:
  explicit WebAuthenticate(bool proxy);
  ~WebAuthenticate();
  WebAuthenticate(const WebAuthenticate&) = delete;
  WebAuthenticate& operator=(const WebAuthenticate&) = delete;

  // A host that differs (without case) clears request type, realm and
  // password; the user name is kept.
  void SetHost(std::string_view host);
  // The scheme and port of the origin (the server's or the proxy's), so
  // that answers never cross from one origin to another.
  void SetOrigin(std::string_view scheme, int port);
  void SetRequestType(int type) { request_type_ = type; }
  void SetCredentials(const char* user, const char* password);
  // Forgets the password.
  void Clear();
  // Clears request type, host, origin, realm and password.
  void Reset();
  // 0 when a credential request was raised; 981 without a challenge header,
  // 982 for a scheme that is not supported.
  int Authenticate(std::string_view responseHeaders);
  void RaiseAuthenticate() const;
  void InvalidateCredentials() const;

  bool IsProxy() const { return proxy_; }
  int GetRequestType() const { return request_type_; }
  const std::string& GetHost() const { return host_; }
  const std::string& GetRealm() const { return realm_; }
  const std::string& GetUserName() const { return user_; }

 private:
  // The request dictionary (caller releases); with credentials or without.
  void* MakeRequest(bool credentials) const;

  int request_type_ = 0;
  std::string host_;
  std::string scheme_;
  int port_ = 0;
  std::string realm_;
  std::string user_;
  std::string password_;
  bool proxy_;
};

}  // namespace core
