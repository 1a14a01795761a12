#include "core/montgomery.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <chrono>
#include <vector>

#include "tests/core/bignum_oracle.h"

namespace {

using bignum_test::Bn;
using bignum_test::Random;
using bignum_test::RandomBytes;
using bignum_test::RandomSize;
using bignum_test::Set;
using bignum_test::Show;

std::string Power(uint32_t modulus, const char* base, uint32_t exponent) {
  BigInt m, b, e, r;
  BigInt_SetWord(&m, modulus);
  BigInt_ImportHex(&b, base);
  BigInt_SetWord(&e, exponent);
  Montgomery context(&m);
  EXPECT_TRUE(BigInt_MontgomeryPower(&r, &b, &e, &context));
  return Show(r);
}

TEST(MontgomeryTest, SmallModulus) {
  EXPECT_EQ(Power(7, "3", 6), "01");
  EXPECT_EQ(Power(7, "3", 0), "01");
  EXPECT_EQ(Power(7, "0", 5), "0");
  EXPECT_EQ(Power(7, "9", 2), "04");  // base m + 2 acts as 2
  EXPECT_EQ(Power(3, "2", 1), "02");

  // The result may be the base record.
  BigInt m, b, e;
  BigInt_SetWord(&m, 7);
  BigInt_SetWord(&b, 3);
  BigInt_SetWord(&e, 5);
  Montgomery context(&m);
  BigInt_MontgomeryPower(&b, &b, &e, &context);
  EXPECT_EQ(Show(b), "05");
}

TEST(MontgomeryTest, ModuloByteCount) {
  BigInt m;
  BigInt_SetWord(&m, 255);
  EXPECT_EQ(BigInt_MontgomeryGetModuloByteCount(Montgomery::Create(&m).get()), 1);
  std::vector<uint8_t> bytes(256, 0xFF);
  BigInt_ImportBinary(&m, bytes.data(), bytes.size());
  EXPECT_EQ(BigInt_MontgomeryGetModuloByteCount(Montgomery::Create(&m).get()), 256);
  bytes[0] = 0x7F;
  BigInt_ImportBinary(&m, bytes.data(), bytes.size());
  EXPECT_EQ(BigInt_MontgomeryGetModuloByteCount(Montgomery::Create(&m).get()), 256);
}

TEST(MontgomeryTest, FermatOnP256Prime) {
  BigInt p, x, e, r, one;
  BigInt_ImportHex(&p, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  BigInt_SetWord(&one, 1);
  BigInt_Subtract(&e, &p, &one);
  auto context = Montgomery::Create(&p);
  ASSERT_TRUE(context);
  for (int i = 0; i < 5; ++i) {
    const auto bytes = RandomBytes(RandomSize(40));
    BigInt_ImportBinary(&x, bytes.data(), bytes.size());
    BigInt t;
    BigInt_Modulo(&t, &x, &p);
    if (BigInt_IsZero(&t)) continue;
    ASSERT_TRUE(BigInt_MontgomeryPower(&r, &x, &e, context.get()));
    EXPECT_EQ(Show(r), "01") << Show(x);
  }
}

// A zero modulus would loop for ever in the constructor; even and tiny ones
// give nonsense: all are refused at once.
TEST(MontgomeryTest, RefusesBadModuli) {
  const auto start = bignum_test::ThreadCpuClock::now();
  for (const char* text : {"0", "1", "2", "10", "-7", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE"}) {
    BigInt m, b, e, r;
    BigInt_ImportHex(&m, text);
    BigInt_SetWord(&b, 2);
    BigInt_SetWord(&e, 3);
    EXPECT_EQ(Montgomery::Create(&m), nullptr) << text;
    Montgomery context(&m);
    EXPECT_FALSE(context.IsValid());
    EXPECT_FALSE(BigInt_MontgomeryPower(&r, &b, &e, &context)) << text;
    EXPECT_EQ(BigInt_MontgomeryGetModuloByteCount(&context), 0);
  }
  EXPECT_LT(bignum_test::MillisecondsSince(start), 10.0);
}

TEST(MontgomeryDeathTest, ChecksTags) {
  BigInt m;
  BigInt_SetWord(&m, 7);
  uint32_t bogus[32] = {0xdeadbeef};
  EXPECT_DEATH(BigInt_MontgomeryGetModuloByteCount(reinterpret_cast<const Montgomery*>(bogus)),
               "Class mismatch pointer .* expected 0xd64069cf but was 0xdeadbeef");
  EXPECT_DEATH(BigInt_MontgomeryGetModuloByteCount(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Montgomery context(bogus), "expected 0x1ca4d8e2");
}

// Random base, exponent and odd modulus up to 8192 bits against BN_mod_exp;
// exponents of every length, so that each window width is used.
TEST(MontgomeryTest, PowerAgreesWithLibcrypto) {
  BN_CTX* ctx = BN_CTX_new();
  for (int round = 0; round < 60; ++round) {
    const size_t maxBytes = round < 40 ? 128 : 1024;
    auto mBytes = RandomBytes(RandomSize(maxBytes));
    mBytes.back() |= 1;
    if (mBytes.size() == 1 && mBytes[0] < 3) mBytes[0] = 3;
    const auto bBytes = RandomBytes(RandomSize(mBytes.size() + 8));  // sometimes above m
    const size_t eBytes[] = {3, 8, 40, 200};
    BigInt m, b, e, r;
    Bn M, B, E, R;
    Set(m, M, mBytes, false);
    Set(b, B, bBytes, false);
    Set(e, E, RandomBytes(RandomSize(round < 40 ? eBytes[round % 4] : 3)), false);
    auto context = Montgomery::Create(&m);
    if (BN_is_one(M)) continue;
    ASSERT_TRUE(context) << Show(m);
    ASSERT_TRUE(BigInt_MontgomeryPower(&r, &b, &e, context.get()));
    BN_mod_exp(R, B, E, M, ctx);
    EXPECT_EQ(Show(r), Show(R)) << "m=" << Show(m) << " b=" << Show(b) << " e=" << Show(e);
  }
  BN_CTX_free(ctx);
}

// Moduli whose limbs are all ones or nearly empty, with bases at m - 1:
// every carry of the column products and of the reduction runs its full
// length.
TEST(MontgomeryTest, ExtremeLimbs) {
  BN_CTX* ctx = BN_CTX_new();
  for (size_t limbs : {1, 2, 3, 4, 9, 32, 64, 128}) {
    const std::string ones(16 * limbs, 'F');
    const std::string sparse = "8" + std::string(16 * limbs - 2, '0') + "01";
    const std::string top = "1" + std::string(16 * limbs - 1, '0') + "1";  // one limb more, nearly empty
    for (const std::string& text : {ones, sparse, top}) {
      BigInt m, b, one, r;
      Bn M, B, E, R;
      BigInt_ImportHex(&m, text.c_str());
      BigInt_SetWord(&one, 1);
      BigInt_Subtract(&b, &m, &one);
      BN_hex2bn(&M.bn, text.c_str());
      BN_sub(B, M, BN_value_one());
      auto context = Montgomery::Create(&m);
      ASSERT_TRUE(context) << text;
      // A full-length exponent only where it stays quick.
      const std::string full = limbs <= 32 ? ones : "3";
      for (const char* exponent : {"2", "10001", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", full.c_str()}) {
        BigInt e;
        BigInt_ImportHex(&e, exponent);
        BN_hex2bn(&E.bn, exponent);
        ASSERT_TRUE(BigInt_MontgomeryPower(&r, &b, &e, context.get()));
        BN_mod_exp(R, B, E, M, ctx);
        EXPECT_EQ(Show(r), Show(R)) << "m=" << text << " e=" << exponent;
        // A base near the top of the limbs too.
        BigInt c;
        BigInt_ImportHex(&c, ones.c_str());
        Bn C;
        BN_hex2bn(&C.bn, ones.c_str());
        ASSERT_TRUE(BigInt_MontgomeryPower(&r, &c, &e, context.get()));
        BN_mod_exp(R, C, E, M, ctx);
        EXPECT_EQ(Show(r), Show(R)) << "m=" << text << " base all ones, e=" << exponent;
      }
    }
  }
  BN_CTX_free(ctx);
}

}  // namespace
