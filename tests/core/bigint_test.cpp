#include "core/bigint.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/core/bignum_oracle.h"

namespace {

using bignum_test::Bn;
using bignum_test::Random;
using bignum_test::RandomBytes;
using bignum_test::RandomSize;
using bignum_test::Set;
using bignum_test::Show;

BigInt* Hex(BigInt& x, const char* text) {
  EXPECT_TRUE(BigInt_ImportHex(&x, text));
  return &x;
}

TEST(BigIntTest, ImportAndExport) {
  BigInt x;
  size_t written = 7;
  uint8_t out[8] = {};
  EXPECT_TRUE(BigInt_ExportBinary(&x, out, sizeof(out), &written));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(BigInt_ExportHex(&x), "");

  BigInt_SetWord(&x, 255);
  EXPECT_EQ(BigInt_ExportHex(&x), "FF");
  BigInt_SetWord(&x, 256);
  EXPECT_EQ(BigInt_ExportHex(&x), "0100");
  BigInt_SetWord(&x, 10);
  EXPECT_EQ(BigInt_ExportHex(&x), "0A");

  const uint8_t leading[] = {0, 0, 1};
  BigInt_ImportBinary(&x, leading, sizeof(leading));
  EXPECT_TRUE(BigInt_ExportBinary(&x, out, sizeof(out), &written));
  ASSERT_EQ(written, 1u);
  EXPECT_EQ(out[0], 1);

  uint8_t fixed[4] = {9, 9, 9, 9};
  EXPECT_TRUE(BigInt_ExportBinaryFixedSize(&x, fixed, 4));
  EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + 4), (std::vector<uint8_t>{0, 0, 0, 1}));

  BigInt_ImportHex(&x, "010203");
  EXPECT_FALSE(BigInt_ExportBinary(&x, out, 2, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(BigInt_ExportBinaryFixedSize(&x, fixed, 2));

  EXPECT_TRUE(BigInt_ImportHex(&x, "-1aG"));
  EXPECT_EQ(Show(x), "-1A");
  EXPECT_EQ(BigInt_GetSign(&x), -1);
  BigInt_SetWord(&x, 5);
  EXPECT_FALSE(BigInt_ImportHex(&x, ""));
  EXPECT_EQ(Show(x), "05");
  EXPECT_TRUE(BigInt_ImportHex(&x, "-"));
  EXPECT_TRUE(BigInt_IsZero(&x));
  EXPECT_TRUE(BigInt_ImportHex(&x, "x12"));
  EXPECT_TRUE(BigInt_IsZero(&x));
  EXPECT_TRUE(BigInt_ImportHex(&x, "123456789abcdef01"));
  EXPECT_EQ(Show(x), "0123456789ABCDEF01");
  EXPECT_EQ(BigInt_BitCount(&x), 65);
  EXPECT_EQ(BigInt_ByteCount(&x), 9);
}

TEST(BigIntTest, SignedArithmeticAndShifts) {
  BigInt a, b, r;
  BigInt_Subtract(&r, Hex(a, "3"), Hex(b, "5"));
  EXPECT_EQ(Show(r), "-02");
  EXPECT_EQ(BigInt_GetSign(&r), -1);
  BigInt_Add(&r, Hex(a, "-5"), Hex(b, "5"));
  EXPECT_EQ(BigInt_GetSign(&r), 0);
  EXPECT_FALSE(r.negative);
  BigInt_Subtract(&r, Hex(a, "-5"), Hex(b, "-5"));
  EXPECT_EQ(BigInt_GetSign(&r), 0);

  // Equal values in arrays of different capacity.
  BigInt big;
  BigInt_ImportBinary(&big, std::vector<uint8_t>(1000, 0).data(), 1000);
  BigInt_SetWord(&big, 77);
  BigInt_SetWord(&a, 77);
  EXPECT_GT(big.capacity, a.capacity);
  EXPECT_TRUE(BigInt_Equal(&big, &a));

  Hex(a, "123456789ABCDEF0");
  BigInt_ShiftRight(&r, &a, 64);
  EXPECT_TRUE(BigInt_IsZero(&r));
  EXPECT_FALSE(BigInt_IsBitSet(&a, -1));
  EXPECT_FALSE(BigInt_IsBitSet(&a, 64));
  EXPECT_TRUE(BigInt_IsBitSet(&a, 4));

  // In-place calls give what distinct records give.
  Hex(a, "-FFFFFFFFFFFFFFFFFFFF");
  Hex(b, "123456789");
  BigInt expect;
  BigInt_Add(&expect, &a, &b);
  BigInt_Add(&a, &a, &b);
  EXPECT_EQ(Show(a), Show(expect));
  BigInt_ShiftRight(&expect, &a, 3);
  BigInt_ShiftRight(&a, &a, 3);
  EXPECT_EQ(Show(a), Show(expect));
  BigInt_ShiftLeft(&expect, &b, 37);
  BigInt_ShiftLeft(&b, &b, 37);
  EXPECT_EQ(Show(b), Show(expect));
  BigInt m;
  Hex(a, "FFFFFFFFFFFFFFFFFFFFFFFF");
  Hex(m, "1234567");
  BigInt_Modulo(&expect, &a, &m);
  BigInt_Modulo(&a, &a, &m);
  EXPECT_EQ(Show(a), Show(expect));
  BigInt_Modulo(&m, &a, &m);
  EXPECT_EQ(Show(m), Show(expect));
}

TEST(BigIntTest, ModularEdgeCases) {
  BigInt a, m, r;
  BigInt_ModuloInverse(&r, Hex(a, "3"), Hex(m, "7"));
  EXPECT_EQ(Show(r), "05");
  BigInt_Modulo(&r, Hex(a, "0"), Hex(m, "7"));
  EXPECT_TRUE(BigInt_IsZero(&r));

  // A zero or even modulus would never let the inverse finish.
  const auto start = bignum_test::ThreadCpuClock::now();
  EXPECT_FALSE(BigInt_ModuloInverse(&r, Hex(a, "3"), Hex(m, "0")));
  EXPECT_FALSE(BigInt_ModuloInverse(&r, Hex(a, "3"), Hex(m, "10")));
  EXPECT_LT(bignum_test::MillisecondsSince(start), 10.0);

  BigInt_SetWord(&m, 1000);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(BigInt_ModuloRandom(&r, &m));
    EXPECT_GT(BigInt_GetSign(&r), 0);
    EXPECT_LT(BigInt_Compare(&r, &m), 0);
  }
  BigInt_SetWord(&m, 1);
  EXPECT_FALSE(BigInt_ModuloRandom(&r, &m));
}

