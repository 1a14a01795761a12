#include "core/webshare.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <span>
#include <string>

#include "core/certstore.h"
#include "core/certstorethumbprint.h"
#include "core/encoding.h"
#include "core/scopedgeneric.h"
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

}  // namespace

namespace {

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

// The host is matched with the server's own certificate, the first one
// sent: a certificate appended behind another server's never speaks for it.
bool WebRequest::VerifyCertificate(X509Chain& chain, bool last, const char* base64) const {
  CheckPointer(base64);
  ScopedX509 certificate(X509_Create());
  if (!X509_SetBase64(certificate.get(), base64, std::char_traits<char>::length(base64))) {
    log_.LogError("Failed to build certificate");
    return false;
  }
  if (!chain.Add(std::move(certificate))) {
    log_.LogError("Failed to build certificate");
    return false;
  }
  if (!last) return true;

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

  WebRequestShare& share = WebRequestShare::Get();
  std::lock_guard lock(share.TrustedMutex());
  bool distrusted = false;
  bool trusted = share.TrustedCache().IsTrusted(leaf, false, &distrusted);
  if (!trusted) {
    ScopedStore store{webget::CertStoreGetDefault()};
    trusted = store.store && chain.VerifyX509(leaf, store.store);
    if (trusted) {
      share.TrustedCache().Trust(leaf);
    } else {
      log_.LogError("Failed to verify certificate chain");
      chain.Dump();
    }
  }
  X509_Shrink(leaf);
  return trusted;
}

// Runs in place of OpenSSL's own chain check for every new TLS connection
// of the request, so a refused server never sees a request byte.
bool WebRequest::VerifyHandshake(X509_STORE_CTX* context) {
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context);
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  std::vector<X509*> certificates;
  if (leaf) certificates.push_back(leaf);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    X509* c = sk_X509_value(sent, i);
    if (c != leaf) certificates.push_back(c);
  }
  if (certificates.empty() || certificates.size() > X509Chain::kMaxCertificates) {
    log_.LogWarning("Certificate data is missing");
    return false;
  }
  X509Chain chain;
  for (size_t i = 0; i < certificates.size(); ++i) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificates[i], &der);
    if (length <= 0) {
      log_.LogWarning("Certificate data is missing");
      return false;
    }
    const std::string text = Base64::Encode(std::span<const unsigned char>(der, static_cast<size_t>(length)));
    OPENSSL_free(der);
    if (!VerifyCertificate(chain, i + 1 == certificates.size(), text.c_str())) return false;
  }
  certificate_verified_ = true;
  return true;
}

int WebRequest::VerifyHandshakeCallback(X509_STORE_CTX* context, void* user) {
  auto* request = static_cast<WebRequest*>(user);
  if (request->VerifyHandshake(context)) return 1;
  request->extended_code_.exchange(1);
  request->error_code_.exchange(web_error::kConnect);
  X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode WebRequest::CurlSslContextCallback(CURL*, void* context, void* user) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), VerifyHandshakeCallback, user);
  return CURLE_OK;
}

}  // namespace core
