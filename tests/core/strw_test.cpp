#include "core/strw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Reference UTF-8 of a Unicode scalar value.
std::string Utf8Of(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

const std::string kReplacement = Bytes({0xEF, 0xBF, 0xBD});

TEST(UnicodeTest, KnownConversions) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::u32string utf32;
  };
  const Case cases[] = {
      {"A", u"A", U"A"},
      {Bytes({0xC3, 0xA9}), u"\u00e9", U"\u00e9"},
      {Bytes({0xE2, 0x82, 0xAC}), u"\u20ac", U"\u20ac"},
      {Bytes({0xEF, 0xBF, 0xBF}), u"\uffff", U"\uffff"},
      {Bytes({0xF0, 0x90, 0x80, 0x80}), u"\U00010000", U"\U00010000"},
      {Bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600", U"\U0001F600"},
      {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), u"\U0010FFFF", U"\U0010FFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(core::FromUtf16(c.utf16), c.utf8);
    EXPECT_EQ(core::FromUtf32(c.utf32), c.utf8);
  }
}

// Every code point survives UTF-32 -> UTF-8 -> UTF-16 -> UTF-8; surrogate
// code points, which no well-formed text holds, become U+FFFD.
TEST(UnicodeTest, EveryCodePointRoundTrips) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    const std::string expected = surrogate ? kReplacement : Utf8Of(c);
    const std::string utf8 = core::FromUtf32(std::u32string(1, c));
    ASSERT_EQ(utf8, expected) << std::hex << static_cast<uint32_t>(c);
    const std::u16string utf16 = core::ToUtf16(utf8);
    ASSERT_EQ(utf16.size(), c >= 0x10000 ? 2u : 1u) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(core::FromUtf16(utf16), expected) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(StringUtf8_Length(utf8), 1);
    size_t used = 0;
    ASSERT_EQ(CharUtf8_Decode(utf8, &used), surrogate ? 0xFFFD : c);
    ASSERT_EQ(used, utf8.size());
  }
}

TEST(UnicodeTest, InvalidInputBecomesWellFormed) {
  // Bytes that start no valid sequence stand for themselves.
  EXPECT_EQ(core::ToUtf16(Bytes({0xC3, 0x41})), (std::u16string{0x00C3, 0x0041}));
  EXPECT_EQ(core::ToUtf16(Bytes({0xE2, 0x82})), (std::u16string{0x00E2, 0x0082}));
  EXPECT_EQ(core::ToUtf16(Bytes({0x80, 0xFF})), (std::u16string{0x0080, 0x00FF}));
  // Encoded surrogates and values beyond U+10FFFF are no characters.
  EXPECT_EQ(core::ToUtf16(Bytes({0xED, 0xA0, 0xBD})), u"\ufffd");
  EXPECT_EQ(core::ToUtf16(Bytes({0xF8, 0x88, 0x80, 0x80, 0x80})), u"\ufffd");
  // Lone surrogates in UTF-16 become U+FFFD, pairs combine.
  EXPECT_EQ(core::FromUtf16(std::u16string{0xD83D}), kReplacement);
  EXPECT_EQ(core::FromUtf16(std::u16string{0xDE00, 0xD83D}), kReplacement + kReplacement);
  EXPECT_EQ(core::FromUtf16(std::u16string{0xD83D, 0x41}), kReplacement + "A");
  EXPECT_EQ(core::FromUtf16BE(std::u16string{0x4100, 0xE900}), Bytes({'A', 0xC3, 0xA9}));
  EXPECT_EQ(core::FromUtf32(std::u32string{0x41, 0x80000000}), "");
  EXPECT_EQ(core::FromUtf32(std::u32string{0x110000}), kReplacement);
  EXPECT_EQ(StringUtf8_Length(Bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0x00})), 5);
}

