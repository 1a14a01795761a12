#include "core/encoding.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/core/crypto_oracle.h"

namespace {

std::span<const unsigned char> Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}
std::string Text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

constexpr char kRfc4648Base32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

TEST(EncodingTest, AgreesWithPython) {
  auto inputs = test_oracle::Inputs();
  for (size_t n = 1; n <= 11; ++n) inputs.push_back(std::string(n, '\xfb'));  // every tail length
  std::vector<std::string> commands;
  for (const std::string& input : inputs) {
    commands.push_back("b64 " + test_oracle::Hex(input));
    commands.push_back("b64url " + test_oracle::Hex(input));
    commands.push_back("b32 " + test_oracle::Hex(input));
  }
  const auto expected = test_oracle::Run(commands);
  size_t row = 0;
  for (const std::string& input : inputs) {
    SCOPED_TRACE(std::to_string(input.size()) + " bytes");
    const std::string b64 = core::Base64::Encode(Bytes(input));
    EXPECT_EQ(b64, expected[row]);
    EXPECT_EQ(Text(core::Base64::Decode(b64, false)), input);
    const std::string url = core::Base64::UrlEncode(Bytes(input));
    EXPECT_EQ(url, expected[row + 1]);
    EXPECT_EQ(Text(core::Base64::UrlDecode(url)), input);
    EXPECT_EQ(core::Base32::Encode(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                                   kRfc4648Base32),
              expected[row + 2]);
    row += 3;
  }
}

TEST(EncodingTest, EncodeCutsToMaxLength) {
  EXPECT_EQ(core::Base64::Encode(Bytes("abc")), "YWJj");
  EXPECT_EQ(core::Base64::Encode(Bytes("ab")), "YWI=");
  EXPECT_EQ(core::Base64::Encode(Bytes("")), "");
  EXPECT_EQ(core::Base64::Encode(Bytes("abcdef"), 5), "YWJj");
  EXPECT_EQ(core::Base64::Encode(Bytes("abcdef"), 6), "YWJjZG");
  EXPECT_EQ(core::Base64::Encode(Bytes("abcdef"), 1), "");
  EXPECT_EQ(core::Base64::Encode(Bytes("abcdef"), 0), "");
  EXPECT_EQ(core::Base64::Encode(Bytes("abcdef"), 100), "YWJjZGVm");
}

TEST(EncodingTest, DecodeStrictAndPartial) {
  struct Case {
    std::string_view text;
    std::string strict, partial;
  };
  const Case cases[] = {
      {"YWI=", "ab", "ab"},
      {"YWI", "", ""},
      {"YWJjZA", "", "abc"},
      {"YWJj\nZGVm", "", "abc"},     // a line break ends decoding
      {"YWJjZGVm\n", "", "abcdef"},  // a trailing line break is an incomplete group
      {"====", std::string(1, '\0'), std::string(1, '\0')},
      {"YQ==YWI=", "aab", "aab"},  // pad characters need not be last
      {"YW=j", "", ""},            // "=" third with a fourth that is not "="
      {"YWJj!WJj", "", "abc"},
      {"YWJ-", "", ""},  // URL-safe characters are outside the alphabet
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(core::Base64::Decode(c.text, false)), c.strict) << c.text;
    EXPECT_EQ(Text(core::Base64::Decode(c.text, true)), c.partial) << c.text;
  }
}

TEST(EncodingTest, UrlForm) {
  const unsigned char fbff[] = {0xfb, 0xff};
  EXPECT_EQ(core::Base64::UrlEncode(fbff), "-_8");
  EXPECT_EQ(core::Base64::UrlDecode("-_8"), std::vector<unsigned char>(fbff, fbff + 2));
  EXPECT_TRUE(core::Base64::UrlDecode("YWJjZ").empty());  // length 5
  EXPECT_EQ(core::Base64::UrlDecode("+_8"), core::Base64::UrlDecode("-_8"));  // "+" passes through
  EXPECT_TRUE(core::Base64::UrlDecode("Y!I").empty());
}

TEST(EncodingTest, Base32AndHex) {
  EXPECT_EQ(core::Base32::Encode(reinterpret_cast<const unsigned char*>("f"), 1, kRfc4648Base32), "MY======");
  EXPECT_EQ(core::Base32::Encode(reinterpret_cast<const unsigned char*>(""), 0, kRfc4648Base32), "");
  EXPECT_EQ(core::Base32::Encode(reinterpret_cast<const unsigned char*>("fooba"), 5, "abcdefghijklmnopqrstuvwxyz012345"),
            "mzxw4ytb");

  const unsigned char bytes[] = {0x00, 0x1f, 0xab};
  EXPECT_EQ(core::Hex::Encode(bytes, false), "001FAB");
  EXPECT_EQ(core::Hex::Encode(bytes, true), "001fab");
  EXPECT_EQ(core::Hex::Encode(bytes, true, 3), "001");
  EXPECT_EQ(core::Hex::Encode({}, true), "");
}

TEST(EncodingDeathTest, Base32NeedsData) {
  EXPECT_DEATH(core::Base32::Encode(nullptr, 0, kRfc4648Base32), "Pointer is NULL");
}

TEST(EncodingTest, ExpandKey) {
  struct Case {
    const char* key;
    const char* args;
    bool answered;
    std::string value;
  };
  const Case cases[] = {
      {"toBase64", "abc", true, "YWJj"},
      {"BASE64ENCODE", "ab", true, "YWI="},
      {"fromBase64", "YWJj", true, "abc"},
      {"base64Decode", "YWJjZA", true, "abc"},  // partial decoding
      {"base64ToHex", "AAE=", true, "0001"},
      {"base64ToHex", "+/8=", true, "FBFF"},
      {"hexToBase64", "616263", true, "YWJj"},
      {"hexToBase64", "0x6162zz", true, "YWI="},
      {"toBase64Url", "fbff", true, "-_8"},
      {"base64UrlEncode", "FBFF", true, "-_8"},
      {"fromBase64Url", "YWJj", true, "abc"},
      {"base64UrlDecode", "YWJjZ", true, ""},
      {"toBase64", "", true, ""},
      {"fromBase64", "", true, ""},
      {"toBase64", nullptr, false, ""},
      {"base64", "abc", false, ""},
      {"sha1", "abc", false, ""},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(core::Base64::ExpandKey(c.key, c.args, out), c.answered) << c.key;
    EXPECT_EQ(out.str(), c.value) << c.key;
  }
  // Decoded bytes are written raw, zero bytes included.
  std::ostringstream out;
  EXPECT_TRUE(core::Base64::ExpandKey("fromBase64", "AAE=", out));
  EXPECT_EQ(out.str(), std::string("\0\1", 2));
}

}  // namespace
