#pragma once
// The bag of certificates that comes with something to verify (a server's
// certificates, a signed message's, a JWS x5c list) and the walk that
// decides whether a certificate is trusted: the store is asked about the
// certificate in hand and, while it has no answer, the walk climbs to a
// certificate of the bag whose subject is the issuer name and whose key
// verifies the signature. Order does not matter. Every issuer must be a
// certification authority (basic constraints cA TRUE, and keyCertSign when
// it has a key usage) before the store is asked about it; dates, path
// lengths and name constraints play no part.
//
// A chain holds at most kMaxCertificates; a walk visits each certificate at
// most once, so it ends on cycles of names too. One thread at a time.

#include <cstddef>
#include <vector>

#include "core/memory.h"
#include "core/x509.h"

struct ASN1;
struct CertStoreInterface;

namespace core {

class X509Chain : public MemoryTrackable {
 public:
  static constexpr size_t kMaxCertificates = 32;

  X509Chain() = default;
  X509Chain(const X509Chain&) = delete;
  X509Chain& operator=(const X509Chain&) = delete;

  // Takes the certificate; false (the certificate deleted) when the chain is full.
  bool Add(ScopedX509 certificate);
  void Clear();
  size_t Size() const { return certificates_.size(); }
  void* First() const { return certificates_.empty() ? nullptr : certificates_.front().get(); }

  // The first certificate whose issuer is name and whose serial is serial.
  void* Find(const X500& name, const void* serial) const;
  // certificate need not be in the chain.
  bool VerifyX509(void* certificate, CertStoreInterface* store);
  bool Dump();

 private:
  std::vector<ScopedX509> certificates_;
};

}  // namespace core

core::X509Chain* X509Chain_Create();
// Null chains are allowed; clears the pointer.
bool X509Chain_Delete(core::X509Chain** chain);
// Replaces the content with the certificates of a decoded SET or SEQUENCE;
// false, leaving the chain empty, when one is not a certificate element or
// there are more than kMaxCertificates.
bool X509Chain_Build(core::X509Chain* chain, ASN1* node);
bool X509Chain_IssuerAndSerialNumberFind(core::X509Chain* chain, const core::X500& name, const void* serial,
                                         void** certificate);
bool X509Chain_GetFirst(core::X509Chain* chain, void** certificate);
bool X509Chain_VerifyX509(core::X509Chain* chain, void* certificate, CertStoreInterface* store);
bool X509Chain_Dump(core::X509Chain* chain);
