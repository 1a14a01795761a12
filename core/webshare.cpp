#include "core/webshare.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/authenticateflag.h"
#include "core/certstore.h"
#include "core/certstorethumbprint.h"
#include "core/scopedgeneric.h"
#include "core/trust.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "core/x509.h"
#include "core/x509chain.h"

namespace core {

namespace {

struct ScopedStore {
  CertStoreInterface* store;
  ~ScopedStore() {
    if (store) CertStoreInterface_Release(&store);
  }
};

// The process's share: made on first use, given up by Remove at shutdown
// (its trust store comes from the core allocator, which is gone by the time
// static objects are destroyed).
std::atomic<WebRequestShare*>& Slot() {
  static std::atomic<WebRequestShare*> share{nullptr};
  return share;
}

std::mutex& SlotMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

WebRequestShare& WebRequestShare::Get() {
  if (WebRequestShare* share = Slot().load(std::memory_order_acquire)) return *share;
  std::lock_guard lock(SlotMutex());
  WebRequestShare* share = Slot().load(std::memory_order_acquire);
  if (!share) {
    share = new WebRequestShare;
    Slot().store(share, std::memory_order_release);
  }
  return *share;
}

bool WebRequestShare::Remove() {
  std::lock_guard lock(SlotMutex());
  WebRequestShare* share = Slot().load(std::memory_order_acquire);
  if (!share) return true;
  // The cleanup closes the cached connections, whose sockets the share
  // still numbers; a transfer that still uses it keeps it.
  if (curl_share_cleanup(share->share_) != CURLSHE_OK) return false;
  share->share_ = nullptr;
  Slot().store(nullptr, std::memory_order_release);
  delete share;
  return true;
}

WebRequestShare::WebRequestShare() {
  curl_global_init(CURL_GLOBAL_ALL);
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, LockCb);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, UnlockCb);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  trusted_ = new CertStoreThumbprint(CertStoreThumbprint::kDefaultCapacity,
                                     CertStoreThumbprint::kDefaultLifetimeSeconds);
}

WebRequestShare::~WebRequestShare() {
  if (share_) curl_share_cleanup(share_);
  curl_global_cleanup();
  trusted_->Release();
}

void WebRequestShare::LockCb(CURL*, curl_lock_data data, curl_lock_access access, void* user) {
  auto* self = static_cast<WebRequestShare*>(user);
  if (data < 0 || data >= 8) return;
  LockEntry& entry = self->locks_[data];
  if (access == CURL_LOCK_ACCESS_SINGLE) {
    entry.mutex.lock();
    entry.access = 2;
  } else if (access == CURL_LOCK_ACCESS_SHARED) {
    entry.mutex.lock_shared();
  }
}

void WebRequestShare::UnlockCb(CURL*, curl_lock_data data, void* user) {
  auto* self = static_cast<WebRequestShare*>(user);
  if (data < 0 || data >= 8) return;
  LockEntry& entry = self->locks_[data];
  // The exclusive holder is alone, so only it can find its own mark.
  if (entry.access == 2) {
    entry.access = 0;
    entry.mutex.unlock();
  } else {
    entry.mutex.unlock_shared();
  }
}

curl_socket_t WebRequestShare::OpenSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  WebRequestShare& self = Get();
  std::lock_guard lock(self.sockets_mutex_);
  self.sockets_[fd] = self.next_serial_++;
  return fd;
}

int WebRequestShare::CloseSocket(void*, curl_socket_t fd) {
  WebRequestShare& self = Get();
  {
    std::lock_guard lock(self.sockets_mutex_);
    self.sockets_.erase(fd);
  }
  return close(fd);
}

int64_t WebRequestShare::SocketSerial(curl_socket_t fd) {
  std::lock_guard lock(sockets_mutex_);
  const auto it = sockets_.find(fd);
  return it == sockets_.end() ? 0 : it->second;
}