TEST(BigIntDeathTest, Preconditions) {
  BigInt a, m, r;
  BigInt_SetWord(&a, 5);
  EXPECT_DEATH(BigInt_Modulo(&r, &a, &m), "Assertion failed \\(!BigInt_IsZero\\(d\\)\\) Modulo must not be zero!");
  BigInt_ImportHex(&a, "-5");
  BigInt_SetWord(&m, 7);
  EXPECT_DEATH(BigInt_Modulo(&r, &a, &m),
               "Assertion failed \\(!m->negative\\) Argument must be zero or positive!");
  BigInt b;
  BigInt_SetWord(&b, 3);
  EXPECT_DEATH(BigInt_ModuloMultiply(&r, &a, &b, &m), "Argument must be zero or positive!");
  EXPECT_DEATH(BigInt_Compare(&a, &b), "Arguments for comparison must not be negative!");
  BigInt zero;
  EXPECT_DEATH(BigInt_ModuloInverse(&r, &zero, &m), "Assertion failed \\(!BigInt_IsZero\\(argument\\)\\) Argument must not be zero!");
  uint32_t notABigInt[8] = {0x12345678};
  EXPECT_DEATH(BigInt_Reset(notABigInt), "Class mismatch pointer \\(0x.*: expected 0x1ca4d8e2 but was 0x12345678\\)");
  EXPECT_DEATH(BigInt_Reset(nullptr), "Pointer is NULL");
}

