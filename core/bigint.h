#pragma once
// Arbitrary-precision integers under the public-key code: sign-magnitude over
// 32-bit words, products on 64-bit limbs. Values are plain records embedded in
// other records; the functions take untyped pointers and check the tag.
// Nothing here runs in constant time.

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t kBigIntTag = 0x1ca4d8e2;

struct BigInt {
  uint32_t tag = kBigIntTag;
  uint32_t* words = nullptr;  // least significant first; owned
  int32_t capacity = 0;
  int32_t used = 0;  // 0 means zero
  bool negative = false;

  BigInt() = default;
  // Wipes the words before they are freed: some values are private.
  ~BigInt();
  BigInt(const BigInt&) = delete;
  BigInt& operator=(const BigInt&) = delete;
};

bool BigInt_Reset(void* x);
bool BigInt_SetWord(void* x, uint32_t w);
bool BigInt_Copy(void* dst, const void* src);
bool BigInt_IsZero(const void* x);
// Magnitudes only; signs are not compared.
bool BigInt_Equal(const void* a, const void* b);
// Both must be non-negative; only the sign of the answer means anything.
int BigInt_Compare(const void* a, const void* b);
int BigInt_GetSign(const void* x);
bool BigInt_IsBitSet(const void* x, int32_t bit);
int32_t BigInt_BitCount(const void* x);
int32_t BigInt_ByteCount(const void* x);

// The result may be one of the operands.
bool BigInt_Add(void* r, const void* a, const void* b);
bool BigInt_Subtract(void* r, const void* a, const void* b);
bool BigInt_ShiftLeft(void* r, const void* a, int32_t n);
bool BigInt_ShiftRight(void* r, const void* a, int32_t n);
// r = a * b and r = a * a (the square is never negative); r may be an operand.
bool BigInt_Multiply(void* r, const void* a, const void* b);
bool BigInt_Square(void* r, const void* a);
// r = |a| AND |b|, not negative; r may be an operand.
bool BigInt_And(void* r, const void* a, const void* b);

// r may be the dividend. Aborts for m = 0 or a < 0.
bool BigInt_Modulo(void* r, const void* a, const void* m);
// r must be distinct from the operands.
bool BigInt_ModuloMultiply(void* r, const void* a, const void* b, const void* m);
bool BigInt_ModuloSquare(void* r, const void* a, const void* m);
// r may be an operand. Aborts for a = 0; false for a modulus that is not
// odd and positive, or a negative a.
bool BigInt_ModuloInverse(void* r, const void* a, const void* m);
// A random value in [1, n - 1]; false when none was drawn.
bool BigInt_ModuloRandom(void* r, const void* n);

bool BigInt_ImportBinary(void* x, const uint8_t* bytes, size_t length);
bool BigInt_ExportBinary(const void* x, uint8_t* out, size_t max, size_t* written);
bool BigInt_ExportBinaryFixedSize(const void* x, uint8_t* out, size_t size);
bool BigInt_ImportHex(void* x, const char* text);
std::string BigInt_ExportHex(const void* x);

// The magnitude as n 64-bit limbs, least significant first, zero-filled
// above; false (out untouched) when it needs more than n limbs.
bool BigInt_ToLimbs(const void* x, uint64_t* out, size_t n);
// x = the unsigned number in limbs[0..n), not negative.
bool BigInt_FromLimbs(void* x, const uint64_t* limbs, size_t n);

// Limb kernels without checks; dst must not overlap the inputs.
void BigUIntLowMultiply(uint64_t* dst, const uint64_t* a, const uint64_t* b, size_t n);
void BigUIntLowSquare(uint64_t* dst, const uint64_t* a, size_t n);