int64_t WebRequestShare::SocketSerialByLocalPort(int port) {
  std::lock_guard lock(sockets_mutex_);
  for (const auto& [fd, serial] : sockets_) {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    int local = 0;
    if (address.ss_family == AF_INET) local = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) local = ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    if (local == port) return serial;
  }
  return 0;
}

namespace {

// Level 2: no SHA-1 or MD5 signatures, no RSA keys under 2048 bits.
constexpr int kSecurityLevel = 2;
constexpr int kMinimumSignatureBits = 112;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct ContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

// What OpenSSL checks of a TLS server, set explicitly: validity dates, the
// server purpose, CA and key-usage bits, path lengths, and signatures and
// keys of the security level at least.
void UseServerPolicy(X509_STORE_CTX* context) {
  X509_STORE_CTX_set_default(context, "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  X509_VERIFY_PARAM_clear_flags(param, X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_get_auth_level(param) < kSecurityLevel) X509_VERIFY_PARAM_set_auth_level(param, kSecurityLevel);
}

// OpenSSL leaves the signatures of its roots unchecked; a pinned
// certificate is a root only by its pin, so every signature counts.
bool StrongSignatures(STACK_OF(X509)* chain) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    int bits = 0;
    if (!X509_get_signature_info(sk_X509_value(chain, i), nullptr, nullptr, &bits, nullptr) ||
        bits < kMinimumSignatureBits) {
      return false;
    }
  }
  return sk_X509_num(chain) > 0;
}

}  // namespace

// The certificates a server sent, leaf first, as OpenSSL holds them and as
// the chain does.
struct WebRequest::ServerChain {
  std::vector<X509*> theirs;
  std::vector<void*> ours;
  STACK_OF(X509)* untrusted = nullptr;
};

// One certificate of the server's chain, appended; its handle in the chain,
// or null when it cannot be read.
void* WebRequest::AddServerCertificate(X509Chain& chain, X509* certificate) const {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) {
    log_.LogWarning("Certificate data is missing");
    return nullptr;
  }
  ScopedX509 ours(X509_Create());
  void* handle = ours.get();
  const bool built = X509_BuildFromBuffer(handle, der, static_cast<size_t>(length));
  OPENSSL_free(der);
  if (!built || !chain.Add(std::move(ours))) {
    log_.LogError("Failed to build certificate");
    return nullptr;
  }
  return handle;
}

// A chain that OpenSSL refused stands only when a configured store pins a
// certificate of it, and then only when OpenSSL accepts it with the pinned
// certificates as its sole roots: the dates, purpose and bits of a server,
// with strong signatures throughout.
bool WebRequest::VerifyPinnedChain(const ServerChain& sent, CertStoreInterface* store, int* reason) const {
  std::unique_ptr<X509_STORE, StoreFree> pins(X509_STORE_new());
  bool pinned = false;
  for (size_t i = 0; pins && i < sent.theirs.size(); ++i) {
    bool distrusted = false;
    if (CertStoreInterface_X509IsTrusted(store, sent.ours[i], &distrusted) &&
        X509_STORE_add_cert(pins.get(), sent.theirs[i]) == 1) {
      pinned = true;
    }
  }
  std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
  if (!pinned || !context || X509_STORE_CTX_init(context.get(), pins.get(), sent.theirs[0], sent.untrusted) != 1)
    return false;
  UseServerPolicy(context.get());
  X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_PARTIAL_CHAIN);  // a pin anchors wherever it is
  if (X509_verify_cert(context.get()) != 1) {
    *reason = X509_STORE_CTX_get_error(context.get());
    return false;
  }
  if (!StrongSignatures(X509_STORE_CTX_get0_chain(context.get()))) {
    *reason = X509_V_ERR_CA_MD_TOO_WEAK;
    return false;
  }
  return true;
}

