#pragma once
// RSA keys: public keys from PKCS#1 or SubjectPublicKeyInfo DER or from two
// numbers, private keys from PKCS#1 or PKCS#8 DER, and PKCS#1 v1.5
// verification, signing and encryption. Records are plain (not reference
// counted); functions take untyped pointers and check the tag.

#include <cstddef>
#include <cstdint>

constexpr uint32_t kRSATag = 0x8f84840d;

// Key sizes that are accepted at load time, checked before any arithmetic.
constexpr int32_t kRSAMinModulusBits = 512;
constexpr int32_t kRSAMaxModulusBits = 8192;
constexpr int32_t kRSAMaxExponentBits = 64;

void* RSA_Create();
void RSA_Delete(void** rsa);
bool RSA_Reset(void* rsa);
bool RSA_InitParams(void* rsa, const char* text);
bool RSA_HasPrivateKey(void* rsa);
// False, with no modulus left, for a modulus that is even or outside
// kRSAMinModulusBits..kRSAMaxModulusBits.
bool RSA_SetModulusHandle(void* rsa, const void* n);
// False, with no key left, unless the exponent is odd, at least 3, below the
// modulus and at most kRSAMaxExponentBits long.
bool RSA_SetPublicKeyPair(void* rsa, const void* exponent, const void* modulus);
bool RSA_SetPublicKey(void* rsa, const uint8_t* der, size_t length);
bool RSA_SetPrivateKey(void* rsa, const uint8_t* der, size_t length);
// Form 1: the digest follows the padding directly; any other form: the
// digest is wrapped in a DigestInfo.
bool RSA_Verify(void* rsa, const uint8_t* digest, size_t digestLength, const uint8_t* signature,
                size_t signatureLength, int form);
// Pads data (the caller's DigestInfo) and raises it to the private exponent.
bool RSA_Sign(void* rsa, const uint8_t* data, size_t length, uint8_t* out, size_t outSize, size_t* written);
bool RSA_PublicKeyEncrypt(void* rsa, const uint8_t* data, size_t length, uint8_t* out, size_t outSize,
                          size_t* written);
