#pragma once
// String utilities and the core printf-style formatter.
//
// Functions on NUL-terminated strings take UTF-8 and work on bytes. "Without
// case" means ASCII letters match their other case; every mapping here is
// ASCII-only and independent of the C locale.

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Formatting. Besides the usual conversions: %r ordinals (1st, 2nd), %v and
// %ipv4 (pointer to four address bytes), %j JSON-escaped string, %jc %jf %jg
// %jG %js JSON forms, %S/%C upper-cased. Floats default to 12 digits of
// precision; half a unit of the last digit shown is added to the exact
// value, and only the first 16 significant digits (26 with "!") come from
// it, later ones are 0. A width or precision above 1 MiB fails the call.
// No text from outside may ever be used as a format.
bool String_VPrintFormat(const char* format, std::string& out, va_list args);
bool String_PrintFormat(std::string& out, const char* format, ...);
std::string String_Print(const char* format, ...);
size_t String_VPrint(char* buffer, size_t size, const char* format, va_list args);
int String_GetVPrintLength(const char* format, va_list args);

// Bounded copies; size is the buffer's total size, terminator included.
size_t String_CopyLength(char* dst, std::string_view src, size_t size);
// Returns the count copied, plus 1 when src did not fit (>= size means cut).
size_t String_CopyLength(char* dst, const char* src, size_t size);
size_t String_CatLength(char* dst, std::string_view src, size_t size);
size_t String_CatLength(char* dst, const char* src, size_t size);

// Case (ASCII).
std::string& StringUpper(std::string& text);
std::string& StringLower(std::string& text);
std::string StringUpper(std::string_view text);
std::string StringLower(std::string_view text);

// Hex, numbers and addresses.
std::string String_ConvertToHex(const uint8_t* data, size_t length, bool lowerCase, size_t maxDigits = SIZE_MAX);
std::vector<uint8_t> String_ConvertFromHex(std::string_view text);
// The value of the hex digits in 32 bits (0 to 0xFFFFFFFF); -1 when a
// character is not a hex digit.
int64_t String_NumericFromHex(std::string_view text);
bool String_ConvertToIP(const char* text, uint8_t address[4], int* port);
bool String_IsNumeric(const char* text);

// Random text and GUIDs (from the kernel's random source; aborts if it fails).
std::string String_Random(int length);
std::string String_Guid();
bool String_Guid(char* buffer, size_t size);

// Trimming, splitting, replacing. An empty set means white space.
std::string_view StringTrim(std::string_view text, std::string_view set = {});
std::string_view StringTrimLeft(std::string_view text, std::string_view set = {});
std::string& StringTrim(std::string& text, std::string_view set = {});
std::vector<std::string_view> StringSplit(std::string_view text, char separator, int maxSplits = -1);
std::string& StringReplace(std::string& text, std::string_view find, std::string_view with);
bool String_Strip(char* dst, const char* src);
bool String_ShiftLeft(char* text, size_t n);

// Comparison and search. Search results go through pos (null when not found).
bool String_Compare(const char* a, const char* b);
bool String_CompareWithoutCase(const char* a, const char* b);
bool String_CompareLength(const char* a, const char* b, size_t n);
bool String_CompareLengthWithoutCase(const char* a, const char* b, size_t n);
bool String_CompareBeginning(const char* text, const char* prefix);
bool String_CompareBeginningWithoutCase(const char* text, const char* prefix);
bool String_CompareEnding(const char* text, const char* suffix);
bool String_CompareEndingWithoutCase(const char* text, const char* suffix);
bool String_ContainsChar(const char* text, char c);
bool String_FindChar(const char* text, char c, const char** pos);
bool String_FindCharLength(const char* text, size_t n, char c, const char** pos);
bool String_FindCharReverse(const char* text, char c, const char** pos);
bool String_FindCharReverse(char* text, char c, char** pos);
bool String_FindFirstChar(const char* text, const char* set, const char** pos);
bool String_FindFirstCharReverse(const char* text, const char* set, const char** pos);
bool String_FindString(const char* text, const char* needle, const char** pos);
bool String_FindStringWithoutCase(const char* text, const char* needle, const char** pos);
bool String_ContainsStringWithoutCase(const char* text, const char* needle);
// Last occurrence of needle (for the macro keys).
bool FindStringReverse(const char* text, const char* needle, const char** pos);

