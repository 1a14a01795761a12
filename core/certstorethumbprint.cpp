/*
 * Decides trust from two tables under one mutex: trusted_, raw digest bytes that TrustDictionary
 * decodes from base64, and cache_, SHA-256 digests with an expiry, filled by Trust. IsTrusted asks
 * the cache first and the pins second; expired entries go when a lookup meets them or when
 * CompactLocked makes room. The constructor wires the callback table to this object, and the JWS
 * slot has X509Chain verify the header's chain against the store's own interface. The mutex is not
 * recursive, so log callbacks must run without it.
 */
#include "core/certstorethumbprint.h"

#include <algorithm>
#include <vector>

#include "core/asymmetric.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/jws.h"
#include "core/str.h"
#include "core/time.h"
#include "core/x509.h"
#include "core/x509chain.h"

namespace {

// Raw bytes, to compare with decoded pins. Lengths differ by hash (20 bytes for SHA-1, 32 for
// SHA-256), so pins of several hashes can share one set. Empty when the digest fails.
std::string Thumbprint(void* certificate, const HashInterface* hash) {
  uint8_t digest[HASH_MAXSIZE];
  if (!X509_Thumbprint(certificate, hash, digest, sizeof(digest))) return {};
  return std::string(reinterpret_cast<const char*>(digest), static_cast<size_t>(hash->kDigestSize));
}

core::CertStoreThumbprint* Self(void* user) { return static_cast<core::CertStoreThumbprint*>(user); }

bool IsTrustedSlot(CertStoreInterface*, void* user, void* certificate, bool* distrusted) {
  return Self(user)->IsTrusted(certificate, true, distrusted);
}

// The first "x5c" certificate's key, when the chain is trusted by this store.
bool IsTrustedJWSSlot(CertStoreInterface* interface, void*, void* header, void** key, bool*) {
  *key = nullptr;
  core::X509Chain chain;
  void* first = nullptr;
  if (!JWS_HeaderX509ChainHandleFromX5C(header, &chain) || !X509Chain_GetFirst(&chain, &first) ||
      !chain.VerifyX509(first, interface)) {
    return false;
  }
  // The reference added below lets the key outlive chain, a local that is destroyed on return.
  void* publicKey = X509_GetCryptAsymmetricHandle(first);
  if (!publicKey) return false;
  *key = CryptAsymmetric_AddRef(publicKey);
  return true;
}

}  // namespace

namespace core {

// The capacity is at least 1 because CompactLocked subtracts 1 from it unsigned: 0 would wrap to
// 4294967295 and the cache would never be trimmed.
CertStoreThumbprint::CertStoreThumbprint(uint32_t capacity, uint32_t lifetimeSeconds)
    : capacity_(std::max<uint32_t>(capacity, 1)), lifetime_(lifetimeSeconds), trusted_(8), cache_(8) {
  trusted_.max_load_factor(1.0f);
  cache_.max_load_factor(1.0f);
  CertStoreInterface_SetAddRefCallback(&interface_, this, [](CertStoreInterface* interface, void* user) {
    Self(user)->AddRef();
    return interface;
  });
  CertStoreInterface_SetReleaseCallback(&interface_, this, [](CertStoreInterface** interface, void* user) {
    *interface = nullptr;
    return Self(user)->Release();
  });
  CertStoreInterface_SetX509IsTrustedCallback(&interface_, this, IsTrustedSlot);
  CertStoreInterface_SetX509IsTrustedJWSCallback(&interface_, this, IsTrustedJWSSlot);
}

CertStoreThumbprint::~CertStoreThumbprint() = default;

void CertStoreThumbprint::AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }

int32_t CertStoreThumbprint::Release() {
  // acq_rel makes what other threads did before dropping their references visible to the thread
  // that deletes. The result comes from a local, as the object may be gone by then.
  const int32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

CertStoreInterface* CertStoreThumbprint::GetInterface() {
  AddRef();
  return &interface_;
}

void CertStoreThumbprint::SetLogCallback(void* user, LogPrintFunction function) {
  std::lock_guard lock(mutex_);
  log_user_ = user;
  log_function_ = function;
}

void CertStoreThumbprint::LogLine(const char* format, const std::string& text) {
  void* user = nullptr;
  LogPrintFunction function = nullptr;
  {
    // The pair is copied under the lock and called after it, so a callback may use the store again
    // without deadlock. A call already under way can still use the old pair after SetLogCallback
    // returns.
    std::lock_guard lock(mutex_);
    user = log_user_;
    function = log_function_;
  }
  if (function) {
    function(user, format, text.c_str());
    return;
  }
  log_.LogError("{}", String_Print(format, text.c_str()));
}

bool CertStoreThumbprint::TrustDictionary(void* dictionary) {
  std::vector<std::string> pins;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* value = nullptr;
    int length = 0;
    if (Dictionary_ItemIsContainer(dictionary, item) ||
        !Dictionary_ItemGetBufferPtr(dictionary, item, &value, &length) || !value || length < 0) {
      continue;
    }
    const std::string text(value, static_cast<size_t>(length));
    const std::vector<unsigned char> bytes = Base64::Decode(text, true);
    // An entry that fails is logged and skipped, and the others still count. The hash is told by
    // length alone, so 32 bytes are taken as SHA-256.
    if (bytes.empty()) {
      LogLine("Unable to decode certificate base64 thumbprint (%s)", text);
    } else if (!Hash_InterfaceFromDigestSize(bytes.size())) {
      LogLine("Unable to detect hash for base64 thumbprint (%s)", text);
    } else {
      pins.emplace_back(bytes.begin(), bytes.end());
    }
  }
  // Locked only now, because LogLine takes the same mutex. Moving the strings out leaves the
  // vector's size unchanged, so the result is true even for pins that were already known.
  std::lock_guard lock(mutex_);
  for (std::string& pin : pins) trusted_.insert(std::move(pin));
  return !pins.empty();
}

