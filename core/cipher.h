#pragma once
// Symmetric ciphers: one table of operations per cipher (RC4), a handle that
// forwards to such a table, and decrypt-only AES in ECB, CBC and GCM modes.

#include <cstddef>
#include <cstdint>

struct CryptSymmetricInterface {
  const char* name;
  uint64_t size;
  void* (*Create)();
  bool (*Delete)(void** context);
  bool (*SetMode)(void* context, int32_t mode);
  bool (*SetEncryptKey)(void* context, const uint8_t* key, size_t keyLength, const uint8_t* iv, int32_t ivLength);
  bool (*SetDecryptKey)(void* context, const uint8_t* key, size_t keyLength, const uint8_t* iv, int32_t ivLength);
  // The four data operations work in place.
  bool (*Encrypt)(void* context, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length);
  bool (*EncryptFinal)(void* context, uint8_t* buffer, int32_t length, uint8_t* tag, int32_t tagLength);
  bool (*Decrypt)(void* context, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length);
  bool (*DecryptFinal)(void* context, uint8_t* buffer, int32_t length, const uint8_t* tag, int32_t tagLength);
};

extern const CryptSymmetricInterface kRC4Interface;

constexpr uint32_t kRC4Tag = 0x4d6f4aaa;
constexpr uint32_t kCryptSymmetricClassId = 0x9afb13ce;
constexpr uint32_t kAESTag = 0x505c4ff2;

// RC4. One context serves one direction: enciphering and deciphering are the
// same operation on a shared key stream. Keys are 1 to 255 bytes; an empty
// key answers false, a longer one aborts. The IV, additional data and tags
// are ignored.
void* RC4_Create();
bool RC4_Delete(void** context);
bool RC4_SetMode(void* context, int32_t mode);
bool RC4_SetEncryptKey(void* context, const uint8_t* key, size_t keyLength, const uint8_t* iv, int32_t ivLength);
bool RC4_SetDecryptKey(void* context, const uint8_t* key, size_t keyLength, const uint8_t* iv, int32_t ivLength);
bool RC4_Encrypt(void* context, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length);
bool RC4_EncryptFinal(void* context, uint8_t* buffer, int32_t length, uint8_t* tag, int32_t tagLength);
bool RC4_Decrypt(void* context, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length);
bool RC4_DecryptFinal(void* context, uint8_t* buffer, int32_t length, const uint8_t* tag, int32_t tagLength);

// A handle over one table and its context; released with Class_Release.
void* CryptSymmetric_Create();
bool CryptSymmetric_Reset(void* handle, const CryptSymmetricInterface* cipher);
bool CryptSymmetric_SetEncryptKey(void* handle, const uint8_t* key, size_t keyLength, const uint8_t* iv,
                                  int32_t ivLength);
bool CryptSymmetric_SetDecryptKey(void* handle, const uint8_t* key, size_t keyLength, const uint8_t* iv,
                                  int32_t ivLength);
bool CryptSymmetric_Encrypt(void* handle, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length);
bool CryptSymmetric_Decrypt(void* handle, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length);

// AES deciphering, no padding removed. Modes: 0 ECB, 1 CBC, 2 GCM; set the
// mode before the key. Keys are 16, 24 or 32 bytes; CBC takes a 16-byte IV,
// GCM a nonce of at least one byte (normally 12).
// GCM: AES_Decrypt takes only additional data (length 0), before the
// ciphertext; the whole ciphertext goes to AES_DecryptFinal with the 16-byte
// tag, which writes the plaintext into the buffer only when the tag matches
// (the buffer keeps the ciphertext otherwise). The key must be set again
// before the next message.
constexpr int32_t AES_BLOCKSIZE = 16;
void* AES_Create();
bool AES_Delete(void** aes);
bool AES_SetMode(void* aes, int32_t mode);
bool AES_SetDecryptKey(void* aes, const uint8_t* key, size_t keyLength, const uint8_t* iv, int32_t ivLength);
bool AES_Decrypt(void* aes, const uint8_t* aad, int32_t aadLength, uint8_t* buffer, int32_t length);
bool AES_DecryptFinal(void* aes, uint8_t* buffer, int32_t length, const uint8_t* tag, int32_t tagLength);