TEST(UnicodeTest, SingleCharacters) {
  char buffer[8];
  size_t written = 9;
  EXPECT_TRUE(CharUtf64_CopyToUtf8(0x20AC, buffer, sizeof(buffer), &written));
  EXPECT_EQ(std::string(buffer, written), Bytes({0xE2, 0x82, 0xAC}));
  // Too little room is a failure, with nothing written.
  EXPECT_FALSE(CharUtf64_CopyToUtf8(0x20AC, buffer, 2, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(CharUtf64_CopyToUtf8(0x80000000ULL, buffer, sizeof(buffer), &written));
  EXPECT_TRUE(CharUtf64_CopyToUtf8(0x7FFFFFFF, buffer, sizeof(buffer), &written));
  EXPECT_EQ(std::string(buffer, written), Bytes({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}));

  size_t used = 9;
  EXPECT_EQ(CharUtf8_ConvertToUtf16("", &used), 0);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(CharUtf8_ConvertToUtf16("\xC3\xA9x", &used), 0xE9);
  EXPECT_EQ(used, 2u);
  EXPECT_EQ(CharUtf8_ConvertToUtf16("\xF0\x9F\x98\x80", &used), 0xFFFD);
  EXPECT_EQ(used, 4u);

  struct Printable {
    std::string text;
    bool printable;
    size_t used;
  };
  const Printable cases[] = {
      {Bytes({0xC2, 0x85}), true, 2},  {Bytes({0xC2, 0x80}), false, 2},      {Bytes({0x80}), false, 1},
      {Bytes({0xEF, 0xBF, 0xBE}), false, 3}, {"\t", true, 1},                {"\x01", false, 1},
      {"\x7f", false, 1},              {"a", true, 1},                       {Bytes({0xC2, 0xA0}), true, 2},
      {Bytes({0xED, 0xA0, 0xBD}), false, 3}, {Bytes({0xF0, 0x9F, 0x98, 0x80}), true, 4}, {Bytes({0xC3}), false, 1},
  };
  for (const Printable& c : cases) {
    EXPECT_EQ(CharUtf8_IsPrintable(c.text.c_str(), &used), c.printable) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
}

TEST(UnicodeTest, Windows1252) {
  std::unique_ptr<char[]> text(StringAnsi_CreateUtf8("\x80\x81\xE9"));
  EXPECT_EQ(std::string(text.get()), Bytes({0xE2, 0x82, 0xAC, 0xC2, 0x81, 0xC3, 0xA9}));
  text.reset(StringAnsi_CreateUtf8("\x9f\x8d"));
  EXPECT_EQ(std::string(text.get()), Bytes({0xC5, 0xB8, 0xC2, 0x8D}));
}

TEST(UnicodeTest, NumericReferences) {
  EXPECT_EQ(StringUtf8_EncodeString("caf\xC3\xA9 \xE9"), "caf&#233; &#233;");
  EXPECT_EQ(StringUtf8_EncodeString("\xF0\x9F\x98\x80"), "&#128512;");
  const struct {
    const char* text;
    std::string decoded;
  } cases[] = {
      {"&#0x41;", "A"},
      {"##66;", "B"},
      {"&amp;", "&amp;"},
      {"&#233;t&#233;", "\xC3\xA9t\xC3\xA9"},
      {"&#011;", "\t"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      // Not a reference: kept as written, nothing swallowed, no NUL.
      {"a &#12 and more", "a &#12 and more"},
      {"&#x;", "&#x;"},
      {"&#1 2;", "&#1 2;"},
      // A number that names no character.
      {"&#0;", kReplacement},
      {"&#55357;", kReplacement},
      {"&#99999999999;", kReplacement},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtf8_DecodeString(c.text), c.decoded) << c.text;
}

TEST(UnicodeTest, HtmlReferences) {
  const struct {
    const char* text;
    std::string decoded;
  } cases[] = {
      {"1&lt;2&gt;0", "1<2>0"},
      {"&trade;", "\xE2\x84\xA2"},
      {"&AElig;", "\xC3\x86"},
      {"&#65;&#x42;", "AB"},
      {"&#X41;", "&#X41;"},
      {"&bogus;", "&bogus;"},
      {"R&D", "R&D"},
      {"a\r\nb\nc", "abc"},
      {"&apos;&;&<br />;", "'\r\n"},
      {"&fraq12; &frac12;", "\xC2\xBD &frac12;"},
      {"&&amp;", "&"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"&#0;", kReplacement},
      {"&#12 x;", "&#12 x;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::DecodeHtml(c.text), c.decoded) << c.text;
    std::string inPlace = c.text;
    EXPECT_EQ(core::DecodeHtml(inPlace), c.decoded) << c.text;
    EXPECT_EQ(inPlace, c.decoded);
  }
}

TEST(UnicodeTest, Utf16Strings) {
  const char16_t* text = u"Content-Type";
  EXPECT_EQ(StringUtf16_Length(text), 12);
  char16_t buffer[5] = {1, 1, 1, 1, 1};
  EXPECT_EQ(StringUtf16_CopyLength(buffer, text, 5), 4u);
  EXPECT_EQ(std::u16string(buffer), u"Cont");
  EXPECT_EQ(StringUtf16_CopyLength(buffer, u"ab", 5), 2u);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  EXPECT_EQ(StringUtf16_CopyLength(buffer, u"xy", 0), 0u);
  EXPECT_EQ(std::u16string(buffer), u"ab");
  const char16_t* pos = nullptr;
  EXPECT_TRUE(StringUtf16_FindChar(text, u'-', &pos));
  EXPECT_EQ(pos, text + 7);
  EXPECT_FALSE(StringUtf16_FindChar(text, u'z', &pos));
  EXPECT_EQ(pos, nullptr);
  EXPECT_FALSE(StringUtf16_FindChar(text, 0, &pos));
  EXPECT_TRUE(StringUtf16_Compare(u"ab", u"ab"));
  EXPECT_FALSE(StringUtf16_Compare(u"ab", u"abc"));
  EXPECT_TRUE(StringUtf16_CompareWithoutCase(u"AbC", u"aBc"));
  EXPECT_FALSE(StringUtf16_CompareWithoutCase(u"\u00c9", u"\u00e9"));
  EXPECT_FALSE(StringUtf16_CompareWithoutCase(u"ab", u"abc"));

  EXPECT_TRUE(StringUtf16_CompareWildcardWithoutCase(u"Content-Type", u"content-*"));
  EXPECT_FALSE(StringUtf16_CompareWildcardWithoutCase(u"abc", u"abc*d"));
  EXPECT_TRUE(StringUtf16_CompareWildcardWithoutCase(u"abc", u"abc*"));
  EXPECT_FALSE(StringUtf16_CompareWildcardWithoutCase(u"abc", u"ab"));
  EXPECT_TRUE(StringUtf16_CompareWildcardWithoutCase(u"abXcd", u"*x*D"));
  EXPECT_FALSE(StringUtf16_CompareWildcardInt(u"abXcd", u"*x*D", false));
  EXPECT_DEATH(StringUtf16_Length(nullptr), "Pointer is NULL");
}

TEST(JsonEscapeTest, ShortEscapesAndPrintableText) {
  std::string out;
  core::JsonEscapeAppend(out, "q\"b\\t\t/\xC3\xA9\n\b\f\r");
  EXPECT_EQ(out, "q\\\"b\\\\t\\t/\xC3\xA9\\n\\b\\f\\r");
  out.clear();
  core::JsonEscapeAppend(out, std::string_view("\x01\x7f\0\xE9\xF0\x9F\x98\x80\xEF\xBF\xBE\xED\xA0\xBD", 14));
  EXPECT_EQ(out, "\\u0001\\u007F\\u0000\\u00E9\xF0\x9F\x98\x80\\uFFFE\\uFFFD");
  // Overlong forms are never copied as they stand: the output must be UTF-8.
  out.clear();
  core::JsonEscapeAppend(out, "\xE0\x82\xA9|\xC0\xAF");
  EXPECT_EQ(out.find('\xE0'), std::string::npos);
  EXPECT_EQ(out.find('\xC0'), std::string::npos);
  std::string viaIterator;
  core::JsonEscape("a\"").Copy(std::back_inserter(viaIterator));
  EXPECT_EQ(viaIterator, "a\\\"");
  EXPECT_EQ(core::JsonEscape(static_cast<const char*>(nullptr)).text(), "");
}

std::string RunPython(const std::string& script, const std::string& input) {
  char dir[] = "/tmp/strw_testXXXXXX";
  if (!mkdtemp(dir)) return "mkdtemp failed";
  const std::string base = dir;
  std::ofstream(base + "/in.bin", std::ios::binary) << input;
  std::ofstream(base + "/check.py") << script;
  const std::string command =
      "/usr/bin/python3 " + base + "/check.py " + base + "/in.bin > " + base + "/out.txt 2>&1";
  const int rc = std::system(command.c_str());
  std::ifstream result(base + "/out.txt");
  std::string text((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
  std::system(("rm -rf " + base).c_str());
  return rc == 0 ? text : "python failed: " + text;
}

// Python's JSON reader accepts every escaped text, and gives back the input
// wherever the input was valid UTF-8 without non-printable characters.
TEST(JsonEscapeTest, PythonAcceptsEveryEscape) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::string lines;
  for (int b = 0; b < 256; ++b) {
    std::string out;
    core::JsonEscapeAppend(out, std::string(1, static_cast<char>(b)));
    lines += "\"" + out + "\"\n";
  }
  for (char32_t c : {0x85u, 0xA0u, 0x2028u, 0xFFFDu, 0xFFFEu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    std::string out;
    core::JsonEscapeAppend(out, core::FromUtf32(std::u32string(1, c)));
    lines += "\"" + out + "\"\n";
  }
  const std::string script = R"(
import json, sys
lines = open(sys.argv[1], 'rb').read().decode('utf-8').split('\n')[:-1]
values = [json.loads(l) for l in lines]
assert [ord(v) for v in values[:256]] == list(range(256)), values[:256]
assert [ord(v) for v in values[256:]] == [0x85, 0xA0, 0x2028, 0xFFFD, 0xFFFE, 0x10000, 0x1F600, 0x10FFFF]
print("ok")
)";
  EXPECT_EQ(RunPython(script, lines), "ok\n");
}

// The entity names are the HTML 4.01 set (as Python knows it) with this
// system's documented differences.
TEST(HtmlEntityTest, TableMatchesPython) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string script = R"(
import html.entities as h, sys
d = dict(h.name2codepoint)
for n in "alefsym dArr frac12 frac34 frasl hArr image lArr lang rArr rang real tilde uArr weierp".split():
    del d[n]
d.update({"fraq12": 189, "fraq34": 190, "tidle": 732, "apos": 39})
for n, c in sorted(d.items()):
    print("&%s;\t%s" % (n, chr(c)))
)";
  const std::string table = RunPython(script, "");
  size_t lines = 0;
  size_t start = 0;
  while (start < table.size()) {
    const size_t end = table.find('\n', start);
    const std::string line = table.substr(start, end - start);
    start = end + 1;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    EXPECT_EQ(core::DecodeHtml(line.substr(0, tab).c_str()), line.substr(tab + 1)) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 241u);
  EXPECT_EQ(core::DecodeHtml("&;&<br/>;&<br>;"), "\r\n\n");
}

}  // namespace
