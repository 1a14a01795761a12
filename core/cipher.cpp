#include "core/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/types.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/memory.h"

namespace {

// ---- RC4 ----

struct RC4Context {
  uint32_t tag;
  uint8_t i, j;
  uint8_t S[256];
  uint32_t key_length;
  uint8_t key[256];
};

RC4Context* CheckRC4(void* context, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(context, kRC4Tag, where);
  return static_cast<RC4Context*>(context);
}

bool RC4_KeySchedule(void* context, const uint8_t* key, size_t keyLength) {
  RC4Context* self = CheckRC4(context);
  core::CheckPointer(key);
  if (keyLength > 255)
    Debug_AbortInt(__FILE__, __LINE__, "Key length too long (%zd > %d)", static_cast<ssize_t>(keyLength), 256);
  // The schedule takes the key modulo its length: an empty key has none.
  if (keyLength == 0) return false;
  self->i = self->j = 0;
  for (int k = 0; k < 256; ++k) self->S[k] = static_cast<uint8_t>(k);
  OPENSSL_cleanse(self->key, sizeof(self->key));
  memcpy(self->key, key, keyLength);
  self->key_length = static_cast<uint32_t>(keyLength);
  uint8_t j = 0;
  for (size_t k = 0; k < 256; ++k) {
    j = static_cast<uint8_t>(j + self->S[k] + self->key[k % keyLength]);
    std::swap(self->S[k], self->S[j]);
  }
  return true;
}

bool RC4_Crypt(void* context, uint8_t* buffer, int32_t length) {
  RC4Context* self = CheckRC4(context);
  if (length < 0) return false;
  if (length == 0) return true;
  core::CheckPointer(buffer);
  uint8_t i = self->i, j = self->j;
  uint8_t* S = self->S;
  for (int32_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + S[i]);
    std::swap(S[i], S[j]);
    buffer[n] ^= S[static_cast<uint8_t>(S[i] + S[j])];
  }
  self->i = i;
  self->j = j;
  return true;
}

// ---- CryptSymmetric ----

struct CryptSymmetricHandle {
  ClassStruct header;
  void* context;
  const CryptSymmetricInterface* cipher;
};

bool CryptSymmetric_DeleteInt(void** variable) {
  auto* self = static_cast<CryptSymmetricHandle*>(*variable);
  core::CheckHandle(self, kCryptSymmetricClassId);
  if (self->context) self->cipher->Delete(&self->context);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

CryptSymmetricHandle* CheckCipher(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kCryptSymmetricClassId, where);
  auto* self = static_cast<CryptSymmetricHandle*>(handle);
  return self;
}

// The table's slot, aborting when no table was set or the slot is empty.
template <typename Slot>
Slot Required(CryptSymmetricHandle* self, Slot CryptSymmetricInterface::*slot,
              const std::source_location& where = std::source_location::current()) {
  core::CheckPointer(self->cipher, where);
  Slot function = self->cipher->*slot;
  core::CheckPointer(reinterpret_cast<const void*>(function), where);
  return function;
}

// ---- AES ----

enum AESMode : int32_t { kECB = 0, kCBC = 1, kGCM = 2 };

struct AESContext {
  uint32_t tag;
  int32_t mode;
  EVP_CIPHER_CTX* ctx;
  bool keyed;  // a key is set for the current mode and (GCM) message
};

AESContext* CheckAES(void* aes, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(aes, kAESTag, where);
  return static_cast<AESContext*>(aes);
}

const EVP_CIPHER* AESCipher(int32_t mode, size_t keyLength) {
  switch (keyLength) {
    case 16: return mode == kECB ? EVP_aes_128_ecb() : mode == kCBC ? EVP_aes_128_cbc() : EVP_aes_128_gcm();
    case 24: return mode == kECB ? EVP_aes_192_ecb() : mode == kCBC ? EVP_aes_192_cbc() : EVP_aes_192_gcm();
    case 32: return mode == kECB ? EVP_aes_256_ecb() : mode == kCBC ? EVP_aes_256_cbc() : EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// Output of in-place updates over n bytes; false unless all came out.
bool Update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, int32_t n) {
  int produced = 0;
  return EVP_DecryptUpdate(ctx, out, &produced, in, n) == 1 && produced == n;
}

}  // namespace

// ---- RC4 ----

void* RC4_Create() {
  auto* self = static_cast<RC4Context*>(core::Alloc(sizeof(RC4Context)));
  self->tag = kRC4Tag;
  for (int k = 0; k < 256; ++k) self->S[k] = static_cast<uint8_t>(k);
  return self;
}