bool CertStoreThumbprint::IsTrusted(void* certificate, bool tryOtherDigests, bool* distrusted) {
  CheckPointer(certificate);
  CheckPointer(distrusted);
  *distrusted = false;
  const HashInterface* own = nullptr;
  if (!X509_GetHashInterface(certificate, &own) || !own) return false;
  // The cache key is SHA-256 whatever digest the certificate was signed with; mine uses the
  // signature's digest and is tried first against the pins.
  const std::string key = Thumbprint(certificate, &kSHA256Interface);
  const std::string mine = Thumbprint(certificate, own);
  const double now = Time_GetCurrent();
  std::lock_guard lock(mutex_);
  if (const auto it = cache_.find(key); it != cache_.end()) {
    // An entry whose expiry equals now has run out, the same boundary CompactLocked uses.
    if (it->second > now) return true;
    // Expired: the pins decide again.
    cache_.erase(it);
  }
  if (!mine.empty() && trusted_.contains(mine)) return true;
  if (!tryOtherDigests) return false;
  // For a certificate signed with SHA-256 but pinned by SHA-1, mine misses and this loop finds the
  // pin.
  for (const HashInterface* other : kKnownHashInterfaces) {
    if (other == own) continue;
    const std::string thumbprint = other == &kSHA256Interface ? key : Thumbprint(certificate, other);
    if (!thumbprint.empty() && trusted_.contains(thumbprint)) return true;
  }
  return false;
}

// Verifies nothing itself: call it once the chain has been verified.
void CertStoreThumbprint::Trust(void* certificate) {
  CheckPointer(certificate);
  const HashInterface* own = nullptr;
  if (!X509_GetHashInterface(certificate, &own) || !own) return;
  const std::string key = Thumbprint(certificate, &kSHA256Interface);
  if (key.empty()) return;
  const double now = Time_GetCurrent();
  std::lock_guard lock(mutex_);
  if (cache_.size() >= capacity_) CompactLocked(now);
  // emplace leaves an existing entry alone, so trusting again does not extend it: with a lifetime
  // of 1800 seconds, a certificate cached at 1000 expires at 2800 even if Trust runs again at
  // 2000.
  cache_.emplace(key, now + lifetime_);
}

void CertStoreThumbprint::Compact() {
  const double now = Time_GetCurrent();
  std::lock_guard lock(mutex_);
  CompactLocked(now);
}

void CertStoreThumbprint::CompactLocked(double now) {
  std::erase_if(cache_, [now](const auto& entry) { return entry.second <= now; });
  // Otherwise room is made for one more: with capacity 256 and 256 live entries, one is erased and
  // 255 stay. Which one goes follows the map's order, not its age.
  if (cache_.size() < capacity_) return;
  while (cache_.size() > capacity_ - 1) cache_.erase(cache_.begin());
}

}  // namespace core

core::CertStoreThumbprint* CertStoreThumbprint_Create() { return new core::CertStoreThumbprint(); }

CertStoreInterface* CertStoreThumbprint_GetInterfaceHandle(core::CertStoreThumbprint* store) {
  core::CheckPointer(store);
  return store->GetInterface();
}

int32_t CertStoreThumbprint_Release(core::CertStoreThumbprint** store) {
  core::CheckPointer(store);
  core::CheckPointer(*store);
  // The caller's pointer is cleared even when other references keep the store alive.
  const int32_t left = (*store)->Release();
  *store = nullptr;
  return left;
}

bool CertStoreThumbprint_SetLogCallback(core::CertStoreThumbprint* store, void* user, LogPrintFunction function) {
  core::CheckPointer(store);
  store->SetLogCallback(user, function);
  return true;
}

bool CertStoreThumbprint_TrustDictionary(core::CertStoreThumbprint* store, void* dictionary) {
  core::CheckPointer(store);
  return store->TrustDictionary(dictionary);
}
