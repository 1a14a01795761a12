#include "core/rsa.h"

#include <string.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/asn1.h"
#include "core/authenticateflag.h"
#include "core/bigint.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/montgomery.h"

namespace core {

struct RSA {
  uint32_t tag = kRSATag;
  // The modulus as loaded (zero without a key). Its Montgomery context is
  // built on the first operation and kept with the key, so loading a key
  // that is never used (most keys of a parsed chain) costs nothing.
  BigInt n;
  std::unique_ptr<Montgomery> modulus;
  BigInt e;
  BigInt d;
  BigInt input;
  BigInt output;
  bool has_private_key = false;
};

}  // namespace core

namespace {

using core::RSA;

constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr size_t kMaxBlock = 1024;

RSA* Check(void* rsa) {
  core::CheckClassId(rsa, kRSATag);
  return static_cast<RSA*>(rsa);
}

void Wipe(BigInt& x) {
  if (x.words) explicit_bzero(x.words, (static_cast<size_t>(x.capacity) + 1) * sizeof(uint32_t));
  BigInt_Reset(&x);
}

void DropKey(RSA* self) {
  BigInt_Reset(&self->n);
  self->modulus.reset();
  Wipe(self->e);
  Wipe(self->d);
  self->has_private_key = false;
}

bool ModulusAcceptable(const BigInt* n) {
  const int32_t bits = BigInt_BitCount(n);
  return !n->negative && BigInt_IsBitSet(n, 0) && bits >= kRSAMinModulusBits && bits <= kRSAMaxModulusBits;
}

bool ExponentAcceptable(const BigInt* e, const BigInt* n) {
  return !e->negative && BigInt_IsBitSet(e, 0) && BigInt_BitCount(e) >= 2 &&
         BigInt_BitCount(e) <= kRSAMaxExponentBits && BigInt_Compare(e, n) < 0;
}

// Loads n and e after both were checked; false leaves no key.
bool SetPublic(RSA* self, const BigInt* e, const BigInt* n) {
  if (!ModulusAcceptable(n) || !ExponentAcceptable(e, n)) {
    DropKey(self);
    return false;
  }
  BigInt_Copy(&self->e, e);
  return RSA_SetModulusHandle(self, n);
}

bool DecodeFirst(ASN1& root, const uint8_t* der, size_t length, ASN1** first) {
  if (length < 1 || !der) return false;
  if (!ASN1_Decode(&root, der, length)) return false;
  *first = ASN1_GetElement(&root, 0);
  return *first != nullptr;
}

// A SubjectPublicKeyInfo may wrap an RSAPublicKey once, never itself.
bool LoadPublic(RSA* self, const uint8_t* der, size_t length, bool wrapped) {
  ASN1 root;
  ASN1* key = nullptr;
  if (!DecodeFirst(root, der, length, &key)) return false;
  ASN1* parameters = nullptr;
  if (ASN1_Find(ASN1_GetElement(key, 0), kRsaEncryption, 1, &parameters)) {
    ASN1* bits = ASN1_GetElement(key, 1);
    if (wrapped || ASN1_GetType(bits) != asn1_type::kBitString || ASN1_GetValueSize(bits) < 1) return false;
    return LoadPublic(self, ASN1_GetValuePtr(bits) + 1, static_cast<size_t>(ASN1_GetValueSize(bits) - 1), true);
  }
  BigInt n, e;
  if (!ASN1_ParseBigInt(ASN1_GetElement(key, 0), &n) || !ASN1_ParseBigInt(ASN1_GetElement(key, 1), &e)) {
    DropKey(self);
    return false;
  }
  return SetPublic(self, &e, &n);
}

// A PrivateKeyInfo may wrap an RSAPrivateKey once, never itself.
bool LoadPrivate(RSA* self, const uint8_t* der, size_t length, bool wrapped) {
  ASN1 root;
  ASN1* key = nullptr;
  if (!DecodeFirst(root, der, length, &key)) return false;
  ASN1* parameters = nullptr;
  if (ASN1_Find(ASN1_GetElement(key, 1), kRsaEncryption, 1, &parameters)) {
    ASN1* octets = ASN1_GetElement(key, 2);
    if (wrapped || ASN1_GetType(octets) != asn1_type::kOctetString) return false;
    return LoadPrivate(self, ASN1_GetValuePtr(octets), static_cast<size_t>(ASN1_GetValueSize(octets)), true);
  }
  BigInt n, e, d;
  if (!ASN1_ParseBigInt(ASN1_GetElement(key, 1), &n) || !ASN1_ParseBigInt(ASN1_GetElement(key, 2), &e) ||
      !ASN1_ParseBigInt(ASN1_GetElement(key, 3), &d)) {
    DropKey(self);
    return false;
  }
  // A private exponent of n or more would only make every operation slower.
  if (BigInt_IsZero(&d) || BigInt_Compare(&d, &n) >= 0 || !SetPublic(self, &e, &n)) {
    DropKey(self);
    return false;
  }
  BigInt_Copy(&self->d, &d);
  self->has_private_key = true;
  return true;
}

// DigestInfo SEQUENCE { SEQUENCE { oid, [NULL] }, OCTET STRING digest }.
std::vector<uint8_t> DigestInfo(const uint8_t* digest, size_t length, bool withNull) {
  static const uint8_t kMd5[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05};
  static const uint8_t kSha1[] = {0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a};
  static const uint8_t kSha256[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  static const uint8_t kSha384[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
  static const uint8_t kSha512[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
  const uint8_t* oid = nullptr;
  size_t oidSize = 0;
  switch (length) {
    case 16: oid = kMd5, oidSize = sizeof(kMd5); break;
    case 20: oid = kSha1, oidSize = sizeof(kSha1); break;
    case 32: oid = kSha256, oidSize = sizeof(kSha256); break;
    case 48: oid = kSha384, oidSize = sizeof(kSha384); break;
    case 64: oid = kSha512, oidSize = sizeof(kSha512); break;
    default: return {};
  }
  const size_t algorithm = oidSize + (withNull ? 2 : 0);
  std::vector<uint8_t> out;
  out.push_back(0x30);
  out.push_back(static_cast<uint8_t>(2 + algorithm + 2 + length));
  out.push_back(0x30);
  out.push_back(static_cast<uint8_t>(algorithm));
  out.insert(out.end(), oid, oid + oidSize);
  if (withNull) {
    out.push_back(0x05);
    out.push_back(0x00);
  }
  out.push_back(0x04);
  out.push_back(static_cast<uint8_t>(length));
  out.insert(out.end(), digest, digest + length);
  return out;
}

bool Matches(const uint8_t* t, size_t size, const std::vector<uint8_t>& expected) {
  return !expected.empty() && expected.size() == size && std::memcmp(t, expected.data(), size) == 0;
}

// The key's Montgomery context, built on first use; null without a key.
const Montgomery* Context(RSA* self) {
  if (!self->modulus && !BigInt_IsZero(&self->n)) self->modulus = Montgomery::Create(&self->n);
  return self->modulus.get();
}

// k, the modulus length in bytes; 0 without a key.
size_t ModulusBytes(const RSA* self) { return static_cast<size_t>(BigInt_ByteCount(&self->n)); }

// out[0..k) = input^exponent mod n.
bool Raise(RSA* self, const uint8_t* block, size_t k, const BigInt& exponent, uint8_t* out) {
  BigInt_ImportBinary(&self->input, block, k);
  if (!BigInt_MontgomeryPower(&self->output, &self->input, &exponent, Context(self))) return false;
  return BigInt_ExportBinaryFixedSize(&self->output, out, k);
}

}  // namespace

void* RSA_Create() { return core::NewHandle<RSA>(); }

void RSA_Delete(void** rsa) {
  core::CheckPointer(rsa);
  RSA* self = Check(*rsa);
  DropKey(self);
  core::DeleteHandle(self);
  *rsa = nullptr;
}

bool RSA_Reset(void* rsa) {
  RSA* self = Check(rsa);
  DropKey(self);
  Wipe(self->input);
  Wipe(self->output);
  return true;
}

bool RSA_InitParams(void* rsa, const char*) {
  Check(rsa);
  return true;
}

bool RSA_HasPrivateKey(void* rsa) { return Check(rsa)->has_private_key; }

bool RSA_SetModulusHandle(void* rsa, const void* n) {
  RSA* self = Check(rsa);
  core::CheckClassId(n, kBigIntTag);
  self->modulus.reset();
  BigInt_Reset(&self->n);
  // Only sizes and odd moduli that the arithmetic handles are kept; the
  // context follows on first use.
  if (!ModulusAcceptable(static_cast<const BigInt*>(n))) return false;
  BigInt_Copy(&self->n, n);
  return true;
}

bool RSA_SetPublicKeyPair(void* rsa, const void* exponent, const void* modulus) {
  RSA* self = Check(rsa);
  core::CheckClassId(exponent, kBigIntTag);
  core::CheckClassId(modulus, kBigIntTag);
  return SetPublic(self, static_cast<const BigInt*>(exponent), static_cast<const BigInt*>(modulus));
}

bool RSA_SetPublicKey(void* rsa, const uint8_t* der, size_t length) {
  RSA* self = Check(rsa);
  self->has_private_key = false;
  // A failed load leaves no key behind.
  if (LoadPublic(self, der, length, false)) return true;
  DropKey(self);
  return false;
}

bool RSA_SetPrivateKey(void* rsa, const uint8_t* der, size_t length) {
  RSA* self = Check(rsa);
  if (LoadPrivate(self, der, length, false)) return true;
  DropKey(self);
  return false;
}

bool RSA_Verify(void* rsa, const uint8_t* digest, size_t digestLength, const uint8_t* signature,
                size_t signatureLength, int form) {
  RSA* self = Check(rsa);
  if (!Authenticate_Enabled()) return true;
  if (BigInt_IsZero(&self->n)) return false;
  core::Assert(digestLength < kMaxBlock, "digest_size < countof(block)", "RSA digest overflow");
  const size_t k = ModulusBytes(self);
  if (k > kMaxBlock || k == 0) return false;
  if (digestLength > 0) core::CheckPointer(digest);
  if (signatureLength > 0) core::CheckPointer(signature);

  // A signature is k bytes; a longer one is refused even when it only adds
  // zero bytes in front, as other verifiers refuse it. A shorter one is the
  // same number with its leading zero bytes left out.
  if (signatureLength > k) return false;
  while (signatureLength > 0 && signature[0] == 0) {
    ++signature;
    --signatureLength;
  }
  BigInt_ImportBinary(&self->input, signature, signatureLength);
  if (BigInt_Compare(&self->input, &self->n) >= 0) return false;

  uint8_t block[kMaxBlock];
  if (!BigInt_MontgomeryPower(&self->output, &self->input, &self->e, Context(self))) return false;
  if (!BigInt_ExportBinaryFixedSize(&self->output, block, k)) return false;

  if (k < 11 || block[0] != 0x00 || block[1] != 0x01) return false;
  size_t i = 2;
  while (i < k && block[i] == 0xFF) ++i;
  if (i - 2 < 8 || i >= k || block[i] != 0x00) return false;
  const uint8_t* t = block + i + 1;
  const size_t tSize = k - i - 1;

  if (form == 1) return tSize == digestLength && std::memcmp(t, digest, digestLength) == 0;
  return Matches(t, tSize, DigestInfo(digest, digestLength, true)) ||
         Matches(t, tSize, DigestInfo(digest, digestLength, false));
}

bool RSA_Sign(void* rsa, const uint8_t* data, size_t length, uint8_t* out, size_t outSize, size_t* written) {
  RSA* self = Check(rsa);
  core::CheckPointer(written);
  *written = 0;
  const size_t k = ModulusBytes(self);
  if (k == 0 || k < 11 || length > k - 11 || outSize <= k) return false;
  core::CheckPointer(out);
  if (length > 0) core::CheckPointer(data);
  out[0] = 0x00;
  out[1] = 0x01;
  std::memset(out + 2, 0xFF, k - length - 3);
  out[k - length - 1] = 0x00;
  std::memcpy(out + (k - length), data, length);
  if (!Raise(self, out, k, self->d, out)) return false;
  *written = k;
  return true;
}

bool RSA_PublicKeyEncrypt(void* rsa, const uint8_t* data, size_t length, uint8_t* out, size_t outSize,
                          size_t* written) {
  RSA* self = Check(rsa);
  core::CheckPointer(written);
  *written = 0;
  core::CheckPointer(Context(self));
  const size_t k = ModulusBytes(self);
  if (k == 0 || k < 11 || length > k - 11 || outSize <= k) return false;
  core::CheckPointer(out);
  if (length > 0) core::CheckPointer(data);
  const size_t padding = k - length - 3;
  out[0] = 0x00;
  out[1] = 0x02;
  Memory_CryptFill(out + 2, padding);
  for (size_t i = 0; i < padding; ++i) {
    if (out[2 + i] == 0) out[2 + i] = 0x01;
  }
  out[2 + padding] = 0x00;
  std::memcpy(out + 3 + padding, data, length);
  if (!Raise(self, out, k, self->e, out)) return false;
  *written = k;
  return true;
}