bool RC4_Delete(void** context) {
  core::CheckPointer(context);
  CheckRC4(*context);
  // Key copy and permutation must not linger in freed memory.
  OPENSSL_cleanse(*context, sizeof(RC4Context));
  core::Free(*context);
  *context = nullptr;
  return true;
}

bool RC4_SetMode(void* context, int32_t mode) {
  CheckRC4(context);
  return mode == 0;
}

bool RC4_SetEncryptKey(void* context, const uint8_t* key, size_t keyLength, const uint8_t*, int32_t) {
  return RC4_KeySchedule(context, key, keyLength);
}

bool RC4_SetDecryptKey(void* context, const uint8_t* key, size_t keyLength, const uint8_t*, int32_t) {
  return RC4_KeySchedule(context, key, keyLength);
}

bool RC4_Encrypt(void* context, const uint8_t*, int32_t, uint8_t* buffer, int32_t length) {
  return RC4_Crypt(context, buffer, length);
}

bool RC4_EncryptFinal(void* context, uint8_t* buffer, int32_t length, uint8_t*, int32_t) {
  return RC4_Crypt(context, buffer, length);
}

bool RC4_Decrypt(void* context, const uint8_t*, int32_t, uint8_t* buffer, int32_t length) {
  return RC4_Crypt(context, buffer, length);
}

bool RC4_DecryptFinal(void* context, uint8_t* buffer, int32_t length, const uint8_t*, int32_t) {
  return RC4_Crypt(context, buffer, length);
}

const CryptSymmetricInterface kRC4Interface = {
    "RC4",          0,           RC4_Create,       RC4_Delete,  RC4_SetMode,     RC4_SetEncryptKey,
    RC4_SetDecryptKey, RC4_Encrypt, RC4_EncryptFinal, RC4_Decrypt, RC4_DecryptFinal};

// ---- CryptSymmetric ----

void* CryptSymmetric_Create() {
  auto* self = core::NewHandle<CryptSymmetricHandle>();
  self->header.Init(kCryptSymmetricClassId, CryptSymmetric_DeleteInt);
  return self;
}

bool CryptSymmetric_Reset(void* handle, const CryptSymmetricInterface* cipher) {
  CryptSymmetricHandle* self = CheckCipher(handle);
  core::CheckPointer(cipher);
  core::CheckPointer(cipher->name);
  core::CheckPointer(reinterpret_cast<const void*>(cipher->Create));
  core::CheckPointer(reinterpret_cast<const void*>(cipher->Delete));
  core::CheckPointer(reinterpret_cast<const void*>(cipher->SetMode));
  core::CheckPointer(reinterpret_cast<const void*>(cipher->SetEncryptKey));
  core::CheckPointer(reinterpret_cast<const void*>(cipher->SetDecryptKey));
  core::CheckPointer(reinterpret_cast<const void*>(cipher->Encrypt));
  core::CheckPointer(reinterpret_cast<const void*>(cipher->Decrypt));
  if (self->context) self->cipher->Delete(&self->context);
  self->context = nullptr;
  self->cipher = cipher;
  self->context = cipher->Create();
  return true;
}

bool CryptSymmetric_SetEncryptKey(void* handle, const uint8_t* key, size_t keyLength, const uint8_t* iv,
                                  int32_t ivLength) {
  CryptSymmetricHandle* self = CheckCipher(handle);
  return Required(self, &CryptSymmetricInterface::SetEncryptKey)(self->context, key, keyLength, iv, ivLength);
}

bool CryptSymmetric_SetDecryptKey(void* handle, const uint8_t* key, size_t keyLength, const uint8_t* iv,
                                  int32_t ivLength) {
  CryptSymmetricHandle* self = CheckCipher(handle);
  return Required(self, &CryptSymmetricInterface::SetDecryptKey)(self->context, key, keyLength, iv, ivLength);
}

bool CryptSymmetric_Encrypt(void* handle, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length) {
  CryptSymmetricHandle* self = CheckCipher(handle);
  return Required(self, &CryptSymmetricInterface::Encrypt)(self->context, aad, aadLength, buffer, length);
}

bool CryptSymmetric_Decrypt(void* handle, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length) {
  CryptSymmetricHandle* self = CheckCipher(handle);
  return Required(self, &CryptSymmetricInterface::Decrypt)(self->context, aad, aadLength, buffer, length);
}

