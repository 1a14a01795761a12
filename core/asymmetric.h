#pragma once
// The public-key handle: a reference-counted handle that forwards every
// operation to the algorithm chosen for it through a constant table, and the
// SubjectPublicKeyInfo reader that chooses it.

#include <cstddef>
#include <cstdint>

#include "core/log.h"

struct ASN1;
struct EC;

struct CryptAsymmetricInterfaceStruct {
  const char* name;
  void* (*Create)();
  void (*Delete)(void** instance);
  bool (*InitParams)(void* instance, const char* text);
  bool (*HasPrivateKey)(void* instance);
  bool (*SetPrivateKey)(void* instance, const uint8_t* der, size_t length);
  bool (*SetPublicKey)(void* instance, const uint8_t* bytes, size_t length);
  bool (*SetPublicKeyPair)(void* instance, const void* first, const void* second);
  bool (*PublicKeyEncrypt)(void* instance, const uint8_t* input, size_t length, uint8_t* output, size_t outputSize,
                           size_t* written);
  bool (*Sign)(void* instance, const uint8_t* digest, size_t length, uint8_t* output, size_t outputSize,
               size_t* written);
  // form 1: RSA's digest follows the padding directly; others: a DigestInfo.
  bool (*Verify)(void* instance, const uint8_t* digest, size_t length, const uint8_t* signature,
                 size_t signatureLength, int form);
  bool (*Reset)(void* instance);
};

// SetPublicKeyPair: RSA takes (exponent, modulus), ECDSA (x, y).
extern const CryptAsymmetricInterfaceStruct kRSAInterface;
extern const CryptAsymmetricInterfaceStruct kECDSAInterface;

constexpr uint32_t kCryptAsymmetricClassId = 0xe6f040d7;

void* CryptAsymmetric_Create();
void* CryptAsymmetric_AddRef(void* handle);
int32_t CryptAsymmetric_Release(void** handle);
bool CryptAsymmetric_ResetInterface(void* handle, const CryptAsymmetricInterfaceStruct* table);
// The algorithm's table; null before one is chosen.
const CryptAsymmetricInterfaceStruct* CryptAsymmetric_GetInterface(void* handle);
// The curve of an ECDSA key; null for any other key.
const EC* CryptAsymmetric_GetCurve(void* handle);
bool CryptAsymmetric_InitParams(void* handle, const char* text);
bool CryptAsymmetric_SetPublicKey(void* handle, const uint8_t* bytes, size_t length);
bool CryptAsymmetric_SetPublicKeyPair(void* handle, const void* first, const void* second);
bool CryptAsymmetric_Verify(void* handle, const uint8_t* digest, size_t digestLength, const uint8_t* signature,
                            size_t signatureLength, int form);
// node: a SubjectPublicKeyInfo element of a decoded tree.
bool CryptAsymmetric_SetPublicKeyFromASN1(void* handle, ASN1* node);
bool CryptAsymmetric_SetLogCallback(void* handle, void* context, LogPrintFunction callback);
bool CryptAsymmetric_VerboseLog(void* handle, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool CryptAsymmetric_LogInternal(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
