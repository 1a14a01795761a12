/*
 * Checks the RSA key loading, signing, verification and encryption functions against OpenSSL, both
 * its command-line tool and libcrypto. The suite prepares keys of four sizes once, with their
 * encodings, numbers and signatures, and each fixture test loads them into a fresh handle.
 * Malformed signatures come from padded blocks built by hand and raised to the private exponent
 * with libcrypto's big numbers, so that just the block differs from a good signature. Malformed
 * keys are put together from small DER builders. The differential tests at the end make their own
 * random keys and compare verdicts with libcrypto one by one.
 */
#include "core/rsa.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/authenticateflag.h"
#include "core/bigint.h"
#include "tests/core/bignum_oracle.h"
#include "tests/core/test_util.h"

namespace {

using bignum_test::Bytes;
using bignum_test::MillisecondsSince;
using Blob = std::vector<uint8_t>;

using test_util::Shell;

// A file that cannot be opened gives an empty blob, so a failed openssl command shows up later as
// a wrong size or a refused key.
Blob ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Blob((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Blob& data) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Each name serves as an openssl dgst option, a libcrypto digest name and a key of the signatures
// map, so it must be valid in all three places.
const char* const kDigests[] = {"sha1", "sha256", "sha384", "sha512"};

// The buffer starts at the largest digest size and is cut to what libcrypto wrote, for example 20
// bytes for sha1 and 32 for sha256.
Blob Digest(const char* name, const Blob& data) {
  Blob out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_get_digestbyname(name), nullptr);
  out.resize(size);
  return out;
}

// One key with its encodings, numbers and signatures made by openssl dgst.
struct Key {
  int bits = 0;
  std::string pem;
  // The same key in four DER forms: the public key with its algorithm identifier, the bare public
  // key, the private key with its algorithm identifier, and the bare private key.
  Blob spki, pkcs1, pkcs8, pkcs1Private;
  // Big-endian with no leading zero bytes, so n.size() is the k of the tests: 256 for a 2048-bit
  // key.
  Blob n, d;
  std::map<std::string, Blob> signatures;  // by digest name, over kMessage
};

// Written to a file for the openssl tool and hashed in memory by Digest. Both must see the same
// eleven bytes, with no newline at the end.
const Blob kMessage = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 't', 'e', 'x', 't'};