// ---- AES ----

void* AES_Create() {
  auto* self = static_cast<AESContext*>(core::Alloc(sizeof(AESContext)));
  self->tag = kAESTag;
  self->mode = kECB;
  self->ctx = EVP_CIPHER_CTX_new();
  core::CheckPointer(self->ctx);
  return self;
}

bool AES_Delete(void** aes) {
  core::CheckPointer(aes);
  AESContext* self = CheckAES(*aes);
  EVP_CIPHER_CTX_free(self->ctx);  // wipes the key schedule
  OPENSSL_cleanse(self, sizeof(AESContext));
  core::Free(self);
  *aes = nullptr;
  return true;
}

bool AES_SetMode(void* aes, int32_t mode) {
  AESContext* self = CheckAES(aes);
  if (mode < kECB || mode > kGCM) return false;
  if (mode != self->mode) {
    self->mode = mode;
    self->keyed = false;
  }
  return true;
}

bool AES_SetDecryptKey(void* aes, const uint8_t* key, size_t keyLength, const uint8_t* iv, int32_t ivLength) {
  AESContext* self = CheckAES(aes);
  core::CheckPointer(key);
  self->keyed = false;
  const EVP_CIPHER* cipher = AESCipher(self->mode, keyLength);
  if (!cipher) {
    core::LogError("AES key length must be 16, 24 or 32 bytes (%zu)", keyLength);
    return false;
  }
  // OpenSSL reads as many IV bytes as the mode wants whatever is passed.
  if ((self->mode == kCBC && ivLength != AES_BLOCKSIZE) || (self->mode == kGCM && ivLength < 1)) {
    core::LogError("AES IV length not valid for the mode (%d)", ivLength);
    return false;
  }
  if (self->mode != kECB) core::CheckPointer(iv);
  EVP_CIPHER_CTX* ctx = self->ctx;
  if (EVP_CIPHER_CTX_reset(ctx) != 1) return false;
  if (self->mode == kGCM) {
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) != 1)
      return false;
  } else {
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, key, self->mode == kCBC ? iv : nullptr) != 1) return false;
  }
  // No padding is removed: the caller strips it.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  self->keyed = true;
  return true;
}

bool AES_Decrypt(void* aes, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length) {
  AESContext* self = CheckAES(aes);
  if (length < 0 || length % AES_BLOCKSIZE != 0) {
    core::LogError("Length must be a multiple of AES_BLOCKSIZE");
    return false;
  }
  if (length > 0) core::CheckPointer(buffer);
  if (!self->keyed) return false;
  if (self->mode != kGCM) return length == 0 || Update(self->ctx, buffer, buffer, length);

  // GCM plaintext is handed out only after the tag check: the ciphertext
  // goes to AES_DecryptFinal, this call takes the additional data, which
  // therefore always comes before it.
  if (length > 0) {
    core::LogError("AES-GCM ciphertext must be deciphered with AES_DecryptFinal");
    return false;
  }
  if (aadLength < 0) return false;
  if (aadLength == 0) return true;
  core::CheckPointer(aad);
  int produced = 0;
  return EVP_DecryptUpdate(self->ctx, nullptr, &produced, aad, aadLength) == 1;
}

bool AES_DecryptFinal(void* aes, uint8_t* buffer, int32_t length, const uint8_t* tag, int32_t tagLength) {
  AESContext* self = CheckAES(aes);
  if (self->mode != kGCM || !self->keyed || length < 0) return false;
  if (length > 0) core::CheckPointer(buffer);
  core::CheckPointer(tag);
  // Shorter tags are accepted by OpenSSL and make forgery cheaper.
  if (tagLength != AES_BLOCKSIZE) {
    core::LogError("AES-GCM tag must be %d bytes (%d)", AES_BLOCKSIZE, tagLength);
    return false;
  }
  self->keyed = false;  // one message per key
  std::vector<uint8_t> plain(static_cast<size_t>(length));
  bool ok = length == 0 || Update(self->ctx, plain.data(), buffer, length);
  ok = ok && EVP_CIPHER_CTX_ctrl(self->ctx, EVP_CTRL_GCM_SET_TAG, tagLength, const_cast<uint8_t*>(tag)) == 1;
  uint8_t rest[AES_BLOCKSIZE];
  int produced = 0;
  ok = ok && EVP_DecryptFinal_ex(self->ctx, rest, &produced) == 1 && produced == 0;
  if (ok && length > 0) memcpy(buffer, plain.data(), plain.size());
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}
