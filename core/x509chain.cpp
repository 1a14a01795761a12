/*
 * Decides whether a certificate leads, through the certificates collected here, to one that a
 * store trusts. Each verification runs a fresh Walk, which asks the store about a certificate and
 * otherwise climbs to an issuer found by name and confirmed by signature. The chain owns its
 * certificates, and the list must not change during a walk, which holds a reference to it. The
 * functions at the end check their pointers and, apart from building and deleting, hand the work
 * to the class.
 */
#include "core/x509chain.h"

#include "core/asn1.h"
#include "core/certstore.h"
#include "core/debug.h"

namespace {

constexpr const char* kBasicConstraints = "2.5.29.19";
constexpr const char* kKeyUsage = "2.5.29.15";
constexpr uint8_t kKeyCertSign = 0x04;  // bit 5 of the first byte

// cA TRUE in basicConstraints (the BOOLEAN holding exactly one byte), and
// keyCertSign when there is a key usage.
bool IsCertificateAuthority(void* certificate) {
  ASN1* value = core::internal::X509FindExtension(certificate, kBasicConstraints);
  ASN1* constraints = ASN1_GetElement(value, 0);
  if (ASN1_GetType(constraints) != asn1_type::kSequence) return false;
  ASN1* ca = ASN1_GetElement(constraints, 0);
  // cA defaults to FALSE and may be left out, so an empty SEQUENCE, or one that starts with
  // another type, is no authority.
  if (ASN1_GetType(ca) != asn1_type::kBoolean || ASN1_GetValueSize(ca) != 1 || ASN1_GetValuePtr(ca)[0] == 0)
    return false;
  ASN1* usage = core::internal::X509FindExtension(certificate, kKeyUsage);
  if (!usage) return true;
  ASN1* bits = ASN1_GetElement(usage, 0);
  // Byte 0 counts the unused bits and byte 1 holds the first eight flags, highest bit first, so
  // bit 5 is 0x80 >> 5 = 0x04. The content 01 06 passes, since 06 & 04 is not zero.
  return ASN1_GetType(bits) == asn1_type::kBitString && ASN1_GetValueSize(bits) >= 2 &&
         (ASN1_GetValuePtr(bits)[1] & kKeyCertSign) != 0;
}

// The outline of a Certificate: SEQUENCE {tbsCertificate SEQUENCE, algorithm, signature}.
bool LooksLikeCertificate(ASN1* element) {
  // Stays 0 for an element whose children cannot be counted, which then fails the test for three.
  // Only the outline is checked; the fields are read on first use.
  int count = 0;
  ASN1_GetElementCount(element, &count);
  return ASN1_GetType(element) == asn1_type::kSequence && count == 3 &&
         ASN1_GetType(ASN1_GetElement(element, 0)) == asn1_type::kSequence;
}

// One top-level verification: each certificate's names are read once and
// each enters the visited set at most once.
class Walk {
 public:
  Walk(const std::vector<core::ScopedX509>& certificates, CertStoreInterface* store)
      : certificates_(certificates), store_(store), subjects_(certificates.size()), visited_(certificates.size()) {}

  bool Verify(void* certificate, bool issuerLevel) {
    // An issuer is a certification authority before any store may vouch
    // for it: a store's trust in a server's certificate is no licence to
    // issue others.
    if (issuerLevel && !IsCertificateAuthority(certificate)) return false;
    bool distrusted = false;
    // The store is asked before the self-signed test, because a trusted root is usually
    // self-signed itself.
    if (CertStoreInterface_X509IsTrusted(store_, certificate, &distrusted)) return true;
    // Explicit distrust ends the climb, and a self-signed certificate has no other issuer to climb
    // to.
    if (distrusted || X509_IsSelfSigned(certificate)) return false;
    core::X500 issuer;
    if (!core::internal::X509GetIssuer(certificate, &issuer)) return false;
    for (size_t i = 0; i < certificates_.size(); ++i) {
      const core::X500* subject = Subject(i);
      if (!subject || !(*subject == issuer)) continue;
      // Two certificates that name each other as issuer would otherwise recurse without end. Each
      // deeper call uses up one entry, so the depth is bounded by the size of the list.
      if (visited_[i]) return false;
      // Marked before the signature check and not cleared afterwards, so a candidate that failed
      // once is not tried again in this walk.
      visited_[i] = true;
      void* candidate = certificates_[i].get();
      if ((candidate == certificate || X509_VerifyIssued(candidate, certificate)) && Verify(candidate, true))
        return true;
    }
    return false;
  }

