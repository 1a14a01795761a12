/*
 * Pins down the behaviour of the string library: formatting, bounded copies, case, hex, trimming,
 * searching, lists, versions and hashing. The formatter is tested in two ways. Sweeps over flags,
 * widths and precisions compare it with snprintf through Libc and skip the combinations where the
 * two differ, and tables of literal results then cover those differences and the formatter's own
 * conversions. VPrint and Length exist to reach the functions that take a va_list. The other tests
 * are mostly tables of edge cases, where the return value matters as much as the text, because it
 * tells a cut, a failure or a missing item apart from a normal result.
 */
#include "core/str.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

namespace {

// The value goes through varargs with its own type, so the format's length modifier has to match
// it. The buffer is ample for the longest text compared, DBL_MAX with 30 decimals, at about 340
// characters plus the terminator.
std::string Libc(const std::string& format, auto value) {
  char buffer[4096];
  std::snprintf(buffer, sizeof(buffer), format.c_str(), value);
  return buffer;
}

// Returns all 32 subsets of the five flags, with bit k of the mask choosing flags[k]. Mask 0 gives
// no flags, and mask 17 sets bits 0 and 4 and gives "-0".
std::vector<std::string> FlagSets() {
  std::vector<std::string> sets;
  const std::string flags = "-+ #0";
  for (int mask = 0; mask < 32; ++mask) {
    std::string set;
    for (int k = 0; k < 5; ++k)
      if (mask & (1 << k)) set.push_back(flags[static_cast<size_t>(k)]);
    sets.push_back(set);
  }
  return sets;
}

// Integer conversions agree with the C library except where this
// formatter differs on purpose: the "0" flag still fills with "-" or a
// precision, and the alternate prefix is not counted in the "0" fill.
TEST(StringFormatTest, IntegersAgreeWithLibc) {
  const int values[] = {0, 1, -1, 7, 42, -42, 255, 65535, INT_MAX, INT_MIN};
  int compared = 0;
  for (const std::string& flags : FlagSets()) {
    for (const char* width : {"", "1", "8", "14"}) {
      for (const char* precision : {"", ".3", ".12"}) {
        for (char conversion : std::string("diuoxX")) {
          const bool zero = flags.find('0') != std::string::npos;
          const bool left = flags.find('-') != std::string::npos;
          const bool alt = flags.find('#') != std::string::npos;
          // For 42, "%-05d" is "00042" here but "42" and three spaces in the C library, and
          // "%05.3d" is "00042" here but "  042" there.
          if (zero && (left || *precision)) continue;
          // For 255, "%#06x" is "0x0000ff" here, six digits after the prefix, while the C library
          // counts the prefix and prints "0x00ff".
          if (zero && alt && std::string("oxX").find(conversion) != std::string::npos) continue;
          // In the C library "#" with "o" only raises the precision until the first digit is 0, so
          // 7 under "%#.3o" is "007" without a further zero. These formats are left out of the
          // comparison.
          if (alt && conversion == 'o' && *precision) continue;
          const std::string format = "%" + flags + width + precision + conversion;
          for (int value : values) {
            EXPECT_EQ(String_Print(format.c_str(), value), Libc(format, value)) << format << " " << value;
            ++compared;
          }
          const std::string wide = "%" + flags + width + precision + "ll" + conversion;
          // The low 32 bits of 1LL << 40 are all zero, so a conversion that dropped the upper half
          // would print 0. The "l" form is held to the "ll" result and must take 64 bits as well.
          for (long long value : {0LL, 1LL << 40, -(1LL << 40), LLONG_MAX, LLONG_MIN}) {
            EXPECT_EQ(String_Print(wide.c_str(), value), Libc(wide, value)) << wide << " " << value;
            EXPECT_EQ(String_Print(("%" + flags + width + precision + "l" + conversion).c_str(), value),
                      Libc(wide, value));
          }
        }
      }
    }
  }
  // Guards against the skips above swallowing the sweep. The eight flag sets with neither "0" nor
  // "#" alone give 8 * 4 * 3 * 6 * 10 = 5760 comparisons.
  EXPECT_GT(compared, 1000);
}

// Significant digits in a printed number (before its exponent).
int SignificantDigits(const std::string& text) {
  int count = 0;
  bool started = false;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    started = started || c != '0';
    if (started) ++count;
  }
  return count;
}

