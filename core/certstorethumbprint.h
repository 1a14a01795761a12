#pragma once
// The thumbprint certificate store: trusted certificate thumbprints (pins,
// from configuration or a downloaded list) and a short-lived cache of
// certificates whose chains were verified recently. A certificate is trusted
// when it is cached and not expired, or when one of its thumbprints (with
// its own signature digest, or any of SHA-1/256/384/512) is pinned. A JWS
// header's "x5c" chain is trusted when the pins trust it, and its first
// certificate's key then verifies the token.
//
// The cache is keyed by SHA-256 and runs on the monotonic clock
// (Time_GetCurrent). Stores are shared between threads; every operation is
// safe to call concurrently.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/certstore.h"
#include "core/log.h"
#include "core/memory.h"

namespace core {

class CertStoreThumbprint : public MemoryTrackable {
 public:
  static constexpr uint32_t kDefaultCapacity = 256;
  static constexpr uint32_t kDefaultLifetimeSeconds = 1800;

  // One reference; Release destroys it. A capacity of 0 counts as 1.
  explicit CertStoreThumbprint(uint32_t capacity = kDefaultCapacity,
                               uint32_t lifetimeSeconds = kDefaultLifetimeSeconds);
  CertStoreThumbprint(const CertStoreThumbprint&) = delete;
  CertStoreThumbprint& operator=(const CertStoreThumbprint&) = delete;

  void AddRef();
  // The remaining count; the store is gone at 0.
  int32_t Release();
  // The interface with a reference added.
  CertStoreInterface* GetInterface();

  // Log lines go to function(user, format, text) when set, else to the log.
  void SetLogCallback(void* user, LogPrintFunction function);
  // Pins the base64 thumbprint texts of a container's items (list entries
  // or values); true when at least one was added.
  bool TrustDictionary(void* dictionary);

  bool IsTrusted(void* certificate, bool tryOtherDigests, bool* distrusted);
  // Caches the certificate as trusted for the lifetime; an entry already
  // cached keeps its expiry.
  void Trust(void* certificate);
  // Drops expired entries, then, while the cache is full, any others until
  // one place is free.
  void Compact();

 private:
  ~CertStoreThumbprint();
  void CompactLocked(double now);
  void LogLine(const char* format, const std::string& text);

  Printable log_{"CertStoreThumbprint"};
  std::atomic<int32_t> references_{1};
  CertStoreInterface interface_;
  const uint32_t capacity_;
  const uint32_t lifetime_;

  std::mutex mutex_;  // guards everything below
  void* log_user_ = nullptr;
  LogPrintFunction log_function_ = nullptr;
  std::unordered_set<std::string> trusted_;
  std::unordered_map<std::string, double> cache_;  // SHA-256 thumbprint -> expiry
};

}  // namespace core

core::CertStoreThumbprint* CertStoreThumbprint_Create();
CertStoreInterface* CertStoreThumbprint_GetInterfaceHandle(core::CertStoreThumbprint* store);
// Drops one reference and clears the pointer; the remaining count.
int32_t CertStoreThumbprint_Release(core::CertStoreThumbprint** store);
bool CertStoreThumbprint_SetLogCallback(core::CertStoreThumbprint* store, void* user, LogPrintFunction function);
bool CertStoreThumbprint_TrustDictionary(core::CertStoreThumbprint* store, void* dictionary);