class RSATest : public testing::Test {
 protected:
  // Runs once for the suite. Tests pick keys by index, so the order of sizes matters: 0 is 1024
  // bits, 1 is 2048, 2 is 4096 and 3 is 8192.
  static void SetUpTestSuite() {
    // This has to be a writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kl-rsa-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    WriteFile(dir_ + "/message", kMessage);
    for (int bits : {1024, 2048, 4096, 8192}) {
      Key key;
      key.bits = bits;
      key.pem = dir_ + "/" + std::to_string(bits) + ".pem";
      // Generating an 8192-bit key can take many seconds, so this one is copied from the source
      // tree.
      if (bits == 8192) {
        Shell(std::string("cp ") + test_paths::SourceDir() + "/tests/core/rsa8192_key.pem " + key.pem);
      } else {
        Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + key.pem +
              " 2>/dev/null");
      }
      const std::string base = dir_ + "/" + std::to_string(bits);
      Shell("openssl pkey -in " + key.pem + " -pubout -outform DER -out " + base + ".spki 2>&1");
      Shell("openssl rsa -in " + key.pem + " -RSAPublicKey_out -outform DER -out " + base + ".pkcs1 2>&1");
      Shell("openssl pkey -in " + key.pem + " -outform DER -out " + base + ".pkcs8 2>&1");
      Shell("openssl rsa -in " + key.pem + " -traditional -outform DER -out " + base + ".rsa 2>&1");
      key.spki = ReadFile(base + ".spki");
      key.pkcs1 = ReadFile(base + ".pkcs1");
      key.pkcs8 = ReadFile(base + ".pkcs8");
      key.pkcs1Private = ReadFile(base + ".rsa");
      for (const char* digest : kDigests) {
        const std::string sig = base + "." + digest + ".sig";
        Shell(std::string("openssl dgst -") + digest + " -sign " + key.pem + " -out " + sig + " " + dir_ + "/message");
        key.signatures[digest] = ReadFile(sig);
      }
      FILE* f = fopen(key.pem.c_str(), "r");
      EVP_PKEY* pkey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
      if (f) fclose(f);
      ASSERT_NE(pkey, nullptr) << key.pem;
      // Takes n and d out of the parsed key. A null value makes libcrypto allocate the number,
      // which then has to be freed here.
      for (auto [name, out] : {std::pair{OSSL_PKEY_PARAM_RSA_N, &key.n}, std::pair{OSSL_PKEY_PARAM_RSA_D, &key.d}}) {
        BIGNUM* value = nullptr;
        EVP_PKEY_get_bn_param(pkey, name, &value);
        out->resize(static_cast<size_t>(BN_num_bytes(value)));
        BN_bn2bin(value, out->data());
        BN_clear_free(value);
      }
      EVP_PKEY_free(pkey);
      keys_.push_back(std::move(key));
    }
  }
  static void TearDownTestSuite() {
    Shell("rm -rf " + dir_);
    keys_.clear();
  }
  // The authentication switch outlives a test, so it is turned on again each time in case an
  // earlier test left it off.
  void SetUp() override {
    Authenticate_SetEnabled(true);
    rsa_ = RSA_Create();
  }
  void TearDown() override { RSA_Delete(&rsa_); }

  // EM^d mod n as a k-byte signature, for blocks the tamper table builds.
  static Blob RawSign(const Key& key, const Blob& em) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* m = BN_bin2bn(em.data(), static_cast<int>(em.size()), nullptr);
    BIGNUM* n = BN_bin2bn(key.n.data(), static_cast<int>(key.n.size()), nullptr);
    BIGNUM* d = BN_bin2bn(key.d.data(), static_cast<int>(key.d.size()), nullptr);
    BIGNUM* s = BN_new();
    // The block begins with a zero byte, which keeps m below n; a larger value would be reduced
    // and the block lost.
    BN_mod_exp(s, m, d, n, ctx);
    Blob out(key.n.size());
    // Pads with zeros on the left to k bytes. A small result thus keeps its leading zero, which
    // the search for such a signature depends on.
    BN_bn2binpad(s, out.data(), static_cast<int>(out.size()));
    for (BIGNUM* b : {m, n, d, s}) BN_clear_free(b);
    BN_CTX_free(ctx);
    return out;
  }

  // 00 01 FF.. 00 T, k bytes.
  static Blob Block(const Key& key, const Blob& t, size_t ffCount = 0) {
    const size_t k = key.n.size();
    Blob em = {0x00, 0x01};
    // With ffCount at zero the padding fills the block: k = 256 and a 51-byte T give 256 - 51 - 3
    // = 202 bytes of FF. T must then be at most k - 3 bytes, or the unsigned subtraction wraps.
    em.insert(em.end(), ffCount ? ffCount : k - t.size() - 3, 0xFF);
    em.push_back(0x00);
    em.insert(em.end(), t.begin(), t.end());
    return em;
  }

  // Form 2 expects a DigestInfo, the digest behind its algorithm identifier, after the padding;
  // form 1 expects the bare digest.
  bool Verify(const Blob& digest, const Blob& signature, int form = 2) {
    return RSA_Verify(rsa_, digest.data(), digest.size(), signature.data(), signature.size(), form);
  }

  static std::string dir_;
  // Filled once and shared by the tests, which only read it.
  static std::vector<Key> keys_;
  void* rsa_ = nullptr;
};

std::string RSATest::dir_;
std::vector<Key> RSATest::keys_;

// Both public encodings go through the same loading function. A good signature must pass and must
// stop passing after a single flipped bit in either the signature or the digest.
TEST_F(RSATest, VerifiesOpensslSignatures) {
  for (const Key& key : keys_) {
    for (const Blob* der : {&key.spki, &key.pkcs1}) {
      ASSERT_TRUE(RSA_SetPublicKey(rsa_, der->data(), der->size())) << key.bits;
      EXPECT_FALSE(RSA_HasPrivateKey(rsa_));
      for (const char* name : kDigests) {
        SCOPED_TRACE(std::to_string(key.bits) + " " + name);
        const Blob digest = Digest(name, kMessage);
        Blob signature = key.signatures.at(name);
        // Also catches an openssl command that failed and left no signature.
        ASSERT_EQ(signature.size(), key.n.size());
        const auto start = bignum_test::ThreadCpuClock::now();
        EXPECT_TRUE(Verify(digest, signature));
        if (key.bits == 8192) std::printf("8192-bit verification: %.2f ms\n", MillisecondsSince(start));
        signature[signature.size() / 2] ^= 0x01;
        EXPECT_FALSE(Verify(digest, signature));
        // A second XOR with the same bit restores the signature for the checks that follow.
        signature[signature.size() / 2] ^= 0x01;
        Blob wrong = digest;
        wrong[0] ^= 0x80;
        EXPECT_FALSE(Verify(wrong, signature));
        // The block holds a DigestInfo, so the form that wants a bare digest has to refuse it.
        EXPECT_FALSE(Verify(digest, signature, 1));
      }
    }
  }
}