// The host is matched with the server's own certificate, the first one
// sent: a certificate appended behind another server's never speaks for it.
// OpenSSL has judged the chain against the system store; the configured
// stores then decide, and can refuse what OpenSSL accepted but accept what
// it refused only through a pin.
bool WebRequest::VerifyServerChain(X509Chain& chain, const ServerChain& sent, bool system, int reason) const {
  char* effective = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string url = effective && *effective ? effective : url_;
  std::string host(URL_ParseHost(url.c_str(), true));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  void* leaf = chain.First();
  if (!leaf || !X509_CompareSubjectName(leaf, host)) {
    log_.LogError("Failed to validate host [{}]", host);
    return false;
  }
  // Without security only the host and the format are checked.
  if (!Authenticate_Enabled()) {
    X509_Shrink(leaf);
    return true;
  }

  WebRequestShare& share = WebRequestShare::Get();
  std::lock_guard lock(share.TrustedMutex());
  ScopedStore store{webget::CertStoreGetDefault()};
  // The system store, asked inside the walk, answers with OpenSSL's verdict.
  internal::ServerVerdictScope verdict(leaf, system);
  bool trusted = false;
  if (system) {
    bool distrusted = false;
    trusted = share.TrustedCache().IsTrusted(leaf, false, &distrusted) ||
              (store.store && chain.VerifyX509(leaf, store.store));
  } else {
    trusted = store.store && chain.VerifyX509(leaf, store.store) && VerifyPinnedChain(sent, store.store, &reason);
  }
  if (trusted) {
    share.TrustedCache().Trust(leaf);
  } else if (reason != X509_V_OK) {
    log_.LogError("Failed to verify certificate chain ({})", X509_verify_cert_error_string(reason));
    chain.Dump();
  } else {
    log_.LogError("Failed to verify certificate chain");
    chain.Dump();
  }
  X509_Shrink(leaf);
  return trusted;
}

// Runs in place of OpenSSL's own chain check for every new TLS connection
// of the request, and begins with that check, so a refused server never
// sees a request byte.
bool WebRequest::VerifyHandshake(X509_STORE_CTX* context) {
  UseServerPolicy(context);
  const bool system = X509_verify_cert(context) == 1;
  const int reason = system ? X509_V_OK : X509_STORE_CTX_get_error(context);

  ServerChain sent;
  sent.untrusted = X509_STORE_CTX_get0_untrusted(context);
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf) sent.theirs.push_back(leaf);
  for (int i = 0; sent.untrusted && i < sk_X509_num(sent.untrusted); ++i) {
    X509* c = sk_X509_value(sent.untrusted, i);
    if (c != leaf) sent.theirs.push_back(c);
  }
  if (sent.theirs.empty() || sent.theirs.size() > X509Chain::kMaxCertificates) {
    log_.LogWarning("Certificate data is missing");
    return false;
  }
  X509Chain chain;
  for (X509* certificate : sent.theirs) {
    void* ours = AddServerCertificate(chain, certificate);
    if (!ours) return false;
    sent.ours.push_back(ours);
  }
  if (!VerifyServerChain(chain, sent, system, reason)) return false;
  certificate_verified_ = true;
  return true;
}

int WebRequest::VerifyHandshakeCallback(X509_STORE_CTX* context, void* user) {
  auto* request = static_cast<WebRequest*>(user);
  if (request->VerifyHandshake(context)) {
    X509_STORE_CTX_set_error(context, X509_V_OK);
    return 1;
  }
  request->extended_code_.exchange(1);
  request->error_code_.exchange(web_error::kConnect);
  if (X509_STORE_CTX_get_error(context) == X509_V_OK)
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The system store replaces whatever libcurl loaded, and the request's own
// check replaces OpenSSL's, which it runs first.
CURLcode WebRequest::CurlSslContextCallback(CURL*, void* context, void* user) {
  auto* ssl = static_cast<SSL_CTX*>(context);
  X509_STORE* store = Platform_TrustStore();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(ssl, store);
  if (SSL_CTX_get_security_level(ssl) < kSecurityLevel) SSL_CTX_set_security_level(ssl, kSecurityLevel);
  SSL_CTX_set_cert_verify_callback(ssl, VerifyHandshakeCallback, user);
  return CURLE_OK;
}

}  // namespace core
