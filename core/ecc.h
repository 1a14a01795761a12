#pragma once
// Prime-field elliptic curves (the eight SEC 2 curves from secp192k1 to
// secp521r1) and ECDSA keys: loading, verification and signing. Points come
// and go in affine coordinates; inside, the arithmetic runs in Jacobian
// coordinates (core/ecjacobian). Nothing here runs in constant time.

#include <cstddef>
#include <cstdint>

#include "core/bigint.h"

namespace core::internal {
class CurveArithmetic;
}

constexpr uint32_t kECTag = 0x7d400fbf;
constexpr uint32_t kECDSATag = 0x0f4213ba;

struct ECPoint {
  BigInt x;
  BigInt y;
  bool infinity = false;  // the coordinates mean nothing when set
};

struct EC {
  uint32_t tag = kECTag;
  char curve[24] = {};  // dotted object identifier
  BigInt p;
  BigInt a;
  BigInt b;
  ECPoint G;
  BigInt n;
  int32_t sqrt_case = 0;  // 1: p = 3 mod 4; 2: p = 5 mod 8; 3: p = 1 mod 8
  // The curve's shared point arithmetic; null before EC_InitParams.
  const core::internal::CurveArithmetic* arithmetic = nullptr;
};

EC* EC_Create();
void EC_Delete(EC** ec);
bool EC_Reset(EC* ec);
bool EC_InitParams(EC* ec, const char* identifier);
const BigInt* EC_GetN(const EC* ec);
const ECPoint* EC_GetG(const EC* ec);
bool EC_ValidatePoint(const EC* ec, const ECPoint* point);
bool EC_DecompressPoint(const EC* ec, ECPoint* point, bool odd);
// The result must be distinct from the operands.
bool EC_PointAdd(const EC* ec, ECPoint* r, const ECPoint* p, const ECPoint* q);
bool EC_PointMultiply(const EC* ec, ECPoint* r, const ECPoint* p, const void* k);
bool ECPoint_ImportBinary(ECPoint* point, const EC* ec, const uint8_t* bytes, size_t length);
bool ECPoint_Reset(ECPoint* point);

void* ECDSA_Create();
void ECDSA_Delete(void** ecdsa);
bool ECDSA_Reset(void* ecdsa);
bool ECDSA_InitParams(void* ecdsa, const char* identifier);
// The key's curve (its identifier is empty until InitParams succeeds).
const EC* ECDSA_GetCurve(void* ecdsa);
bool ECDSA_HasPrivateKey(void* ecdsa);
bool ECDSA_SetPrivateKey(void* ecdsa, const uint8_t* der, size_t length);
bool ECDSA_SetPublicKey(void* ecdsa, const uint8_t* bytes, size_t length);
bool ECDSA_SetPublicKeyPair(void* ecdsa, const void* x, const void* y);
// signature: SEQUENCE { INTEGER r, INTEGER s } in strict DER, nothing after.
bool ECDSA_Verify(void* ecdsa, const uint8_t* digest, size_t length, const uint8_t* signature,
                  size_t signatureLength, int form);
bool ECDSA_Sign(void* ecdsa, const uint8_t* digest, size_t length, uint8_t* out, size_t outSize, size_t* written);
bool ECDSA_PublicKeyEncrypt(void* ecdsa, const uint8_t* data, size_t length, uint8_t* out, size_t outSize,
                            size_t* written);
