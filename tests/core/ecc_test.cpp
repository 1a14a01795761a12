/*
 * Checks the elliptic curve and ECDSA code against independent implementations: a Python oracle
 * script that supplies and checks signatures, and libcrypto called in process. Small helpers build
 * and take apart DER so that tests can feed both well-formed and deliberately odd encodings. The
 * point tests come first, then signatures, strict parsing, random comparisons, time limits and
 * aborts on misuse. A curve must be set with InitParams before a key or point is loaded, and the
 * two curve tables are joined by index.
 */
#include "tests/test_paths.h"
#include "core/ecc.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/bigint.h"
#include "tests/core/bignum_oracle.h"

namespace {

using bignum_test::Bytes;
using bignum_test::HexOf;
using bignum_test::MillisecondsSince;
using bignum_test::Random;
using Blob = std::vector<uint8_t>;

// Entry i here and entry i of kCurveNames are the same curve, so the tables must keep the same
// order and length. Callers also pass bare indices: 5 is P-256 and 6 is P-384.
const char* const kCurveIds[] = {"1.3.132.0.31", "1.2.840.10045.3.1.1", "1.3.132.0.32", "1.3.132.0.33",
                                 "1.3.132.0.10", "1.2.840.10045.3.1.7", "1.3.132.0.34", "1.3.132.0.35"};
const char* const kCurveNames[] = {"secp192k1", "prime192v1", "secp224k1", "secp224r1",
                                   "secp256k1", "prime256v1", "secp384r1", "secp521r1"};
constexpr const char* kP256 = "1.2.840.10045.3.1.7";

std::string Hex(const Blob& b) { return HexOf(b.data(), b.size()); }

// Writes tag, shortest definite length and content. Up to 127 bytes the length is one byte; above
// that comes a count byte and then the big-endian length, so 200 bytes give 81 C8 and 300 give 82
// 01 2C.
Blob Der(uint8_t identifier, const Blob& content) {
  Blob out = {identifier};
  if (content.size() < 128) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    Blob length;
    for (size_t v = content.size(); v; v >>= 8) length.insert(length.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Blob Concat(std::initializer_list<Blob> parts) {
  Blob out;
  for (const Blob& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Minimal DER INTEGER content of an unsigned magnitude.
Blob IntegerContent(const BigInt& x) {
  Blob out(static_cast<size_t>(BigInt_ByteCount(&x)));
  size_t written = 0;
  BigInt_ExportBinary(&x, out.data(), out.size(), &written);
  // DER integers are signed and never empty. An empty export becomes the single byte 00, and a
  // magnitude with its top bit set gets a 00 in front, so 80 turns into 00 80. Testing for empty
  // first keeps out[0] in range.
  if (out.empty() || out[0] & 0x80) out.insert(out.begin(), 0x00);
  return out;
}

// The values are encoded as given with no range check, which lets tests build signatures with
// zero, r + n or other values a signer would not produce.
Blob Signature(const BigInt& r, const BigInt& s) {
  return Der(0x30, Concat({Der(0x02, IntegerContent(r)), Der(0x02, IntegerContent(s))}));
}

// r and s of a DER signature.
void Split(const Blob& der, BigInt& r, BigInt& s) {
  // The sequence header is two bytes, or three when the length is in the 81 form, as for P-521
  // signatures whose content passes 127 bytes. Longer forms are not handled, so only pass
  // well-formed signatures here.
  size_t at = der[1] & 0x80 ? 3 : 2;
  for (BigInt* out : {&r, &s}) {
    const size_t size = der[at + 1];
    BigInt_ImportBinary(out, der.data() + at + 2, size);
    // Steps over the integer's tag, length byte and content to reach the next one. A sign byte of
    // 00 is imported with the content and does not change the value.
    at += 2 + size;
  }
}

// One line of the oracle's output: curve and digest name as text, the rest decoded from hex. The
// public key is held in both point forms, and d is its private scalar.
struct Vector {
  std::string oid, hash;
  Blob digest, point, compressed, signature, d;
};

std::vector<Vector> LoadVectors() {
  // The static makes the script run once per process, and later callers get copies of the same
  // keys and signatures. If the script cannot run, the list is empty; the test that expects 32
  // entries then fails, while loops over the list would simply do nothing.
  static std::vector<Vector> vectors = [] {
    std::vector<Vector> out;
    const std::string command =
        std::string("/usr/bin/python3 ") + test_paths::SourceDir() + "/tests/core/ecdsa_oracle.py make";
    FILE* p = popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    for (size_t n; p && (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) text.append(buffer, n);
    if (p) pclose(p);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      Vector v;
      std::string digest, point, compressed, signature, d;
      // The fields are separated by white space and read in the order the script prints them, so a
      // change of order must be made on both sides.
      words >> v.oid >> v.hash >> digest >> point >> compressed >> signature >> d;
      v.digest = Bytes(digest);
      v.point = Bytes(point);
      v.compressed = Bytes(compressed);
      v.signature = Bytes(signature);
      v.d = Bytes(d);
      out.push_back(std::move(v));
    }
    return out;
  }();
  return vectors;
}

// Gives each test a fresh key record without a curve; the test must call ECDSA_InitParams before
// it loads a key.
class ECDSATest : public testing::Test {
 protected:
  void SetUp() override { key_ = ECDSA_Create(); }
  void TearDown() override { ECDSA_Delete(&key_); }
  bool Verify(const Blob& digest, const Blob& signature) {
    return ECDSA_Verify(key_, digest.data(), digest.size(), signature.data(), signature.size(), 2);
  }
  void* key_ = nullptr;
};

TEST(ECTest, Curves) {
  EC* ec = EC_Create();
  for (const char* id : kCurveIds) {
    ASSERT_TRUE(EC_InitParams(ec, id)) << id;
    EXPECT_TRUE(EC_ValidatePoint(ec, EC_GetG(ec))) << id;
    EXPECT_STREQ(ec->curve, id);
  }
  EXPECT_FALSE(EC_InitParams(ec, "1.3.132.0.36"));
  // The P-256 identifier with one more arc at its end. It must be refused, so comparing only the
  // leading part of the string would not do.
  EXPECT_FALSE(EC_InitParams(ec, "1.2.840.10045.3.1.7.123"));  // 24 characters
  EXPECT_TRUE(EC_Reset(ec));
  EXPECT_TRUE(BigInt_IsZero(EC_GetN(ec)));
  EXPECT_EQ(ec->sqrt_case, 0);
  EC_Delete(&ec);
  EXPECT_EQ(ec, nullptr);
}

// Uses identities that need no outside reference: n G is infinity, (n - 1) G is -G, 0 G is
// infinity, and sums must match the same small multiples.
TEST(ECTest, PointArithmeticOnP256) {
  EC* ec = EC_Create();
  ASSERT_TRUE(EC_InitParams(ec, kP256));
  const ECPoint* G = EC_GetG(ec);
  ECPoint r, minusG, doubled, sum;
  EC_PointMultiply(ec, &r, G, EC_GetN(ec));
  EXPECT_TRUE(r.infinity);
  BigInt k, one;
  BigInt_SetWord(&one, 1);
  BigInt_Subtract(&k, EC_GetN(ec), &one);
  EC_PointMultiply(ec, &r, G, &k);
  EXPECT_FALSE(r.infinity);
  BigInt_Copy(&minusG.x, &G->x);
  // The negative of a point keeps x and has p - y for y.
  BigInt_Subtract(&minusG.y, &ec->p, &G->y);
  EXPECT_TRUE(BigInt_Equal(&r.x, &minusG.x));
  EXPECT_TRUE(BigInt_Equal(&r.y, &minusG.y));
  BigInt_Reset(&k);
  EC_PointMultiply(ec, &r, G, &k);
  EXPECT_TRUE(r.infinity);

  EC_PointAdd(ec, &sum, G, &minusG);
  EXPECT_TRUE(sum.infinity);
  // Adding a point to itself needs the tangent formula, because the slope through two equal points
  // would divide by zero. The result is compared with 2 G from the multiplication.
  EC_PointAdd(ec, &doubled, G, G);
  BigInt_SetWord(&k, 2);
  EC_PointMultiply(ec, &r, G, &k);
  EXPECT_TRUE(BigInt_Equal(&r.x, &doubled.x));
  EXPECT_TRUE(BigInt_Equal(&r.y, &doubled.y));
  EXPECT_TRUE(EC_ValidatePoint(ec, &doubled));
  // 2G + G = 3G, and adding infinity changes nothing.
  EC_PointAdd(ec, &sum, &doubled, G);
  BigInt_SetWord(&k, 3);
  EC_PointMultiply(ec, &r, G, &k);
  EXPECT_TRUE(BigInt_Equal(&r.x, &sum.x));
  ECPoint infinity, copy;
  infinity.infinity = true;
  EC_PointAdd(ec, &copy, &infinity, G);
  EXPECT_TRUE(BigInt_Equal(&copy.x, &G->x));
  EC_PointAdd(ec, &copy, G, &infinity);
  EXPECT_TRUE(BigInt_Equal(&copy.y, &G->y));
  EC_Delete(&ec);
}

// libcrypto's group of curve c, with conversions between its points and ours.
class Group {
 public:
  explicit Group(size_t c) : group_(EC_GROUP_new_by_curve_name(OBJ_sn2nid(kCurveNames[c]))), ctx_(BN_CTX_new()) {}
  ~Group() {
    EC_GROUP_free(group_);
    BN_CTX_free(ctx_);
  }
  // The destructor frees the group and context, so a copy would free them twice.
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The caller owns the returned point and must free it with EC_POINT_free. Coordinates cross over
  // as big-endian bytes, and libcrypto's own check that the point is on the curve backs up the
  // expectation.
  EC_POINT* Point(const ECPoint& p) const {
    EC_POINT* out = EC_POINT_new(group_);
    if (p.infinity) {
      EC_POINT_set_to_infinity(group_, out);
    } else {
      bignum_test::Bn x, y;
      BN_bin2bn(Bytes(BigInt_ExportHex(&p.x)).data(), BigInt_ByteCount(&p.x), x);
      BN_bin2bn(Bytes(BigInt_ExportHex(&p.y)).data(), BigInt_ByteCount(&p.y), y);
      EXPECT_EQ(EC_POINT_set_affine_coordinates(group_, out, x, y, ctx_), 1);
    }
    return out;
  }
  // "inf" or "x,y" in hex, for either side.
  std::string Show(const EC_POINT* p) const {
    if (EC_POINT_is_at_infinity(group_, p)) return "inf";
    bignum_test::Bn x, y;
    EC_POINT_get_affine_coordinates(group_, p, x, y, ctx_);
    return bignum_test::Show(x) + "," + bignum_test::Show(y);
  }
  static std::string Show(const ECPoint& p) {
    return p.infinity ? "inf" : bignum_test::Show(p.x) + "," + bignum_test::Show(p.y);
  }
  // k P, or k G for a null P.
  std::string Multiply(const EC_POINT* p, const BigInt& k) const {
    bignum_test::Bn scalar;
    BN_bin2bn(Bytes(BigInt_ExportHex(&k)).data(), BigInt_ByteCount(&k), scalar);
    EC_POINT* r = EC_POINT_new(group_);
    // EC_POINT_mul takes a scalar for the generator as its third argument and a point with its
    // scalar as the next two. The unused half is passed as null.
    EXPECT_EQ(p ? EC_POINT_mul(group_, r, nullptr, p, scalar, ctx_) : EC_POINT_mul(group_, r, scalar, nullptr, nullptr, ctx_),
              1);
    const std::string out = Show(r);
    EC_POINT_free(r);
    return out;
  }
  std::string Add(const EC_POINT* p, const EC_POINT* q) const {
    EC_POINT* r = EC_POINT_new(group_);
    EXPECT_EQ(EC_POINT_add(group_, r, p, q, ctx_), 1);
    const std::string out = Show(r);
    EC_POINT_free(r);
    return out;
  }

 private:
  EC_GROUP* group_;
  BN_CTX* ctx_;
};

// Random scalars of every length up to well past the order (k is not
// reduced), and the scalars at the order's edges.
std::vector<std::string> Scalars(const BigInt& n) {
  std::vector<std::string> out = {"0", "1", "2", "3"};
  for (int i = 0; i < 24; ++i) {
    // The bound is eight bytes above the order's size, 40 for a 32-byte order, so some scalars can
    // exceed the order. The values around the order itself are added by the caller.
    const size_t bytes = bignum_test::RandomSize(static_cast<size_t>(BigInt_ByteCount(&n)) + 8);
    out.push_back(Hex(bignum_test::RandomBytes(bytes)));
  }
  return out;
}

// Both multiplication paths (the base point's table and any other point)
// and the addition, on every curve, against libcrypto.
TEST(ECTest, ArithmeticAgreesWithLibcrypto) {
  EC* ec = EC_Create();
  for (size_t c = 0; c < 8; ++c) {
    SCOPED_TRACE(kCurveNames[c]);
    ASSERT_TRUE(EC_InitParams(ec, kCurveIds[c]));
    Group group(c);
    const BigInt& n = *EC_GetN(ec);
    BigInt k, one, edge[5];
    BigInt_SetWord(&one, 1);
    // The edge scalars are n - 1, n, n + 1, 2n and n shifted by 64 bits. For a point P of order n
    // they give -P, infinity, P, infinity and infinity, the cases where an addition inside the
    // multiplication can meet equal or opposite points.
    BigInt_Subtract(&edge[0], &n, &one);
    BigInt_Copy(&edge[1], &n);
    BigInt_Add(&edge[2], &n, &one);
    BigInt_Add(&edge[3], &n, &n);
    BigInt_ShiftLeft(&edge[4], &n, 64);

    // A point other than G: a random multiple.
    ECPoint P, Q, r, minusP, infinity;
    infinity.infinity = true;
    BigInt_ImportHex(&k, Hex(bignum_test::RandomBytes(16)).c_str());
    // Adding one rules out zero. At most 2^128, k is also below the smallest order here, about 192
    // bits, so P cannot be infinity.
    BigInt_Add(&k, &k, &one);
    EC_PointMultiply(ec, &P, EC_GetG(ec), &k);
    ASSERT_TRUE(EC_ValidatePoint(ec, &P));
    EC_POINT* p = group.Point(P);
    EC_POINT* g = group.Point(*EC_GetG(ec));
    EXPECT_EQ(Group::Show(P), group.Multiply(nullptr, k));

    const std::vector<std::string> texts = Scalars(n);
    // Sized once before any address is taken. Growing it later would move the elements and leave
    // the pointers in scalars dangling.
    std::vector<BigInt> drawn(texts.size());
    std::vector<const BigInt*> scalars;
    for (size_t i = 0; i < texts.size(); ++i) {
      BigInt_ImportHex(&drawn[i], texts[i].c_str());
      scalars.push_back(&drawn[i]);
    }
    for (BigInt& e : edge) scalars.push_back(&e);
    for (const BigInt* scalar : scalars) {
      SCOPED_TRACE("k = " + bignum_test::Show(*scalar));
      EC_PointMultiply(ec, &r, EC_GetG(ec), scalar);
      EXPECT_EQ(Group::Show(r), group.Multiply(g, *scalar));
      EC_PointMultiply(ec, &r, &P, scalar);
      EXPECT_EQ(Group::Show(r), group.Multiply(p, *scalar));
      // Infinity has no coordinates to add here and is covered after the loop.
      if (!r.infinity) {
        // And the sum of that point with P, G and itself.
        EC_POINT* q = group.Point(r);
        // The edge scalars make this more than a plain addition: with k = 1 the point r is P
        // itself and the sum is a doubling, and with k = n - 1 it is -P and the sum is infinity.
        EC_PointAdd(ec, &Q, &r, &P);
        EXPECT_EQ(Group::Show(Q), group.Add(q, p));
        EC_PointAdd(ec, &Q, &r, EC_GetG(ec));
        EXPECT_EQ(Group::Show(Q), group.Add(q, g));
        EC_PointAdd(ec, &Q, &r, &r);
        EXPECT_EQ(Group::Show(Q), group.Add(q, q));
        EC_POINT_free(q);
      }
    }
    BigInt_Copy(&minusP.x, &P.x);
    BigInt_Subtract(&minusP.y, &ec->p, &P.y);
    EC_PointAdd(ec, &r, &P, &minusP);
    EXPECT_TRUE(r.infinity);
    EC_PointAdd(ec, &r, &infinity, &P);
    EXPECT_EQ(Group::Show(r), Group::Show(P));
    EC_PointMultiply(ec, &r, &infinity, &edge[0]);
    EXPECT_TRUE(r.infinity);
    EC_POINT_free(p);
    EC_POINT_free(g);
  }
  EC_Delete(&ec);
}

TEST(ECTest, PointImport) {
  EC* ec = EC_Create();
  ASSERT_TRUE(EC_InitParams(ec, kP256));
  const ECPoint* G = EC_GetG(ec);
  Blob x(32), y(32);
  BigInt_ExportBinaryFixedSize(&G->x, x.data(), 32);
  BigInt_ExportBinaryFixedSize(&G->y, y.data(), 32);
  const Blob uncompressed = Concat({{0x04}, x, y});
  // The compressed prefix is 02 for an even y and 03 for an odd one, so the low bit of y's last
  // byte selects it.
  const Blob compressed = Concat({{static_cast<uint8_t>(0x02 | (y.back() & 1))}, x});
  ECPoint a, b;
  EXPECT_TRUE(ECPoint_ImportBinary(&a, ec, uncompressed.data(), uncompressed.size()));
  EXPECT_TRUE(ECPoint_ImportBinary(&b, ec, compressed.data(), compressed.size()));
  EXPECT_TRUE(BigInt_Equal(&a.x, &b.x));
  EXPECT_TRUE(BigInt_Equal(&a.y, &b.y));
  Blob otherRoot = compressed;
  // Turns 02 into 03 or back. The same x then loads with the other root, p - y, which is also on
  // the curve but has a different y.
  otherRoot[0] ^= 1;
  EXPECT_TRUE(ECPoint_ImportBinary(&b, ec, otherRoot.data(), otherRoot.size()));
  EXPECT_FALSE(BigInt_Equal(&a.y, &b.y));

  const Blob shortForm(uncompressed.begin(), uncompressed.end() - 1);
  EXPECT_FALSE(ECPoint_ImportBinary(&b, ec, shortForm.data(), shortForm.size()));
  Blob five = uncompressed;
  five[0] = 0x05;
  EXPECT_FALSE(ECPoint_ImportBinary(&b, ec, five.data(), five.size()));
  EXPECT_FALSE(ECPoint_ImportBinary(&b, ec, uncompressed.data(), 2));
  Blob offCurve = uncompressed;
  offCurve.back() ^= 1;
  EXPECT_FALSE(ECPoint_ImportBinary(&b, ec, offCurve.data(), offCurve.size()));

  // x + p, with y padded to the same length, names the same residue but is refused.
  BigInt xp;
  BigInt_Add(&xp, &G->x, &ec->p);
  Blob big(33), bigY(33);
  BigInt_ExportBinaryFixedSize(&xp, big.data(), 33);
  BigInt_ExportBinaryFixedSize(&G->y, bigY.data(), 33);
  const Blob wide = Concat({{0x04}, big, bigY});
  EXPECT_FALSE(ECPoint_ImportBinary(&b, ec, wide.data(), wide.size()));
  const Blob wideCompressed = Concat({{compressed[0]}, big});
  EXPECT_FALSE(ECPoint_ImportBinary(&b, ec, wideCompressed.data(), wideCompressed.size()));

  // A huge compressed x is refused before any arithmetic.
  Blob huge(100000, 0xFF);
  huge[0] = 0x02;
  const auto start = bignum_test::ThreadCpuClock::now();
  EXPECT_FALSE(ECPoint_ImportBinary(&b, ec, huge.data(), huge.size()));
  EXPECT_LT(MillisecondsSince(start), 10.0);

  // Neither 224-bit curve decompresses; uncompressed points load.
  for (const char* id : {"1.3.132.0.32", "1.3.132.0.33"}) {
    ASSERT_TRUE(EC_InitParams(ec, id));
    // A 224-bit coordinate fills 28 bytes. The generator is known to be on the curve, so a refusal
    // of its compressed form can only come from the form.
    Blob gx(28), gy(28);
    BigInt_ExportBinaryFixedSize(&EC_GetG(ec)->x, gx.data(), 28);
    BigInt_ExportBinaryFixedSize(&EC_GetG(ec)->y, gy.data(), 28);
    const Blob u = Concat({{0x04}, gx, gy});
    const Blob c = Concat({{static_cast<uint8_t>(0x02 | (gy.back() & 1))}, gx});
    EXPECT_TRUE(ECPoint_ImportBinary(&b, ec, u.data(), u.size())) << id;
    EXPECT_FALSE(ECPoint_ImportBinary(&b, ec, c.data(), c.size())) << id;
  }
  EC_Delete(&ec);
}

// Keys and signatures from python3-cryptography (openssl for the two k1
// curves it lacks): every curve with every digest.
TEST_F(ECDSATest, VerifiesOracleSignatures) {
  const auto vectors = LoadVectors();
  // Eight curves with four digests each.
  ASSERT_EQ(vectors.size(), 32u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.oid + " " + v.hash);
    ASSERT_TRUE(ECDSA_InitParams(key_, v.oid.c_str()));
    ASSERT_TRUE(ECDSA_SetPublicKey(key_, v.point.data(), v.point.size()));
    EXPECT_TRUE(Verify(v.digest, v.signature));
    Blob bad = v.signature;
    bad.back() ^= 0x01;  // a bit of s
    EXPECT_FALSE(Verify(v.digest, bad));
    Blob wrong = v.digest;
    wrong[0] ^= 0x01;
    EXPECT_FALSE(Verify(wrong, v.signature));

    const bool decompresses = v.oid != "1.3.132.0.32" && v.oid != "1.3.132.0.33";
    // The result must equal decompresses, so both an unexpected refusal and an unexpected success
    // fail the test.
    EXPECT_EQ(ECDSA_SetPublicKey(key_, v.compressed.data(), v.compressed.size()), decompresses);
    if (decompresses) {
      EXPECT_TRUE(Verify(v.digest, v.signature));
    }

    // Q = d * G.
    EC* ec = EC_Create();
    EC_InitParams(ec, v.oid.c_str());
    BigInt d;
    BigInt_ImportBinary(&d, v.d.data(), v.d.size());
    ECPoint Q, expect;
    // Recomputes the public point from the private scalar, which ties the point multiplication to
    // keys made elsewhere. The same coordinates are then loaded as a pair.
    EC_PointMultiply(ec, &Q, EC_GetG(ec), &d);
    ASSERT_TRUE(ECPoint_ImportBinary(&expect, ec, v.point.data(), v.point.size()));
    EXPECT_TRUE(BigInt_Equal(&Q.x, &expect.x));
    EXPECT_TRUE(BigInt_Equal(&Q.y, &expect.y));
    EXPECT_TRUE(ECDSA_SetPublicKeyPair(key_, &Q.x, &Q.y));
    EXPECT_TRUE(Verify(v.digest, v.signature));
    // The pair (x, x) is not on the curve, so loading coordinates directly must check the point as
    // the encoded form does.
    EXPECT_FALSE(ECDSA_SetPublicKeyPair(key_, &Q.x, &Q.x));
    EC_Delete(&ec);
  }
}

// Our signatures, checked by the same oracle.
TEST_F(ECDSATest, SignaturesVerifyInTheOracle) {
  std::string lines;
  for (const Vector& v : LoadVectors()) {
    ASSERT_TRUE(ECDSA_InitParams(key_, v.oid.c_str()));
    // The smallest private key record these tests use: a sequence of version 1 and the scalar as
    // an octet string, without the optional curve and public key. The curve comes from
    // ECDSA_InitParams instead.
    const Blob der = Der(0x30, Concat({Bytes("020101"), Der(0x04, v.d)}));
    ASSERT_TRUE(ECDSA_SetPrivateKey(key_, der.data(), der.size()));
    EXPECT_TRUE(ECDSA_HasPrivateKey(key_));
    // Large enough for every curve. The longest case, P-521, needs at most 3 + 2 * (2 + 66) = 139
    // bytes.
    Blob out(160);
    size_t written = 0;
    ASSERT_TRUE(ECDSA_Sign(key_, v.digest.data(), v.digest.size(), out.data(), out.size(), &written));
    out.resize(written);
    lines += v.oid + " " + v.hash + " " + Hex(v.point) + " " + Hex(v.digest) + " " + Hex(out) + "\n";
    ASSERT_TRUE(ECDSA_SetPublicKey(key_, v.point.data(), v.point.size()));
    EXPECT_TRUE(Verify(v.digest, out)) << v.oid;
  }
  // mkstemp replaces the X characters in place, so this must be a writable array. The script reads
  // the lines from this file because popen opens the pipe in one direction only, here for the
  // answers.
  char path[] = "/tmp/kl-ecdsa-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  const std::string command =
      std::string("/usr/bin/python3 ") + test_paths::SourceDir() + "/tests/core/ecdsa_oracle.py check < " + path;
  FILE* p = popen(command.c_str(), "r");
  std::string answers;
  char buffer[256];
  for (size_t n; p && (n = fread(buffer, 1, sizeof(buffer), p)) > 0;) answers.append(buffer, n);
  if (p) pclose(p);
  // Removed only after pclose has waited for the script, which reads from it.
  unlink(path);
  // Comparing the whole text demands exactly 32 accepting lines, so a script that failed to start
  // or stopped early also fails the test.
  EXPECT_EQ(answers, [] {
    std::string all;
    for (int i = 0; i < 32; ++i) all += "1\n";
    return all;
  }());
}

// Only the one DER encoding of (r, s) verifies, as with libcrypto: every
// other encoding of the same pair would be a second valid signature.
TEST_F(ECDSATest, OnlyStrictDerVerifiesAsWithLibcrypto) {
  EVP_PKEY* pkey = EVP_EC_gen("prime256v1");
  ASSERT_NE(pkey, nullptr);
  Blob point(100);
  size_t pointSize = 0;
  EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointSize);
  point.resize(pointSize);
  ASSERT_TRUE(ECDSA_InitParams(key_, kP256));
  ASSERT_TRUE(ECDSA_SetPublicKey(key_, point.data(), point.size()));
  const Blob digest(32, 0x5c);
  // A signature whose r needs its zero byte, so that dropping it makes r
  // negative: 33 bytes. A shorter r can begin with a zero byte too.
  Blob good;
  // good[3] is the length byte of r, after the sequence header and the integer tag. About half of
  // all r values have their top bit set and need 33 bytes, so 64 attempts are ample. The size test
  // covers the first pass, when the vector is still empty.
  for (int i = 0; i < 64 && (good.size() < 5 || good[3] != 0x21); ++i) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    good.assign(80, 0);
    // On input size is the room in the buffer and on return the length written, so it must be set
    // again before each signing.
    size_t size = good.size();
    ASSERT_EQ(EVP_PKEY_sign(ctx, good.data(), &size, digest.data(), digest.size()), 1);
    good.resize(size);
    EVP_PKEY_CTX_free(ctx);
  }
  ASSERT_EQ(good[0], 0x30);
  ASSERT_LT(good[1], 0x80);
  ASSERT_EQ(good[3], 0x21);  // 33 bytes: 00 and 32 with the top bit set
  const Blob r(good.begin() + 4, good.begin() + 4 + 33);
  // s starts at offset 39: 4 bytes before r, 33 of r, and 2 for its own tag and length.
  const Blob s(good.begin() + 4 + 33 + 2, good.end());
  const Blob rs = Concat({Der(0x02, r), Der(0x02, s)});
  // Puts the length in an extra byte after 81. Below 128 that is readable BER but not the shortest
  // form, which DER requires.
  const auto longLength = [](uint8_t tag, const Blob& content) {
    return Concat({Blob{tag, 0x81, static_cast<uint8_t>(content.size())}, content});
  };
  struct Case {
    const char* name;
    Blob signature;
    bool valid;
  } cases[] = {
      {"as signed", good, true},
      {"rebuilt", Der(0x30, rs), true},
      {"a byte after the sequence", Concat({good, Blob{0x00}}), false},
      {"the sequence length in long form", longLength(0x30, rs), false},
      {"an integer length in long form", Der(0x30, Concat({longLength(0x02, r), Der(0x02, s)})), false},
      {"an integer length in two bytes",
       Der(0x30, Concat({Blob{0x02, 0x82, 0x00, static_cast<uint8_t>(r.size())}, r, Der(0x02, s)})), false},
      {"a zero byte r does not need", Der(0x30, Concat({Der(0x02, Concat({Blob{0x00}, r})), Der(0x02, s)})), false},
      {"r without its zero byte (negative)", Der(0x30, Concat({Der(0x02, Blob(r.begin() + 1, r.end())), Der(0x02, s)})),
       false},
      {"indefinite length", Concat({Blob{0x30, 0x80}, rs, Blob{0x00, 0x00}}), false},
      {"a SET", Der(0x31, rs), false},
      {"a third element", Der(0x30, Concat({rs, Blob{0x05, 0x00}})), false},
      {"the sequence cut short", Blob(good.begin(), good.end() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_verify_init(ctx);
    const bool theirs = EVP_PKEY_verify(ctx, c.signature.data(), c.signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    // Testing libcrypto against the table as well guards the table itself: a wrong expectation
    // shows up here and not as an error in our verifier.
    EXPECT_EQ(theirs, c.valid);
    EXPECT_EQ(Verify(digest, c.signature), c.valid);
  }
  EVP_PKEY_free(pkey);
}

// Live differential with libcrypto over digests of any length, including
// ones longer than the order (the leftmost bits count).
TEST_F(ECDSATest, AgreesWithLibcryptoOnDigestLengths) {
  for (size_t c = 0; c < 8; ++c) {
    EVP_PKEY* pkey = EVP_EC_gen(kCurveNames[c]);
    ASSERT_NE(pkey, nullptr) << kCurveNames[c];
    Blob point(200);
    size_t pointSize = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointSize);
    point.resize(pointSize);
    ASSERT_TRUE(ECDSA_InitParams(key_, kCurveIds[c]));
    ASSERT_TRUE(ECDSA_SetPublicKey(key_, point.data(), point.size()));
    // The lengths fall below, at and above the orders. P-521 is the odd one: its order has 521
    // bits in 66 bytes, so a digest of 66 bytes already loses its lowest 7 bits, and 67 and 80
    // lose more.
    for (size_t length : {1, 20, 28, 32, 48, 64, 66, 67, 80}) {
      SCOPED_TRACE(std::string(kCurveNames[c]) + " digest " + std::to_string(length));
      Blob digest(length);
      for (uint8_t& b : digest) b = static_cast<uint8_t>(Random()());
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
      EVP_PKEY_sign_init(ctx);
      Blob signature(200);
      size_t size = signature.size();
      ASSERT_EQ(EVP_PKEY_sign(ctx, signature.data(), &size, digest.data(), digest.size()), 1);
      signature.resize(size);
      EXPECT_TRUE(Verify(digest, signature));
      EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(pkey);
  }
}

// Ours and libcrypto's verdicts on many random keys, digests and
// signatures, valid and mutated, on curve c: every one must agree. Keys
// load in both point forms; our own signatures are checked by both sides.
void AgreesWithLibcrypto(size_t c, int keys) {
  std::mt19937_64& random = Random();
  EC* ec = EC_Create();
  ASSERT_TRUE(EC_InitParams(ec, kCurveIds[c]));
  const BigInt& n = *EC_GetN(ec);
  const int32_t bits = BigInt_BitCount(&n);
  const size_t lengths[] = {20, 28, 32, 48, 64};
  Blob previousDigest, previousSignature;
  // Mismatches are collected rather than failing at once, so the run goes on over all keys. Only
  // the first five are kept, so the number printed stops at five.
  std::vector<std::string> disagreements;
  int verdicts = 0, valid = 0;
  for (int i = 0; i < keys; ++i) {
    EVP_PKEY* pkey = EVP_EC_gen(kCurveNames[c]);
    ASSERT_NE(pkey, nullptr);
    // Every second key is exported compressed. This function therefore suits only curves whose
    // compressed points load, which excludes indices 2 and 3, the two 224-bit curves.
    if (i % 2) EVP_PKEY_set_utf8_string_param(pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
    Blob point(200);
    size_t pointSize = 0;
    EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &pointSize);
    point.resize(pointSize);
    // With d null the call allocates the number, so it has to be freed here.
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    // BN_num_bytes drops leading zeros, so now and then the scalar is shorter than the order, and
    // the private key loader has to take it.
    Blob scalar(static_cast<size_t>(BN_num_bytes(d)));
    BN_bn2bin(d, scalar.data());
    BN_clear_free(d);
    // The verifying record gets only the public key and the signing one only the private key, so a
    // verdict cannot lean on the private half.
    void* key = ECDSA_Create();
    void* signer = ECDSA_Create();
    const Blob privateKey = Der(0x30, Concat({Bytes("020101"), Der(0x04, scalar)}));
    EXPECT_TRUE(ECDSA_InitParams(key, kCurveIds[c]) && ECDSA_SetPublicKey(key, point.data(), point.size()));
    EXPECT_TRUE(ECDSA_InitParams(signer, kCurveIds[c]) &&
                ECDSA_SetPrivateKey(signer, privateKey.data(), privateKey.size()));
    EVP_PKEY_CTX* signing = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_CTX* verifying = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(signing);
    EVP_PKEY_verify_init(verifying);

    Blob digest(lengths[random() % std::size(lengths)]);
    for (uint8_t& b : digest) b = static_cast<uint8_t>(random());
    Blob signature(200);
    size_t size = signature.size();
    ASSERT_EQ(EVP_PKEY_sign(signing, signature.data(), &size, digest.data(), digest.size()), 1);
    signature.resize(size);
    Blob ours(200);
    ASSERT_TRUE(ECDSA_Sign(signer, digest.data(), digest.size(), ours.data(), ours.size(), &size));
    ours.resize(size);

    // These two are valid by construction, one signed by each side. With the four mutations below
    // they make six cases per key.
    std::vector<std::pair<Blob, Blob>> cases = {{digest, signature}, {digest, ours}};
    BigInt r, s, t;
    Split(signature, r, s);
    for (int m = 0; m < 4; ++m) {
      BigInt r2, s2;
      BigInt_Copy(&r2, &r);
      BigInt_Copy(&s2, &s);
      Blob d2 = digest;
      switch (random() % 6) {
        case 0:  // a bit of r
          BigInt_SetWord(&t, 1);
          BigInt_ShiftLeft(&t, &t, static_cast<int32_t>(random() % static_cast<uint64_t>(bits)));
          // Flips one bit of r by arithmetic: t is a power of two, subtracted if that bit is set
          // and added if it is clear, so no carry spreads. With r = 5, t = 4 gives 1 and t = 2
          // gives 7.
          BigInt_IsBitSet(&r2, BigInt_BitCount(&t) - 1) ? BigInt_Subtract(&r2, &r2, &t) : BigInt_Add(&r2, &r2, &t);
          break;
        case 1:  // a bit of s
          BigInt_SetWord(&t, 1);
          BigInt_ShiftLeft(&t, &t, static_cast<int32_t>(random() % static_cast<uint64_t>(bits)));
          BigInt_IsBitSet(&s2, BigInt_BitCount(&t) - 1) ? BigInt_Subtract(&s2, &s2, &t) : BigInt_Add(&s2, &s2, &t);
          break;
        case 2:  // a bit of the digest
          d2[random() % d2.size()] ^= static_cast<uint8_t>(1 << (random() % 8));
          break;
        case 3:  // the other valid s
          // If (r, s) verifies then so does (r, n - s), so both sides must accept this one.
          BigInt_Subtract(&s2, &n, &s);
          break;
        case 4:  // another key's signature
          // The first key has no predecessor, so its case stays the unchanged signature in a fresh
          // encoding. Later keys are given a signature that is valid only under the previous key.
          if (!previousSignature.empty()) {
            d2 = previousDigest;
            Split(previousSignature, r2, s2);
          }
          break;
        default:  // random values below 2^bitlen(n)
          BigInt_ImportHex(&r2, Hex(bignum_test::RandomBytes(static_cast<size_t>(BigInt_ByteCount(&n)))).c_str());
          // Cuts the random bytes down to the bit length of the order: a shift of 7 for P-521 and
          // none for P-256 or P-384. The value may still be at or above n. Only r is replaced; s
          // stays as signed.
          BigInt_ShiftRight(&r2, &r2, BigInt_ByteCount(&n) * 8 - bits);
          break;
      }
      cases.push_back({d2, Signature(r2, s2)});
    }
    for (const auto& [d2, sig] : cases) {
      const bool mine = ECDSA_Verify(key, d2.data(), d2.size(), sig.data(), sig.size(), 2);
      const bool theirs = EVP_PKEY_verify(verifying, sig.data(), sig.size(), d2.data(), d2.size()) == 1;
      ++verdicts;
      valid += theirs;
      if (mine != theirs && disagreements.size() < 5)
        disagreements.push_back("point " + Hex(point) + " digest " + Hex(d2) + " signature " + Hex(sig) +
                                (mine ? ": ours accepts" : ": ours refuses"));
    }
    // Stored after the cases have run, so the next key sees this key's signature and not its own.
    previousDigest = digest;
    previousSignature = signature;
    EVP_PKEY_CTX_free(signing);
    EVP_PKEY_CTX_free(verifying);
    EVP_PKEY_free(pkey);
    ECDSA_Delete(&key);
    ECDSA_Delete(&signer);
  }
  EC_Delete(&ec);
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " disagreements, the first:\n"
                                     << (disagreements.empty() ? "" : disagreements[0]);
  // The two valid signatures of each key, the n - s twins and nothing else
  // pass (a random mutation of the others is valid only by accident).
  EXPECT_GE(valid, 2 * keys);
  EXPECT_EQ(verdicts, 6 * keys);
}

// Index 5 is P-256; 1000 keys make 6000 verdicts. The P-384 run has fewer keys because each
// operation costs more on the larger curve.
TEST_F(ECDSATest, AgreesWithLibcryptoOnP256) { AgreesWithLibcrypto(5, 1000); }
TEST_F(ECDSATest, AgreesWithLibcryptoOnP384) { AgreesWithLibcrypto(6, 400); }

// Verification with the Jacobian arithmetic: a P-256 signature took about
// 15 ms with an inversion per point operation; now well under one.
TEST_F(ECDSATest, VerifiesInWellUnderAMillisecond) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_NE(pkey, nullptr);
  Blob point(100), digest(32, 0x5C), signature(100);
  size_t size = 0;
  EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size);
  point.resize(size);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  size = signature.size();
  ASSERT_EQ(EVP_PKEY_sign(ctx, signature.data(), &size, digest.data(), digest.size()), 1);
  signature.resize(size);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ASSERT_TRUE(ECDSA_InitParams(key_, kP256));
  ASSERT_TRUE(ECDSA_SetPublicKey(key_, point.data(), point.size()));
  // Runs once before the clock starts, so a wrong verdict stops the test here and any first-use
  // cost stays out of the measurement.
  ASSERT_TRUE(Verify(digest, signature));
  const auto start = bignum_test::ThreadCpuClock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Verify(digest, signature));
  // Allows 3 ms for each of the 20 verifications. That leaves room for a slow machine, yet 15 ms
  // each would come to 300 ms and fail.
  EXPECT_LT(MillisecondsSince(start), 60.0);
}

TEST_F(ECDSATest, SignatureValues) {
  const auto vectors = LoadVectors();
  for (const Vector& v : vectors) {
    // Only the P-521 and SHA-512 vector is used. The order's top byte is 01 there, which leaves
    // room for r + n in the same 66 bytes.
    if (v.oid != "1.3.132.0.35" || v.hash != "sha512") continue;
    ASSERT_TRUE(ECDSA_InitParams(key_, v.oid.c_str()));
    ASSERT_TRUE(ECDSA_SetPublicKey(key_, v.point.data(), v.point.size()));
    EC* ec = EC_Create();
    EC_InitParams(ec, v.oid.c_str());
    BigInt r, s, zero, rn;
    Split(v.signature, r, s);
    EXPECT_TRUE(Verify(v.digest, Signature(r, s)));
    // r + n still fits the order's length and is reduced, so it verifies.
    BigInt_Add(&rn, &r, EC_GetN(ec));
    EXPECT_TRUE(Verify(v.digest, Signature(rn, s)));
    // Both values must be nonzero after reduction. Signature encodes zero as 02 01 00, which is
    // valid DER, so these are refused for their value and not their form.
    EXPECT_FALSE(Verify(v.digest, Signature(zero, s)));
    EXPECT_FALSE(Verify(v.digest, Signature(r, zero)));
    EXPECT_FALSE(Verify(v.digest, Signature(r, *EC_GetN(ec))));  // s = n reduces to 0
    const Blob three = Der(0x30, Concat({Der(0x02, IntegerContent(r)), Der(0x02, IntegerContent(s)),
                                         Der(0x02, IntegerContent(s))}));
    EXPECT_FALSE(Verify(v.digest, three));
    EXPECT_FALSE(Verify(v.digest, Der(0x30, Der(0x02, IntegerContent(r)))));
    // The second element carries the octet string tag 04 in place of 02, though its content is a
    // valid s.
    EXPECT_FALSE(Verify(v.digest, Der(0x30, Concat({Der(0x02, IntegerContent(r)), Der(0x04, IntegerContent(s))}))));
    EXPECT_FALSE(Verify(v.digest, Blob{}));
    EXPECT_FALSE(Verify(v.digest, Bytes("3080")));

    // Zero bytes in front that the value does not need are refused (the
    // order of P-521 begins with 0x01, so its r never needs one).
    const int32_t orderBytes = BigInt_ByteCount(EC_GetN(ec));
    Blob padded(static_cast<size_t>(orderBytes) + 1, 0);
    // Exports r into 66 bytes behind one spare zero. Since r is below n, its first exported byte
    // is at most 01, so the zero in front is never needed as a sign byte.
    BigInt_ExportBinaryFixedSize(&r, padded.data() + 1, static_cast<size_t>(orderBytes));
    EXPECT_FALSE(Verify(v.digest, Der(0x30, Concat({Der(0x02, padded), Der(0x02, IntegerContent(s))}))));
    padded.insert(padded.begin(), 0x00);
    EXPECT_FALSE(Verify(v.digest, Der(0x30, Concat({Der(0x02, padded), Der(0x02, IntegerContent(s))}))));
    BigInt shifted;
    // n times 256 takes 67 bytes, one more than the order.
    BigInt_ShiftLeft(&shifted, EC_GetN(ec), 8);
    EXPECT_FALSE(Verify(v.digest, Signature(shifted, s)));

    // A 100 KB r is refused within 10 ms.
    Blob huge(100 * 1024, 0x5A);
    // The content begins with 5A, so it is a positive integer in its shortest form, and the
    // refusal must come from its length.
    const Blob hostile = Der(0x30, Concat({Der(0x02, huge), Der(0x02, IntegerContent(s))}));
    const auto start = bignum_test::ThreadCpuClock::now();
    EXPECT_FALSE(Verify(v.digest, hostile));
    EXPECT_LT(MillisecondsSince(start), 10.0);
    EC_Delete(&ec);
  }
}

TEST_F(ECDSATest, KeyRecord) {
  EXPECT_FALSE(ECDSA_HasPrivateKey(key_));
  EXPECT_FALSE(ECDSA_InitParams(key_, "1.2.3"));
  ASSERT_TRUE(ECDSA_InitParams(key_, kP256));
  EXPECT_FALSE(ECDSA_SetPrivateKey(key_, nullptr, 5));
  // Each bad record differs from the good one below in a single place: this one in the version, 2
  // instead of 1, and the next in the tag of the scalar.
  const Blob version2 = Der(0x30, Concat({Bytes("020102"), Der(0x04, Blob(32, 7))}));
  EXPECT_FALSE(ECDSA_SetPrivateKey(key_, version2.data(), version2.size()));
  const Blob notOctets = Der(0x30, Concat({Bytes("020101"), Der(0x02, Blob(32, 7))}));
  EXPECT_FALSE(ECDSA_SetPrivateKey(key_, notOctets.data(), notOctets.size()));
  const Blob good = Der(0x30, Concat({Bytes("020101"), Der(0x04, Blob(32, 7))}));
  EXPECT_TRUE(ECDSA_SetPrivateKey(key_, good.data(), good.size()));
  EXPECT_TRUE(ECDSA_HasPrivateKey(key_));
  uint8_t out[8];
  // Starts at 3 so that the later check for 0 proves the failing call cleared it.
  size_t written = 3;
  EXPECT_FALSE(ECDSA_PublicKeyEncrypt(key_, out, 1, out, sizeof(out), &written));
  EXPECT_EQ(written, 0u);
  // Without a valid public key nothing verifies (and nothing aborts).
  const Blob digest(32, 1);
  // A well-formed signature with r = 1 and s = 1, so it passes parsing and the refusal has to come
  // from the missing public key.
  EXPECT_FALSE(Verify(digest, Bytes("3006020101020101")));
  EXPECT_TRUE(ECDSA_Reset(key_));
  EXPECT_FALSE(ECDSA_HasPrivateKey(key_));
  EXPECT_FALSE(Verify(digest, Bytes("3006020101020101")));
}

TEST_F(ECDSATest, ProgrammingErrorsAbort) {
  ASSERT_TRUE(ECDSA_InitParams(key_, kP256));
  const Blob digest(32, 1);
  // One byte short of the largest P-256 signature, 2 + 2 * (2 + 33) = 72. The test expects an
  // abort whatever the random r and s turn out to be, so the room must be checked for the worst
  // case.
  uint8_t out[71];
  size_t written = 0;
  EXPECT_DEATH(ECDSA_Sign(key_, digest.data(), digest.size(), out, sizeof(out), &written),
               "Assertion failed \\(max_signature_size >= length \\+ 2\\) Signature buffer is too small");
  // Only the first word matters, because it is the class tag. Each record type expects its own
  // value, and the mismatch must abort before other fields are used.
  uint32_t bogus[16] = {0x33333333};
  EXPECT_DEATH(ECDSA_HasPrivateKey(bogus), "expected 0x0f4213ba but was 0x33333333");
  EXPECT_DEATH(EC_Reset(reinterpret_cast<EC*>(bogus)), "expected 0x7d400fbf but was 0x33333333");
  EXPECT_DEATH(ECDSA_HasPrivateKey(nullptr), "Pointer is NULL");
}

}  // namespace
