#include "core/hmac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/hash.h"
#include "tests/core/crypto_oracle.h"

namespace {

const HashInterface* const kWithHmac[] = {&kMD5Interface, &kSHA1Interface, &kSHA256Interface, &kSHA384Interface,
                                          &kSHA512Interface};

std::string Hmac(const HashInterface* table, std::string_view key, std::string_view data) {
  return HMAC_QuickString(table, data.data(), data.size(), key.data(), key.size());
}

TEST(HmacTest, PublishedVectors) {
  const std::string key1(20, '\x0b'), key6(131, '\xaa');
  const std::string data6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  EXPECT_EQ(Hmac(&kMD5Interface, std::string(16, '\x0b'), "Hi There"), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(Hmac(&kSHA256Interface, key1, "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hmac(&kSHA384Interface, key1, "Hi There"),
            "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6");
  EXPECT_EQ(Hmac(&kSHA512Interface, key1, "Hi There"),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914e"
            "eb61f1702e696c203a126854");
  EXPECT_EQ(Hmac(&kSHA256Interface, "Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hmac(&kSHA256Interface, key6, data6), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(Hmac(&kSHA384Interface, key6, data6),
            "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952");
  EXPECT_EQ(Hmac(&kSHA512Interface, key6, data6),
            "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73"
            "f63f0aec8b915a985d786598");
}

TEST(HmacTest, AgreesWithPython) {
  std::vector<std::string> keys = {"", "k", std::string(64, 'K'), std::string(65, 'K'), std::string(131, '\xaa')};
  const auto inputs = test_oracle::Inputs();
  std::vector<std::string> commands;
  for (const HashInterface* table : kWithHmac)
    for (const std::string& key : keys)
      for (const std::string& input : inputs)
        commands.push_back(std::string("hmac ") + table->name + " " + test_oracle::Hex(key) + " " +
                           test_oracle::Hex(input));
  const auto expected = test_oracle::Run(commands);
  size_t row = 0;
  for (const HashInterface* table : kWithHmac) {
    for (const std::string& key : keys) {
      for (const std::string& input : inputs) {
        SCOPED_TRACE(std::string(table->name) + " key " + std::to_string(key.size()) + " data " +
                     std::to_string(input.size()));
        EXPECT_EQ(Hmac(table, key, input), expected[row]);
        uint8_t out[HASH_MAXSIZE];
        ASSERT_TRUE(HMAC_QuickDigest(table, input.data(), input.size(), key.data(), key.size(), out, sizeof(out)));
        EXPECT_EQ(test_oracle::Hex({reinterpret_cast<char*>(out), table->kDigestSize}), expected[row]);
        ++row;
      }
    }
  }
}

TEST(HmacTest, RefusalsLeaveTheBufferAlone) {
  EXPECT_EQ(Hmac(&kCRCInterface, "k", "data"), "");
  uint8_t out[HASH_MAXSIZE];
  std::memset(out, 0x5a, sizeof(out));
  EXPECT_FALSE(HMAC_QuickDigest(&kCRCInterface, "data", 4, "k", 1, out, sizeof(out)));
  EXPECT_FALSE(HMAC_QuickDigest(&kSHA256Interface, "data", 4, "k", 1, out, 16));
  EXPECT_FALSE(HMAC_QuickDigest(&kSHA256Interface, "data", 4, "k", 1, out, 31));
  for (uint8_t b : out) ASSERT_EQ(b, 0x5a);
  EXPECT_TRUE(HMAC_QuickDigest(&kSHA256Interface, "data", 4, "k", 1, out, 32));
}

TEST(HmacTest, ExpandKey) {
  struct Case {
    const char* key;
    const char* args;
    bool answered;
    std::string value;
  };
  const std::string sha1 = Hmac(&kSHA1Interface, "K", "D");
  const Case cases[] = {
      {"hmacsha1", "K,D", true, sha1},
      {"HMACSHA1", "K,D", true, sha1},
      {"hmac", "sha1,K,D", true, sha1},
      {"hmacSHA256", "key,text", true, Hmac(&kSHA256Interface, "key", "text")},
      {"hmacsha1", "K,a,b", true, Hmac(&kSHA1Interface, "K", "a,b")},
      {"hmacsha1", ",D", true, Hmac(&kSHA1Interface, "", "D")},
      {"hmac", "sha256", true, ""},      // no comma
      {"hmac", "sha256,key", true, ""},  // no data
      {"hmacsha256", "key", true, ""},
      {"hmacfoo", "K,D", true, ""},  // unknown algorithm
      {"hmaccrc", "K,D", true, ""},  // CRC has no HMAC
      {"hmacs", "sha1,K,D", true, sha1},
      {"hmax", "sha1,K,D", false, ""},
      {"hmacsha1", "", false, ""},
      {"hmacsha1", nullptr, false, ""},
      {"sha1", "K,D", false, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(HMAC_ExpandKey(c.key, c.args, out), c.answered) << c.key << ":" << (c.args ? c.args : "(null)");
    EXPECT_EQ(out.str(), c.value) << c.key << ":" << (c.args ? c.args : "(null)");
  }
}

std::string Derive(std::string_view password, std::string_view salt, int iterations, uint16_t length) {
  std::string key(length, '\0');
  if (!HMACSHA1_DeriveKey(password.data(), password.size(), salt.data(), salt.size(), iterations,
                          reinterpret_cast<uint8_t*>(key.data()), length))
    return "failed";
  return test_oracle::Hex(key);
}

TEST(HmacTest, DeriveKeyMatchesRfc6070AndPython) {
  EXPECT_EQ(Derive("password", "salt", 1, 20), "0c60c80f961f0e71f3a9b524af6012062fe037a6");
  EXPECT_EQ(Derive("password", "salt", 2, 20), "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  EXPECT_EQ(Derive("password", "salt", 4096, 20), "4b007901b765489abead49d926f721d065a429c1");
  EXPECT_EQ(Derive("passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25),
            "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
  EXPECT_EQ(Derive(std::string_view("pass\0word", 9), std::string_view("sa\0lt", 5), 4096, 16),
            "56fa6aa75548099dcc37d7f03425e0c3");

  const auto expected = test_oracle::Run({"pbkdf2 - - 1 16", "pbkdf2 70617373 73616c74 1000 32",
                                          "pbkdf2 70617373 73616c74 10 65535"});
  EXPECT_EQ(Derive("", "", 1, 16), expected[0]);
  EXPECT_EQ(Derive("pass", "salt", 1000, 32), expected[1]);
  EXPECT_EQ(Derive("pass", "salt", 10, 65535), expected[2]);

  uint8_t key[16];
  EXPECT_FALSE(HMACSHA1_DeriveKey(nullptr, 0, "salt", 4, 1, key, 16));
  EXPECT_FALSE(HMACSHA1_DeriveKey("pw", 2, nullptr, 0, 1, key, 16));
  EXPECT_FALSE(HMACSHA1_DeriveKey("pw", 2, "salt", 4, 1, nullptr, 16));
  EXPECT_FALSE(HMACSHA1_DeriveKey("pw", 2, "salt", 4, 0, key, 16));
  EXPECT_FALSE(HMACSHA1_DeriveKey("pw", 2, "salt", 4, 1, key, 0));
}

}  // namespace