// Each case is signed with the real private key, so the exponentiation gives back exactly the
// block built here and the verdict rests on the block check alone.
TEST_F(RSATest, TamperTable) {
  const Key& key = keys_[1];  // 2048 bits
  ASSERT_TRUE(RSA_SetPublicKey(rsa_, key.spki.data(), key.spki.size()));
  const Blob digest = Digest("sha256", kMessage);
  const Blob sha1 = Digest("sha1", kMessage);
  // The 19 bytes in front of a SHA-256 digest. The outer length 0x31 is 49, the 17 bytes after it
  // plus the 32 of the digest; the final 04 20 announces an octet string of 32 bytes.
  const Blob prefix = Bytes("3031300D060960864801650304020105000420");
  // Leaving out the two bytes of the NULL lowers both sequence lengths by two, 0x31 to 0x2F and
  // 0x0D to 0x0B. This form is accepted too.
  const Blob prefixNoNull = Bytes("302F300B0609608648016503040201" "0420");
  Blob info = prefix;
  info.insert(info.end(), digest.begin(), digest.end());
  Blob infoNoNull = prefixNoNull;
  infoNoNull.insert(infoNoNull.end(), digest.begin(), digest.end());

  struct Case {
    const char* name;
    Blob em;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"valid", Block(key, info), true});
  cases.push_back({"without NULL parameters", Block(key, infoNoNull), true});
  Blob fe = Block(key, info);
  // Index 10 lies well inside the padding, which covers indexes 2 to 203 here.
  fe[10] = 0xFE;
  cases.push_back({"FE in the padding", fe, false});
  Blob trailing = info;
  // Block takes two bytes off the padding to make room, so the block stays k bytes long and the
  // extra bytes are its one defect.
  trailing.insert(trailing.end(), {0xAB, 0xCD});
  cases.push_back({"bytes after the DigestInfo", Block(key, trailing), false});
  Blob eight = {0x00, 0x01};
  // Eight FF bytes satisfy the minimum padding, and 256 - 11 - 51 = 194 zero bytes follow the
  // separator. A check that looked for the DigestInfo at the end of the block without requiring
  // full padding would accept this.
  eight.insert(eight.end(), 8, 0xFF);
  eight.push_back(0x00);
  eight.insert(eight.end(), key.n.size() - eight.size() - info.size(), 0x00);
  eight.insert(eight.end(), info.begin(), info.end());
  cases.push_back({"garbage before the DigestInfo", eight, false});
  Blob shortPad = Block(key, info);
  // The index is 256 - 51 - 2 = 203. What follows the first separator then starts with a stray
  // zero instead of the DigestInfo.
  shortPad[shortPad.size() - info.size() - 2] = 0x00;  // last FF becomes a second separator
  cases.push_back({"padding ends early", shortPad, false});
  Blob sha1Oid = Bytes("3031300D06052B0E03021A05000420");
  sha1Oid.insert(sha1Oid.end(), digest.begin(), digest.end());
  // Both lengths are corrected, to 45 outside and 9 inside, so the structure is well formed and
  // the remaining mismatch is a SHA-1 identifier with a 32-byte digest.
  sha1Oid[1] = static_cast<uint8_t>(sha1Oid.size() - 2);
  sha1Oid[3] = 0x09;
  cases.push_back({"SHA-1 identifier with 32 bytes", Block(key, sha1Oid), false});
  // Here the NULL carries two content bytes, and the enclosing lengths are raised by two to agree
  // with it.
  Blob params = Bytes("3033300F06096086480165030402010502" "0000" "0420");
  params.insert(params.end(), digest.begin(), digest.end());
  cases.push_back({"parameters other than NULL", Block(key, params), false});
  // Writes the length 49 as 81 31 instead of 31. DER allows just the shortest form, and accepting
  // others would let several blocks stand for one digest.
  Blob longForm = {0x30, 0x81, 0x31};
  longForm.insert(longForm.end(), info.begin() + 2, info.end());
  cases.push_back({"long length form", Block(key, longForm), false});
  Blob type2 = Block(key, info);
  // Type 2 marks the block of an encryption, not of a signature.
  type2[1] = 0x02;
  cases.push_back({"block type 2", type2, false});

  for (const Case& c : cases) {
    EXPECT_EQ(Verify(digest, RawSign(key, c.em)), c.ok) << c.name;
  }

  // Form 1: the bare digest after the padding.
  EXPECT_TRUE(Verify(sha1, RawSign(key, Block(key, sha1)), 1));
  Blob sha1Info = Bytes("3021300906052B0E03021A05000414");
  sha1Info.insert(sha1Info.end(), sha1.begin(), sha1.end());
  // One signature, two verdicts: the DigestInfo is wrong for form 1 and right for form 2 on the
  // next line.
  EXPECT_FALSE(Verify(sha1, RawSign(key, Block(key, sha1Info)), 1));
  EXPECT_TRUE(Verify(sha1, RawSign(key, Block(key, sha1Info)), 2));
  // Form 1 with digests that leave eight and seven FF bytes of padding.
  const size_t k = key.n.size();
  // Two header bytes and the separator leave k - 3 bytes for padding and content. Content of k -
  // 11 bytes leaves eight FF bytes, the minimum in PKCS#1, and k - 10 leaves seven.
  const Blob fill8(k - 11, 0x5A), fill7(k - 10, 0x5A);
  EXPECT_TRUE(Verify(fill8, RawSign(key, Block(key, fill8)), 1));
  EXPECT_FALSE(Verify(fill7, RawSign(key, Block(key, fill7)), 1));
  // An unknown digest size has no DigestInfo.
  const Blob odd(24, 0x33);
  // No supported digest has 24 bytes, so form 2 has no identifier to expect, while form 1 compares
  // the bytes without needing one.
  EXPECT_FALSE(Verify(odd, RawSign(key, Block(key, odd)), 2));
  EXPECT_TRUE(Verify(odd, RawSign(key, Block(key, odd)), 1));

  // Signature values of n or more.
  EXPECT_FALSE(Verify(digest, key.n));
  Blob above = key.n;
  above.back() += 1;
  EXPECT_FALSE(Verify(digest, above));
  Blob longer = key.n;
  longer.insert(longer.begin(), 0x01);
  EXPECT_FALSE(Verify(digest, longer));
  // More than k bytes is refused even when the extra bytes are zeros.
  Blob padded = key.signatures.at("sha256");
  padded.insert(padded.begin(), 3, 0x00);
  EXPECT_FALSE(Verify(digest, padded));
  EXPECT_FALSE(Verify(digest, Blob{}));
}

