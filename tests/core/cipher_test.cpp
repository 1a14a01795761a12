#include "core/cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "tests/core/cipher_oracle.h"
#include "tests/core/test_util.h"

namespace {

using cipher_oracle::Bytes;
using cipher_oracle::Hex;
using cipher_oracle::Unhex;

uint8_t* U(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

using test_util::CaptureLog;

// Key stream of a fresh RC4 context from offset 0 to offset + 16.
std::string RC4Stream(const std::string& key, size_t length) {
  void* rc4 = RC4_Create();
  EXPECT_TRUE(RC4_SetEncryptKey(rc4, U(key), key.size(), nullptr, 0));
  std::string stream(length, 0);
  EXPECT_TRUE(RC4_Encrypt(rc4, nullptr, 0, U(stream), static_cast<int32_t>(length)));
  EXPECT_TRUE(RC4_Delete(&rc4));
  EXPECT_EQ(rc4, nullptr);
  return stream;
}

TEST(RC4Test, PublishedVectors) {
  struct Vector {
    const char* key;
    size_t offset;
    const char* stream;
  };
  const Vector kVectors[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea"},
      {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
      {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},
      {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4080, "a13a7c79c7e119b5ab0296ab28c300b9"},
      {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
      {"833222772a", 4096, "bf42c3018c2f7c66bfde524975768115"},
  };
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(std::string(v.key) + " at " + std::to_string(v.offset));
    EXPECT_EQ(Hex(RC4Stream(Unhex(v.key), v.offset + 16).substr(v.offset)), v.stream);
  }
}

TEST(RC4Test, AgreesWithReferenceForShortAndLongKeysAndRoundTrips) {
  const size_t kKeyLengths[] = {1, 2, 3, 4, 5, 16, 32, 128, 255};
  const size_t kDataLengths[] = {0, 1, 17, 1000};
  std::vector<std::string> commands;
  for (size_t k : kKeyLengths)
    for (size_t d : kDataLengths) commands.push_back("rc4 " + Hex(Bytes(k, k)) + " " + Hex(Bytes(d, d + 7)));
  const auto expected = cipher_oracle::Run(commands);
  size_t row = 0;
  for (size_t k : kKeyLengths) {
    for (size_t d : kDataLengths) {
      SCOPED_TRACE("key " + std::to_string(k) + " data " + std::to_string(d));
      const std::string key = Bytes(k, k), plain = Bytes(d, d + 7);
      // Through the table, as a cipher stream uses it, in two uneven pieces.
      void* enc = kRC4Interface.Create();
      ASSERT_TRUE(kRC4Interface.SetEncryptKey(enc, U(key), k, nullptr, 0));
      std::string text = plain;
      const int32_t half = static_cast<int32_t>(d / 3);
      EXPECT_TRUE(kRC4Interface.Encrypt(enc, nullptr, 0, U(text), half));
      EXPECT_TRUE(kRC4Interface.EncryptFinal(enc, U(text) + half, static_cast<int32_t>(d) - half, nullptr, 0));
      EXPECT_EQ(text.empty() ? "" : Hex(text), expected[row]);
      // A fresh context keyed alike gives the bytes back.
      void* dec = kRC4Interface.Create();
      ASSERT_TRUE(kRC4Interface.SetDecryptKey(dec, U(key), k, nullptr, 0));
      EXPECT_TRUE(kRC4Interface.Decrypt(dec, nullptr, 0, U(text), static_cast<int32_t>(d)));
      EXPECT_EQ(text, plain);
      EXPECT_TRUE(kRC4Interface.Delete(&enc));
      EXPECT_TRUE(kRC4Interface.Delete(&dec));
      ++row;
    }
  }
}

TEST(RC4Test, ModesKeysAndTable) {
  EXPECT_STREQ(kRC4Interface.name, "RC4");
  EXPECT_EQ(kRC4Interface.size, 0u);
  void* rc4 = RC4_Create();
  EXPECT_EQ(*static_cast<uint32_t*>(rc4), kRC4Tag);
  EXPECT_TRUE(RC4_SetMode(rc4, 0));
  EXPECT_FALSE(RC4_SetMode(rc4, 1));
  EXPECT_FALSE(RC4_SetMode(rc4, -1));

  // An empty key has nothing to schedule: refused, not a division by zero.
  const uint8_t key[255] = {7};
  EXPECT_FALSE(RC4_SetEncryptKey(rc4, key, 0, nullptr, 0));
  EXPECT_FALSE(RC4_SetDecryptKey(rc4, key, 0, nullptr, 0));
  EXPECT_TRUE(RC4_SetEncryptKey(rc4, key, 255, nullptr, 0));
  // Rekeying restarts the key stream; the IV is ignored.
  std::string a(40, 0), b(40, 0);
  EXPECT_TRUE(RC4_Encrypt(rc4, nullptr, 0, U(a), 40));
  const uint8_t iv[16] = {1, 2, 3};
  EXPECT_TRUE(RC4_SetDecryptKey(rc4, key, 255, iv, 16));
  EXPECT_TRUE(RC4_Decrypt(rc4, iv, 16, U(b), 40));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(RC4_Decrypt(rc4, nullptr, 0, nullptr, 0));
  EXPECT_FALSE(RC4_Decrypt(rc4, nullptr, 0, U(b), -1));
  EXPECT_TRUE(RC4_Delete(&rc4));
}

TEST(RC4DeathTest, ProgrammingErrorsAbort) {
  void* rc4 = RC4_Create();
  const uint8_t key[256] = {};
  EXPECT_DEATH(RC4_SetEncryptKey(rc4, key, 256, nullptr, 0), "Key length too long \\(256 > 256\\)");
  EXPECT_DEATH(RC4_SetEncryptKey(rc4, nullptr, 5, nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(RC4_Encrypt(rc4, nullptr, 0, nullptr, 4), "Pointer is NULL");
  EXPECT_DEATH(RC4_SetMode(nullptr, 0), "Pointer is NULL");
  uint32_t notRC4[4] = {0x12345678};
  EXPECT_DEATH(RC4_Encrypt(notRC4, nullptr, 0, nullptr, 0),
               "Class mismatch pointer \\(0x.*: expected 0x4d6f4aaa but was 0x12345678\\)");
  RC4_Delete(&rc4);
}

// A table that counts its contexts, to see Reset and release at work.
int g_live_contexts = 0;
int g_created = 0;
void* CountingCreate() {
  ++g_live_contexts;
  ++g_created;
  return RC4_Create();
}
bool CountingDelete(void** context) {
  --g_live_contexts;
  return RC4_Delete(context);
}
const CryptSymmetricInterface kCountingRC4 = {"Counting", 0, CountingCreate, CountingDelete, RC4_SetMode,
                                              RC4_SetEncryptKey, RC4_SetDecryptKey, RC4_Encrypt, nullptr,
                                              RC4_Decrypt, nullptr};

TEST(CryptSymmetricTest, ForwardsToItsTableAndOwnsTheContext) {
  g_live_contexts = g_created = 0;
  void* cipher = CryptSymmetric_Create();
  EXPECT_EQ(static_cast<ClassStruct*>(cipher)->class_id, kCryptSymmetricClassId);
  EXPECT_TRUE(CryptSymmetric_Reset(cipher, &kCountingRC4));
  EXPECT_TRUE(CryptSymmetric_Reset(cipher, &kCountingRC4));  // the old context goes
  EXPECT_EQ(g_created, 2);
  EXPECT_EQ(g_live_contexts, 1);

  const std::string key = "Key", plain = "Plaintext";
  std::string text = plain;
  EXPECT_TRUE(CryptSymmetric_SetEncryptKey(cipher, U(key), key.size(), nullptr, 0));
  EXPECT_TRUE(CryptSymmetric_Encrypt(cipher, nullptr, 0, U(text), static_cast<int32_t>(text.size())));
  EXPECT_EQ(Hex(text), "bbf316e8d940af0ad3");  // the well-known "Key"/"Plaintext" pair
  EXPECT_TRUE(CryptSymmetric_SetDecryptKey(cipher, U(key), key.size(), nullptr, 0));
  EXPECT_TRUE(CryptSymmetric_Decrypt(cipher, nullptr, 0, U(text), static_cast<int32_t>(text.size())));
  EXPECT_EQ(text, plain);
  EXPECT_FALSE(CryptSymmetric_SetEncryptKey(cipher, U(key), 0, nullptr, 0));

  EXPECT_EQ(Class_Release(&cipher), 0);
  EXPECT_EQ(cipher, nullptr);
  EXPECT_EQ(g_live_contexts, 0);

  // The scoped handle releases it as well.
  {
    core::ScopedHandle scoped(CryptSymmetric_Create());
    CryptSymmetric_Reset(scoped.get(), &kCountingRC4);
  }
  EXPECT_EQ(g_live_contexts, 0);
}

TEST(CryptSymmetricDeathTest, MissingTableOrSlotsAbort) {
  void* cipher = CryptSymmetric_Create();
  uint8_t byte = 0;
  EXPECT_DEATH(CryptSymmetric_Encrypt(cipher, nullptr, 0, &byte, 1), "Pointer is NULL");
  EXPECT_DEATH(CryptSymmetric_SetDecryptKey(cipher, &byte, 1, nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(CryptSymmetric_Reset(cipher, nullptr), "Pointer is NULL");
  CryptSymmetricInterface noEncrypt = kRC4Interface;
  noEncrypt.Encrypt = nullptr;
  EXPECT_DEATH(CryptSymmetric_Reset(cipher, &noEncrypt), "Pointer is NULL");
  CryptSymmetricInterface noName = kRC4Interface;
  noName.name = nullptr;
  EXPECT_DEATH(CryptSymmetric_Reset(cipher, &noName), "Pointer is NULL");
  // The final slots may be absent.
  CryptSymmetricInterface noFinals = kRC4Interface;
  noFinals.EncryptFinal = nullptr;
  noFinals.DecryptFinal = nullptr;
  EXPECT_TRUE(CryptSymmetric_Reset(cipher, &noFinals));
  EXPECT_DEATH(CryptSymmetric_Encrypt(nullptr, nullptr, 0, &byte, 1), "Pointer is NULL");
  void* rc4 = RC4_Create();
  EXPECT_DEATH(CryptSymmetric_Encrypt(rc4, nullptr, 0, &byte, 1),
               "Class mismatch pointer \\(0x.*: expected 0x9afb13ce but was 0x[0-9a-f]{8}\\)");
  RC4_Delete(&rc4);
  Class_Release(&cipher);
}

// ---- AES ----

struct AESCase {
  const char* mode;
  int32_t code;
  size_t keyLength;
};

std::string Decipher(int32_t mode, const std::string& key, const std::string& iv, std::string data,
                     std::vector<size_t> cuts = {}) {
  void* aes = AES_Create();
  EXPECT_TRUE(AES_SetMode(aes, mode));
  EXPECT_TRUE(AES_SetDecryptKey(aes, U(key), key.size(), U(iv), static_cast<int32_t>(iv.size())));
  size_t at = 0;
  cuts.push_back(data.size());
  for (size_t cut : cuts) {
    EXPECT_TRUE(AES_Decrypt(aes, nullptr, 0, U(data) + at, static_cast<int32_t>(cut - at)));
    at = cut;
  }
  EXPECT_TRUE(AES_Delete(&aes));
  EXPECT_EQ(aes, nullptr);
  return data;
}

TEST(AESTest, ECBAndCBCAgreeWithOpenSSL) {
  const AESCase kCases[] = {{"ecb", 0, 16}, {"ecb", 0, 24}, {"ecb", 0, 32},
                            {"cbc", 1, 16}, {"cbc", 1, 24}, {"cbc", 1, 32}};
  const size_t kLengths[] = {16, 32, 4096};
  std::vector<std::string> commands;
  for (const AESCase& c : kCases)
    for (size_t n : kLengths)
      commands.push_back(std::string("dec ") + c.mode + " " + Hex(Bytes(c.keyLength, 1)) + " " + Hex(Bytes(16, 2)) +
                         " " + Hex(Bytes(n, static_cast<uint32_t>(n))));
  const auto expected = cipher_oracle::Run(commands);
  size_t row = 0;
  for (const AESCase& c : kCases) {
    for (size_t n : kLengths) {
      SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.keyLength * 8) + " of " + std::to_string(n));
      const std::string key = Bytes(c.keyLength, 1), iv = Bytes(16, 2), data = Bytes(n, static_cast<uint32_t>(n));
      EXPECT_EQ(Hex(Decipher(c.code, key, iv, data)), expected[row]);
      // The chaining state carries over between calls.
      if (n > 16) {
        EXPECT_EQ(Hex(Decipher(c.code, key, iv, data, {16, n - 16})), expected[row]);
      }
      ++row;
    }
  }
}

TEST(AESTest, RefusesBadLengthsKeysAndModes) {
  void* aes = AES_Create();
  EXPECT_EQ(*static_cast<uint32_t*>(aes), kAESTag);
  const std::string key = Bytes(16, 1), iv = Bytes(16, 2);
  std::string data = Bytes(32, 3);
  const std::string original = data;

  // Mode 3 is refused and CBC stays.
  EXPECT_TRUE(AES_SetMode(aes, 1));
  EXPECT_FALSE(AES_SetMode(aes, 3));
  EXPECT_FALSE(AES_SetMode(aes, -1));
  ASSERT_TRUE(AES_SetDecryptKey(aes, U(key), 16, U(iv), 16));
  EXPECT_TRUE(AES_Decrypt(aes, nullptr, 0, U(data), 32));
  EXPECT_EQ(data, Decipher(1, key, iv, original));

  const std::string log = CaptureLog([&] { EXPECT_FALSE(AES_Decrypt(aes, nullptr, 0, U(data), 15)); });
  EXPECT_THAT(log, testing::HasSubstr("Length must be a multiple of AES_BLOCKSIZE"));
  EXPECT_FALSE(AES_Decrypt(aes, nullptr, 0, U(data), -16));
  EXPECT_TRUE(AES_Decrypt(aes, nullptr, 0, nullptr, 0));

  // Key lengths other than 16, 24, 32; CBC wants exactly 16 IV bytes.
  for (size_t n : {0, 1, 15, 17, 20, 33}) {
    const std::string k = Bytes(n, 9);
    EXPECT_FALSE(AES_SetDecryptKey(aes, U(k), n, U(iv), 16)) << n;
  }
  EXPECT_FALSE(AES_SetDecryptKey(aes, U(key), 16, U(iv), 15));
  EXPECT_FALSE(AES_SetDecryptKey(aes, U(key), 16, U(iv), 0));
  // A refused key leaves no usable key behind.
  EXPECT_FALSE(AES_Decrypt(aes, nullptr, 0, U(data), 16));
  // ECB ignores the IV; the final step is GCM only.
  EXPECT_TRUE(AES_SetMode(aes, 0));
  EXPECT_TRUE(AES_SetDecryptKey(aes, U(key), 16, nullptr, 0));
  EXPECT_TRUE(AES_Decrypt(aes, nullptr, 0, U(data), 16));
  uint8_t tag[16] = {};
  EXPECT_FALSE(AES_DecryptFinal(aes, U(data), 16, tag, 16));
  // Changing the mode needs a new key.
  EXPECT_TRUE(AES_SetMode(aes, 1));
  EXPECT_FALSE(AES_Decrypt(aes, nullptr, 0, U(data), 16));
  EXPECT_TRUE(AES_Delete(&aes));
}

TEST(AESDeathTest, NullAndForeignHandlesAbort) {
  EXPECT_DEATH(AES_SetMode(nullptr, 0), "Pointer is NULL");
  void* rc4 = RC4_Create();
  EXPECT_DEATH(AES_SetMode(rc4, 0), "Class mismatch pointer \\(0x.*: expected 0x505c4ff2 but was 0x4d6f4aaa\\)");
  RC4_Delete(&rc4);
  void* aes = AES_Create();
  EXPECT_DEATH(AES_SetDecryptKey(aes, nullptr, 16, nullptr, 0), "Pointer is NULL");
  AES_Delete(&aes);
}

struct GcmCase {
  size_t keyLength, nonceLength, aadLength, length;
};
const GcmCase kGcmCases[] = {{32, 12, 0, 0},  {32, 12, 0, 1},    {32, 12, 13, 16}, {16, 12, 20, 33},
                             {24, 16, 5, 100}, {32, 8, 64, 4099}, {32, 12, 0, 65536}};

struct GcmVector {
  std::string key, nonce, aad, plain, cipher, tag;
};

std::vector<GcmVector> GcmVectors() {
  std::vector<std::string> commands;
  std::vector<GcmVector> vectors;
  uint32_t seed = 40;
  for (const GcmCase& c : kGcmCases) {
    GcmVector v{Bytes(c.keyLength, ++seed), Bytes(c.nonceLength, ++seed), Bytes(c.aadLength, ++seed),
                Bytes(c.length, ++seed), {}, {}};
    commands.push_back("gcm " + Hex(v.key) + " " + Hex(v.nonce) + " " + Hex(v.aad) + " " + Hex(v.plain));
    vectors.push_back(v);
  }
  const auto answers = cipher_oracle::Run(commands);
  for (size_t i = 0; i < vectors.size(); ++i) {
    const std::string& a = answers[i];
    const size_t blank = a.find(' ');
    const std::string ct = a.substr(0, blank);
    vectors[i].cipher = ct == "-" ? "" : Unhex(ct);
    vectors[i].tag = Unhex(a.substr(blank + 1));
  }
  return vectors;
}

// Deciphers one message; the buffer ends with what the caller would get.
bool Open(const GcmVector& v, std::string& buffer, const std::string& aad, const std::string& tag) {
  void* aes = AES_Create();
  EXPECT_TRUE(AES_SetMode(aes, 2));
  EXPECT_TRUE(AES_SetDecryptKey(aes, U(v.key), v.key.size(), U(v.nonce), static_cast<int32_t>(v.nonce.size())));
  bool ok = AES_Decrypt(aes, U(aad), static_cast<int32_t>(aad.size()), nullptr, 0);
  ok = AES_DecryptFinal(aes, U(buffer), static_cast<int32_t>(buffer.size()), U(tag),
                        static_cast<int32_t>(tag.size())) && ok;
  AES_Delete(&aes);
  return ok;
}

TEST(AESTest, GCMAgreesWithPythonAndRefusesAnyFlippedByte) {
  for (const GcmVector& v : GcmVectors()) {
    SCOPED_TRACE("key " + std::to_string(v.key.size()) + " aad " + std::to_string(v.aad.size()) + " data " +
                 std::to_string(v.plain.size()));
    ASSERT_EQ(v.tag.size(), 16u);
    std::string buffer = v.cipher;
    EXPECT_TRUE(Open(v, buffer, v.aad, v.tag));
    EXPECT_EQ(buffer, v.plain);

    // A flipped byte anywhere fails, and no plaintext reaches the caller.
    std::string tag = v.tag;
    tag[15] ^= 1;
    buffer = v.cipher;
    EXPECT_FALSE(Open(v, buffer, v.aad, tag));
    EXPECT_EQ(buffer, v.cipher);
    if (!v.cipher.empty()) {
      buffer = v.cipher;
      buffer[buffer.size() / 2] ^= 0x80;
      const std::string flipped = buffer;
      EXPECT_FALSE(Open(v, buffer, v.aad, v.tag));
      EXPECT_EQ(buffer, flipped);
    }
    std::string aad = v.aad.empty() ? std::string(1, '\0') : v.aad;
    if (!v.aad.empty()) aad[0] ^= 1;
    buffer = v.cipher;
    EXPECT_FALSE(Open(v, buffer, aad, v.tag));
    EXPECT_EQ(buffer, v.cipher);
  }
}

TEST(AESTest, GCMRules) {
  const GcmVector v = GcmVectors()[3];
  void* aes = AES_Create();
  ASSERT_TRUE(AES_SetMode(aes, 2));
  EXPECT_FALSE(AES_SetDecryptKey(aes, U(v.key), v.key.size(), U(v.nonce), 0));
  const std::string one = "n";
  EXPECT_TRUE(AES_SetDecryptKey(aes, U(v.key), v.key.size(), U(one), 1));
  ASSERT_TRUE(AES_SetDecryptKey(aes, U(v.key), v.key.size(), U(v.nonce), 12));

  // Additional data may come in pieces; ciphertext only to the final step.
  EXPECT_TRUE(AES_Decrypt(aes, U(v.aad), 7, nullptr, 0));
  std::string block = v.cipher.substr(0, 16);
  EXPECT_FALSE(AES_Decrypt(aes, nullptr, 0, U(block), 16));
  EXPECT_EQ(block, v.cipher.substr(0, 16));
  EXPECT_TRUE(AES_Decrypt(aes, U(v.aad) + 7, static_cast<int32_t>(v.aad.size()) - 7, nullptr, 0));

  // Only full 16-byte tags are checked.
  std::string buffer = v.cipher;
  const std::string log = CaptureLog([&] {
    EXPECT_FALSE(AES_DecryptFinal(aes, U(buffer), static_cast<int32_t>(buffer.size()), U(v.tag), 12));
  });
  EXPECT_THAT(log, testing::HasSubstr("tag must be 16 bytes"));
  EXPECT_EQ(buffer, v.cipher);
  EXPECT_TRUE(AES_DecryptFinal(aes, U(buffer), static_cast<int32_t>(buffer.size()), U(v.tag), 16));
  EXPECT_EQ(buffer, v.plain);

  // One message per key: no more data or additional data until rekeyed.
  EXPECT_FALSE(AES_Decrypt(aes, U(v.aad), 4, nullptr, 0));
  buffer = v.cipher;
  EXPECT_FALSE(AES_DecryptFinal(aes, U(buffer), static_cast<int32_t>(buffer.size()), U(v.tag), 16));
  ASSERT_TRUE(AES_SetDecryptKey(aes, U(v.key), v.key.size(), U(v.nonce), 12));
  EXPECT_TRUE(AES_Decrypt(aes, U(v.aad), static_cast<int32_t>(v.aad.size()), nullptr, 0));
  EXPECT_TRUE(AES_DecryptFinal(aes, U(buffer), static_cast<int32_t>(buffer.size()), U(v.tag), 16));
  EXPECT_EQ(buffer, v.plain);
  AES_Delete(&aes);
}

}  // namespace
