#include "core/montgomery.h"

#include "core/class.h"
#include "core/debug.h"

namespace {

const Montgomery* Check(const Montgomery* context) {
  core::CheckClassId(context, kMontgomeryTag);
  return context;
}

bool IsEven(const BigInt& x) { return !BigInt_IsBitSet(&x, 0); }

// x = x / 2 for the coefficients of the binary extended Euclid (exact: x is
// even); signs are kept.
void Halve(BigInt& x) { BigInt_ShiftRight(&x, &x, 1); }

// m' = -t mod R, as a value in [0, R).
void NegateModulo(BigInt& out, const BigInt& t, const BigInt& R) {
  BigInt magnitude;
  BigInt_Copy(&magnitude, &t);
  magnitude.negative = false;
  BigInt_Modulo(&magnitude, &magnitude, &R);
  if (t.negative || BigInt_IsZero(&magnitude)) {
    BigInt_Copy(&out, &magnitude);  // -t is positive (or zero)
  } else {
    BigInt_Subtract(&out, &R, &magnitude);
  }
}

// Mont(a, b) = a * b * R^-1 mod m for 0 <= a, b < R; out must be distinct.
void Product(const Montgomery& c, BigInt& out, const BigInt* a, const BigInt* b) {
  BigInt T, u, v;
  if (a == b) {
    BigInt_Square(&T, a);
  } else {
    BigInt_Multiply(&T, a, b);
  }
  // Only the low N bits of T * m' matter, so T is cut to them first.
  BigInt_And(&u, &T, &c.mask);
  BigInt_Multiply(&v, &u, &c.mprime);
  BigInt_And(&u, &v, &c.mask);
  BigInt_Multiply(&v, &u, &c.m);
  BigInt_Add(&v, &v, &T);
  BigInt_ShiftRight(&out, &v, c.N);
  if (BigInt_Compare(&out, &c.m) >= 0) BigInt_Subtract(&out, &out, &c.m);
}

}  // namespace

Montgomery::Montgomery(const void* modulus) {
  core::CheckClassId(modulus, kBigIntTag);
  const auto* n = static_cast<const BigInt*>(modulus);
  if (n->negative || IsEven(*n) || BigInt_BitCount(n) < 2) return;
  N = BigInt_BitCount(n) + 1;
  BigInt_Copy(&m, n);
  BigInt one;
  BigInt_SetWord(&one, 1);
  BigInt_ShiftLeft(&R, &one, N);
  BigInt_Subtract(&mask, &R, &one);

  // Binary extended Euclid on x = R, y = m: a * x + b * y = gcd = 1. R is a
  // power of two and m is odd, so no common factor of two is taken out.
  BigInt u, v, A, B, C, D;
  BigInt_Copy(&u, &R);
  BigInt_Copy(&v, &m);
  BigInt_SetWord(&A, 1);
  BigInt_SetWord(&D, 1);
  for (;;) {
    while (IsEven(u)) {
      Halve(u);
      if (IsEven(A) && IsEven(B)) {
        Halve(A);
        Halve(B);
      } else {
        BigInt_Add(&A, &A, &m);
        Halve(A);
        BigInt_Subtract(&B, &B, &R);
        Halve(B);
      }
    }
    while (IsEven(v)) {
      Halve(v);
      if (IsEven(C) && IsEven(D)) {
        Halve(C);
        Halve(D);
      } else {
        BigInt_Add(&C, &C, &m);
        Halve(C);
        BigInt_Subtract(&D, &D, &R);
        Halve(D);
      }
    }
    if (BigInt_Compare(&u, &v) >= 0) {
      BigInt_Subtract(&u, &u, &v);
      BigInt_Subtract(&A, &A, &C);
      BigInt_Subtract(&B, &B, &D);
    } else {
      BigInt_Subtract(&v, &v, &u);
      BigInt_Subtract(&C, &C, &A);
      BigInt_Subtract(&D, &D, &B);
    }
    if (BigInt_IsZero(&u)) break;
  }
  // R * C + m * D = 1, so m' = -D mod R.
  NegateModulo(mprime, D, R);
  valid = true;
}

std::unique_ptr<Montgomery> Montgomery::Create(const void* modulus) {
  auto context = std::make_unique<Montgomery>(modulus);
  if (!context->IsValid()) return nullptr;
  return context;
}

bool BigInt_MontgomeryPower(void* r, const void* base, const void* exponent, const Montgomery* context) {
  const Montgomery& c = *Check(context);
  core::CheckClassId(r, kBigIntTag);
  core::CheckClassId(base, kBigIntTag);
  core::CheckClassId(exponent, kBigIntTag);
  if (!c.valid) return false;

  BigInt x, A, next;
  BigInt_ShiftLeft(&x, base, c.N);
  BigInt_Modulo(&x, &x, &c.m);
  BigInt_Subtract(&A, &c.R, &c.m);
  for (int32_t bit = BigInt_BitCount(exponent) - 1; bit >= 0; --bit) {
    Product(c, next, &A, &A);
    if (BigInt_IsBitSet(exponent, bit)) {
      Product(c, A, &x, &next);
    } else {
      BigInt_Copy(&A, &next);
    }
  }
  BigInt one;
  BigInt_SetWord(&one, 1);
  Product(c, next, &A, &one);
  BigInt_Copy(r, &next);
  return true;
}

int32_t BigInt_MontgomeryGetModuloByteCount(const Montgomery* context) {
  return BigInt_ByteCount(&Check(context)->m);
}