// RFC 8017 wants exactly k bytes: "00" and a valid signature of a 2048-bit
// key (257 bytes) is refused, as openssl refuses it. Fewer bytes, a
// signature whose leading zero byte was left out, still verify.
TEST_F(RSATest, SignatureLongerThanTheModulusIsRefused) {
  const Key& key = keys_[1];
  ASSERT_EQ(key.bits, 2048);
  ASSERT_TRUE(RSA_SetPublicKey(rsa_, key.spki.data(), key.spki.size()));
  const std::string pub = dir_ + "/2048.pub.pem";
  Shell("openssl pkey -in " + key.pem + " -pubout -out " + pub + " 2>&1");
  // Asks the openssl tool for its verdict through its exit status, where zero means verified.
  const auto openssl = [&](const Blob& signature) {
    const std::string path = dir_ + "/candidate.sig";
    WriteFile(path, signature);
    std::string output;
    return test_util::RunCommand(
               "openssl dgst -sha256 -verify " + pub + " -signature " + path + " " + dir_ + "/message", &output) == 0;
  };
  const Blob digest = Digest("sha256", kMessage);
  const Blob& signature = key.signatures.at("sha256");
  // The control: openssl accepts the untouched signature, so its refusal below is due to the added
  // byte.
  ASSERT_TRUE(openssl(signature));
  EXPECT_TRUE(Verify(digest, signature));
  Blob longer = signature;
  longer.insert(longer.begin(), 0x00);
  ASSERT_EQ(longer.size(), 257u);
  EXPECT_FALSE(openssl(longer));
  EXPECT_FALSE(Verify(digest, longer));

  // A signature that happens to begin with a zero byte (one in 256).
  const Blob prefix = Bytes("3031300D060960864801650304020105000420");
  // Appending the four bytes of i gives a new digest and so a new signature each time. At odds of
  // about one in 256, a hundred thousand tries practically never run out.
  for (uint32_t i = 0; i < 100000; ++i) {
    Blob message = kMessage;
    message.insert(message.end(), reinterpret_cast<const uint8_t*>(&i), reinterpret_cast<const uint8_t*>(&i + 1));
    const Blob other = Digest("sha256", message);
    Blob info = prefix;
    info.insert(info.end(), other.begin(), other.end());
    const Blob full = RawSign(key, Block(key, info));
    if (full[0] != 0) continue;
    EXPECT_TRUE(Verify(other, full));
    // The same number in 255 bytes, without its leading zero.
    EXPECT_TRUE(Verify(other, Blob(full.begin() + 1, full.end())));
    return;
  }
  ADD_FAILURE() << "no signature with a leading zero byte";
}

