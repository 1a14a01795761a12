#include "core/hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/class.h"
#include "tests/core/crypto_oracle.h"

namespace {

const HashInterface* const kAll[] = {&kCRCInterface,    &kMD5Interface,    &kSHA1Interface,
                                     &kSHA256Interface, &kSHA384Interface, &kSHA512Interface};

std::string Expand(const char* key, const char* args, bool* answered) {
  std::ostringstream out;
  *answered = Hash_ExpandKey(key, args, out);
  return out.str();
}

TEST(HashTest, DigestsAgreeWithPython) {
  const auto inputs = test_oracle::Inputs();
  std::vector<std::string> commands;
  for (const HashInterface* table : kAll)
    for (const std::string& input : inputs)
      commands.push_back(std::string("digest ") + table->name + " " + test_oracle::Hex(input));
  const auto expected = test_oracle::Run(commands);
  size_t row = 0;
  for (const HashInterface* table : kAll) {
    for (const std::string& input : inputs) {
      SCOPED_TRACE(std::string(table->name) + " of " + std::to_string(input.size()) + " bytes");
      EXPECT_EQ(Hash_QuickString(table, input.data(), input.size()), expected[row]);

      // The same through a handle, fed in three uneven slices.
      void* hash = Hash_Create();
      ASSERT_TRUE(Hash_SetInterface(hash, table));
      const size_t a = input.size() / 3, b = input.size() / 2;
      EXPECT_TRUE(Hash_Process(hash, input.data(), a));
      EXPECT_TRUE(Hash_Process(hash, input.data() + a, b - a));
      EXPECT_TRUE(Hash_Process(hash, input.data() + b, input.size() - b));
      EXPECT_EQ(Hash_GetString(hash), expected[row]);
      EXPECT_TRUE(Hash_Delete(&hash));
      EXPECT_EQ(hash, nullptr);
      ++row;
    }
  }
}

TEST(HashTest, KnownVectorsAndCuts) {
  EXPECT_EQ(Hash_QuickString(&kCRCInterface, "abc", 3), "352441c2");
  EXPECT_EQ(Hash_QuickString(&kMD5Interface, "abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hash_QuickString(&kSHA1Interface, nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hash_QuickString(&kMD5Interface, "abc", 3, 5), "90015");
  EXPECT_EQ(Hash_QuickString(&kMD5Interface, "abc", 3, 0), "");

  uint8_t digest[HASH_MAXSIZE] = {};
  ASSERT_TRUE(Hash_QuickDigest(&kSHA256Interface, "abc", 3, digest, 32));
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_FALSE(Hash_QuickDigest(&kSHA256Interface, "abc", 3, digest, 31));
  EXPECT_FALSE(Hash_QuickDigest(&kMD5Interface, "abc", 3, digest, 15));
}

TEST(HashTest, CRCUpdateChainsAndCutsItsDigest) {
  const uint32_t whole = CRC_Update(0, "hello world", 11);
  EXPECT_EQ(whole, 0x0d4a1185u);
  EXPECT_EQ(CRC_Update(CRC_Update(0, "hello ", 6), "world", 5), whole);
  EXPECT_EQ(CRC_Update(7, "", 0), 7u);

  // A 2-byte buffer gets the two most significant bytes.
  uint8_t two[2] = {};
  ASSERT_TRUE(Hash_QuickDigest(&kCRCInterface, "abc", 3, two, 2));
  EXPECT_EQ(two[0], 0x35);
  EXPECT_EQ(two[1], 0x24);
}

TEST(HashTest, HandleWithoutTableAndTableChanges) {
  void* hash = Hash_Create();
  const HashInterface* current = &kMD5Interface;
  EXPECT_TRUE(Hash_GetInterface(hash, &current));
  EXPECT_EQ(current, nullptr);
  EXPECT_EQ(Hash_GetDigestSize(hash), 0u);
  EXPECT_FALSE(Hash_Reset(hash));
  EXPECT_FALSE(Hash_Process(hash, "x", 1));
  uint8_t digest[HASH_MAXSIZE];
  EXPECT_FALSE(Hash_GetDigest(hash, digest, sizeof(digest)));
  EXPECT_EQ(Hash_GetString(hash), "");

  // Setting the same table again resets what was processed.
  ASSERT_TRUE(Hash_SetInterface(hash, &kSHA1Interface));
  EXPECT_EQ(Hash_GetDigestSize(hash), 20u);
  EXPECT_TRUE(Hash_Process(hash, "abc", 3));
  EXPECT_TRUE(Hash_SetInterface(hash, &kSHA1Interface));
  EXPECT_EQ(Hash_GetString(hash), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  // After a digest the context takes data again only once reset.
  EXPECT_FALSE(Hash_Process(hash, "abc", 3));
  EXPECT_TRUE(Hash_Reset(hash));
  EXPECT_TRUE(Hash_Process(hash, "abc", 3));
  EXPECT_EQ(Hash_GetString(hash), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // Another table replaces the context; a null table leaves none.
  ASSERT_TRUE(Hash_SetInterface(hash, &kMD5Interface));
  EXPECT_TRUE(Hash_Process(hash, "abc", 3));
  EXPECT_FALSE(Hash_GetDigest(hash, digest, 15));
  EXPECT_TRUE(Hash_GetDigest(hash, digest, 16));
  EXPECT_FALSE(Hash_GetDigest(hash, digest, 16));  // consumed until Reset
  EXPECT_TRUE(Hash_Reset(hash));
  EXPECT_EQ(Hash_GetString(hash), "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_TRUE(Hash_SetInterface(hash, nullptr));
  EXPECT_EQ(Hash_GetDigestSize(hash), 0u);

  void* extra = Class_AddRef(hash);
  EXPECT_FALSE(Hash_Delete(&extra));
  EXPECT_EQ(extra, nullptr);
  EXPECT_TRUE(Hash_Delete(&hash));
}

TEST(HashTest, Lookups) {
  EXPECT_EQ(Hash_InterfaceFromName("sha512"), &kSHA512Interface);
  EXPECT_EQ(Hash_InterfaceFromName("Sha256"), &kSHA256Interface);
  EXPECT_EQ(Hash_InterfaceFromName("crc"), &kCRCInterface);
  EXPECT_EQ(Hash_InterfaceFromName("SHA-512"), nullptr);
  EXPECT_EQ(Hash_InterfaceFromName(""), nullptr);

  EXPECT_EQ(Hash_InterfaceFromOid("1.2.840.113549.1.1.11"), &kSHA256Interface);
  EXPECT_EQ(Hash_InterfaceFromOid("2.16.840.1.101.3.4.2.1"), &kSHA256Interface);
  EXPECT_EQ(Hash_InterfaceFromOid("1.2.840.10045.4.3.4"), &kSHA512Interface);
  EXPECT_EQ(Hash_InterfaceFromOid("1.3.14.3.2.26"), &kSHA1Interface);
  EXPECT_EQ(Hash_InterfaceFromOid("1.2.840.113549.2.5"), &kMD5Interface);
  EXPECT_EQ(Hash_InterfaceFromOid("1.3.6.1.4.1.11591.14.1"), &kCRCInterface);
  EXPECT_EQ(Hash_InterfaceFromOid("1.2.840.113549.1.1.1"), nullptr);

  const std::pair<size_t, const HashInterface*> sizes[] = {
      {4, &kCRCInterface},     {16, &kMD5Interface},    {20, &kSHA1Interface},
      {32, &kSHA256Interface}, {48, &kSHA384Interface}, {64, &kSHA512Interface},
      {28, nullptr},           {0, nullptr}};
  for (const auto& [size, table] : sizes) EXPECT_EQ(Hash_InterfaceFromDigestSize(size), table) << size;

  EXPECT_EQ(kKnownHashInterfaces[0], &kSHA1Interface);
  EXPECT_EQ(kKnownHashInterfaces[3], &kSHA512Interface);
}

TEST(HashTest, ExpandKey) {
  bool answered = false;
  EXPECT_EQ(Expand("sha256", "hello", &answered), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_TRUE(answered);
  EXPECT_EQ(Expand("crc", "abc", &answered), "352441c2");
  EXPECT_EQ(Expand("MD5", "abc", &answered), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Expand("sha1", "", &answered), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_TRUE(answered);
  EXPECT_EQ(Expand("sha1", nullptr, &answered), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Expand("HASH", "SHA1,abc", &answered), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_TRUE(answered);
  EXPECT_EQ(Expand("hash", "md5,a,b", &answered), Hash_QuickString(&kMD5Interface, "a,b", 3));

  for (const auto& [key, args] : std::vector<std::pair<const char*, const char*>>{
           {"hash", "abc"}, {"hash", "sha9,abc"}, {"hash", ""}, {"sha", "abc"}, {"userName", ""}}) {
    EXPECT_EQ(Expand(key, args, &answered), "") << key << ":" << args;
    EXPECT_FALSE(answered) << key << ":" << args;
  }
}

const HashInterface kZeroSize = {"ZERO",         0,           kCRCInterface.Create, kCRCInterface.Delete,
                                 nullptr,        kCRCInterface.Reset, kCRCInterface.Process,
                                 kCRCInterface.GetDigest};
const HashInterface kSHA224 = {"SHA224", 28, kSHA1Interface.Create, kSHA1Interface.Delete,
                               kSHA1Interface.SetHashSize, kSHA1Interface.Reset, kSHA1Interface.Process,
                               kSHA1Interface.GetDigest};
const HashInterface kNoProcess = {"BROKEN", 4, kCRCInterface.Create, kCRCInterface.Delete, nullptr,
                                  kCRCInterface.Reset, nullptr, kCRCInterface.GetDigest};

TEST(HashDeathTest, ProgrammingErrorsAbort) {
  EXPECT_DEATH(Hash_Process(nullptr, "x", 1), "Pointer is NULL");
  int notAHandle[16] = {};
  EXPECT_DEATH(Hash_Reset(notAHandle), "Class mismatch pointer");
  EXPECT_DEATH(CRC_Update(0, nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(Hash_QuickString(&kMD5Interface, nullptr, 5), "Pointer is NULL");
  EXPECT_DEATH(Hash_QuickString(&kNoProcess, "x", 1), "Pointer is NULL");
  EXPECT_DEATH(Hash_QuickDigest(&kMD5Interface, nullptr, 0, nullptr, 0), "Pointer is NULL");
  EXPECT_DEATH(
      {
        void* hash = Hash_Create();
        Hash_SetInterface(hash, &kZeroSize);
      },
      "Assertion failed \\(hash_interface->kDigestSize != 0\\) Hash_SetInterface: DigestSize must not be zero");
  EXPECT_DEATH(
      {
        void* hash = Hash_Create();
        Hash_SetInterface(hash, &kSHA224);
      },
      "Invalid SHA hash size");
  EXPECT_DEATH(
      {
        void* hash = Hash_Create();
        Hash_SetInterface(hash, &kMD5Interface);
        Hash_Process(hash, nullptr, 3);
      },
      "Pointer is NULL");
}

}  // namespace
