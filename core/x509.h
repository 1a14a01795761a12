#pragma once
// X.509 certificates as their DER bytes, with what the system needs of them
// extracted on demand: serial number, signature algorithm and value, issuer
// and subject names, subject alternative names and the public key. A
// certificate checks another's signature, compares names for chain building
// and signer lookup, matches host names, computes thumbprints and dumps
// itself to the log. Validity dates, key usage and revocation are not read.
//
// Names are reduced to core::X500 (organization, unit, common name), which is
// what every name comparison uses. A certificate is used by one thread at a
// time: extraction writes into it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"

struct ASN1;
struct HashInterface;

constexpr uint32_t kX509ClassId = 0x9925eb10;

inline constexpr char kBeginCertificate[] = "-----BEGIN CERTIFICATE-----";
inline constexpr char kEndCertificate[] = "-----END CERTIFICATE-----";

namespace core {

// The reduced distinguished name: O, OU and CN (empty when absent).
struct X500 {
  std::string organization;
  std::string organizational_unit;
  std::string common_name;

  // node: a Name. Only the first attribute of each RDN is read; a later RDN
  // of the same type replaces an earlier one. True when this call set at
  // least one of the three to a non-empty text; texts it did not meet keep
  // their previous content.
  bool Build(ASN1* node);
  bool Empty() const;
  bool operator==(const X500& other) const = default;
};

}  // namespace core

// Handles are void*: certificates are class-id handles (kX509ClassId) that
// only X509_Delete destroys.
void* X509_Create();
void X509_Delete(void* x);

// PEM or bare Base64 (spaces and line breaks dropped, decoding stops at the
// first bad group); stores the bytes unparsed. True when a byte was decoded.
bool X509_SetBase64(void* x, const char* text, size_t length);
// Base64 with line breaks only, decoded strictly; on failure the certificate
// is left as it was.
bool X509_BuildFromBase64(void* x, const char* text, size_t length);
bool X509_BuildFromBuffer(void* x, const uint8_t* bytes, size_t length);
// Copies node's whole encoded element; a null or empty node resets and fails.
bool X509_Build(void* x, ASN1* node);
// Frees the decoded tree. Serial, signature and key stay available; issuer
// and subject requests fail from then on.
bool X509_Shrink(void* x);

bool X509_GetASN1(void* x, const uint8_t** bytes, size_t* length);
bool X509_Thumbprint(void* x, const HashInterface* hashInterface, uint8_t* out, size_t outSize);
bool X509_GetHashInterface(void* x, const HashInterface** hashInterface);
// The public key, owned by the certificate (no reference added); null when
// it cannot be loaded.
void* X509_GetCryptAsymmetricHandle(void* x);

bool X509_VerifyDigest(void* x, const uint8_t* digest, size_t length, const uint8_t* signature,
                       size_t signatureLength, int form, bool logFailure);
// issuer's key verifies certificate's signature.
bool X509_VerifyIssued(void* issuer, void* certificate);
bool X509_IsSelfSigned(void* x);
// x's issuer name equals candidate's subject name.
bool X509_CompareIssuer(void* x, void* candidate);
bool X509_CompareByIssuerAndSerialNumber(void* x, const core::X500& name, const void* serial);
// The host against the dNSName alternative names (a wildcard only as the
// whole leftmost label, matching one label, with two labels after it), or
// against the common name, literally, when there is no dNSName. An IPv4 or
// IPv6 address (without brackets) matches iPAddress alternative names of
// the same bytes only.
bool X509_CompareSubjectName(void* x, std::string_view host);

bool X509_Dump(void* x);
bool X509_Log(void* x, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool X509_VerboseLog(void* x, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool X509_LogInternal(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace core {

struct X509Deleter {
  void operator()(void* x) const { X509_Delete(x); }
};
// An owned certificate.
using ScopedX509 = std::unique_ptr<void, X509Deleter>;

namespace internal {

// For the chain walk and the signer check, which read a certificate's names
// and extensions themselves.
bool X509GetIssuer(void* x, X500* name);
bool X509GetSubject(void* x, X500* name);
// The value (the OCTET STRING after the identifier and the optional critical
// flag) of the extension with that identifier; null when there is none or
// the certificate cannot be read. The node lives in the certificate's tree.
ASN1* X509FindExtension(void* x, const char* oid);
// The extended key usage names code signing.
bool X509AllowsCodeSigning(void* x);

}  // namespace internal
}  // namespace core
