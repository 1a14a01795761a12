/*
 * Checks the parsing and writing of HTTP header text: finding a line by name, splitting it,
 * decoding status, range and parameter values, and converting a block to a dictionary and back.
 * The lookups work on string views of a raw block and tell an absent header from an empty one. The
 * decoders return a bool and write their outputs even when they fail, so many cases check both.
 * The last tests cover what may be written out or logged, namely header text without line breaks
 * and with secret values masked.
 */
#include "core/webheader.h"

#include <gtest/gtest.h>

#include "core/dictionary.h"
#include "tests/core/test_util.h"

namespace {

using core::webget::HeaderFind;
using core::webget::HeaderGet;
using core::webget::HeaderGetValue;
using core::webget::HeaderParamGet;

// X-AB stands before X-A on purpose, so a search by prefix would return the wrong line. The empty
// ETag and the two cookie lines in different case serve the lookups for empty and repeated
// headers.
constexpr std::string_view kBlock =
    "HTTP/1.1 404 Object not found\r\nX-AB: 2\r\nX-A: 1\r\nETag:\r\nContent-Range: bytes 0-99/1000\r\n"
    "Set-Cookie: a=1\r\nset-cookie: b=2\r\n\r\n";

TEST(WebHeaderTest, NamesMatchWholeAndWithoutCase) {
  EXPECT_EQ(HeaderGetValue(kBlock, "X-AB"), "2");
  EXPECT_EQ(HeaderGetValue(kBlock, "x-a"), "1");  // not the X-AB line
  EXPECT_EQ(HeaderGetValue(kBlock, "X"), std::nullopt);
  EXPECT_EQ(HeaderGetValue(kBlock, "ETag"), "");  // present, empty
  EXPECT_EQ(HeaderGetValue(kBlock, "Missing"), std::nullopt);
  // With repeated headers the first line wins, here a=1 and not b=2.
  EXPECT_EQ(HeaderGetValue(kBlock, "SET-COOKIE"), "a=1");
  EXPECT_EQ(HeaderFind(kBlock, "X-A"), "X-A: 1");
  // A bare LF ends a line without eating the next one's first letter.
  EXPECT_EQ(HeaderGetValue("A: 1\nB: 2\r\rC: 3\n", "B"), "2");
  EXPECT_EQ(HeaderGetValue("A: 1\nB: 2\r\rC: 3\n", "C"), "3");
}

TEST(WebHeaderTest, LinesSplitIntoNameAndValue) {
  // Blanks around the value are trimmed, but a blank before the colon stays in the name. A colon
  // in first place does not separate: ":authority: h" splits at the second colon, and ":x" has
  // none left, so both parts come out empty. Parsing stops at the line break.
  struct Case {
    std::string_view line, name, value;
  } cases[] = {
      {"Name: value  \t", "Name", "value"}, {"Name:\t  value", "Name", "value"}, {"Name :v", "Name ", "v"},
      {"Name:", "Name", ""},                 {"x", "", ""},                       {":x", "", ""},
      {"NoColon", "", ""},                   {"A: b\r\nC: d", "A", "b"},          {":authority: h", ":authority", "h"},
  };
  for (const Case& c : cases) {
    const auto [name, value] = HeaderGet(c.line);
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
}

TEST(WebHeaderTest, StatusLineAndFirstLine) {
  int code = 0;
  EXPECT_TRUE(WebGet_HeaderGetHTTPCode("HTTP/1.1 404 Object not found", code));
  EXPECT_EQ(code, 404);
  EXPECT_EQ(WebGet_HeaderGetHTTPStatus("HTTP/1.1 404 Object not found"), "Object not found");
  EXPECT_EQ(WebGet_HeaderGetHTTPStatus("HTTP/2 200"), "");
  // A code below 100 is refused but still written, so callers must look at the return value and
  // not at code alone. With no number at all, code becomes 0.
  EXPECT_FALSE(WebGet_HeaderGetHTTPCode("HTTP/1.1 99 Low", code));
  EXPECT_EQ(code, 99);
  EXPECT_FALSE(WebGet_HeaderGetHTTPCode("HTTP/1.1", code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(WebGet_HeaderGetHTTPCode("HTTP/1.1 99999999999999999999999 Big", code));
  // HeaderEnum returns the first line with its line break. An empty result means a blank line, the
  // end of the headers, or text with no line break yet.
  EXPECT_EQ(WebGet_HeaderEnum(kBlock), "HTTP/1.1 404 Object not found\r\n");
  EXPECT_EQ(WebGet_HeaderEnum("\r\nA: 1\r\n"), "");
  EXPECT_EQ(WebGet_HeaderEnum("A: 1"), "");
}

TEST(WebHeaderTest, ContentRangeValues) {
  struct Case {
    std::string_view value;
    bool ok;
    int64_t start, end, total;
  } cases[] = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"bytes 0-99/*", true, 0, 99, -1},
      {"bytes 100-99/1000", false, 0, -1, -1},
      {"bytes */1000", true, 0, -1, 1000},
      {"bytes */*", true, 0, -1, -1},
      {"bytes 5- 9/10", true, 5, 9, 10},
      {"bytes 0-99", false, 0, -1, -1},
      {"bytes -1-99/100", false, 0, -1, -1},
      {"bytes 0-99/1000x", false, 0, -1, -1},
      {"bytes 0-99999999999999999999/1", false, 0, -1, -1},
      {"items 0-1/2", false, 0, -1, -1},
      {"bytes */", false, 0, -1, -1},
  };
  for (const Case& c : cases) {
    // The 7s are values no case expects, so an output left unwritten would be noticed.
    int64_t start = 7, end = 7, total = 7;
    EXPECT_EQ(WebGet_HeaderValueDecodeContentRange(c.value, start, end, total), c.ok) << c.value;
    EXPECT_EQ(std::make_tuple(start, end, total), std::make_tuple(c.start, c.end, c.total)) << c.value;
  }
  int64_t start = 0, end = 0;
  EXPECT_TRUE(WebGet_HeaderDecodeContentRange(kBlock, start, end));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 99);
  EXPECT_FALSE(WebGet_HeaderDecodeContentRange("A: 1\r\n\r\n", start, end));
}

TEST(WebHeaderTest, RangeValues) {
  // A negative start counts from the end: "bytes=-500" asks for the last 500 bytes and gives -500
  // and -1. An open end such as "500-" also gives -1. Of several ranges only the first is decoded,
  // so 200-299 is dropped.
  struct Case {
    std::string_view value;
    bool ok;
    int64_t start, end;
  } cases[] = {
      {"bytes=-500", true, -500, -1}, {"bytes=500-", true, 500, -1},  {"bytes=0-99,200-299", true, 0, 99},
      {"bytes=500", false, 0, -1},    {"bytes=9-5", false, 0, -1},    {"bytes=0-99x", false, 0, -1},
      {"bytes=1", false, 0, -1},      {"rows=0-1", false, 0, -1},     {"bytes= 3-4", true, 3, 4},
  };
  for (const Case& c : cases) {
    int64_t start = 7, end = 7;
    EXPECT_EQ(WebGet_HeaderValueDecodeRange(c.value, start, end), c.ok) << c.value;
    EXPECT_EQ(std::make_pair(start, end), std::make_pair(c.start, c.end)) << c.value;
  }
}

TEST(WebHeaderTest, Parameters) {
  const std::string_view disposition = "attachment; filename=\"report 1.pdf\"; size=10; flag; q='x'";
  // A matching pair of double or single quotes is stripped. An unclosed quote stays part of the
  // value, as the last check shows.
  EXPECT_EQ(HeaderParamGet(disposition, "filename", ';'), "report 1.pdf");
  EXPECT_EQ(HeaderParamGet(disposition, "size", ';'), "10");
  EXPECT_EQ(HeaderParamGet(disposition, "flag", ';'), "");
  EXPECT_EQ(HeaderParamGet(disposition, "q", ';'), "x");
  EXPECT_EQ(HeaderParamGet(disposition, "FILENAME", ';'), std::nullopt);  // exact names
  std::string_view rest;
  // This overload walks a list: it returns the first pair without its leading blanks and sets rest
  // to the text behind the separator, to be passed in again. An empty name, as for the blank input
  // below, tells the caller that nothing is left.
  const auto first = HeaderParamGet("  a=1, b=2", &rest, ',');
  EXPECT_EQ(first.first, "a");
  EXPECT_EQ(first.second, "1");
  EXPECT_EQ(rest, " b=2");
  EXPECT_EQ(HeaderParamGet("   ", &rest, ',').first, "");
  EXPECT_EQ(HeaderParamGet("v=\"unclosed", "v", ';'), "\"unclosed");
}

TEST(WebHeaderTest, DictionaryRoundTrip) {
  test_util::Root d;
  const std::string_view block =
      "GET /x HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=2\r\nX-Dup: 1\r\nX-Dup: 2\r\nX-Name : v\r\n\r\nbody";
  EXPECT_TRUE(WebGet_HeaderToDictionary(block, d, true));
  // The request line, Host, Cookie, both X-Dup lines and X-Name make 6, so a repeated header is
  // not merged. The body behind the blank line is not read.
  EXPECT_EQ(Dictionary_ItemGetCount(d), 6);
  const std::string out = WebGet_HeaderFromDictionary(d);
  // The round trip normalizes: the blank after the cookie separator and the one before the colon
  // of X-Name are gone.
  EXPECT_EQ(out, "GET /x HTTP/1.1\r\nHost: h\r\nCookie: a=1;b=2\r\nX-Dup: 1\r\nX-Dup: 2\r\nX-Name: v\r\n\r\n");

  // A value with a line break would add a line of its own: it is left out.
  test_util::Root evil;
  Dictionary_AddString(evil, "Good", "yes", nullptr);
  Dictionary_AddString(evil, "Bad", "x\r\nSet-Cookie: stolen", nullptr);
  Dictionary_AddString(evil, "Bad\nName", "x", nullptr);
  // A line break in the name drops the item just as one in the value does.
  EXPECT_EQ(WebGet_HeaderFromDictionary(evil), "Good: yes\r\n\r\n");
}

TEST(WebHeaderTest, SecretsAreMasked) {
  // Names match without case and are kept as written. The mask has a fixed length, so it does not
  // tell how long the secret was.
  const std::string masked = core::webget::MaskSecrets(
      "GET / HTTP/1.1\r\nAuthorization: Basic abc\r\ncookie: s=1\r\nX-API-Key: k\r\nProxy-Authorization: p\r\n"
      "Set-Cookie: t=2\r\nX-Other: keep\r\n\r\n");
  EXPECT_EQ(masked,
            "GET / HTTP/1.1\r\nAuthorization: ********\r\ncookie: ********\r\nX-API-Key: ********\r\n"
            "Proxy-Authorization: ********\r\nSet-Cookie: ********\r\nX-Other: keep\r\n\r\n");
  // The length is passed explicitly, because a view made from the bare literal would end at the
  // NUL and test only "a".
  EXPECT_FALSE(core::webget::HeaderTextIsSafe(std::string_view("a\0b", 3)));
  EXPECT_TRUE(core::webget::HeaderTextIsSafe("a b\t:c"));
}

}  // namespace
