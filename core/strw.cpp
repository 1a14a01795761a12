#include "core/strw.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/debug.h"

namespace {

constexpr std::array<uint8_t, 256> MakeLengthTable() {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0xC0) table[b] = 1;
    else if (b < 0xE0) table[b] = 2;
    else if (b < 0xF0) table[b] = 3;
    else if (b < 0xF8) table[b] = 4;
    else if (b < 0xFC) table[b] = 5;
    else if (b < 0xFE) table[b] = 6;
    else table[b] = 1;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kUtf8LengthTable = MakeLengthTable();
constexpr uint8_t kUtf8Mask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

constexpr char16_t kAnsi80Utf16Table[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Printable control bytes: tab, line feed, carriage return.
constexpr bool IsPrintableControl(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0D; }

struct HtmlEntity {
  char16_t codePoint;
  const char* name;
};

// Sorted by name (byte order) for binary search.
constexpr HtmlEntity kHtmlEntities[] = {
    {13, ""}, {10, "<br />"}, {10, "<br/>"}, {10, "<br>"}, {198, "AElig"}, {193, "Aacute"}, {194, "Acirc"},
    {192, "Agrave"}, {913, "Alpha"}, {197, "Aring"}, {195, "Atilde"}, {196, "Auml"}, {914, "Beta"},
    {199, "Ccedil"}, {935, "Chi"}, {8225, "Dagger"}, {916, "Delta"}, {208, "ETH"}, {201, "Eacute"},
    {202, "Ecirc"}, {200, "Egrave"}, {917, "Epsilon"}, {919, "Eta"}, {203, "Euml"}, {915, "Gamma"},
    {205, "Iacute"}, {206, "Icirc"}, {204, "Igrave"}, {921, "Iota"}, {207, "Iuml"}, {922, "Kappa"},
    {923, "Lambda"}, {924, "Mu"}, {209, "Ntilde"}, {925, "Nu"}, {338, "OElig"}, {211, "Oacute"},
    {212, "Ocirc"}, {210, "Ograve"}, {937, "Omega"}, {927, "Omicron"}, {216, "Oslash"}, {213, "Otilde"},
    {214, "Ouml"}, {934, "Phi"}, {928, "Pi"}, {8243, "Prime"}, {936, "Psi"}, {929, "Rho"}, {352, "Scaron"},
    {931, "Sigma"}, {222, "THORN"}, {932, "Tau"}, {920, "Theta"}, {218, "Uacute"}, {219, "Ucirc"},
    {217, "Ugrave"}, {933, "Upsilon"}, {220, "Uuml"}, {926, "Xi"}, {221, "Yacute"}, {376, "Yuml"},
    {918, "Zeta"}, {225, "aacute"}, {226, "acirc"}, {180, "acute"}, {230, "aelig"}, {224, "agrave"},
    {945, "alpha"}, {38, "amp"}, {8743, "and"}, {8736, "ang"}, {39, "apos"}, {229, "aring"}, {8776, "asymp"},
    {227, "atilde"}, {228, "auml"}, {8222, "bdquo"}, {946, "beta"}, {166, "brvbar"}, {8226, "bull"},
    {8745, "cap"}, {231, "ccedil"}, {184, "cedil"}, {162, "cent"}, {967, "chi"}, {710, "circ"},
    {9827, "clubs"}, {8773, "cong"}, {169, "copy"}, {8629, "crarr"}, {8746, "cup"}, {164, "curren"},
    {8224, "dagger"}, {8595, "darr"}, {176, "deg"}, {948, "delta"}, {9830, "diams"}, {247, "divide"},
    {233, "eacute"}, {234, "ecirc"}, {232, "egrave"}, {8709, "empty"}, {8195, "emsp"}, {8194, "ensp"},
    {949, "epsilon"}, {8801, "equiv"}, {951, "eta"}, {240, "eth"}, {235, "euml"}, {8364, "euro"},
    {8707, "exist"}, {402, "fnof"}, {8704, "forall"}, {188, "frac14"}, {189, "fraq12"}, {190, "fraq34"},
    {947, "gamma"}, {8805, "ge"}, {62, "gt"}, {8596, "harr"}, {9829, "hearts"}, {8230, "hellip"},
    {237, "iacute"}, {238, "icirc"}, {161, "iexcl"}, {236, "igrave"}, {8734, "infin"}, {8747, "int"},
    {953, "iota"}, {191, "iquest"}, {8712, "isin"}, {239, "iuml"}, {954, "kappa"}, {955, "lambda"},
    {171, "laquo"}, {8592, "larr"}, {8968, "lceil"}, {8220, "ldquo"}, {8804, "le"}, {8970, "lfloor"},
    {8727, "lowast"}, {9674, "loz"}, {8206, "lrm"}, {8249, "lsaquo"}, {8216, "lsquo"}, {60, "lt"},
    {175, "macr"}, {8212, "mdash"}, {181, "micro"}, {183, "middot"}, {8722, "minus"}, {956, "mu"},
    {8711, "nabla"}, {160, "nbsp"}, {8211, "ndash"}, {8800, "ne"}, {8715, "ni"}, {172, "not"},
    {8713, "notin"}, {8836, "nsub"}, {241, "ntilde"}, {957, "nu"}, {243, "oacute"}, {244, "ocirc"},
    {339, "oelig"}, {242, "ograve"}, {8254, "oline"}, {969, "omega"}, {959, "omicron"}, {8853, "oplus"},
    {8744, "or"}, {170, "ordf"}, {186, "ordm"}, {248, "oslash"}, {245, "otilde"}, {8855, "otimes"},
    {246, "ouml"}, {182, "para"}, {8706, "part"}, {8240, "permil"}, {8869, "perp"}, {966, "phi"}, {960, "pi"},
    {982, "piv"}, {177, "plusmn"}, {163, "pound"}, {8242, "prime"}, {8719, "prod"}, {8733, "prop"},
    {968, "psi"}, {34, "quot"}, {8730, "radic"}, {187, "raquo"}, {8594, "rarr"}, {8969, "rceil"},
    {8221, "rdquo"}, {174, "reg"}, {8971, "rfloor"}, {961, "rho"}, {8207, "rlm"}, {8250, "rsaquo"},
    {8217, "rsquo"}, {8218, "sbquo"}, {353, "scaron"}, {8901, "sdot"}, {167, "sect"}, {173, "shy"},
    {963, "sigma"}, {962, "sigmaf"}, {8764, "sim"}, {9824, "spades"}, {8834, "sub"}, {8838, "sube"},
    {8721, "sum"}, {8835, "sup"}, {185, "sup1"}, {178, "sup2"}, {179, "sup3"}, {8839, "supe"}, {223, "szlig"},
    {964, "tau"}, {8756, "there4"}, {952, "theta"}, {977, "thetasym"}, {8201, "thinsp"}, {254, "thorn"},
    {732, "tidle"}, {215, "times"}, {8482, "trade"}, {250, "uacute"}, {8593, "uarr"}, {251, "ucirc"},
    {249, "ugrave"}, {168, "uml"}, {978, "upsih"}, {965, "upsilon"}, {252, "uuml"}, {958, "xi"},
    {253, "yacute"}, {165, "yen"}, {255, "yuml"}, {950, "zeta"}, {8205, "zwj"}, {8204, "zwnj"},
};

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// One character of text: its value and length in bytes. An invalid
// sequence is its lead byte alone. Overlong forms are accepted.
char32_t Decode(std::string_view text, size_t* used) {
  if (text.empty()) {
    *used = 0;
    return 0;
  }
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  const size_t length = kUtf8LengthTable[lead];
  *used = 1;
  if (lead < 0xC0 || lead > 0xFD || text.size() < length) return lead;
  char32_t value = lead & kUtf8Mask[length];
  for (size_t k = 1; k < length; ++k) {
    const unsigned char b = static_cast<unsigned char>(text[k]);
    if ((b & 0xC0) != 0x80) return lead;
    value = (value << 6) | (b & 0x3F);
  }
  *used = length;
  return value;
}

// At most six bytes of NUL-terminated text.
std::string_view Window(const char* text) { return std::string_view(text, strnlen(text, 6)); }

// Appends a code point as well-formed UTF-8 (U+FFFD for non-scalars).
void AppendUtf8(std::string& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  char bytes[6];
  size_t written = 0;
  CharUtf64_CopyToUtf8(c, bytes, sizeof(bytes), &written);
  out.append(bytes, written);
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

bool IsPrintableValue(std::string_view text, size_t* used) {
  const unsigned char b = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  if (b < 0x80) {
    *used = text.empty() ? 0 : 1;
    if (b < 0x20) return IsPrintableControl(b);
    return b != 0x7F;
  }
  const char32_t v = Decode(text, used);
  if (*used < 2) return false;
  return v == 0x85 || (v >= 0xA0 && v < 0xD800) || (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
}

const HtmlEntity* FindEntity(std::string_view name) {
  const auto* begin = std::begin(kHtmlEntities);
  const auto* end = std::end(kHtmlEntities);
  const auto* it = std::lower_bound(begin, end, name,
                                    [](const HtmlEntity& e, std::string_view n) { return std::string_view(e.name) < n; });
  return it != end && std::string_view(it->name) == name ? it : nullptr;
}

// The value of a numeric reference's digits when they run exactly up to
// the ';' (digits in base 0 notation: decimal, 0 octal, 0x hexadecimal).
bool ParseReference(std::string_view digits, int base, char32_t* value) {
  if (base == 0) {
    base = 10;
    if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  if (digits.empty()) return false;
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, base);
  if (end != digits.data() + digits.size()) return false;
  // Out of range counts as a value that is no character.
  *value = error == std::errc() && number <= 0x10FFFF ? static_cast<char32_t>(number) : 0x110000;
  return true;
}

// A referenced value that is no character (NUL, a surrogate, beyond the
// Unicode range) becomes U+FFFD.
void AppendReference(std::string& out, char32_t value) { AppendUtf8(out, value == 0 ? kReplacement : value); }

char16_t Lower16(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

}  // namespace

bool CharUtf64_CopyToUtf8(uint64_t codePoint, char* dst, size_t room, size_t* written) {
  core::CheckPointer(dst);
  core::CheckPointer(written);
  *written = 0;
  size_t length;
  unsigned lead;
  if (codePoint <= 0x7F) {
    length = 1;
    lead = 0;
  } else if (codePoint <= 0x7FF) {
    length = 2;
    lead = 0xC0;
  } else if (codePoint <= 0xFFFF) {
    length = 3;
    lead = 0xE0;
  } else if (codePoint <= 0x1FFFFF) {
    length = 4;
    lead = 0xF0;
  } else if (codePoint <= 0x3FFFFFF) {
    length = 5;
    lead = 0xF8;
  } else if (codePoint <= 0x7FFFFFFF) {
    length = 6;
    lead = 0xFC;
  } else {
    return false;
  }
  if (room < length) return false;
  for (size_t k = length - 1; k > 0; --k) {
    dst[k] = static_cast<char>(0x80 | (codePoint & 0x3F));
    codePoint >>= 6;
  }
  dst[0] = static_cast<char>(lead | codePoint);
  *written = length;
  return true;
}

char32_t CharUtf8_Decode(std::string_view text, size_t* used) {
  core::CheckPointer(used);
  return Decode(text.substr(0, std::min<size_t>(text.size(), 6)), used);
}

char16_t CharUtf8_ConvertToUtf16(const char* text, size_t* used) {
  core::CheckPointer(text);
  core::CheckPointer(used);
  const char32_t c = Decode(Window(text), used);
  return c <= 0xFFFF && IsScalar(c) ? static_cast<char16_t>(c) : static_cast<char16_t>(kReplacement);
}

bool CharUtf8_IsPrintable(const char* text, size_t* used) {
  core::CheckPointer(text);
  core::CheckPointer(used);
  if (*text == 0) {
    *used = 1;
    return false;
  }
  return IsPrintableValue(Window(text), used);
}

// Only well-formed UTF-8 is copied as it stands: an overlong or over-long
// form is escaped like any other invalid byte, so the output stays valid.
bool core::JsonEscape::Printable(std::string_view text, size_t* used) {
  const std::string_view window = text.substr(0, 6);
  if (!IsPrintableValue(window, used)) return false;
  if (*used < 2) return true;
  size_t ignored = 0;
  const char32_t v = Decode(window, &ignored);
  const size_t shortest = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
  return *used == shortest;
}

void core::JsonEscapeAppend(std::string& out, std::string_view text) { JsonEscape(text).Copy(std::back_inserter(out)); }

std::u16string core::ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t used = 0;
  for (size_t i = 0; i < text.size(); i += used) {
    const char32_t c = Decode(text.substr(i, 6), &used);
    // An invalid byte stands for itself; a decoded surrogate is invalid.
    AppendUtf16(out, used == 1 ? c : (IsScalar(c) ? c : kReplacement));
  }
  return out;
}

std::string core::FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string core::FromUtf16BE(std::u16string text) {
  for (char16_t& unit : text) unit = static_cast<char16_t>((unit >> 8) | (unit << 8));
  return FromUtf16(text);
}

std::string core::FromUtf32(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c >= 0x80000000u) return {};
    AppendUtf8(out, c);
  }
  return out;
}

char* StringAnsi_CreateUtf8(const char* text) {
  core::CheckPointer(text);
  std::string out;
  for (const char* p = text; *p; ++p) {
    const unsigned char b = static_cast<unsigned char>(*p);
    AppendUtf8(out, b >= 0x80 && b < 0xA0 ? kAnsi80Utf16Table[b - 0x80] : b);
  }
  char* result = new char[out.size() + 1];
  std::memcpy(result, out.c_str(), out.size() + 1);
  return result;
}

int StringUtf8_Length(std::string_view text) {
  int count = 0;
  size_t used = 0;
  for (size_t i = 0; i < text.size(); i += used) {
    Decode(text.substr(i, 6), &used);
    ++count;
  }
  return count;
}

std::string StringUtf8_EncodeString(const char* text) {
  core::CheckPointer(text);
  std::string out;
  const std::string_view view(text);
  size_t used = 0;
  for (size_t i = 0; i < view.size(); i += used) {
    const unsigned char b = static_cast<unsigned char>(view[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      used = 1;
      continue;
    }
    const char32_t c = Decode(view.substr(i, 6), &used);
    out += "&#" + std::to_string(static_cast<uint32_t>(c)) + ";";
  }
  return out;
}

std::string StringUtf8_DecodeString(const char* text) {
  core::CheckPointer(text);
  std::string out;
  const std::string_view view(text);
  for (size_t i = 0; i < view.size();) {
    if ((view[i] == '&' || view[i] == '#') && i + 1 < view.size() && view[i + 1] == '#') {
      const size_t close = view.find(';', i + 2);
      char32_t value = 0;
      if (close != std::string_view::npos && ParseReference(view.substr(i + 2, close - i - 2), 0, &value)) {
        AppendReference(out, value);
        i = close + 1;
        continue;
      }
    }
    out.push_back(view[i++]);
  }
  return out;
}

std::string& core::DecodeHtml(std::string& text) {
  std::string out;
  out.reserve(text.size());
  const std::string_view view(text);
  for (size_t i = 0; i < view.size();) {
    const char c = view[i];
    if (c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '&') {
      const size_t close = view.find(';', i + 1);
      if (close != std::string_view::npos) {
        size_t start = i + 1;
        while (start < close && (view[start] == '&' || view[start] == '#')) ++start;
        if (const HtmlEntity* entity = FindEntity(view.substr(start, close - start))) {
          AppendUtf8(out, entity->codePoint);
          i = close + 1;
          continue;
        }
        if (i + 1 < close && view[i + 1] == '#') {
          std::string_view digits = view.substr(i + 2, close - i - 2);
          int base = 10;
          if (!digits.empty() && digits[0] == 'x') {
            base = 16;
            digits.remove_prefix(1);
          }
          char32_t value = 0;
          if (ParseReference(digits, base, &value)) {
            AppendReference(out, value);
            i = close + 1;
            continue;
          }
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  text.swap(out);
  return text;
}

std::string core::DecodeHtml(const char* text) {
  core::CheckPointer(text);
  std::string out(text);
  DecodeHtml(out);
  return out;
}

int StringUtf16_Length(const char16_t* text) {
  core::CheckPointer(text);
  return static_cast<int>(std::char_traits<char16_t>::length(text));
}

size_t StringUtf16_CopyLength(char16_t* dst, std::u16string_view src, size_t size) {
  core::CheckPointer(dst);
  if (size == 0) return 0;
  const size_t n = std::min(size - 1, src.size());
  std::copy_n(src.data(), n, dst);
  dst[n] = 0;
  return n;
}

bool StringUtf16_FindChar(const char16_t* text, char16_t unit, const char16_t** pos) {
  core::CheckPointer(text);
  core::CheckPointer(pos);
  *pos = nullptr;
  if (unit == 0) return false;
  for (; *text; ++text) {
    if (*text == unit) {
      *pos = text;
      return true;
    }
  }
  return false;
}

bool StringUtf16_Compare(const char16_t* a, const char16_t* b) {
  core::CheckPointer(a);
  core::CheckPointer(b);
  return std::u16string_view(a) == std::u16string_view(b);
}

bool StringUtf16_CompareWithoutCase(const char16_t* a, const char16_t* b) {
  core::CheckPointer(a);
  core::CheckPointer(b);
  for (; *a && *b; ++a, ++b)
    if (*a != *b && Lower16(*a) != Lower16(*b)) return false;
  return *a == *b;
}

bool StringUtf16_CompareWildcardInt(const char16_t* text, const char16_t* pattern, bool withoutCase) {
  core::CheckPointer(text);
  core::CheckPointer(pattern);
  auto same = [withoutCase](char16_t a, char16_t b) { return a == b || (withoutCase && Lower16(a) == Lower16(b)); };
  // Greedy walk that falls back to the last '*' on a mismatch.
  const char16_t* star = nullptr;
  const char16_t* resume = nullptr;
  while (*text) {
    if (*pattern == u'*') {
      star = ++pattern;
      if (!*pattern) return true;
      resume = text;
    } else if (*pattern && same(*pattern, *text)) {
      ++pattern;
      ++text;
    } else if (star) {
      pattern = star;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == u'*') ++pattern;
  return *pattern == 0;
}

bool StringUtf16_CompareWildcardWithoutCase(const char16_t* text, const char16_t* pattern) {
  return StringUtf16_CompareWildcardInt(text, pattern, true);
}