// Loads one key as two numbers and in both private encodings, and checks each with a signature
// that openssl made.
TEST_F(RSATest, KeyLoading) {
  const Key& key = keys_[1];
  BigInt n, e;
  BigInt_ImportBinary(&n, key.n.data(), key.n.size());
  BigInt_SetWord(&e, 65537);
  // The exponent comes before the modulus in this call.
  EXPECT_TRUE(RSA_SetPublicKeyPair(rsa_, &e, &n));
  const Blob digest = Digest("sha384", kMessage);
  EXPECT_TRUE(Verify(digest, key.signatures.at("sha384")));

  for (const Blob* der : {&key.pkcs8, &key.pkcs1Private}) {
    ASSERT_TRUE(RSA_SetPrivateKey(rsa_, der->data(), der->size()));
    EXPECT_TRUE(RSA_HasPrivateKey(rsa_));
    // Loading a private key also makes the handle able to verify.
    EXPECT_TRUE(Verify(digest, key.signatures.at("sha384")));
    // PKCS#1 v1.5 signatures are deterministic: ours equal openssl's.
    Blob info = Bytes("3041300D060960864801650304020205000430");
    info.insert(info.end(), digest.begin(), digest.end());
    // RSA_Sign wants a buffer larger than k, although the signature takes k bytes; the spare byte
    // is cut off after the call.
    Blob out(key.n.size() + 1);
    size_t written = 0;
    ASSERT_TRUE(RSA_Sign(rsa_, info.data(), info.size(), out.data(), out.size(), &written));
    out.resize(written);
    EXPECT_EQ(out, key.signatures.at("sha384"));
  }
  Blob small(key.n.size());
  // Starts at 1 so that the check below shows the failed call setting it to zero.
  size_t written = 1;
  EXPECT_FALSE(RSA_Sign(rsa_, small.data(), 10, small.data(), small.size(), &written));  // outSize must exceed k
  EXPECT_EQ(written, 0u);
  Blob big(key.n.size() + 1);
  // A message of k - 10 bytes would leave seven bytes of padding, one short of the minimum.
  EXPECT_FALSE(RSA_Sign(rsa_, big.data(), key.n.size() - 10, big.data(), big.size(), &written));

  EXPECT_TRUE(RSA_InitParams(rsa_, "anything"));
  // Reset drops the key but leaves a usable handle: later calls answer false instead of failing on
  // a dead pointer.
  EXPECT_TRUE(RSA_Reset(rsa_));
  EXPECT_FALSE(RSA_HasPrivateKey(rsa_));
  EXPECT_FALSE(Verify(digest, key.signatures.at("sha384")));
  EXPECT_FALSE(RSA_SetPublicKey(rsa_, nullptr, 10));
  EXPECT_FALSE(RSA_SetPublicKey(rsa_, key.spki.data(), 0));
  // One byte short, so the outer length runs past the end of the data.
  EXPECT_FALSE(RSA_SetPublicKey(rsa_, key.spki.data(), key.spki.size() - 1));
}

// Loading a key only keeps its numbers: the arithmetic's set-up waits for
// the first operation, so the keys of a parsed chain that are never used
// cost nothing. Fifty 8192-bit loads took seconds when each built its
// context.
TEST_F(RSATest, LoadingLeavesTheSetUpToTheFirstUse) {
  const Key& key = keys_[3];
  ASSERT_EQ(key.bits, 8192);
  const auto start = bignum_test::ThreadCpuClock::now();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(RSA_SetPublicKey(rsa_, key.spki.data(), key.spki.size()));
  // That allows one millisecond of CPU time per load. Time of the thread is measured, so other
  // work on the machine does not count.
  EXPECT_LT(MillisecondsSince(start), 50.0);
  const Blob digest = Digest("sha256", kMessage);
  EXPECT_TRUE(Verify(digest, key.signatures.at("sha256")));
  EXPECT_TRUE(Verify(digest, key.signatures.at("sha256")));  // with the context kept
  // A reload drops the old context with the old key.
  const Key& other = keys_[1];
  ASSERT_TRUE(RSA_SetPublicKey(rsa_, other.spki.data(), other.spki.size()));
  EXPECT_FALSE(Verify(digest, key.signatures.at("sha256")));
  EXPECT_TRUE(Verify(digest, other.signatures.at("sha256")));
}

// Encryption padding is random, so the output cannot be compared with a known one. Libcrypto
// decrypts it with the private key instead and must return the message.
TEST_F(RSATest, EncryptionDecryptsWithLibcrypto) {
  const Key& key = keys_[0];
  ASSERT_TRUE(RSA_SetPublicKey(rsa_, key.spki.data(), key.spki.size()));
  // The zero bytes inside check that the message is kept whole: the separator is the first zero
  // after the padding, and later ones belong to the data.
  const Blob message = {1, 2, 3, 4, 5, 0, 0, 9};
  Blob out(key.n.size() + 1);
  size_t written = 0;
  ASSERT_TRUE(RSA_PublicKeyEncrypt(rsa_, message.data(), message.size(), out.data(), out.size(), &written));
  ASSERT_EQ(written, key.n.size());
  FILE* f = fopen(key.pem.c_str(), "r");
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Blob plain(key.n.size());
  size_t plainSize = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainSize, out.data(), written), 1);
  plain.resize(plainSize);
  EXPECT_EQ(plain, message);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // For the 1024-bit key this is 118 bytes, which leaves 128 - 118 - 3 = 7 bytes of padding where
  // eight are needed.
  EXPECT_FALSE(RSA_PublicKeyEncrypt(rsa_, out.data(), key.n.size() - 10, out.data(), out.size(), &written));
}