TEST(BigIntTest, KernelsAgreeWithLibcrypto) {
  BN_CTX* ctx = BN_CTX_new();
  for (size_t n = 1; n <= 64; ++n) {
    for (int style = 0; style < 2; ++style) {
      std::vector<uint64_t> a(n), b(n), product(2 * n), square(2 * n);
      for (size_t i = 0; i < n; ++i) {
        a[i] = style == 0 ? ~0ull : Random()();
        b[i] = style == 0 ? ~0ull : Random()();
      }
      BigUIntLowMultiply(product.data(), a.data(), b.data(), n);
      BigUIntLowSquare(square.data(), a.data(), n);
      const auto toBn = [](const std::vector<uint64_t>& limbs, BIGNUM* out) {
        std::vector<uint8_t> bytes;
        for (size_t i = limbs.size(); i-- > 0;) {
          for (int j = 7; j >= 0; --j) bytes.push_back(static_cast<uint8_t>(limbs[i] >> (8 * j)));
        }
        BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), out);
      };
      Bn x, y, p, s, expectP, expectS;
      toBn(a, x);
      toBn(b, y);
      toBn(product, p);
      toBn(square, s);
      BN_mul(expectP, x, y, ctx);
      BN_sqr(expectS, x, ctx);
      EXPECT_EQ(BN_cmp(p, expectP), 0) << "multiply, " << n << " limbs, style " << style;
      EXPECT_EQ(BN_cmp(s, expectS), 0) << "square, " << n << " limbs, style " << style;
    }
  }
  BN_CTX_free(ctx);
}

// Random operands up to 8192 bits against libcrypto BN.
TEST(BigIntTest, ArithmeticAgreesWithLibcrypto) {
  BN_CTX* ctx = BN_CTX_new();
  for (int round = 0; round < 300; ++round) {
    const size_t maxBytes = round < 150 ? 64 : 1024;
    const auto aBytes = RandomBytes(RandomSize(maxBytes));
    const auto bBytes = RandomBytes(RandomSize(maxBytes));
    const bool aNeg = Random()() & 1;
    const bool bNeg = Random()() & 1;
    BigInt a, b, r;
    Bn A, B, R;
    Set(a, A, aBytes, aNeg);
    Set(b, B, bBytes, bNeg);
    SCOPED_TRACE("a=" + Show(a) + " b=" + Show(b));

    BigInt_Add(&r, &a, &b);
    BN_add(R, A, B);
    EXPECT_EQ(Show(r), Show(R)) << "add";
    BigInt_Subtract(&r, &a, &b);
    BN_sub(R, A, B);
    EXPECT_EQ(Show(r), Show(R)) << "subtract";
    BigInt_Multiply(&r, &a, &b);
    BN_mul(R, A, B, ctx);
    EXPECT_EQ(Show(r), Show(R)) << "multiply";
    const int shift = static_cast<int>(Random()() % 200);
    BigInt_ShiftLeft(&r, &a, shift);
    BN_lshift(R, A, shift);
    EXPECT_EQ(Show(r), Show(R)) << "shift left " << shift;
    BigInt_ShiftRight(&r, &a, shift);
    BN_rshift(R, A, shift);
    EXPECT_EQ(Show(r), Show(R)) << "shift right " << shift;

    // Non-negative operands for the modular operations.
    BigInt ua, ub, m;
    Bn UA, UB, M;
    auto mBytes = RandomBytes(RandomSize(maxBytes));
    if (std::all_of(mBytes.begin(), mBytes.end(), [](uint8_t c) { return c == 0; })) mBytes.back() = 3;
    Set(ua, UA, aBytes, false);
    Set(ub, UB, bBytes, false);
    Set(m, M, mBytes, false);
    BigInt_Modulo(&r, &ua, &m);
    BN_nnmod(R, UA, M, ctx);
    EXPECT_EQ(Show(r), Show(R)) << "modulo";
    BigInt_ModuloMultiply(&r, &ua, &ub, &m);
    BN_mod_mul(R, UA, UB, M, ctx);
    EXPECT_EQ(Show(r), Show(R)) << "modulo multiply";
    BigInt_ModuloSquare(&r, &ua, &m);
    BN_mod_sqr(R, UA, M, ctx);
    EXPECT_EQ(Show(r), Show(R)) << "modulo square";

    // The inverse wants an odd modulus and an operand prime to it.
    mBytes.back() |= 1;
    Set(m, M, mBytes, false);
    if (!BN_is_one(M) && !BN_is_zero(UA)) {
      Bn G;
      BN_gcd(G, UA, M, ctx);
      if (BN_is_one(G)) {
        ASSERT_TRUE(BigInt_ModuloInverse(&r, &ua, &m));
        BN_mod_inverse(R, UA, M, ctx);
        EXPECT_EQ(Show(r), Show(R)) << "inverse";
      }
    }
    BigInt h;
    char* text = BN_bn2hex(A);
    BigInt_ImportHex(&h, text);
    OPENSSL_free(text);
    EXPECT_EQ(Show(h), Show(A)) << "hex";
  }
  BN_CTX_free(ctx);
}

}  // namespace
