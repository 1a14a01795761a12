#pragma once
// Conversions between UTF-8, UTF-16, UTF-32 and Windows-1252, character
// classification for escaping, HTML and numeric character references, and
// UTF-16 string helpers.
//
// Whole-string conversions always produce well-formed output: characters
// above U+FFFF become surrogate pairs in UTF-16 and four-byte sequences in
// UTF-8; lone surrogates and values beyond U+10FFFF become U+FFFD. A byte
// that does not start a valid UTF-8 sequence stands for itself (its value
// taken as a code point).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

std::u16string ToUtf16(std::string_view text);
std::string FromUtf16(std::u16string_view text);
// The input holds big-endian units.
std::string FromUtf16BE(std::u16string text);
// Empty when any value is 0x80000000 or more.
std::string FromUtf32(std::u32string_view text);

// Decodes named and numeric HTML character references; drops line breaks.
std::string& DecodeHtml(std::string& text);
std::string DecodeHtml(const char* text);

}  // namespace core

// An owned UTF-8 copy of Windows-1252 text; free with delete[].
char* StringAnsi_CreateUtf8(const char* text);

// Writes one code point (up to 0x7FFFFFFF, up to six bytes). False, with
// nothing written, when the value is too large or the room too small.
bool CharUtf64_CopyToUtf8(uint64_t codePoint, char* dst, size_t room, size_t* written);
// The character at the start of text (at most 6 bytes are read, a NUL ends
// the text); the full code point, or the byte's value for an invalid lead.
char32_t CharUtf8_Decode(std::string_view text, size_t* used);
// The character as one UTF-16 unit; U+FFFD for characters outside the BMP
// and for surrogates. An empty text gives 0 with 0 bytes used.
char16_t CharUtf8_ConvertToUtf16(const char* text, size_t* used);
bool CharUtf8_IsPrintable(const char* text, size_t* used);

int StringUtf8_Length(std::string_view text);
// Non-ASCII characters become "&#N;" references, and back.
std::string StringUtf8_EncodeString(const char* text);
std::string StringUtf8_DecodeString(const char* text);

int StringUtf16_Length(const char16_t* text);
size_t StringUtf16_CopyLength(char16_t* dst, std::u16string_view src, size_t size);
bool StringUtf16_FindChar(const char16_t* text, char16_t unit, const char16_t** pos);
bool StringUtf16_Compare(const char16_t* a, const char16_t* b);
bool StringUtf16_CompareWithoutCase(const char16_t* a, const char16_t* b);
bool StringUtf16_CompareWildcardWithoutCase(const char16_t* text, const char16_t* pattern);
bool StringUtf16_CompareWildcardInt(const char16_t* text, const char16_t* pattern, bool withoutCase);

namespace core {

// Escapes text for the inside of a JSON string: the short escapes for
// \b \t \n \f \r " and \\, printable characters as they are, everything
// else as \uXXXX (upper-case hex).
class JsonEscape {
 public:
  explicit JsonEscape(const char* text) : text_(text ? text : "") {}
  explicit JsonEscape(std::string_view text) : text_(text) {}

  template <typename OutputIterator>
  OutputIterator Copy(OutputIterator out) const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t i = 0;
    while (i < text_.size()) {
      const unsigned char b = static_cast<unsigned char>(text_[i]);
      char shortForm = 0;
      switch (b) {
        case '\b': shortForm = 'b'; break;
        case '\t': shortForm = 't'; break;
        case '\n': shortForm = 'n'; break;
        case '\f': shortForm = 'f'; break;
        case '\r': shortForm = 'r'; break;
        case '"': shortForm = '"'; break;
        case '\\': shortForm = '\\'; break;
        default: break;
      }
      if (shortForm) {
        *out++ = '\\';
        *out++ = shortForm;
        ++i;
        continue;
      }
      size_t used = 0;
      const std::string_view rest = text_.substr(i);
      if (b != 0 && Printable(rest, &used)) {
        for (size_t k = 0; k < used; ++k) *out++ = text_[i + k];
        i += used;
        continue;
      }
      const char32_t c = CharUtf8_Decode(rest, &used);
      const unsigned unit = c <= 0xFFFF && (c < 0xD800 || c > 0xDFFF) ? static_cast<unsigned>(c) : 0xFFFDu;
      *out++ = '\\';
      *out++ = 'u';
      *out++ = kHex[(unit >> 12) & 15];
      *out++ = kHex[(unit >> 8) & 15];
      *out++ = kHex[(unit >> 4) & 15];
      *out++ = kHex[unit & 15];
      i += used ? used : 1;
    }
    return out;
  }

  std::string_view text() const { return text_; }

 private:
  static bool Printable(std::string_view text, size_t* used);
  std::string_view text_;
};

// Appends the escaped form of text.
void JsonEscapeAppend(std::string& out, std::string_view text);

}  // namespace core