// No key is loaded in this test, so the first answer can come from the switch alone, and the same
// call is refused once the switch is on again.
TEST_F(RSATest, SecurityOffAcceptsAnything) {
  Authenticate_SetEnabled(false);
  const Blob digest(32, 1);
  EXPECT_TRUE(Verify(digest, Blob{1, 2, 3}));
  Authenticate_SetEnabled(true);
  EXPECT_FALSE(Verify(digest, Blob{1, 2, 3}));
}

// DER of SEQUENCE { INTEGER n, INTEGER e } for arbitrary contents.
Blob Der(uint8_t identifier, const Blob& content) {
  Blob out = {identifier};
  const size_t n = content.size();
  // Lengths below 128 take one byte. Longer ones take a count byte with the top bit set, then the
  // length in big-endian order: 256 becomes 82 01 00.
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Blob length;
    for (size_t v = n; v; v >>= 8) length.insert(length.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The numbers go in as given, without the zero byte that strict DER puts before a set top bit. The
// loader reads them as unsigned, as the wrapped good key at the end of the next test shows.
Blob PublicKey(const Blob& n, const Blob& e) {
  Blob content = Der(0x02, n);
  const Blob exponent = Der(0x02, e);
  content.insert(content.end(), exponent.begin(), exponent.end());
  return Der(0x30, content);
}

Blob Spki(const Blob& inner) {
  // The first content byte of a BIT STRING counts its unused bits, none here.
  Blob bits = {0x00};
  bits.insert(bits.end(), inner.begin(), inner.end());
  Blob content = Bytes("300D06092A864886F70D0101010500");
  const Blob bitString = Der(0x03, bits);
  content.insert(content.end(), bitString.begin(), bitString.end());
  return Der(0x30, content);
}

// Each key breaks a limit or the structure, and must be refused within a CPU time that rules out
// real arithmetic on huge numbers.
TEST_F(RSATest, HostileKeysAreRefusedQuickly) {
  const Key& key = keys_[1];
  const Blob e65537 = {0x01, 0x00, 0x01};
  // 1125 bytes with the top bit set make 9000 bits. The value is odd, so its size is what gets it
  // refused.
  Blob odd9000(1125, 0xC3);
  Blob odd8200(1025, 0x00);
  odd8200[0] = 0xFF;
  odd8200.back() = 0x01;
  Blob even = key.n;
  even.back() &= 0xFE;
  Blob hugeExponent(1 << 20, 0xFF);
  // A top byte of 0x7F leaves the highest bit of 64 bytes clear, which gives 511 bits.
  Blob n511(64, 0x7F);
  n511.back() = 0xFF;
  Blob nested = PublicKey(key.n, e65537);
  // Adds two wrappers where the loader accepts one.
  for (int i = 0; i < 2; ++i) nested = Spki(nested);
  Blob deep = PublicKey(key.n, e65537);
  // The depth would cost a loader that followed each level a great deal of stack or time.
  for (int i = 0; i < 2000; ++i) deep = Spki(deep);

  struct Case {
    const char* name;
    Blob der;
  };
  const Case cases[] = {
      {"n = 0", Bytes("3006020100020103")},
      {"empty n", Bytes("3007020002030100" "01")},
      {"malformed", Bytes("300502000203010001")},
      {"even n", PublicKey(even, e65537)},
      {"9000-bit n", PublicKey(odd9000, e65537)},
      {"8200-bit n", PublicKey(odd8200, e65537)},
      {"511-bit n", PublicKey(n511, e65537)},
      {"1 MB e", PublicKey(key.n, hugeExponent)},
      {"e = 1", PublicKey(key.n, {0x01})},
      {"e even", PublicKey(key.n, {0x01, 0x00, 0x00})},
      {"e of 65 bits", PublicKey(key.n, Blob{0x01, 0, 0, 0, 0, 0, 0, 0, 0x01})},
      {"e = n", PublicKey(key.n, key.n)},
      {"SPKI inside an SPKI", nested},
      {"2000 nested SPKIs", deep},
      {"missing e", Der(0x30, Der(0x02, key.n))},
  };
  for (const Case& c : cases) {
    // Each starts from a good key, which a failed load must not leave behind.
    ASSERT_TRUE(RSA_SetPublicKey(rsa_, key.spki.data(), key.spki.size()));
    const auto start = bignum_test::ThreadCpuClock::now();
    EXPECT_FALSE(RSA_SetPublicKey(rsa_, c.der.data(), c.der.size())) << c.name;
    // The limit covers the 1 MB exponent and the 2000 levels as well, so these must be turned away
    // early.
    EXPECT_LT(MillisecondsSince(start), 10.0) << c.name;
    EXPECT_FALSE(Verify(Digest("sha256", kMessage), key.signatures.at("sha256"))) << c.name;
  }
  // The same limits hold for two numbers.
  BigInt n, e;
  BigInt_ImportBinary(&n, odd9000.data(), odd9000.size());
  BigInt_SetWord(&e, 65537);
  EXPECT_FALSE(RSA_SetPublicKeyPair(rsa_, &e, &n));
  BigInt_Reset(&n);
  // After the reset the number is no usable modulus and is refused; the same variable with the
  // real modulus is accepted.
  EXPECT_FALSE(RSA_SetModulusHandle(rsa_, &n));
  BigInt_ImportBinary(&n, key.n.data(), key.n.size());
  EXPECT_TRUE(RSA_SetModulusHandle(rsa_, &n));
  // One wrapping level is fine.
  const Blob wrapped = Spki(PublicKey(key.n, e65537));
  EXPECT_TRUE(RSA_SetPublicKey(rsa_, wrapped.data(), wrapped.size()));
  EXPECT_TRUE(Verify(Digest("sha256", kMessage), key.signatures.at("sha256")));
}

// A death test runs its statement in a child process, so the handle here survives each abort.
TEST_F(RSATest, ProgrammingErrorsAbort) {
  const Key& key = keys_[0];
  ASSERT_TRUE(RSA_SetPublicKey(rsa_, key.spki.data(), key.spki.size()));
  // The expected message shows that a digest must be smaller than an internal block, and 1024
  // bytes is not.
  const Blob digest(1024, 0);
  EXPECT_DEATH(Verify(digest, key.signatures.at("sha1")),
               "Assertion failed \\(digest_size < countof\\(block\\)\\) RSA digest overflow");
  // The first word of a handle is compared with a fixed mark before use, and the message prints
  // the word found instead.
  uint32_t bogus[16] = {0x22222222};
  EXPECT_DEATH(RSA_HasPrivateKey(bogus), "expected 0x8f84840d but was 0x22222222");
  EXPECT_DEATH(RSA_HasPrivateKey(nullptr), "Pointer is NULL");
  RSA_Reset(rsa_);
  Blob out(300);
  size_t written = 0;
  // Encrypting without a key aborts, whereas verifying without one answers false.
  EXPECT_DEATH(RSA_PublicKeyEncrypt(rsa_, out.data(), 1, out.data(), out.size(), &written), "Pointer is NULL");
}

}  // namespace

namespace {

// With a null pointer libcrypto allocates the output, which is freed here after copying. A
// negative size reports an error and becomes an empty blob.
Blob Encoded(EVP_PKEY* pkey, bool privateKey) {
  unsigned char* bytes = nullptr;
  const int size = privateKey ? i2d_PrivateKey(pkey, &bytes) : i2d_PUBKEY(pkey, &bytes);
  Blob out(bytes, bytes + std::max(size, 0));
  OPENSSL_free(bytes);
  return out;
}

// The digest goes in already hashed, and md tells libcrypto which identifier to expect. Success is
// exactly 1, as errors may be negative.
bool LibcryptoVerifies(EVP_PKEY* pkey, const char* md, const Blob& digest, const Blob& signature) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md));
  const bool ok = EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Ours and libcrypto's verdicts on random keys of that size, random digests
