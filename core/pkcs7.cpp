#include "core/pkcs7.h"

#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/asn1.h"
#include "core/authenticateflag.h"
#include "core/bigint.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/x509.h"
#include "core/x509chain.h"

namespace {

constexpr const char* kSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kIndirectData = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kMessageDigest = "1.2.840.113549.1.9.4";
constexpr uint8_t kContextZero = 0xA0;
constexpr uint8_t kContextOne = 0xA1;
constexpr uint8_t kConstructedOctetString = 0x24;
constexpr int32_t kMaxSerialBytes = 64;

struct PKCS7Struct {
  ClassStruct header;
  ClassPrintStruct log{};
  int32_t version = 0;
  ASN1* content_info = nullptr;
  ASN1* content = nullptr;  // the explicit [0] of the content info
  core::X509Chain* chain = nullptr;
  int32_t signer_version = 0;
  const HashInterface* digest = nullptr;
  core::X500 issuer;
  BigInt serial;
  ASN1* digest_encryption = nullptr;
  ASN1* authenticated_attributes = nullptr;
  ASN1* encrypted_digest = nullptr;
  ASN1* unauthenticated_attributes = nullptr;
  // What the verified data must digest to, and the messageDigest attribute
  // (the same node unless the content is Authenticode indirect data).
  ASN1* content_digest = nullptr;
  ASN1* message_digest = nullptr;
  ASN1* tree = nullptr;
  std::vector<uint8_t> bytes;
};

PKCS7Struct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kPKCS7ClassId, where);
  return static_cast<PKCS7Struct*>(handle);
}

ClassPrintStruct* Identity(PKCS7Struct* self) {
  if (!self->log.class_name) {
    self->log.instance_id = self->header.instance_id;
    self->log.class_name = "PKCS7";
    self->log.verbose_level = -1;
    self->log.user = self;
    self->log.print = PKCS7_LogInternal;
  }
  return &self->log;
}

void Clear(PKCS7Struct* self) {
  self->version = self->signer_version = 0;
  self->content_info = self->content = nullptr;
  self->chain->Clear();
  self->digest = nullptr;
  self->issuer = {};
  BigInt_Reset(&self->serial);
  self->digest_encryption = self->authenticated_attributes = nullptr;
  self->encrypted_digest = self->unauthenticated_attributes = nullptr;
  self->content_digest = self->message_digest = nullptr;
  ASN1_Reset(self->tree);
  self->bytes.clear();
}

bool Fail(PKCS7Struct* self, const char* text) {
  PKCS7_Log(self, "%s", text);
  return false;
}

void* FailNull(PKCS7Struct* self, const char* text) {
  Fail(self, text);
  return nullptr;
}