 private:
  // The subject of certificate i, or null when it cannot be read.
  const core::X500* Subject(size_t i) {
    Name& n = subjects_[i];
    if (!n.read) {
      // Set before the attempt, so a failed read is remembered too and not repeated.
      n.read = true;
      n.ok = core::internal::X509GetSubject(certificates_[i].get(), &n.name);
    }
    return n.ok ? &n.name : nullptr;
  }

  struct Name {
    bool read = false;
    bool ok = false;
    core::X500 name;
  };
  const std::vector<core::ScopedX509>& certificates_;
  CertStoreInterface* store_;
  // Sized once in the constructor and not resized, so the pointers Subject returns stay valid
  // during the recursion.
  std::vector<Name> subjects_;
  std::vector<bool> visited_;
};

}  // namespace

namespace core {

bool X509Chain::Add(ScopedX509 certificate) {
  core::CheckPointer(certificate.get());
  // When the chain is full, the certificate passed in is destroyed with the parameter.
  if (certificates_.size() >= kMaxCertificates) return false;
  certificates_.push_back(std::move(certificate));
  return true;
}

void X509Chain::Clear() { certificates_.clear(); }

// The first match is returned and stays owned by the chain, so it is valid until Clear or
// deletion.
void* X509Chain::Find(const X500& name, const void* serial) const {
  for (const ScopedX509& certificate : certificates_)
    if (X509_CompareByIssuerAndSerialNumber(certificate.get(), name, serial)) return certificate.get();
  return nullptr;
}

bool X509Chain::VerifyX509(void* certificate, CertStoreInterface* store) {
  core::CheckPointer(certificate);
  core::CheckPointer(store);
  Walk walk(certificates_, store);
  // The starting certificate need not be an authority, hence false; it also need not be in the
  // chain.
  return walk.Verify(certificate, false);
}

bool X509Chain::Dump() {
  for (const ScopedX509& certificate : certificates_) X509_Dump(certificate.get());
  return true;
}

}  // namespace core

core::X509Chain* X509Chain_Create() { return new core::X509Chain(); }

bool X509Chain_Delete(core::X509Chain** chain) {
  core::CheckPointer(chain);
  delete *chain;
  *chain = nullptr;
  return true;
}

bool X509Chain_Build(core::X509Chain* chain, ASN1* node) {
  core::CheckPointer(chain);
  chain->Clear();
  for (int i = 0;; ++i) {
    ASN1* element = ASN1_GetElement(node, i);
    int children = 0;
    // The list ends at the first missing or childless element. An empty list therefore gives an
    // empty chain and succeeds.
    if (!element || !ASN1_GetElementCount(element, &children) || children == 0) break;
    core::ScopedX509 certificate(X509_Create());
    // X509_Build copies the bytes, so the chain does not depend on node's tree afterwards. One bad
    // element empties the whole chain, so no partial list remains.
    if (!LooksLikeCertificate(element) || !X509_Build(certificate.get(), element) ||
        !chain->Add(std::move(certificate))) {
      chain->Clear();
      return false;
    }
  }
  return true;
}

bool X509Chain_IssuerAndSerialNumberFind(core::X509Chain* chain, const core::X500& name, const void* serial,
                                         void** certificate) {
  core::CheckPointer(chain);
  core::CheckPointer(certificate);
  *certificate = chain->Find(name, serial);
  return *certificate != nullptr;
}

bool X509Chain_GetFirst(core::X509Chain* chain, void** certificate) {
  core::CheckPointer(chain);
  core::CheckPointer(certificate);
  *certificate = chain->First();
  return *certificate != nullptr;
}

bool X509Chain_VerifyX509(core::X509Chain* chain, void* certificate, CertStoreInterface* store) {
  core::CheckPointer(chain);
  return chain->VerifyX509(certificate, store);
}

bool X509Chain_Dump(core::X509Chain* chain) {
  core::CheckPointer(chain);
  return chain->Dump();
}
