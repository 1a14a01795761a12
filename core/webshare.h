#pragma once
// What all web requests share: one libcurl share handle (cookies, TLS
// sessions, open connections and resolved names carry over between
// transfers), the cache of server certificates that recently passed the
// trust check (256 entries, 1800 s each), and the serial numbers that
// identify connections.
//
// libcurl takes the share's reader/writer locks from whichever thread runs a
// transfer. Uses of the trusted-certificate cache are serialised by one
// mutex, since transfers are checked on more than one thread.

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace core {

class CertStoreThumbprint;

class WebRequestShare {
 public:
  static WebRequestShare& Get();
  // Gives the share up at shutdown, once no transfer uses it (false when
  // one still does); the next Get makes a new one.
  static bool Remove();
  WebRequestShare(const WebRequestShare&) = delete;
  WebRequestShare& operator=(const WebRequestShare&) = delete;

  CURLSH* Handle() const { return share_; }
  CertStoreThumbprint& TrustedCache() { return *trusted_; }
  // Held around every lookup in and addition to the trusted cache.
  std::mutex& TrustedMutex() { return trusted_mutex_; }

  // Sockets libcurl opens for transfers, numbered from 1.
  static curl_socket_t OpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address);
  static int CloseSocket(void* user, curl_socket_t fd);
  // The serial of an open socket; 0 when unknown.
  int64_t SocketSerial(curl_socket_t fd);
  // The serial of the open socket bound to that local port; 0 when none.
  int64_t SocketSerialByLocalPort(int port);

 private:
  WebRequestShare();
  ~WebRequestShare();

  static void LockCb(CURL* easy, curl_lock_data data, curl_lock_access access, void* user);
  static void UnlockCb(CURL* easy, curl_lock_data data, void* user);

  struct LockEntry {
    std::shared_mutex mutex;
    int access = 0;  // 0 none, 1 shared, 2 exclusive
  };

  CURLSH* share_ = nullptr;
  LockEntry locks_[8];
  CertStoreThumbprint* trusted_ = nullptr;
  std::mutex trusted_mutex_;
  std::mutex sockets_mutex_;
  std::map<curl_socket_t, int64_t> sockets_;
  int64_t next_serial_ = 1;
};

}  // namespace core