// Lists and patterns ('*' is the only wildcard).
bool String_ListContainsMember(const char* list, char separator, const char* member);
std::optional<std::string_view> String_ListGetMember(std::string_view list, char separator, bool trim, int index);
bool String_CompareWildcard(std::string_view text, const char* pattern);
bool String_CompareWildcardWithoutCase(std::string_view text, const char* pattern);
bool String_CompareWildcardListWithoutCase(const char* text, const char* patterns);

// Booleans, versions, tables.
std::optional<bool> String_DecodeBoolean(std::string_view text);
std::string String_EncodeVersion(int major, int minor, int build, int revision);
bool String_DecodeVersion(const char* text, int* major, int* minor, int* build, int* revision,
                          const char** rest = nullptr);
bool String_CompareVersion(const char* a, const char* b, int* order);

struct StringTableItem {
  int32_t value;
  const char* text;
};
// The first row is the default; an empty table aborts.
const char* String_FromTable(std::span<const StringTableItem> table, int value);
int32_t String_ValueFromTable(std::span<const StringTableItem> table, std::string_view text);

namespace core {

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Character traits that compare without ASCII case.
template <typename C>
struct CharCaseTraits;

template <>
struct CharCaseTraits<char> : std::char_traits<char> {
  static bool eq(char a, char b) { return AsciiUpper(a) == AsciiUpper(b); }
  static bool lt(char a, char b) {
    return static_cast<unsigned char>(AsciiUpper(a)) < static_cast<unsigned char>(AsciiUpper(b));
  }
  static int compare(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const int ca = static_cast<unsigned char>(AsciiUpper(a[i]));
      const int cb = static_cast<unsigned char>(AsciiUpper(b[i]));
      if (ca != cb) return ca - cb;
    }
    return 0;
  }
  static const char* find(const char* s, size_t n, char c) {
    for (size_t i = 0; i < n; ++i)
      if (eq(s[i], c)) return s + i;
    return nullptr;
  }
};

using CaseString = std::basic_string<char, CharCaseTraits<char>>;
using CaseStringView = std::basic_string_view<char, CharCaseTraits<char>>;

// FNV-1a on 64 bits over the ASCII-lowered bytes.
struct StringCaseHash {
  using is_transparent = void;
  uint64_t operator()(std::string_view text) const {
    uint64_t hash = 0x811c9dc5u;
    for (char c : text) {
      hash ^= static_cast<unsigned char>(AsciiLower(c));
      hash *= 16777619u;
    }
    return hash;
  }
};

struct StringCaseEqualTo {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
  }
};

// The same matching as StringCaseHash and StringCaseEqualTo, for tables
// looked up several times for every task (instance ids, notification
// names): hashed eight bytes at a time with the case bit of every byte set
// (texts that differ only there share a hash; the comparison tells them
// apart), and compared byte for byte before case is taken into account.
struct StringCaseWordHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const {
    constexpr uint64_t kCase = 0x2020202020202020ull;
    uint64_t h = 0x9e3779b97f4a7c15ull ^ text.size();
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      h = (h ^ (word | kCase)) * 0xff51afd7ed558ccdull;
      h ^= h >> 29;
    }
    if (const size_t rest = text.size() - i) {
      uint64_t tail = 0;
      std::memcpy(&tail, text.data() + i, rest);
      h = (h ^ (tail | (kCase >> (8 * (8 - rest))))) * 0xc4ceb9fe1a85ec53ull;
    }
    return static_cast<size_t>(h ^ (h >> 32));
  }
};
struct StringCaseWordEqualTo {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    return std::memcmp(a.data(), b.data(), a.size()) == 0 || StringCaseEqualTo{}(a, b);
  }
};

// Ordering without ASCII case, for ordered maps with case-insensitive keys.
struct StringCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto ca = static_cast<unsigned char>(AsciiLower(a[i]));
      const auto cb = static_cast<unsigned char>(AsciiLower(b[i]));
      if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
  }
};

}  // namespace core