bool ParseInt32(ASN1* node, int32_t* out) {
  uint32_t value = 0;
  if (!ASN1_ParseInt32(node, &value)) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// The single value of the messageDigest attribute; a second attribute or
// value of that type is refused rather than one of them being picked.
bool FindMessageDigest(ASN1* attributes, ASN1** digest) {
  *digest = nullptr;
  for (int i = 0; ASN1* attribute = ASN1_GetElement(attributes, i); ++i) {
    if (ASN1_ParseOid(ASN1_GetElement(attribute, 0)) != kMessageDigest) continue;
    ASN1* values = ASN1_GetElement(attribute, 1);
    int parts = 0;
    int count = 0;
    ASN1_GetElementCount(attribute, &parts);
    ASN1_GetElementCount(values, &count);
    if (*digest || parts != 2 || count != 1) return false;
    *digest = ASN1_GetElement(values, 0);
  }
  return true;
}

bool ReadSigner(PKCS7Struct* self, ASN1* signer) {
  if (!ParseInt32(ASN1_GetElement(signer, 0), &self->signer_version)) return Fail(self, "Invalid signer info version");
  ASN1* id = ASN1_GetElement(signer, 1);
  ASN1* serial = ASN1_GetElement(id, 1);
  if (!self->issuer.Build(ASN1_GetElement(id, 0)) || ASN1_GetValueSize(serial) > kMaxSerialBytes ||
      !ASN1_ParseBigInt(serial, &self->serial))
    return Fail(self, "Invalid signer info issuer and serial number");
  const std::string algorithm = ASN1_ParseOid(ASN1_GetElement(ASN1_GetElement(signer, 2), 0));
  const HashInterface* digest = algorithm.empty() ? nullptr : Hash_InterfaceFromOid(algorithm);
  if (!digest) return Fail(self, "Invalid signer info hash type");
  // MD5 and CRC carry no signature.
  if (digest == &kMD5Interface || digest == &kCRCInterface) {
    PKCS7_Log(self, "Unsupported signer info hash type %s", algorithm.c_str());
    return false;
  }
  self->digest = digest;
  int index = 3;
  ASN1* attributes = ASN1_GetElement(signer, 3);
  if (attributes && ASN1_GetTag(attributes) == kContextZero) {
    self->authenticated_attributes = attributes;
    index = 4;
  }
  self->digest_encryption = ASN1_GetElement(signer, index);
  self->encrypted_digest = ASN1_GetElement(signer, index + 1);
  self->unauthenticated_attributes = ASN1_GetElement(signer, index + 2);
  if (self->authenticated_attributes && !FindMessageDigest(self->authenticated_attributes, &self->message_digest))
    return Fail(self, "Invalid message digest attribute");
  return true;
}

bool Build(PKCS7Struct* self) {
  ASN1* next = nullptr;
  if (!ASN1_Find(ASN1_GetElement(self->tree, 0), kSignedData, 1, &next) || !next)
    return Fail(self, "Signed data not found");
  ASN1* signedData = ASN1_GetElement(next, 0);
  if (!ParseInt32(ASN1_GetElement(signedData, 0), &self->version)) return Fail(self, "Invalid signed data version");
  ASN1* contentInfo = ASN1_GetElement(signedData, 2);
  if (ASN1_GetType(contentInfo) != asn1_type::kSequence ||
      ASN1_GetType(ASN1_GetElement(contentInfo, 0)) != asn1_type::kObjectIdentifier)
    return Fail(self, "Invalid content info");
  self->content_info = contentInfo;
  self->content = ASN1_GetElement(contentInfo, 1);

  int index = 3;
  ASN1* certificates = ASN1_GetElement(signedData, 3);
  if (certificates && ASN1_GetTag(certificates) == kContextZero) {
    if (!X509Chain_Build(self->chain, certificates)) return Fail(self, "Invalid certificate chain");
    index = 4;
  }
  ASN1* element = ASN1_GetElement(signedData, index);
  if (element && ASN1_GetTag(element) == kContextOne) ++index;

  ASN1* signer = ASN1_GetElement(ASN1_GetElement(signedData, index), 0);
  if (signer && !ReadSigner(self, signer)) return false;

  if (ASN1_Find(contentInfo, kIndirectData, 1, &next)) {
    self->content_digest = ASN1_GetElement(ASN1_GetElement(ASN1_GetElement(self->content, 0), 1), 1);
  } else {
    self->content_digest = self->message_digest;
  }
  return true;
}

// Feeds the value octets of node to the hash: the concatenated segments of
// a constructed OCTET STRING, else the content without an end-of-contents.
bool HashContent(void* hash, ASN1* node) {
  if (ASN1_GetTag(node) == kConstructedOctetString) {
    for (int i = 0; ASN1* part = ASN1_GetElement(node, i); ++i)
      if (!HashContent(hash, part)) return false;
    return true;
  }
  int32_t size = ASN1_GetValueSize(node);
  const uint8_t* start = ASN1_GetNodePtr(node);
  if ((ASN1_GetTag(node) & 0x20) && start && start[1] == 0x80) size -= 2;  // indefinite length
  if (size <= 0) return true;
  return Hash_Process(hash, ASN1_GetValuePtr(node), static_cast<uint64_t>(size));
}

bool HashOf(const HashInterface* table, uint8_t* out, size_t size, ASN1* content, ASN1* attributes) {
  void* hash = Hash_Create();
  Hash_SetInterface(hash, table);
  bool ok = true;
  if (attributes) {
    // The signature covers the attributes as a SET, not as the [0] they are stored as.
    static const uint8_t kSetTag = 0x31;
    const int32_t length = ASN1_GetNodeSize(attributes);
    ok = length >= 2 && Hash_Process(hash, &kSetTag, 1) &&
         Hash_Process(hash, ASN1_GetNodePtr(attributes) + 1, static_cast<uint64_t>(length - 1));
  } else {
    ok = HashContent(hash, content);
  }
  ok = ok && Hash_GetDigest(hash, out, size);
  Hash_Delete(&hash);
  return ok;
}

bool DigestEquals(ASN1* node, const uint8_t* digest, size_t size) {
  return node && static_cast<size_t>(ASN1_GetValueSize(node)) == size &&
         std::memcmp(ASN1_GetValuePtr(node), digest, size) == 0;
}

// Steps shared by both verifications; the signer's certificate on success.
void* CheckSigner(PKCS7Struct* self, CertStoreInterface* store) {
  if (!self->digest) return FailNull(self, "Missing signer info hash type");
  if (!self->encrypted_digest) return FailNull(self, "Missing encrypted digest");
  void* certificate = nullptr;
  if (!X509Chain_IssuerAndSerialNumberFind(self->chain, self->issuer, &self->serial, &certificate))
    return FailNull(self, "Signer info certificate not found in chain");
  if (Authenticate_Enabled() && !core::internal::X509AllowsCodeSigning(certificate))
    return FailNull(self, "Signer certificate is not for code signing");
  bool verified = false;
  {
    core::internal::CodeSignatureScope scope;
    verified = X509Chain_VerifyX509(self->chain, certificate, store);
  }
  if (!verified) {
    PKCS7_Log(self, "Unable to verify certificate chain");
    X509Chain_Dump(self->chain);
    return nullptr;
  }
  return certificate;
}

bool VerifyEncryptedDigest(PKCS7Struct* self, void* certificate, const uint8_t* digest, size_t size) {
  return X509_VerifyDigest(certificate, digest, size, ASN1_GetValuePtr(self->encrypted_digest),
                           static_cast<size_t>(ASN1_GetValueSize(self->encrypted_digest)), 2, false);
}

bool VerifySignature(PKCS7Struct* self, void* certificate) {
  if (!self->authenticated_attributes) {
    // Content signed without attributes is refused: neither format uses it.
    if (self->content) return Fail(self, "Missing authenticated attributes");
    return Fail(self, "Missing content info");
  }
  const size_t size = static_cast<size_t>(self->digest->kDigestSize);
  uint8_t digest[HASH_MAXSIZE];
  if (!HashOf(self->digest, digest, size, nullptr, self->authenticated_attributes))
    return Fail(self, "Content hash generate failed");
  if (!VerifyEncryptedDigest(self, certificate, digest, size)) {
    PKCS7_Log(self, "Encrypted digest verification failed");
    return Fail(self, "Failed to verify signature");
  }
  if (self->content) {
    ASN1* inner = ASN1_GetElement(self->content, 0);
    if (!inner || !HashOf(self->digest, digest, size, inner, nullptr))
      return Fail(self, "Content hash generate failed");
    if (!DigestEquals(self->message_digest, digest, size)) return Fail(self, "Verification failed");
  }
  return true;
}

bool VerifySignedDigest(PKCS7Struct* self, const uint8_t* digest) {
  const size_t size = static_cast<size_t>(self->digest->kDigestSize);
  const size_t have = self->content_digest ? static_cast<size_t>(ASN1_GetValueSize(self->content_digest)) : 0;
  if (have != size) {
    PKCS7_Log(self, "Digest size doesn't match content hash size (%d:%d)", static_cast<int>(size),
              static_cast<int>(have));
    return false;
  }
  if (std::memcmp(ASN1_GetValuePtr(self->content_digest), digest, size) != 0) return Fail(self, "Verification failed");
  return true;
}

}  // namespace

