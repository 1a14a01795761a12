#include "core/asymmetric.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/asn1.h"
#include "core/bigint.h"
#include "core/debug.h"
#include "core/str.h"
#include "tests/core/bignum_oracle.h"
#include "tests/core/test_util.h"

namespace {

using bignum_test::Bytes;
using Blob = std::vector<uint8_t>;

using test_util::Shell;

Blob ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Blob((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Blob Sha256(const Blob& data) {
  Blob out(32);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

// Log lines routed through the handle's callback.
std::vector<std::string> g_lines;
bool Collect(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line;
  String_VPrintFormat(format, line, args);
  va_end(args);
  g_lines.push_back(line);
  return true;
}

// Decodes der and loads its first element as a SubjectPublicKeyInfo.
bool LoadSpki(void* handle, const Blob& der) {
  ASN1* root = nullptr;
  ASN1_Create(&root);
  const bool ok = ASN1_Decode(root, der.data(), der.size()) &&
                  CryptAsymmetric_SetPublicKeyFromASN1(handle, ASN1_GetElement(root, 0));
  ASN1_Delete(root);
  return ok;
}

class CryptAsymmetricTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/kl-asym-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ + "/message") << "asymmetric";
  }
  static void TearDownTestSuite() { Shell("rm -rf " + dir_); }
  void SetUp() override {
    g_lines.clear();
    handle_ = CryptAsymmetric_Create();
    CryptAsymmetric_SetLogCallback(handle_, nullptr, Collect);
    flags_ = Debug_Flags();
    Debug_SetFlags(flags_ | core::debug_flags::kDebugKey);  // every object verbose at level 0
  }
  void TearDown() override {
    Debug_SetFlags(flags_);
    if (handle_) CryptAsymmetric_Release(&handle_);
  }

  // A key made by openssl: its SubjectPublicKeyInfo and a SHA-256 signature.
  static void MakeKey(const std::string& algorithm, Blob& spki, Blob& signature) {
    const std::string key = dir_ + "/key.pem";
    Shell("openssl genpkey " + algorithm + " -out " + key + " 2>/dev/null");
    Shell("openssl pkey -in " + key + " -pubout -outform DER -out " + dir_ + "/spki.der");
    Shell("openssl dgst -sha256 -sign " + key + " -out " + dir_ + "/sig " + dir_ + "/message");
    spki = ReadFile(dir_ + "/spki.der");
    signature = ReadFile(dir_ + "/sig");
  }

  static std::string dir_;
  void* handle_ = nullptr;
  uint32_t flags_ = 0;
};
std::string CryptAsymmetricTest::dir_;

TEST_F(CryptAsymmetricTest, LoadsRsaAndEveryCurve) {
  const Blob digest = Sha256(Blob{'a', 's', 'y', 'm', 'm', 'e', 't', 'r', 'i', 'c'});
  const std::vector<std::string> algorithms = {
      "-algorithm RSA -pkeyopt rsa_keygen_bits:1024",
      "-algorithm EC -pkeyopt ec_paramgen_curve:secp192k1",
      "-algorithm EC -pkeyopt ec_paramgen_curve:P-192",
      "-algorithm EC -pkeyopt ec_paramgen_curve:secp224k1",
      "-algorithm EC -pkeyopt ec_paramgen_curve:P-224",
      "-algorithm EC -pkeyopt ec_paramgen_curve:secp256k1",
      "-algorithm EC -pkeyopt ec_paramgen_curve:P-256",
      "-algorithm EC -pkeyopt ec_paramgen_curve:P-384",
      "-algorithm EC -pkeyopt ec_paramgen_curve:P-521",
  };
  for (const std::string& algorithm : algorithms) {
    SCOPED_TRACE(algorithm);
    Blob spki, signature;
    MakeKey(algorithm, spki, signature);
    ASSERT_FALSE(spki.empty());
    ASSERT_TRUE(LoadSpki(handle_, spki));
    EXPECT_TRUE(CryptAsymmetric_Verify(handle_, digest.data(), digest.size(), signature.data(), signature.size(), 2));
    signature[signature.size() - 2] ^= 0x10;
    EXPECT_FALSE(CryptAsymmetric_Verify(handle_, digest.data(), digest.size(), signature.data(), signature.size(), 2));
  }
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(CryptAsymmetricTest, RefusesWhatItCannotUse) {
  const Blob point(65, 0x04);
  struct Case {
    const char* name;
    Blob spki;
    const char* line;
  };
  const Case cases[] = {
      {"DSA", Bytes("3012300906072A8648CE380401030500" "00010203"), "Unsupported public key algorithm 1.2.840.10040.4.1"},
      {"unknown curve", Bytes("3017301006072A8648CE3D020106052B81040024030300" "04AA"), nullptr},
      {"explicit curve parameters", Bytes("3015300E06072A8648CE3D02013003020101030300AABB"), nullptr},
      {"no curve", Bytes("300E300906072A8648CE3D0201030100"), nullptr},
      {"unused bits", Bytes("3013300D06092A864886F70D0101010500030201FF"), "Unsupported BIT STRING unused bits count (1)"},
      {"empty BIT STRING", Bytes("3011300D06092A864886F70D01010105000300"), nullptr},
      {"not a BIT STRING", Bytes("3012300D06092A864886F70D0101010500040100"), nullptr},
      {"no algorithm", Bytes("30053003020101"), nullptr},
  };
  for (const Case& c : cases) {
    g_lines.clear();
    std::string captured;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const uint32_t flags = Debug_Flags();
    Debug_SetFlags(flags | core::debug_flags::kWindow);
    EXPECT_FALSE(LoadSpki(handle_, c.spki)) << c.name;
    Debug_SetFlags(flags);
    captured = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    if (c.line) {
      ASSERT_EQ(g_lines.size(), 1u) << c.name;
      EXPECT_NE(g_lines[0].find(c.line), std::string::npos) << g_lines[0];
    } else {
      EXPECT_TRUE(g_lines.empty()) << c.name;
    }
    if (std::string(c.name) == "DSA") {
      EXPECT_NE(captured.find("Unsupported asymmetric cryptographic algorithm 1.2.840.10040.4.1"), std::string::npos)
          << captured;
    }
  }
}

// A table that counts its key objects.
int g_created = 0;
int g_deleted = 0;
void* CountingCreate() {
  ++g_created;
  return new int(7);
}
void CountingDelete(void** instance) {
  ++g_deleted;
  delete static_cast<int*>(*instance);
  *instance = nullptr;
}
bool No(void*) { return false; }
bool NoKey(void*, const uint8_t*, size_t) { return false; }
bool NoCrypt(void*, const uint8_t*, size_t, uint8_t*, size_t, size_t*) { return false; }
bool NoVerify(void*, const uint8_t*, size_t, const uint8_t*, size_t, int) { return false; }
const CryptAsymmetricInterfaceStruct kCounting = {
    "Counting", CountingCreate, CountingDelete, nullptr, No, NoKey, NoKey, nullptr, NoCrypt, NoCrypt, NoVerify, No,
};

TEST_F(CryptAsymmetricTest, OwnsItsKeyObject) {
  g_created = g_deleted = 0;
  void* handle = CryptAsymmetric_Create();
  CryptAsymmetric_ResetInterface(handle, &kCounting);
  CryptAsymmetric_ResetInterface(handle, &kCounting);  // the same table still replaces the key
  EXPECT_EQ(g_created, 2);
  EXPECT_EQ(g_deleted, 1);
  EXPECT_EQ(CryptAsymmetric_AddRef(handle), handle);
  void* second = handle;
  CryptAsymmetric_Release(&second);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(g_deleted, 1);
  CryptAsymmetric_Release(&handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(g_deleted, 2);

  void* bare = CryptAsymmetric_Create();
  CryptAsymmetric_Release(&bare);
  EXPECT_EQ(g_deleted, 2);
}

TEST_F(CryptAsymmetricTest, PublicKeyPairAndVerboseLog) {
  Blob spki, signature;
  MakeKey("-algorithm RSA -pkeyopt rsa_keygen_bits:1024", spki, signature);
  // The modulus of the key: SPKI { alg, BIT STRING { 00 SEQUENCE { INTEGER n, INTEGER e } } }.
  ASN1* root = nullptr;
  ASN1_Create(&root);
  ASSERT_TRUE(ASN1_Decode(root, spki.data(), spki.size()));
  ASN1* bits = ASN1_GetElement(ASN1_GetElement(root, 0), 1);
  ASN1* inner = nullptr;
  ASN1_Create(&inner);
  ASSERT_TRUE(ASN1_Decode(inner, ASN1_GetValuePtr(bits) + 1, static_cast<size_t>(ASN1_GetValueSize(bits) - 1)));
  BigInt n, e;
  ASSERT_TRUE(ASN1_ParseBigInt(ASN1_GetElement(ASN1_GetElement(inner, 0), 0), &n));
  BigInt_SetWord(&e, 65537);
  ASN1_Delete(inner);
  ASN1_Delete(root);

  CryptAsymmetric_ResetInterface(handle_, &kRSAInterface);
  EXPECT_TRUE(CryptAsymmetric_InitParams(handle_, ""));
  EXPECT_TRUE(CryptAsymmetric_SetPublicKeyPair(handle_, &e, &n));
  const Blob digest = Sha256(Blob{'a', 's', 'y', 'm', 'm', 'e', 't', 'r', 'i', 'c'});
  EXPECT_TRUE(CryptAsymmetric_Verify(handle_, digest.data(), digest.size(), signature.data(), signature.size(), 2));

  g_lines.clear();
  EXPECT_TRUE(CryptAsymmetric_VerboseLog(handle_, 0, "value %d", 42));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("CryptAsymmetric."), std::string::npos) << g_lines[0];
  EXPECT_NE(g_lines[0].find("value 42"), std::string::npos) << g_lines[0];
  EXPECT_FALSE(CryptAsymmetric_VerboseLog(handle_, 1000, "too verbose"));
  EXPECT_EQ(g_lines.size(), 1u);
}

TEST_F(CryptAsymmetricTest, ProgrammingErrorsAbort) {
  const uint8_t byte = 0;
  EXPECT_DEATH(CryptAsymmetric_Verify(handle_, &byte, 1, &byte, 1, 2), "Pointer is NULL");
  EXPECT_DEATH(CryptAsymmetric_SetPublicKey(handle_, &byte, 1), "Pointer is NULL");
  CryptAsymmetricInterfaceStruct broken = kRSAInterface;
  broken.Verify = nullptr;
  EXPECT_DEATH(CryptAsymmetric_ResetInterface(handle_, &broken), "Pointer is NULL");
  uint8_t bogus[128] = {};
  EXPECT_DEATH(CryptAsymmetric_Verify(bogus, &byte, 1, &byte, 1, 2), "Class mismatch pointer .* expected 0xe6f040d7");
  EXPECT_DEATH(CryptAsymmetric_Verify(nullptr, &byte, 1, &byte, 1, 2), "Pointer is NULL");
}

}  // namespace