// Floats agree with the C library once the default precision (12 here) is
// spelled out, except where this formatter differs on purpose: an exact tie
// rounds up (half a unit is added, where the C library rounds to even), and
// digits past the 16th significant one are 0. NaN and infinity are written
// differently too.
TEST(StringFormatTest, FloatsAgreeWithLibc) {
  const double values[] = {0.0,  -0.0, 1.5,    -2.25, 3.14159, 1e-5,  0.0001, 123456789.0, 1e23,   5e-324,
                           1e-310, DBL_MAX, 0.1, 100.0, 0.5,     2.5,   -0.049, 9.9999999, 1e15 + 0.3, 0.000123456};
  int compared = 0;
  for (const std::string& flags : FlagSets()) {
    for (const char* width : {"", "3", "14"}) {
      for (const char* precision : {"", ".0", ".1", ".3", ".12", ".17", ".30"}) {
        for (char conversion : std::string("feEgG")) {
          const std::string format = "%" + flags + width + precision + conversion;
          // An empty precision is spelled out for the C library only, whose own default is 6.
          const std::string libcFormat = "%" + flags + width + (*precision ? precision : ".12") + conversion;
          for (double value : values) {
            const std::string libc = Libc(libcFormat, value);
            // A value one step further from zero rounds the same unless it
            // stood on a tie (or just below one).
            const bool tie = Libc(libcFormat, std::nextafter(value, std::copysign(INFINITY, value))) != libc;
            // For 0.5 under "%.0f" the C library prints 0 but the next double up prints 1, so the
            // case is skipped; 1.5 and its neighbour both print 2 and are compared. The step also
            // skips values whose neighbour differs in the printed digits, and DBL_MAX, whose
            // neighbour is infinity. Those need the literal results in the next test.
            if (tie || SignificantDigits(libc) > 16) continue;
            EXPECT_EQ(String_Print(format.c_str(), value), libc) << format << " " << value;
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 10000);
}

// Where the two differ: half a unit added to the exact value, and only 16
// significant digits (26 with "!") taken from it.
TEST(StringFormatTest, FloatsRoundHalfUpAndKeepSixteenDigits) {
  // DBL_MAX has 309 digits before the point: 16 kept and 293 zeros. The 17th digit is a 7 and is
  // dropped without rounding the 16th up. The string must outlive the table, which stores only its
  // pointer.
  const std::string max = "1797693134862315" + std::string(293, '0');
  const struct {
    const char* format;
    double value;
    const char* expected;
  } cases[] = {
      {"%.1f", 0.25, "0.3"},
      {"%.20f", 0.1, "0.10000000000000000000"},
      {"%.0f", 0.5, "1"},
      {"%.0f", 2.5, "3"},
      {"%.2f", 0.125, "0.13"},
      {"%.1f", -2.25, "-2.3"},
      {"%.0e", 2.5, "3e+00"},
      {"%.1e", 0.25, "2.5e-01"},
      {"%.1g", 0.25, "0.3"},
      {"%.2g", 9.95, "9.9"},  // 9.9499999999999992894572642398998 below the tie
      {"%.2g", 99.5, "1e+02"},
      {"%.8g", 0.000244140625, "0.00024414063"},
      {"%.2f", 1.005, "1.00"},
      {"%f", 1e23, "99999999999999990000000.000000000000"},
      {"%.0f", DBL_MAX, max.c_str()},
      {"%.20e", 0.1, "1.00000000000000000000e-01"},
      {"%.18g", 0.1, "0.1"},
      {"%#.18g", 0.1, "0.100000000000000000"},
      {"%.25f", 1.0 / 3, "0.3333333333333333000000000"},
      {"%!.25f", 1.0 / 3, "0.3333333333333333148296163"},
      {"%!.20f", 0.1, "0.10000000000000000555"},
      {"%.3e", 5e-324, "4.941e-324"},
      {"%e", 0.0, "0.000000000000e+00"},
      {"%g", -0.0, "-0"},
      {"%.15g", 0.1 + 0.2, "0.3"},
      {"%jf", 0.125, "0.125000000000"},
      {"%!jg", 0.5, "0.5"},
  };
  // Rounding comes before the choice of form for "%g": 99.5 at two digits becomes 100, whose
  // exponent 2 is no longer below the precision 2, so it prints as 1e+02. A decimal that only
  // looks like a tie follows its stored value: 1.005 is held slightly below and gives 1.00.
  for (const auto& c : cases) EXPECT_EQ(String_Print(c.format, c.value), c.expected) << c.format << " " << c.value;
}

TEST(StringFormatTest, StringsCharactersAndPercentAgreeWithLibc) {
  // Precision cuts the text before width pads it, so "%8.3s|" turns "hello world" into five
  // spaces, "hel" and the bar.
  for (const char* format : {"%s", "%5s", "%-5s|", "%.2s", "%8.3s|", "%-8.3s|", "%.0s", "%.10s"})
    for (const char* text : {"", "abc", "hello world"}) EXPECT_EQ(String_Print(format, text), Libc(format, text)) << format;
  for (const char* format : {"%c", "%3c", "%-3c|"}) EXPECT_EQ(String_Print(format, 'x'), Libc(format, 'x'));
  EXPECT_EQ(String_Print("100%% %d%%", 5), "100% 5%");
  // A star takes its number from the arguments ahead of the value. A negative width means left
  // alignment, so -4 with 7 gives "7" and three spaces.
  EXPECT_EQ(String_Print("%*d|%-*d|%.*f", 5, 42, -4, 7, 2, 3.14159), Libc("%5d|", 42) + "7   |3.14");
  EXPECT_EQ(String_Print("%*d", -4, 7), "7   ");
}

// Holds finished text because the rows pass arguments of different types and counts, which one
// loop over formats could not do.
struct OwnCase {
  std::string expected;
  std::string actual;
};

TEST(StringFormatTest, OwnConversions) {
  const uint8_t address[4] = {192, 168, 0, 1};
  // Both wide forms must come out as UTF-8: the accented letter takes two bytes and the last wide
  // character four. "%#S" raises only the ASCII letter and leaves those bytes alone.
  const wchar_t* wide = L"w\u00e9\U0001F600";
  const char16_t* utf16 = u"x\u00e9";
  // Ordinals look at the last two digits first, so 11, 12, 13 and 111 take "th" while 21 and 101
  // take "st"; -2 follows its magnitude. The "j" forms write values JSON can hold, with NaN as
  // null and infinity as 1e+310, and escape quotes, backslashes and control characters but not the
  // slash. A precision on "%c" repeats the character, and a width on "%p" replaces the default of
  // 16 digits.
  const OwnCase cases[] = {
      {"  3.1|42   |-0042", String_Print("%5.1f|%-5d|%05d", 3.14159, 42, -42)},
      {"1.500000000000", String_Print("%f", 1.5)},
      {"0.0001", String_Print("%g", 0.0001)},
      {"1e-05", String_Print("%g", 0.00001)},
      {"100", String_Print("%g", 100.0)},
      {"2.5 2.0 1.0e+00 3.0", String_Print("%!f %!f %!e %!.0f", 2.5, 2.0, 1.0, 3.0)},
      {"3.", String_Print("%#.0f", 3.0)},
      {"-0001.50", String_Print("%08.2f", -1.5)},
      {"1st 2nd 3rd 4th 11th 12th 13th 21st 101st 111th 0th -2nd",
       String_Print("%r %r %r %r %r %r %r %r %r %r %r %r", 1, 2, 3, 4, 11, 12, 13, 21, 101, 111, 0, -2)},
      {"0xff 0 0x0000ff 00042 00042", String_Print("%#x %#x %#06x %-05d %05.3d", 255, 0, 255, 42, 42)},
      {"0000000000000001", String_Print("%p", reinterpret_cast<void*>(1))},
      {"0x00000000000000AB     1F", String_Print("%#p %6p", reinterpret_cast<void*>(0xAB), reinterpret_cast<void*>(0x1F))},
      {"xxx ABC X abc", String_Print("%.3c %S %C %s", 'x', "abc", 'x', "abc")},
      {"\xC3\xA9|\xE9", String_Print("%lc|%c", 0xE9, 0xE9)},
      {"null NaN -Inf Inf 1e+310 -1e+310", String_Print("%jg %f %f %e %jg %jg", NAN, NAN, -INFINITY, INFINITY, INFINITY, -INFINITY)},
      {"1.5 +2 null", String_Print("%jg %+jg %jf", 1.5, 2.0, NAN)},
      {"  NaN +Inf", String_Print("%5f %+f", NAN, INFINITY)},
      {"192.168.0.1 192.168.0.1!", String_Print("%ipv4 %v!", address, address)},
      {"a\\\"b\\\\c\\n\\u0001\\u001B/\xC3\xA9x", String_Print("%jx", "a\"b\\c\n\x01\x1b/\xC3\xA9")},
      {"\\\"q\\\" \\u0000\\u0007\\u000B \\\\", String_Print("%js %jc%jc%jc %jc", "\"q\"", 0, 7, 11, '\\')},
      {"|  ab|", String_Print("|%4j|", "ab")},
      {"w\xC3\xA9\xF0\x9F\x98\x80 W\xC3\xA9\xF0\x9F\x98\x80 x\xC3\xA9", String_Print("%ls %#S %!s", wide, wide, utf16)},
      {"[][ ]", String_Print("[%s][%1s]", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr))},
      {"-9223372036854775808 18446744073709551615", String_Print("%I64d %zu", LLONG_MIN, ULLONG_MAX)},
      {"ab", String_Print("%.2j", "ab")},
      {"0", String_Print("%.0d", 0)},
      {"%", String_Print("%")},
      {"ab%", String_Print("ab%")},
  };
  for (const OwnCase& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(StringFormatTest, MalformedFormatsFailWithTextSoFar) {
  // The same string serves every call on purpose: "x1 " after an earlier "ab" shows that each call
  // starts from empty text rather than appending.
  std::string out;
  EXPECT_FALSE(String_PrintFormat(out, "ab%hd", 1));
  EXPECT_EQ(out, "ab");
  EXPECT_FALSE(String_PrintFormat(out, "%q"));
  // A conversion that ends after its flags or width is an error, unlike the lone "%" at the end of
  // a format, which is printed as it is.
  EXPECT_FALSE(String_PrintFormat(out, "x%d %-", 1));
  EXPECT_EQ(out, "x1 ");
  EXPECT_FALSE(String_PrintFormat(out, "%5"));
  EXPECT_FALSE(String_PrintFormat(out, "%I32d", 1));
  EXPECT_TRUE(String_PrintFormat(out, "%d", 1));
  EXPECT_EQ(out, "1");
  // String_Print has no way to report failure, so the caller just gets the text before the bad
  // conversion.
  EXPECT_EQ(String_Print("a%qb"), "a");
}

// Returns the number of characters stored, without the terminator, narrowed to int so that it
// compares with plain literals.
int VPrint(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t n = String_VPrint(buffer, size, format, args);
  va_end(args);
  return static_cast<int>(n);
}

int Length(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = String_GetVPrintLength(format, args);
  va_end(args);
  return n;
}

// A width or precision can come with a document's format: past 1 MiB the
// call fails at once instead of building the text.
TEST(StringFormatTest, HugeWidthsAndPrecisionsFailFast) {
  std::string out;
  EXPECT_FALSE(String_PrintFormat(out, "ab%2147483647d", 1));
  EXPECT_EQ(out, "ab");
  // A small capacity shows that no padding was built in the string and then thrown away.
  EXPECT_LT(out.capacity(), size_t{1} << 20);
  // 1048577 is one past the limit, and the twenty nines overflow even 64 bits. The int argument
  // does not suit "%f" or "%s", so these calls rely on being refused before the argument is used.
  for (const char* format : {"%.2147483647f", "%99999999999999999999s", "%.1048577d", "%1048577c"})
    EXPECT_FALSE(String_PrintFormat(out, format, 1)) << format;
  EXPECT_FALSE(String_PrintFormat(out, "%*d", INT_MAX, 1));
  // INT_MIN has no positive int counterpart, so turning it into a left-aligned width by plain
  // negation would overflow.
  EXPECT_FALSE(String_PrintFormat(out, "%*d", INT_MIN, 1));
  EXPECT_FALSE(String_PrintFormat(out, "%.*f", -INT_MAX, 1.0));
  // The limit applies to the number in the format, not to the output: three characters would have
  // fitted easily.
  EXPECT_EQ(String_Print("%.2147483647s|", "abc"), "");
  char buffer[8];
  EXPECT_EQ(VPrint(buffer, sizeof(buffer), "x%2000000d", 1), 1);
  EXPECT_EQ(Length("%2000000d", 1), 0);
  // Up to the limit the conversion is made in full.
  EXPECT_TRUE(String_PrintFormat(out, "%1048576d", 7));
  EXPECT_EQ(out.size(), size_t{1} << 20);
  EXPECT_TRUE(String_PrintFormat(out, "%.1048576f", 0.5));
  // The two extra characters are the "0." ahead of the 1048576 decimals.
  EXPECT_EQ(out.size(), (size_t{1} << 20) + 2);
}

TEST(StringFormatTest, VPrintCutsToBuffer) {
  char buffer[8] = "zzzzzzz";
  // The size includes the terminator, so 4 leaves room for three characters. The result is what
  // was stored, 3, where snprintf would report the full 6.
  EXPECT_EQ(VPrint(buffer, 4, "%s", "abcdef"), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(VPrint(buffer, 8, "%d", 42), 2);
  EXPECT_STREQ(buffer, "42");
  // With size 0 not even a terminator is written, so the earlier text survives.
  EXPECT_EQ(VPrint(buffer, 0, "%d", 42), 0);
  EXPECT_STREQ(buffer, "42");
  EXPECT_EQ(Length("%05d%s", 1, "ab"), 7);
}

TEST(StringCopyTest, BoundedCopiesSignalCuts) {
  char buffer[8];
  // For a plain C string, a result equal to the size means the text was cut: "abcdef" into 4 gives
  // 4, while "abc" fits exactly and gives 3.
  EXPECT_EQ(String_CopyLength(buffer, "abcdef", 4), 4u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(String_CopyLength(buffer, "abc", 4), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(String_CopyLength(buffer, "abcd", 4), 4u);
  EXPECT_EQ(String_CopyLength(buffer, "x", 0), 0u);
  // The string_view overload returns the characters copied, so 3 here does not reveal the cut; the
  // caller has to compare it with the source length.
  EXPECT_EQ(String_CopyLength(buffer, std::string_view("abcdef"), 4), 3u);
  EXPECT_STREQ(buffer, "abc");
  std::strcpy(buffer, "abcdef");
  // Source and destination may be the same buffer, which shortens the text in place.
  EXPECT_EQ(String_CopyLength(buffer, buffer, 3), 3u);
  EXPECT_STREQ(buffer, "ab");

  std::strcpy(buffer, "ab");
  // The size is that of the whole buffer, not the space left. With "ab" present and size 6, three
  // characters fit before the terminator, and the next call finds no room and adds 0.
  EXPECT_EQ(String_CatLength(buffer, std::string_view("cdefgh"), 6), 3u);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(String_CatLength(buffer, std::string_view("x"), 6), 0u);
  std::strcpy(buffer, "ab");
  EXPECT_EQ(String_CatLength(buffer, "cd", 8), 2u);
  EXPECT_STREQ(buffer, "abcd");
  // The C string overload signals a cut here too: after "abcd" only three characters fit in 8, and
  // the result is 4.
  EXPECT_EQ(String_CatLength(buffer, "efghij", 8), 4u);
  EXPECT_STREQ(buffer, "abcdefg");
}

TEST(StringCaseTest, UpperLowerAsciiOnly) {
  std::string text = "Ab\xC3\xA9z";
  // A std::string is changed in place and also returned, while the string_view overload leaves its
  // source alone. Bytes above 0x7F pass through, which keeps UTF-8 sequences whole.
  EXPECT_EQ(StringUpper(text), "AB\xC3\xA9Z");
  EXPECT_EQ(text, "AB\xC3\xA9Z");
  EXPECT_EQ(StringLower(std::string_view("ABC i")), "abc i");
  EXPECT_EQ(StringUpper(std::string_view("istanbul")), "ISTANBUL");
}

TEST(StringHexTest, HexAndNumbers) {
  const uint8_t bytes[] = {0xAB, 0x01, 0xFF};
  EXPECT_EQ(String_ConvertToHex(bytes, 3, false), "AB01FF");
  // The limit counts hex digits, not bytes, so 3 stops halfway through the second byte.
  EXPECT_EQ(String_ConvertToHex(bytes, 3, true, 3), "ab0");
  EXPECT_EQ(String_ConvertToHex(bytes, 0, true), "");
  // An optional 0x is skipped and decoding ends at the first pair that is not hex, so the valid 43
  // after "zz" is not reached. A single digit left at the end is dropped.
  EXPECT_EQ(String_ConvertFromHex("0x4142zz43"), (std::vector<uint8_t>{0x41, 0x42}));
  EXPECT_EQ(String_ConvertFromHex("414"), (std::vector<uint8_t>{0x41}));
  EXPECT_EQ(String_ConvertFromHex("aBcD"), (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_TRUE(String_ConvertFromHex("4").empty());
  EXPECT_EQ(String_NumericFromHex("ff"), 255);
  EXPECT_EQ(String_NumericFromHex("FFFFFFFF"), 0xFFFFFFFFLL);
  // Only the low 32 bits are kept: 0x100000001 becomes 1. The result type is wider than that, so
  // FFFFFFFF stays positive and cannot be mistaken for the -1 that marks bad input.
  EXPECT_EQ(String_NumericFromHex("100000001"), 1);
  EXPECT_EQ(String_NumericFromHex("12g"), -1);
  EXPECT_EQ(String_NumericFromHex(""), 0);

  EXPECT_TRUE(String_IsNumeric("-12.5"));
  // This tests which characters occur, not whether they form a number, so empty text and a lone
  // minus pass.
  EXPECT_TRUE(String_IsNumeric(""));
  EXPECT_TRUE(String_IsNumeric("-"));
  EXPECT_FALSE(String_IsNumeric("1e5"));
  EXPECT_FALSE(String_IsNumeric("+1"));
}

TEST(StringHexTest, IPv4Addresses) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t address[4];
    int port;
  };
  // Parts follow C number prefixes: 010 is octal 8, 0x7f is 127, and 08 fails because 8 is no
  // octal digit. "::1" is accepted as 127.0.0.1. A missing port gives 0, but a colon with nothing
  // after it is an error.
  const Case cases[] = {
      {"10.0.0.1:8080", true, {10, 0, 0, 1}, 8080},
      {"010.0.0.1", true, {8, 0, 0, 1}, 0},
      {"0x7f.0.0.1", true, {127, 0, 0, 1}, 0},
      {"::1", true, {127, 0, 0, 1}, 0},
      {"255.255.255.255:65535", true, {255, 255, 255, 255}, 65535},
      {"1.2.3", false, {}, 0},
      {"1.2.3.4.5", false, {}, 0},
      {"300.1.1.1", false, {}, 0},
      {"1.2.3.256", false, {}, 0},
      {"1.2.3.4:70000", false, {}, 0},
      {"1.2.3.4:", false, {}, 0},
      {"1.2.3.4x", false, {}, 0},
      {"08.1.1.1", false, {}, 0},
      {"a.1.1.1", false, {}, 0},
      {" 1.2.3.4", false, {}, 0},
      {"1.-2.3.4", false, {}, 0},
  };
  for (const Case& c : cases) {
    // The filler values make an output left unwritten on success visible.
    uint8_t address[4] = {9, 9, 9, 9};
    int port = -1;
    EXPECT_EQ(String_ConvertToIP(c.text, address, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::vector<uint8_t>(address, address + 4), std::vector<uint8_t>(c.address, c.address + 4)) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  uint8_t address[4];
  EXPECT_TRUE(String_ConvertToIP("1.2.3.4:80", address, nullptr));
}

TEST(StringRandomTest, RandomTextAndGuids) {
  // The 26 letters alternate in case and the digits start at 1, which makes 35 characters.
  const std::string alphabet = "aBcDeFgHiJkLmNoPqRsTuVwXyZ123456789";
  std::set<char> seen;
  const std::string text = String_Random(4000);
  ASSERT_EQ(text.size(), 4000u);
  for (char c : text) {
    ASSERT_NE(alphabet.find(c), std::string::npos) << c;
    seen.insert(c);
  }
  // In 4000 even draws each character is expected about 114 times, so the chance of missing one is
  // negligible.
  EXPECT_EQ(seen.size(), 35u);
  EXPECT_EQ(String_Random(0), "");

  const std::string guid = String_Guid();
  ASSERT_EQ(guid.size(), 32u);
  EXPECT_EQ(guid.find_first_not_of("0123456789abcdef"), std::string::npos);
  // In a random UUID written without dashes, digit 12 is the version, 4, and digit 16 holds the
  // variant bits 10, which leaves 8, 9, a or b.
  EXPECT_EQ(guid[12], '4');
  EXPECT_NE(std::string("89ab").find(guid[16]), std::string::npos);
  EXPECT_NE(guid, String_Guid());

  char small[32];
  std::memset(small, 'x', sizeof(small));
  // 32 digits need 33 bytes with the terminator. On failure the buffer is cleared, and the filler
  // shows that this reaches its last byte.
  EXPECT_FALSE(String_Guid(small, sizeof(small)));
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(small[31], 0);
  char exact[33];
  EXPECT_TRUE(String_Guid(exact, sizeof(exact)));
  EXPECT_EQ(std::strlen(exact), 32u);
}

TEST(StringTrimTest, TrimSplitReplace) {
  EXPECT_EQ(StringTrim(" \t a b \r\n"), "a b");
  EXPECT_EQ(StringTrim(" \t\v\f "), "");
  EXPECT_EQ(StringTrim("xxaxbx", "x"), "axb");
  EXPECT_EQ(StringTrimLeft("  a  "), "a  ");
  std::string text = "  in place ";
  EXPECT_EQ(StringTrim(text), "in place");
  EXPECT_EQ(text, "in place");
  std::string blank = "   ";
  EXPECT_EQ(StringTrim(blank), "");

  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(StringSplit(" a , b ,, c ", ','), (Pieces{"a", "b", "", "c"}));
  // The count limits the splits, not the pieces: one split leaves the remainder whole, trimmed
  // only at its outer ends.
  EXPECT_EQ(StringSplit(" a , b ,, c ", ',', 1), (Pieces{"a", "b ,, c"}));
  // Empty text still yields one empty piece, so the result is not an empty list.
  EXPECT_EQ(StringSplit("", ','), (Pieces{""}));
  EXPECT_EQ(StringSplit("a,", ','), (Pieces{"a", ""}));

  std::string replaced = "aaa";
  // The search goes on after the inserted text; rescanning it would never finish here, since the
  // replacement contains what is sought.
  EXPECT_EQ(StringReplace(replaced, "a", "aa"), "aaaaaa");
  replaced = "abab";
  EXPECT_EQ(StringReplace(replaced, "aba", "x"), "xb");
  EXPECT_EQ(StringReplace(replaced, "", "y"), "xb");

  char stripped[16];
  // The literal is written in two parts because a "c" directly after \x7f would be read as another
  // hex digit.
  EXPECT_TRUE(String_Strip(stripped, " a\tb\x7f" "c\n"));
  EXPECT_STREQ(stripped, "abc");
  char shift[] = "abcdef";
  EXPECT_TRUE(String_ShiftLeft(shift, 2));
  EXPECT_STREQ(shift, "cdef");
  // Only four characters are left, so a shift by 5 is refused and changes nothing, while a shift
  // by exactly 4 empties the text.
  EXPECT_FALSE(String_ShiftLeft(shift, 5));
  EXPECT_STREQ(shift, "cdef");
  EXPECT_TRUE(String_ShiftLeft(shift, 4));
  EXPECT_STREQ(shift, "");
}

TEST(StringCompareTest, ComparisonsAndSearch) {
  EXPECT_TRUE(String_Compare("abc", "abc"));
  EXPECT_FALSE(String_Compare("abc", "abcd"));
  EXPECT_TRUE(String_CompareWithoutCase("Install", "iNSTALL"));
  EXPECT_FALSE(String_CompareWithoutCase("abc", "ab"));
  EXPECT_TRUE(String_CompareLength("abcx", "abcy", 3));
  // The comparison ends at the terminator even when the length allows more.
  EXPECT_TRUE(String_CompareLength("ab", "ab", 10));
  EXPECT_FALSE(String_CompareLength("ab", "abc", 10));
  EXPECT_TRUE(String_CompareLength("x", "y", 0));
  EXPECT_TRUE(String_CompareLengthWithoutCase("ABx", "aby", 2));
  EXPECT_TRUE(String_CompareBeginning("prefix-rest", "prefix"));
  EXPECT_FALSE(String_CompareBeginning("pre", "prefix"));
  EXPECT_TRUE(String_CompareBeginningWithoutCase("PREfix", "preFIX"));
  EXPECT_TRUE(String_CompareEnding("file.txt", ".txt"));
  EXPECT_TRUE(String_CompareEnding("file.txt", ""));
  EXPECT_FALSE(String_CompareEnding("txt", "a.txt"));
  EXPECT_TRUE(String_CompareEndingWithoutCase("FILE.TXT", ".txt"));

  const char* text = "hello world";
  const char* pos = text;
  EXPECT_TRUE(String_ContainsChar(text, 'w'));
  // The terminator does not count as contained, yet the reverse search further down does find it,
  // at offset 11.
  EXPECT_FALSE(String_ContainsChar(text, '\0'));
  EXPECT_TRUE(String_FindChar(text, 'o', &pos));
  EXPECT_EQ(pos, text + 4);
  EXPECT_FALSE(String_FindChar(text, 'z', &pos));
  // A failed search sets the position to null instead of keeping the earlier match.
  EXPECT_EQ(pos, nullptr);
  // Length 4 covers only "hell"; the "o" at offset 4 comes into range with length 5.
  EXPECT_FALSE(String_FindCharLength(text, 4, 'o', &pos));
  EXPECT_TRUE(String_FindCharLength(text, 5, 'o', &pos));
  EXPECT_EQ(pos, text + 4);
  EXPECT_TRUE(String_FindCharReverse(text, 'o', &pos));
  EXPECT_EQ(pos, text + 7);
  EXPECT_TRUE(String_FindCharReverse(text, '\0', &pos));
  EXPECT_EQ(pos, text + 11);
  char writable[] = "a/b/c";
  char* wpos = nullptr;
  EXPECT_TRUE(String_FindCharReverse(writable, '/', &wpos));
  EXPECT_EQ(wpos, writable + 3);
  // The second argument is a set of characters: the "o" at offset 4 wins because it comes before
  // the "w" at 6.
  EXPECT_TRUE(String_FindFirstChar(text, "wo", &pos));
  EXPECT_EQ(pos, text + 4);
  EXPECT_TRUE(String_FindFirstCharReverse(text, "lh", &pos));
  EXPECT_EQ(pos, text + 9);
  EXPECT_FALSE(String_FindFirstCharReverse(text, "xyz", &pos));
  EXPECT_EQ(pos, nullptr);
  EXPECT_TRUE(String_FindString(text, "o w", &pos));
  EXPECT_EQ(pos, text + 4);
  EXPECT_TRUE(String_FindString(text, "", &pos));
  EXPECT_EQ(pos, text);
  // An empty needle matches at the start of text, but not in an empty haystack.
  EXPECT_FALSE(String_FindString("", "", &pos));
  EXPECT_FALSE(String_FindString(text, "World", &pos));
  EXPECT_TRUE(String_FindStringWithoutCase(text, "World", &pos));
  EXPECT_EQ(pos, text + 6);
  EXPECT_TRUE(String_ContainsStringWithoutCase(text, "LO W"));
  EXPECT_FALSE(String_ContainsStringWithoutCase(text, "low"));
  EXPECT_TRUE(FindStringReverse("abcabc", "bc", &pos));
  EXPECT_STREQ(pos, "bc");
  EXPECT_FALSE(FindStringReverse("abc", "x", &pos));
}

TEST(StringListTest, ListsAndWildcards) {
  EXPECT_TRUE(String_ListContainsMember("install, !uninstall ,update", ',', "!uninstall"));
  EXPECT_FALSE(String_ListContainsMember("install, !uninstall ,update", ',', "Update"));
  EXPECT_TRUE(String_ListContainsMember("a,,b", ',', ""));
  // Empty members keep their index, so the first one is an empty view, which differs from the
  // nullopt given for an index out of range.
  EXPECT_EQ(String_ListGetMember(",b,c", ',', true, 0), std::string_view(""));
  EXPECT_EQ(String_ListGetMember(",b,c", ',', true, 1), std::string_view("b"));
  EXPECT_EQ(String_ListGetMember(",b, c ", ',', true, 2), std::string_view("c"));
  EXPECT_EQ(String_ListGetMember(",b, c ", ',', false, 2), std::string_view(" c "));
  EXPECT_EQ(String_ListGetMember(",b,c", ',', true, 3), std::nullopt);
  EXPECT_EQ(String_ListGetMember(",b,c", ',', true, -1), std::nullopt);

  struct Case {
    const char* text;
    const char* pattern;
    bool exact;
    bool withoutCase;
  };
  // Only the star is special; a question mark matches just itself. "a*bcd" on "abcbcd" makes the
  // star stretch past the first "bc", which no "d" follows.
  const Case cases[] = {
      {"report.txt", "*.txt", true, true},   {"report.txt", "*.TXT", false, true}, {"abc", "a?c", false, false},
      {"a?c", "a?c", true, true},            {"abc", "abc*d", false, false},       {"abc", "abc**", true, true},
      {"", "*", true, true},                 {"", "", true, true},                 {"x", "", false, false},
      {"abcbcd", "a*bcd", true, true},       {"aXbXc", "*X*X*", true, true},       {"ab", "*a*b*c", false, false},
      {"mississippi", "m*iss*ppi", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String_CompareWildcard(c.text, c.pattern), c.exact) << c.text << " " << c.pattern;
    EXPECT_EQ(String_CompareWildcardWithoutCase(c.text, c.pattern), c.withoutCase) << c.text << " " << c.pattern;
  }
  // Many stars against a long miss stays fast.
  EXPECT_FALSE(String_CompareWildcard(std::string(5000, 'a'), "*a*a*a*a*a*a*a*a*b"));

  EXPECT_TRUE(String_CompareWildcardListWithoutCase("data.tmp", "*.log; *.TMP"));
  EXPECT_FALSE(String_CompareWildcardListWithoutCase("data.tmp", ""));
  // An empty list has no patterns and matches nothing, although the single empty pattern above
  // does match empty text.
  EXPECT_FALSE(String_CompareWildcardListWithoutCase("", ""));
  EXPECT_TRUE(String_CompareWildcardListWithoutCase("anything", "*"));
  EXPECT_TRUE(String_CompareWildcardListWithoutCase("abcd", "abc*;x"));
  EXPECT_TRUE(String_CompareWildcardListWithoutCase("x", "abc*;  x"));
  EXPECT_FALSE(String_CompareWildcardListWithoutCase("abc", "ab;abcd"));
}

TEST(StringVersionTest, BooleansVersionsTables) {
  for (const char* yes : {"1", "on", "YES", "True"}) EXPECT_EQ(String_DecodeBoolean(yes), true) << yes;
  for (const char* no : {"0", "no", "OFF", "false"}) EXPECT_EQ(String_DecodeBoolean(no), false) << no;
  // Unknown words give nullopt rather than false, and the text is not trimmed.
  for (const char* other : {"", "2", "yes ", "t"}) EXPECT_EQ(String_DecodeBoolean(other), std::nullopt) << other;

  EXPECT_EQ(String_EncodeVersion(1, 2, 3, -4), "1.2.3.-4");

  struct Case {
    const char* text;
    bool ok;
    int v[4];
    const char* rest;
  };
  // Commas work like dots, missing parts become 0 and anything after the fourth part goes to rest.
  // A suffix needs at least two parts before it: "1.2-rc" passes and "1-beta" fails. A part too
  // large for an int fails instead of wrapping.
  const Case cases[] = {
      {"V1.2", true, {1, 2, 0, 0}, ""},
      {"1.2.3.4-beta", true, {1, 2, 3, 4}, "-beta"},
      {"1.x", false, {}, nullptr},
      {"1", true, {1, 0, 0, 0}, ""},
      {"1.", true, {1, 0, 0, 0}, ""},
      {"1,2,3", true, {1, 2, 3, 0}, ""},
      {"v10.20.30.40.50", true, {10, 20, 30, 40}, ".50"},
      {"1.2-rc", true, {1, 2, 0, 0}, "-rc"},
      {"1-beta", false, {}, nullptr},
      {"abc", false, {}, nullptr},
      {"", false, {}, nullptr},
      {"v", false, {}, nullptr},
      {"99999999999.1", false, {}, nullptr},
  };
  for (const Case& c : cases) {
    int v[4] = {9, 9, 9, 9};
    const char* rest = nullptr;
    EXPECT_EQ(String_DecodeVersion(c.text, &v[0], &v[1], &v[2], &v[3], &rest), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(std::vector<int>(v, v + 4), std::vector<int>(c.v, c.v + 4)) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
  }

  int order = 5;
  // Parts compare as numbers, so 10 beats 9. When all four are equal the remaining text decides,
  // as with "a" before "b".
  EXPECT_TRUE(String_CompareVersion("1.10", "1.9", &order));
  EXPECT_EQ(order, 1);
  EXPECT_TRUE(String_CompareVersion("1.0a", "1.0b", &order));
  EXPECT_LT(order, 0);
  EXPECT_TRUE(String_CompareVersion("V2", "2.0", &order));
  EXPECT_EQ(order, 0);
  EXPECT_TRUE(String_CompareVersion("1,2", "1.2.0.0", &order));
  EXPECT_EQ(order, 0);
  EXPECT_TRUE(String_CompareVersion("1.2.3", "1.2.3.1", &order));
  EXPECT_EQ(order, -1);
  EXPECT_FALSE(String_CompareVersion("1.x", "1.0", &order));
  // Failure also sets the order to 0, so callers must check the return value before they read it
  // as equality.
  EXPECT_EQ(order, 0);

  // The first row is the fallback in both directions: an unknown value gives its text and an
  // unknown text gives its value.
  const StringTableItem table[] = {{0, "Unknown"}, {1, "GET"}, {2, "POST"}};
  EXPECT_STREQ(String_FromTable(table, 2), "POST");
  EXPECT_STREQ(String_FromTable(table, 9), "Unknown");
  EXPECT_EQ(String_ValueFromTable(table, "post"), 2);
  EXPECT_EQ(String_ValueFromTable(table, "pos"), 0);
}

TEST(StringDeathTest, Aborts) {
  // A table without rows has no fallback to return, so both lookups abort.
  const std::span<const StringTableItem> empty;
  EXPECT_DEATH(String_FromTable(empty, 1), "Assertion failed \\(!table.empty\\(\\)\\) Empty string table");
  EXPECT_DEATH(String_ValueFromTable(empty, "x"), "Empty string table");
  EXPECT_DEATH(String_Compare(nullptr, "x"), "Pointer is NULL");
  EXPECT_DEATH(String_IsNumeric(nullptr), "Pointer is NULL");
}

TEST(StringCaseTraitsTest, CaseInsensitiveTypesAndHash) {
  const core::CaseString key = "TimeStamp";
  EXPECT_EQ(key, "timestamp");
  EXPECT_TRUE(core::CaseStringView("ModuleArch64").starts_with("modulearch"));
  EXPECT_EQ(key.find('s'), 4u);
  EXPECT_LT(core::CaseStringView("abc").compare("ABD"), 0);

  const core::StringCaseHash hash;
  EXPECT_EQ(hash("Content-Type"), hash("content-type"));
  EXPECT_NE(hash("a"), hash("b"));
  // FNV-1a from 0x811c9dc5 on 64 bits: "a" is (0x811c9dc5 ^ 0x61) * 16777619.
  EXPECT_EQ(hash("A"), (0x811c9dc5ULL ^ 0x61) * 16777619ULL);
  // Hash and equality have to ignore case together; otherwise "KEY" could land in another bucket
  // and never be compared with "Key".
  std::unordered_map<std::string, int, core::StringCaseHash, core::StringCaseEqualTo> map{{"Key", 1}};
  EXPECT_EQ(map.count("KEY"), 1u);
  EXPECT_FALSE(core::StringCaseEqualTo()("abc", "abcd"));

  // The word-wise pair matches what the byte-wise pair matches, at every
  // length around the 8-byte words and with the bytes the case bit joins.
  const core::StringCaseWordHash wordHash;
  const core::StringCaseWordEqualTo wordEqual;
  // Lengths 0 to 19 cover text shorter than a word, exactly one and two words, and the tails after
  // them.
  for (size_t length = 0; length <= 19; ++length) {
    std::string lower, upper, other;
    for (size_t i = 0; i < length; ++i) {
      lower += static_cast<char>('a' + i);
      upper += static_cast<char>('A' + i);
    }
    EXPECT_EQ(wordHash(lower), wordHash(upper)) << length;
    EXPECT_TRUE(wordEqual(lower, upper)) << length;
    if (length == 0) continue;
    other = lower;
    other.back() = '@';  // '@' and '`' differ only in the case bit, and are not letters
    std::string grave = lower;
    grave.back() = '`';
    EXPECT_EQ(wordEqual(other, grave), core::StringCaseEqualTo()(other, grave)) << length;
    // The last letter is at most "s" at these lengths, so "z" is a real difference at the very
    // end, where a tail compared wrongly would miss it.
    EXPECT_FALSE(wordEqual(lower, lower.substr(0, length - 1) + "z")) << length;
    EXPECT_FALSE(wordEqual(lower, lower + "a")) << length;
  }
}

}  // namespace