void* PKCS7_Create() {
  auto* self = core::NewHandle<PKCS7Struct>();
  self->header.Init(kPKCS7ClassId, nullptr);
  self->chain = X509Chain_Create();
  ASN1_Create(&self->tree);
  return self;
}

void PKCS7_Delete(void* handle) {
  PKCS7Struct* self = Self(handle);
  X509Chain_Delete(&self->chain);
  ASN1_Delete(self->tree);
  core::DeleteHandle(self);
}

bool PKCS7_BuildFromBuffer(void* handle, const uint8_t* bytes, size_t length) {
  PKCS7Struct* self = Self(handle);
  Clear(self);
  if (length == 0) return Fail(self, "Empty signed data");
  core::CheckPointer(bytes);
  self->bytes.assign(bytes, bytes + length);
  if (!ASN1_Decode(self->tree, self->bytes.data(), self->bytes.size())) {
    Clear(self);
    return Fail(self, "Signed data decoding failed");
  }
  if (!Build(self)) {
    Clear(self);
    return false;
  }
  return true;
}

const HashInterface* PKCS7_GetSignerInfoHashInterface(void* handle) { return Self(handle)->digest; }

bool PKCS7_Verify(void* handle, CertStoreInterface* store, const uint8_t* data, size_t length) {
  PKCS7Struct* self = Self(handle);
  core::CheckPointer(data);
  core::CheckPointer(store);
  void* certificate = CheckSigner(self, store);
  if (!certificate) return false;
  const size_t size = static_cast<size_t>(self->digest->kDigestSize);
  uint8_t digest[HASH_MAXSIZE];
  if (!Hash_QuickDigest(self->digest, data, length, digest, sizeof(digest)))
    return Fail(self, "Content hash generate failed");
  if (self->content || self->authenticated_attributes)
    return VerifySignature(self, certificate) && VerifySignedDigest(self, digest);
  if (!VerifyEncryptedDigest(self, certificate, digest, size)) return Fail(self, "Encrypted digest verification failed");
  return true;
}

bool PKCS7_VerifyDigest(void* handle, CertStoreInterface* store, const uint8_t* digest, size_t length) {
  PKCS7Struct* self = Self(handle);
  core::CheckPointer(digest);
  core::CheckPointer(store);
  void* certificate = CheckSigner(self, store);
  if (!certificate) return false;
  const size_t size = static_cast<size_t>(self->digest->kDigestSize);
  if (length != size) {
    PKCS7_Log(self, "Digest size doesn't match hash type (%d:%d)", static_cast<int>(size), static_cast<int>(length));
    return false;
  }
  return VerifySignature(self, certificate) && VerifySignedDigest(self, digest);
}

bool PKCS7_Log(void* handle, const char* format, ...) {
  PKCS7Struct* self = Self(handle);
  va_list args;
  va_start(args, format);
  const bool ok = ClassPrint_VLog(Identity(self), 0, format, args);
  va_end(args);
  return ok;
}

bool PKCS7_LogInternal(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = Log_VPrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, true, format, args);
  va_end(args);
  return ok;
}