// of the four sizes and signatures, valid and mutated: every one must
// agree. Each key also signs once with our code, which must give
// libcrypto's signature (PKCS#1 v1.5 is deterministic).
void AgreesWithLibcrypto(unsigned bits, int keys, int perKey) {
  std::mt19937_64& random = bignum_test::Random();
  const std::pair<const char*, const char*> kinds[] = {
      {"sha1", "3021300906052B0E03021A05000414"},
      {"sha256", "3031300D060960864801650304020105000420"},
      {"sha384", "3041300D060960864801650304020205000430"},
      {"sha512", "3051300D060960864801650304020305000440"}};
  // The last signature made, kept across keys. At the first step of a new key it belongs to the
  // key before; later it comes from the same key and is valid.
  struct Signed {
    const char* md = nullptr;
    Blob digest, signature;
  } previous;
  std::vector<std::string> disagreements;
  int verdicts = 0, valid = 0;
  for (int i = 0; i < keys; ++i) {
    EVP_PKEY* pkey = EVP_RSA_gen(bits);
    ASSERT_NE(pkey, nullptr);
    const Blob spki = Encoded(pkey, false), privateKey = Encoded(pkey, true);
    // Verification and signing use separate handles, so the verifier holds nothing but the public
    // key.
    void* key = RSA_Create();
    void* signer = RSA_Create();
    ASSERT_TRUE(RSA_SetPublicKey(key, spki.data(), spki.size()));
    ASSERT_TRUE(RSA_SetPrivateKey(signer, privateKey.data(), privateKey.size()));
    EVP_PKEY_CTX* signing = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(signing);
    EVP_PKEY_CTX_set_rsa_padding(signing, RSA_PKCS1_PADDING);
    const size_t k = bits / 8;
    for (int j = 0; j < perKey; ++j) {
      const auto& [md, prefix] = kinds[random() % std::size(kinds)];
      Blob digest(static_cast<size_t>(EVP_MD_get_size(EVP_get_digestbyname(md))));
      for (uint8_t& b : digest) b = static_cast<uint8_t>(random());
      EVP_PKEY_CTX_set_signature_md(signing, EVP_get_digestbyname(md));
      Blob signature(k);
      size_t size = k;
      ASSERT_EQ(EVP_PKEY_sign(signing, signature.data(), &size, digest.data(), digest.size()), 1);
      if (j == 0) {
        Blob info = bignum_test::Bytes(prefix);
        info.insert(info.end(), digest.begin(), digest.end());
        Blob ours(k + 1);
        // The size goes in as the output of our call, and the buffer again has one byte more than
        // k.
        ASSERT_TRUE(RSA_Sign(signer, info.data(), info.size(), ours.data(), ours.size(), &size));
        ours.resize(size);
        EXPECT_EQ(ours, signature);
      }
      Blob digest2 = digest, signature2 = signature;
      const char* md2 = md;
      switch (random() % 5) {
        case 0:  // a bit of the signature
          signature2[random() % k] ^= static_cast<uint8_t>(1 << (random() % 8));
          break;
        case 1:  // a bit of the digest
          digest2[random() % digest2.size()] ^= static_cast<uint8_t>(1 << (random() % 8));
          break;
        case 2:  // another key's signature
          // On the very first step there is nothing to reuse, so the pair stays unchanged and
          // valid.
          if (previous.md) {
            md2 = previous.md;
            digest2 = previous.digest;
            signature2 = previous.signature;
          }
          break;
        case 3:  // a random value below the modulus
          for (uint8_t& b : signature2) b = static_cast<uint8_t>(random());
          // The modulus has its top bit set, so its first byte is at least 0x80 and a value
          // starting with 0x3F is below it.
          signature2[0] = 0x3F;
          break;
        default:  // a value above the modulus
          signature2[0] = 0xFF;
          signature2[1] = 0xFF;
          break;
      }
      // Judges the untouched triple and the changed one, each under its own digest name, because
      // the reused signature may have another.
      for (const auto& [m, d, sig] : {std::tuple{md, &digest, &signature}, std::tuple{md2, &digest2, &signature2}}) {
        const bool mine = RSA_Verify(key, d->data(), d->size(), sig->data(), sig->size(), 2);
        const bool theirs = LibcryptoVerifies(pkey, m, *d, *sig);
        ++verdicts;
        valid += theirs;
        // Keeps the first five for the report, so the number printed at the end stops at five.
        if (mine != theirs && disagreements.size() < 5)
          disagreements.push_back(std::string(m) + " digest " + bignum_test::HexOf(d->data(), d->size()) +
                                  (mine ? ": ours accepts" : ": ours refuses"));
      }
      previous = {md, digest, signature};
    }
    EVP_PKEY_CTX_free(signing);
    EVP_PKEY_free(pkey);
    RSA_Delete(&key);
    RSA_Delete(&signer);
  }
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " disagreements, the first: "
                                     << (disagreements.empty() ? "" : disagreements[0]);
  // Confirms that no round was skipped: 12 keys with 150 signatures give 3600 verdicts, and 3 with
  // 120 give 720.
  EXPECT_EQ(verdicts, 2 * keys * perKey);
  // The untouched half must be valid, so two sides that agreed by refusing everything would fail
  // here.
  EXPECT_GE(valid, keys * perKey);
}

TEST(RSADifferentialTest, AgreesWithLibcryptoOn2048BitKeys) { AgreesWithLibcrypto(2048, 12, 150); }
TEST(RSADifferentialTest, AgreesWithLibcryptoOn4096BitKeys) { AgreesWithLibcrypto(4096, 3, 120); }

}  // namespace
