#include "core/str.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/debug.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/strw.h"

namespace {

constexpr char kDigitChars[] = "0123456789ABCDEF0123456789abcdef";
constexpr char kOrdinalSuffixes[] = "thstndrd";
// The largest width or precision of one conversion (1 MiB).
constexpr int kMaxField = 1 << 20;

enum class Kind { kInteger, kPointer, kOrdinal, kFixed, kExponent, kGeneral, kChar, kString, kJson, kIPv4, kPercent };

struct FormatType {
  char conversion;
  Kind kind;
  int base;
  bool isSigned;
  bool lowerOrUpper;  // integers: lower digits; c, s: upper-cased; e, g: upper exponent letter
  const char* prefix;
};

constexpr FormatType kStringFormatTypes[20] = {
    {'d', Kind::kInteger, 10, true, false, ""},   {'i', Kind::kInteger, 10, true, false, ""},
    {'u', Kind::kInteger, 10, false, false, ""},  {'o', Kind::kInteger, 8, false, false, "0"},
    {'x', Kind::kInteger, 16, false, true, "0x"}, {'X', Kind::kInteger, 16, false, false, "0X"},
    {'p', Kind::kPointer, 16, false, false, "0x"}, {'r', Kind::kOrdinal, 10, true, false, ""},
    {'f', Kind::kFixed, 0, true, false, ""},      {'e', Kind::kExponent, 0, true, false, ""},
    {'E', Kind::kExponent, 0, true, true, ""},    {'g', Kind::kGeneral, 0, true, false, ""},
    {'G', Kind::kGeneral, 0, true, true, ""},     {'c', Kind::kChar, 0, false, false, ""},
    {'C', Kind::kChar, 0, false, true, ""},       {'s', Kind::kString, 0, false, false, ""},
    {'S', Kind::kString, 0, false, true, ""},     {'j', Kind::kJson, 0, false, false, ""},
    {'v', Kind::kIPv4, 0, false, false, ""},      {'%', Kind::kPercent, 0, false, false, ""},
};

// The row of each conversion letter, by byte.
struct FormatTypeIndex {
  int8_t row[256];
  constexpr FormatTypeIndex() : row() {
    for (int i = 0; i < 256; ++i) row[i] = -1;
    for (int i = 0; i < static_cast<int>(std::size(kStringFormatTypes)); ++i)
      row[static_cast<unsigned char>(kStringFormatTypes[i].conversion)] = static_cast<int8_t>(i);
  }
};
constexpr FormatTypeIndex kFormatTypeIndex;

const FormatType* FindFormatType(char c) {
  const int row = kFormatTypeIndex.row[static_cast<unsigned char>(c)];
  return row < 0 ? nullptr : &kStringFormatTypes[row];
}

struct Conversion {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alt = false;   // '#'
  bool alt2 = false;  // '!'
  int width = 0;
  int precision = -1;  // none
  bool is64 = false;
  bool wide = false;  // 'l' or 'w'
  bool json = false;  // the two-letter %j forms
};

int ClampToInt(int64_t v) { return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max())); }

void Pad(std::string& out, size_t start, const Conversion& conv) {
  const size_t length = out.size() - start;
  if (conv.width <= 0 || length >= static_cast<size_t>(conv.width)) return;
  const size_t fill = static_cast<size_t>(conv.width) - length;
  if (conv.left)
    out.append(fill, ' ');
  else
    out.insert(start, fill, ' ');
}

char SignChar(bool negative, const Conversion& conv) {
  if (negative) return '-';
  if (conv.plus) return '+';
  if (conv.space) return ' ';
  return 0;
}

void FormatInteger(std::string& out, const FormatType& type, Conversion conv, va_list* ap) {
  uint64_t magnitude;
  bool negative = false;
  if (type.kind == Kind::kPointer) {
    magnitude = reinterpret_cast<uintptr_t>(va_arg(*ap, void*));
    if (conv.width <= 0) {
      conv.width = 16;
      conv.zero = true;
    }
  } else if (type.isSigned) {
    const int64_t v = conv.is64 ? va_arg(*ap, long long) : va_arg(*ap, int);
    negative = v < 0;
    // Negating in unsigned arithmetic also covers the most negative value.
    magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else {
    magnitude = conv.is64 ? va_arg(*ap, unsigned long long) : va_arg(*ap, unsigned);
  }
  const char sign = type.isSigned ? SignChar(negative, conv) : 0;
  const char* digitSet = type.lowerOrUpper ? kDigitChars + 16 : kDigitChars;
  char digits[64];
  int count = 0;
  uint64_t rest = magnitude;
  do {
    digits[count++] = digitSet[rest % static_cast<unsigned>(type.base)];
    rest /= static_cast<unsigned>(type.base);
  } while (rest);
  int minDigits = std::max(conv.precision, 1);
  if (conv.zero) minDigits = std::max(minDigits, conv.width - (sign ? 1 : 0));
  const size_t start = out.size();
  if (sign) out.push_back(sign);
  if ((conv.alt || conv.alt2) && magnitude != 0) out += type.prefix;
  if (minDigits > count) out.append(static_cast<size_t>(minDigits - count), '0');
  while (count) out.push_back(digits[--count]);
  if (type.kind == Kind::kOrdinal) {
    const uint64_t lastTwo = magnitude % 100;
    const uint64_t last = magnitude % 10;
    const size_t index = (last > 3 || (lastTwo >= 10 && lastTwo <= 19)) ? 0 : static_cast<size_t>(last);
    out.append(kOrdinalSuffixes + 2 * index, 2);
  }
  Pad(out, start, conv);
}

// Removes trailing zeros after the point of a mantissa; keeps "x.0" when
// asked, else drops a point left last.
void StripZeros(std::string& mantissa, bool keepOneZero) {
  const size_t point = mantissa.find('.');
  if (point == std::string::npos) return;
  while (mantissa.size() > point + 1 && mantissa.back() == '0') mantissa.pop_back();
  if (mantissa.size() == point + 1) {
    if (keepOneZero)
      mantissa.push_back('0');
    else
      mantissa.pop_back();
  }
}

// A non-negative decimal number: digits[0].digits[1...] x 10^exponent, no
// leading zero; no digits for zero.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

// The exact value of a finite double (its expansion ends within 767
// significant digits), or 1 x 10^310 for the JSON stand-in of infinity.
Decimal ExactDecimal(double magnitude, bool bigJson) {
  Decimal d;
  if (bigJson) {
    d.digits = "1";
    d.exponent = 310;
    return d;
  }
  if (magnitude == 0) return d;
  char text[800];
  const auto result = std::to_chars(text, text + sizeof(text), magnitude, std::chars_format::scientific, 770);
  const std::string_view all(text, static_cast<size_t>(result.ptr - text));
  const size_t e = all.find('e');
  d.digits.push_back(all[0]);
  d.digits.append(all.substr(2, e - 2));
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::from_chars(all.data() + e + (all[e + 1] == '+' ? 2 : 1), all.data() + all.size(), d.exponent);
  return d;
}

// Adds 5 x 10^power (half a unit of the digit at 10^(power + 1)). keptDigits:
// how many significant digits will be read back.
void AddFive(Decimal& d, int power, size_t keptDigits) {
  if (d.digits.empty()) {
    d.digits = "5";
    d.exponent = power;
    return;
  }
  if (power > d.exponent) {
    d.digits.insert(0, std::string(static_cast<size_t>(power - d.exponent - 1), '0'));
    d.digits.insert(0, 1, '5');
    d.exponent = power;
    return;
  }
  const size_t at = static_cast<size_t>(d.exponent - power);
  if (at >= d.digits.size()) {
    // Below every digit: no carry, and out of sight past the kept digits.
    if (at >= keptDigits) return;
    d.digits.resize(at + 1, '0');
  }
  int carry = 5;
  for (size_t i = at + 1; i-- > 0 && carry;) {
    const int sum = (d.digits[i] - '0') + carry;
    d.digits[i] = static_cast<char>('0' + sum % 10);
    carry = sum / 10;
  }
  if (carry) {
    d.digits.insert(0, 1, '1');
    ++d.exponent;
  }
}

// The digit at 10^power; only the first keptDigits significant digits come
// from the value, later ones are 0.
char DigitAt(const Decimal& d, int power, size_t keptDigits) {
  if (d.digits.empty() || power > d.exponent) return '0';
  const size_t at = static_cast<size_t>(d.exponent - power);
  return at < keptDigits && at < d.digits.size() ? d.digits[at] : '0';
}

void AppendDigits(std::string& out, const Decimal& d, int from, int to, size_t keptDigits) {
  for (int power = from; power >= to; --power) out.push_back(DigitAt(d, power, keptDigits));
}

// Fixed form: the integer digits, then decimals digits after the point.
std::string FixedForm(const Decimal& d, int decimals, size_t keptDigits) {
  std::string text;
  AppendDigits(text, d, d.digits.empty() ? 0 : std::max(d.exponent, 0), 0, keptDigits);
  if (decimals > 0) {
    text.push_back('.');
    AppendDigits(text, d, -1, -decimals, keptDigits);
  }
  return text;
}

// Exponent form: one digit, decimals digits after the point, "e", the sign
// and at least two exponent digits.
std::string ExponentForm(const Decimal& d, int exponent, int decimals, size_t keptDigits) {
  std::string text(1, DigitAt(d, exponent, keptDigits));
  if (decimals > 0) {
    text.push_back('.');
    AppendDigits(text, d, exponent - 1, exponent - decimals, keptDigits);
  }
  text.push_back('e');
  text.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) text.push_back('0');
  text += std::to_string(magnitude);
  return text;
}

// Digits of a finite non-negative value in the layout the conversion asks:
// half a unit of the last digit shown is added to the exact value first,
// and only the first keptDigits significant digits come from the value.
std::string FloatDigits(double magnitude, Kind kind, int precision, bool bigJson, size_t keptDigits) {
  Decimal d = ExactDecimal(magnitude, bigJson);
  if (kind == Kind::kFixed) {
    AddFive(d, -precision - 1, keptDigits);
    return FixedForm(d, precision, keptDigits);
  }
  const bool zero = d.digits.empty();
  const int exponent = zero ? 0 : d.exponent;
  // e: precision digits after the first; g: precision digits in all.
  const int shown = kind == Kind::kExponent ? precision : precision - 1;
  AddFive(d, exponent - shown - 1, keptDigits);
  // Rounding up to 10 raises the exponent.
  const int rounded = zero ? 0 : d.exponent;
  if (kind == Kind::kExponent || rounded < -4 || rounded >= precision)
    return ExponentForm(d, rounded, shown, keptDigits);
  return FixedForm(d, precision - 1 - rounded, keptDigits);
}

void FormatFloat(std::string& out, const FormatType& type, const Conversion& conv, va_list* ap) {
  const double value = va_arg(*ap, double);
  const size_t start = out.size();
  int precision = conv.precision < 0 ? 12 : conv.precision;
  if (type.kind == Kind::kGeneral && precision == 0) precision = 1;
  if (std::isnan(value)) {
    out += conv.json ? "null" : "NaN";
    if (!conv.json) Pad(out, start, conv);
    return;
  }
  const bool negative = std::signbit(value);
  const char sign = SignChar(negative, conv);
  const double magnitude = std::fabs(value);
  const bool infinite = std::isinf(magnitude);
  if (infinite && !conv.json) {
    if (sign) out.push_back(sign);
    out += "Inf";
    Pad(out, start, conv);
    return;
  }
  const size_t keptDigits = conv.alt2 ? 26 : 16;
  std::string text = FloatDigits(magnitude, type.kind, precision, infinite, keptDigits);
  const size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = e == std::string::npos ? std::string() : text.substr(e);
  if (type.lowerOrUpper && !exponent.empty()) exponent[0] = 'E';
  if ((conv.alt || conv.alt2) && mantissa.find('.') == std::string::npos) mantissa.push_back('.');
  if (conv.alt2)
    StripZeros(mantissa, true);
  else if (type.kind == Kind::kGeneral && !conv.alt)
    StripZeros(mantissa, false);
  if (sign) out.push_back(sign);
  const size_t digitsStart = out.size();
  out += mantissa;
  out += exponent;
  if (conv.json) return;
  if (conv.zero && !conv.left && conv.width > 0 && out.size() - start < static_cast<size_t>(conv.width))
    out.insert(digitsStart, static_cast<size_t>(conv.width) - (out.size() - start), '0');
  Pad(out, start, conv);
}

void AppendCodeUnitAsUtf8(std::string& out, unsigned value) {
  char bytes[6];
  size_t written = 0;
  CharUtf64_CopyToUtf8(value, bytes, sizeof(bytes), &written);
  out.append(bytes, written);
}

void FormatChar(std::string& out, const FormatType& type, const Conversion& conv, va_list* ap) {
  unsigned value = static_cast<unsigned>(va_arg(*ap, int)) & 0xFF;
  if (type.lowerOrUpper) value = static_cast<unsigned char>(core::AsciiUpper(static_cast<char>(value)));
  std::string one;
  if (conv.wide)
    AppendCodeUnitAsUtf8(one, value);
  else
    one.push_back(static_cast<char>(value));
  const size_t start = out.size();
  const int repeat = conv.precision > 1 ? conv.precision : 1;
  for (int i = 0; i < repeat; ++i) {
    if (conv.json)
      core::JsonEscapeAppend(out, one);
    else
      out += one;
  }
  if (!conv.json) Pad(out, start, conv);
}

void FormatString(std::string& out, const FormatType& type, const Conversion& conv, va_list* ap) {
  const void* pointer = va_arg(*ap, const void*);
  const size_t start = out.size();
  if (pointer) {
    std::string converted;
    std::string_view text;
    if (conv.wide || conv.alt) {
      converted = core::FromUtf32(reinterpret_cast<const char32_t*>(pointer));
      text = converted;
    } else if (conv.alt2) {
      converted = core::FromUtf16(reinterpret_cast<const char16_t*>(pointer));
      text = converted;
    } else if (conv.precision >= 0 && type.kind == Kind::kString) {
      text = std::string_view(static_cast<const char*>(pointer), strnlen(static_cast<const char*>(pointer),
                                                                         static_cast<size_t>(conv.precision)));
    } else {
      text = static_cast<const char*>(pointer);
    }
    if (type.kind == Kind::kJson) {
      core::JsonEscapeAppend(out, text);
    } else {
      if (conv.precision >= 0) text = text.substr(0, static_cast<size_t>(conv.precision));
      out += text;
      if (type.lowerOrUpper)
        for (size_t i = start; i < out.size(); ++i) out[i] = core::AsciiUpper(out[i]);
    }
  }
  Pad(out, start, conv);
}

void FormatIPv4(std::string& out, const Conversion& conv, va_list* ap) {
  const auto* bytes = va_arg(*ap, const uint8_t*);
  const size_t start = out.size();
  if (bytes) {
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      out += std::to_string(bytes[i]);
    }
  }
  Pad(out, start, conv);
}

// Reads a run of decimal digits (saturating).
int ReadNumber(const char*& p) {
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = std::min<int64_t>(value * 10 + (*p - '0'), std::numeric_limits<int>::max());
    ++p;
  }
  return static_cast<int>(value);
}

bool Format(const char* format, std::string& out, va_list* ap) {
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* next = std::strchr(p, '%');
      if (!next) next = p + std::strlen(p);
      out.append(p, next);
      p = next;
      continue;
    }
    ++p;
    if (!*p) {
      out.push_back('%');
      return true;
    }
    Conversion conv;
    for (bool flags = true; flags;) {
      switch (*p) {
        case '-': conv.left = true; break;
        case '+': conv.plus = true; break;
        case ' ': conv.space = true; break;
        case '0': conv.zero = true; break;
        case '#': conv.alt = true; break;
        case '!': conv.alt2 = true; break;
        case '*': {
          const int64_t width = va_arg(*ap, int);
          if (width < 0) conv.left = true;
          conv.width = ClampToInt(width < 0 ? -width : width);
          flags = false;
          break;
        }
        default: flags = false; continue;
      }
      ++p;
      if (!*p) return false;
    }
    if (*p >= '0' && *p <= '9') conv.width = ReadNumber(p);
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        const int64_t precision = va_arg(*ap, int);
        conv.precision = ClampToInt(precision < 0 ? -precision : precision);
        ++p;
      } else {
        conv.precision = ReadNumber(p);
      }
    }
    // A format may come from a document: no conversion may make more than
    // this, so a huge width cannot exhaust memory.
    if (conv.width > kMaxField || conv.precision > kMaxField) return false;
    if (*p == 'l') {
      conv.is64 = conv.wide = true;
      ++p;
      if (*p == 'l') ++p;
    }
    if (*p == 'I') {
      if (p[1] != '6' || p[2] != '4') return false;
      conv.is64 = true;
      p += 3;
    }
    if (*p == 'w') {
      conv.wide = true;
      ++p;
    }
    if (*p == 'z') {
      conv.is64 = true;
      ++p;
    }
    if (!*p) return false;
    const FormatType* type = FindFormatType(*p);
    if (!type) return false;
    if (*p == 'i' && p[1] == 'p' && p[2] == 'v' && p[3] == '4') {
      type = FindFormatType('v');
      p += 3;
    } else if (*p == 'j' && p[1] && std::strchr("Gcfgs", p[1])) {
      type = FindFormatType(p[1]);
      conv.json = true;
      ++p;
    }
    ++p;
    switch (type->kind) {
      case Kind::kInteger:
      case Kind::kPointer:
      case Kind::kOrdinal: FormatInteger(out, *type, conv, ap); break;
      case Kind::kFixed:
      case Kind::kExponent:
      case Kind::kGeneral: FormatFloat(out, *type, conv, ap); break;
      case Kind::kChar: FormatChar(out, *type, conv, ap); break;
      case Kind::kString:
      case Kind::kJson: {
        const FormatType* stringType = conv.json ? FindFormatType('j') : type;
        FormatString(out, *stringType, conv, ap);
        break;
      }
      case Kind::kIPv4: FormatIPv4(out, conv, ap); break;
      case Kind::kPercent: {
        const size_t start = out.size();
        out.push_back('%');
        Pad(out, start, conv);
        break;
      }
    }
  }
  return true;
}

}  // namespace

bool String_VPrintFormat(const char* format, std::string& out, va_list args) {
  core::CheckPointer(format);
  out.clear();
  // Room for what the conversions usually add, so that the text is not
  // moved again and again while it grows.
  out.reserve(std::strlen(format) + 96);
  va_list ap;
  va_copy(ap, args);
  const bool ok = Format(format, out, &ap);
  va_end(ap);
  return ok;
}

bool String_PrintFormat(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = String_VPrintFormat(format, out, args);
  va_end(args);
  return ok;
}

std::string String_Print(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, out, args);
  va_end(args);
  return out;
}

size_t String_VPrint(char* buffer, size_t size, const char* format, va_list args) {
  if (size == 0) return 0;
  core::CheckPointer(buffer);
  std::string text;
  String_VPrintFormat(format, text, args);
  if (text.size() >= size) Log_PrintFormat("\nERROR: The next string overran the print buffer!\nLINE: %s", format);
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return n;
}

int String_GetVPrintLength(const char* format, va_list args) {
  std::string text;
  String_VPrintFormat(format, text, args);
  return static_cast<int>(std::min<size_t>(text.size(), std::numeric_limits<int>::max()));
}

// Bounded copies.

size_t String_CopyLength(char* dst, std::string_view src, size_t size) {
  core::CheckPointer(dst);
  if (size == 0) return 0;
  const size_t n = std::min(size - 1, src.size());
  std::memmove(dst, src.data(), n);
  dst[n] = 0;
  return n;
}

size_t String_CopyLength(char* dst, const char* src, size_t size) {
  core::CheckPointer(dst);
  core::CheckPointer(src);
  if (size == 0) return 0;
  const size_t length = strnlen(src, size);
  if (length < size) {
    std::memmove(dst, src, length + 1);
    return length;
  }
  std::memmove(dst, src, size - 1);
  dst[size - 1] = 0;
  return size;
}

namespace {
size_t UsedLength(const char* dst, size_t size) {
  const size_t used = strnlen(dst, size);
  core::Assert(used < size, "used < size", "Destination is not terminated within its size");
  return used;
}
}  // namespace

size_t String_CatLength(char* dst, std::string_view src, size_t size) {
  core::CheckPointer(dst);
  const size_t used = UsedLength(dst, size);
  const size_t n = std::min(size - 1 - used, src.size());
  std::memmove(dst + used, src.data(), n);
  dst[used + n] = 0;
  return n;
}

size_t String_CatLength(char* dst, const char* src, size_t size) {
  core::CheckPointer(dst);
  core::CheckPointer(src);
  const size_t used = UsedLength(dst, size);
  return String_CopyLength(dst + used, src, size - used);
}

// Case.

std::string& StringUpper(std::string& text) {
  for (char& c : text) c = core::AsciiUpper(c);
  return text;
}

std::string& StringLower(std::string& text) {
  for (char& c : text) c = core::AsciiLower(c);
  return text;
}

std::string StringUpper(std::string_view text) {
  std::string out(text);
  return StringUpper(out);
}

std::string StringLower(std::string_view text) {
  std::string out(text);
  return StringLower(out);
}

// Hex, numbers and addresses.

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string String_ConvertToHex(const uint8_t* data, size_t length, bool lowerCase, size_t maxDigits) {
  if (length) core::CheckPointer(data);
  const char* digits = lowerCase ? kDigitChars + 16 : kDigitChars;
  std::string out;
  out.reserve(std::min(maxDigits, length * 2));
  for (size_t i = 0; i < length && out.size() < maxDigits; ++i) {
    out.push_back(digits[data[i] >> 4]);
    if (out.size() < maxDigits) out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::vector<uint8_t> String_ConvertFromHex(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    out.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return out;
}

int64_t String_NumericFromHex(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    const int digit = HexValue(c);
    if (digit < 0) return -1;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

namespace {
// A number as strtol reads it with base 0 (0x hexadecimal, leading 0
// octal), but only digits: false when there are none or it exceeds limit.
bool ReadBase0(const char*& p, uint32_t limit, uint32_t* value) {
  int base = 10;
  const char* q = p;
  if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && HexValue(q[2]) >= 0) {
    base = 16;
    q += 2;
  } else if (q[0] == '0') {
    base = 8;
  }
  uint64_t number = 0;
  const char* digitsStart = q;
  for (;; ++q) {
    const int digit = HexValue(*q);
    if (digit < 0 || digit >= base) break;
    number = number * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (number > limit) return false;
  }
  if (q == digitsStart) return false;
  *value = static_cast<uint32_t>(number);
  p = q;
  return true;
}
}  // namespace

bool String_ConvertToIP(const char* text, uint8_t address[4], int* port) {
  core::CheckPointer(text);
  core::CheckPointer(address);
  if (port) *port = 0;
  if (std::strcmp(text, "::1") == 0) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(address, loopback, 4);
    return true;
  }
  if (*text < '0' || *text > '9') return false;
  uint8_t parsed[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    uint32_t octet = 0;
    if (!ReadBase0(p, 255, &octet)) return false;
    parsed[i] = static_cast<uint8_t>(octet);
  }
  uint32_t portNumber = 0;
  if (*p == ':') {
    ++p;
    if (!ReadBase0(p, 65535, &portNumber)) return false;
  }
  if (*p) return false;
  std::memcpy(address, parsed, 4);
  if (port) *port = static_cast<int>(portNumber);
  return true;
}

bool String_IsNumeric(const char* text) {
  core::CheckPointer(text);
  if (*text == '-') ++text;
  for (; *text; ++text)
    if ((*text < '0' || *text > '9') && *text != '.') return false;
  return true;
}

// Random text and GUIDs.

namespace {
void RandomFill(void* buffer, size_t length) {
  if (!Memory_CryptFill(buffer, length)) Debug_AbortInt(__FILE__, __LINE__, "Random source failed");
}
}  // namespace

std::string String_Random(int length) {
  if (length <= 0) return {};
  std::string out(static_cast<size_t>(length), '\0');
  RandomFill(out.data(), out.size());
  for (char& c : out) {
    const int value = static_cast<unsigned char>(c) % 35;
    if (value < 26)
      c = static_cast<char>((value % 2 ? 'A' : 'a') + value);
    else
      c = static_cast<char>('1' + value - 26);
  }
  return out;
}

std::string String_Guid() {
  char buffer[33];
  String_Guid(buffer, sizeof(buffer));
  return buffer;
}

namespace {

// Random bytes for identifiers, taken from the random source a block at a
// time: every task and many other objects get one. A forked child must not
// hand out its parent's bytes again, so the block is dropped at a fork.
std::atomic<unsigned> g_fork_generation{0};
const int g_fork_handler = pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });

struct RandomBlock {
  uint8_t bytes[512];
  size_t used = sizeof(bytes);
  unsigned generation = 0;
};
thread_local RandomBlock t_random;

void RandomIdBytes(uint8_t* out, size_t length) {
  RandomBlock& block = t_random;
  const unsigned generation = g_fork_generation.load(std::memory_order_relaxed);
  if (block.generation != generation || sizeof(block.bytes) - block.used < length) {
    RandomFill(block.bytes, sizeof(block.bytes));
    block.used = 0;
    block.generation = generation;
  }
  std::memcpy(out, block.bytes + block.used, length);
  // Bytes handed out are not kept.
  std::memset(block.bytes + block.used, 0, length);
  block.used += length;
}

}  // namespace

bool String_Guid(char* buffer, size_t size) {
  core::CheckPointer(buffer);
  std::memset(buffer, 0, size);
  if (size < 33) return false;
  uint8_t bytes[16];
  RandomIdBytes(bytes, sizeof(bytes));
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  for (int i = 0; i < 16; ++i) {
    buffer[2 * i] = kDigitChars[16 + (bytes[i] >> 4)];
    buffer[2 * i + 1] = kDigitChars[16 + (bytes[i] & 15)];
  }
  buffer[32] = 0;
  return true;
}

// Trimming, splitting, replacing.

namespace {
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
}

std::string_view StringTrimLeft(std::string_view text, std::string_view set) {
  if (set.empty()) set = kWhiteSpace;
  const size_t first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view StringTrim(std::string_view text, std::string_view set) {
  if (set.empty()) set = kWhiteSpace;
  text = StringTrimLeft(text, set);
  const size_t last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string& StringTrim(std::string& text, std::string_view set) {
  const std::string_view trimmed = StringTrim(std::string_view(text), set);
  const size_t offset = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() - text.data());
  const size_t length = trimmed.size();
  text.erase(0, offset);
  text.resize(length);
  return text;
}

std::vector<std::string_view> StringSplit(std::string_view text, char separator, int maxSplits) {
  std::vector<std::string_view> pieces;
  int splits = 0;
  for (;;) {
    const size_t at = (maxSplits < 0 || splits < maxSplits) ? text.find(separator) : std::string_view::npos;
    if (at == std::string_view::npos) {
      pieces.push_back(StringTrim(text));
      return pieces;
    }
    pieces.push_back(StringTrim(text.substr(0, at)));
    text.remove_prefix(at + 1);
    ++splits;
  }
}

std::string& StringReplace(std::string& text, std::string_view find, std::string_view with) {
  if (find.empty()) return text;
  for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at + with.size()))
    text.replace(at, find.size(), with);
  return text;
}

bool String_Strip(char* dst, const char* src) {
  core::CheckPointer(dst);
  core::CheckPointer(src);
  for (; *src; ++src)
    if (*src >= 33 && *src <= 126) *dst++ = *src;
  *dst = 0;
  return true;
}

bool String_ShiftLeft(char* text, size_t n) {
  core::CheckPointer(text);
  const size_t length = std::strlen(text);
  if (length < n) return false;
  std::memmove(text, text + n, length - n + 1);
  return true;
}

// Comparison and search.

namespace {
bool SameWithoutCase(char a, char b) { return core::AsciiLower(a) == core::AsciiLower(b); }

bool EqualLength(const char* a, const char* b, size_t n, bool withoutCase) {
  for (size_t i = 0; i < n; ++i) {
    if (withoutCase ? !SameWithoutCase(a[i], b[i]) : a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}

bool EqualEnding(const char* text, const char* suffix, bool withoutCase) {
  core::CheckPointer(text);
  core::CheckPointer(suffix);
  const size_t textLength = std::strlen(text);
  const size_t suffixLength = std::strlen(suffix);
  return suffixLength <= textLength && EqualLength(text + textLength - suffixLength, suffix, suffixLength, withoutCase);
}

bool Find(const char* text, const char* needle, const char** pos, bool withoutCase) {
  core::CheckPointer(text);
  core::CheckPointer(needle);
  core::CheckPointer(pos);
  *pos = nullptr;
  if (!*needle) {
    if (!*text) return false;
    *pos = text;
    return true;
  }
  const size_t length = std::strlen(needle);
  for (const char* p = text; *p; ++p) {
    if (EqualLength(p, needle, length, withoutCase)) {
      *pos = p;
      return true;
    }
  }
  return false;
}
}  // namespace

bool String_Compare(const char* a, const char* b) {
  core::CheckPointer(a);
  core::CheckPointer(b);
  return std::strcmp(a, b) == 0;
}

bool String_CompareWithoutCase(const char* a, const char* b) {
  core::CheckPointer(a);
  core::CheckPointer(b);
  return EqualLength(a, b, SIZE_MAX, true);
}

bool String_CompareLength(const char* a, const char* b, size_t n) {
  core::CheckPointer(a);
  core::CheckPointer(b);
  return EqualLength(a, b, n, false);
}

bool String_CompareLengthWithoutCase(const char* a, const char* b, size_t n) {
  core::CheckPointer(a);
  core::CheckPointer(b);
  return EqualLength(a, b, n, true);
}

bool String_CompareBeginning(const char* text, const char* prefix) {
  core::CheckPointer(text);
  core::CheckPointer(prefix);
  return EqualLength(text, prefix, std::strlen(prefix), false);
}

bool String_CompareBeginningWithoutCase(const char* text, const char* prefix) {
  core::CheckPointer(text);
  core::CheckPointer(prefix);
  return EqualLength(text, prefix, std::strlen(prefix), true);
}

bool String_CompareEnding(const char* text, const char* suffix) { return EqualEnding(text, suffix, false); }
bool String_CompareEndingWithoutCase(const char* text, const char* suffix) { return EqualEnding(text, suffix, true); }

bool String_ContainsChar(const char* text, char c) {
  core::CheckPointer(text);
  return c != 0 && std::strchr(text, c) != nullptr;
}

bool String_FindChar(const char* text, char c, const char** pos) {
  core::CheckPointer(text);
  core::CheckPointer(pos);
  *pos = c ? std::strchr(text, c) : nullptr;
  return *pos != nullptr;
}

bool String_FindCharLength(const char* text, size_t n, char c, const char** pos) {
  core::CheckPointer(text);
  core::CheckPointer(pos);
  *pos = nullptr;
  for (size_t i = 0; i < n && text[i]; ++i) {
    if (text[i] == c) {
      *pos = text + i;
      return true;
    }
  }
  return false;
}

bool String_FindCharReverse(const char* text, char c, const char** pos) {
  core::CheckPointer(text);
  core::CheckPointer(pos);
  *pos = std::strrchr(text, c);
  return *pos != nullptr;
}

bool String_FindCharReverse(char* text, char c, char** pos) {
  core::CheckPointer(pos);
  const char* found = nullptr;
  const bool ok = String_FindCharReverse(static_cast<const char*>(text), c, &found);
  *pos = const_cast<char*>(found);
  return ok;
}

bool String_FindFirstChar(const char* text, const char* set, const char** pos) {
  core::CheckPointer(text);
  core::CheckPointer(set);
  core::CheckPointer(pos);
  *pos = std::strpbrk(text, set);
  return *pos != nullptr;
}

bool String_FindFirstCharReverse(const char* text, const char* set, const char** pos) {
  core::CheckPointer(text);
  core::CheckPointer(set);
  core::CheckPointer(pos);
  *pos = nullptr;
  for (const char* p = text; *p; ++p)
    if (std::strchr(set, *p)) *pos = p;
  return *pos != nullptr;
}

bool String_FindString(const char* text, const char* needle, const char** pos) { return Find(text, needle, pos, false); }

bool String_FindStringWithoutCase(const char* text, const char* needle, const char** pos) {
  return Find(text, needle, pos, true);
}

bool String_ContainsStringWithoutCase(const char* text, const char* needle) {
  const char* pos = nullptr;
  return Find(text, needle, &pos, true);
}

bool FindStringReverse(const char* text, const char* needle, const char** pos) {
  core::CheckPointer(text);
  core::CheckPointer(needle);
  core::CheckPointer(pos);
  *pos = nullptr;
  const std::string_view view(text);
  if (view.empty()) return false;
  const size_t at = view.rfind(needle);
  if (at == std::string_view::npos) return false;
  *pos = text + at;
  return true;
}

// Lists and patterns.

bool String_ListContainsMember(const char* list, char separator, const char* member) {
  core::CheckPointer(list);
  core::CheckPointer(member);
  const std::string_view wanted(member);
  std::string_view rest(list);
  for (;;) {
    const size_t at = rest.find(separator);
    std::string_view item = rest.substr(0, at);
    while (!item.empty() && static_cast<unsigned char>(item.front()) <= 32) item.remove_prefix(1);
    while (!item.empty() && static_cast<unsigned char>(item.back()) <= 32) item.remove_suffix(1);
    if (item == wanted) return true;
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + 1);
  }
}

std::optional<std::string_view> String_ListGetMember(std::string_view list, char separator, bool trim, int index) {
  if (index < 0) return std::nullopt;
  for (int i = 0;; ++i) {
    const size_t at = list.find(separator);
    if (i == index) {
      const std::string_view item = list.substr(0, at);
      return trim ? StringTrim(item) : item;
    }
    if (at == std::string_view::npos) return std::nullopt;
    list.remove_prefix(at + 1);
  }
}

namespace {
// '*' matches any run of bytes; the pattern ends at its NUL or terminator.
// A greedy walk that falls back to the last '*' gives the same answer as
// trying every split, without the exponential cost.
bool CompareWildcard(std::string_view text, const char* pattern, char terminator, bool withoutCase) {
  auto atEnd = [terminator](const char* p) { return *p == 0 || *p == terminator; };
  size_t t = 0;
  const char* star = nullptr;
  size_t resume = 0;
  while (t < text.size()) {
    if (*pattern == '*') {
      star = ++pattern;
      if (atEnd(pattern)) return true;
      resume = t;
    } else if (!atEnd(pattern) && (withoutCase ? SameWithoutCase(*pattern, text[t]) : *pattern == text[t])) {
      ++pattern;
      ++t;
    } else if (star) {
      pattern = star;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return atEnd(pattern);
}
}  // namespace

bool String_CompareWildcard(std::string_view text, const char* pattern) {
  core::CheckPointer(pattern);
  return CompareWildcard(text, pattern, 0, false);
}

bool String_CompareWildcardWithoutCase(std::string_view text, const char* pattern) {
  core::CheckPointer(pattern);
  return CompareWildcard(text, pattern, 0, true);
}

bool String_CompareWildcardListWithoutCase(const char* text, const char* patterns) {
  core::CheckPointer(text);
  core::CheckPointer(patterns);
  if (!*patterns) return false;
  if (std::strcmp(patterns, "*") == 0) return true;
  for (const char* p = patterns;;) {
    if (CompareWildcard(text, p, ';', true)) return true;
    p = std::strchr(p, ';');
    if (!p) return false;
    ++p;
    while (*p == ' ') ++p;
  }
}

// Booleans, versions, tables.

std::optional<bool> String_DecodeBoolean(std::string_view text) {
  const core::StringCaseEqualTo equal;
  for (const char* yes : {"1", "on", "yes", "true"})
    if (equal(text, yes)) return true;
  for (const char* no : {"0", "no", "off", "false"})
    if (equal(text, no)) return false;
  return std::nullopt;
}

std::string String_EncodeVersion(int major, int minor, int build, int revision) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
         std::to_string(revision);
}

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ReadDecimal(const char*& p, int* value) {
  const char* end = p;
  while (IsDigit(*end)) ++end;
  const auto result = std::from_chars(p, end, *value);
  p = end;
  return result.ec == std::errc();
}

void SkipSeparator(const char*& p) {
  if (*p == '.' || *p == ',') ++p;
}
}  // namespace

bool String_DecodeVersion(const char* text, int* major, int* minor, int* build, int* revision, const char** rest) {
  core::CheckPointer(text);
  core::CheckPointer(major);
  core::CheckPointer(minor);
  core::CheckPointer(build);
  core::CheckPointer(revision);
  *major = *minor = *build = *revision = 0;
  if (rest) *rest = nullptr;
  const char* p = text;
  if (*p == 'v' || *p == 'V') ++p;
  if (!IsDigit(*p) || !ReadDecimal(p, major)) return false;
  SkipSeparator(p);
  if (*p && !IsDigit(*p)) return false;
  if (IsDigit(*p) && !ReadDecimal(p, minor)) return false;
  if (*p) {
    SkipSeparator(p);
    if (IsDigit(*p) && !ReadDecimal(p, build)) return false;
    SkipSeparator(p);
    if (IsDigit(*p) && !ReadDecimal(p, revision)) return false;
  }
  if (rest) *rest = p;
  return true;
}

bool String_CompareVersion(const char* a, const char* b, int* order) {
  core::CheckPointer(order);
  *order = 0;
  int va[4];
  int vb[4];
  const char* restA = nullptr;
  const char* restB = nullptr;
  if (!String_DecodeVersion(a, &va[0], &va[1], &va[2], &va[3], &restA)) return false;
  if (!String_DecodeVersion(b, &vb[0], &vb[1], &vb[2], &vb[3], &restB)) return false;
  for (int i = 0; i < 4; ++i) {
    if (va[i] != vb[i]) {
      *order = va[i] > vb[i] ? 1 : -1;
      return true;
    }
  }
  for (;; ++restA, ++restB) {
    if (*restA != *restB || !*restA) {
      *order = static_cast<unsigned char>(*restA) - static_cast<unsigned char>(*restB);
      return true;
    }
  }
}

const char* String_FromTable(std::span<const StringTableItem> table, int value) {
  core::Assert(!table.empty(), "!table.empty()", "Empty string table");
  for (const StringTableItem& item : table)
    if (item.value == value) return item.text;
  return table.front().text;
}

int32_t String_ValueFromTable(std::span<const StringTableItem> table, std::string_view text) {
  core::Assert(!table.empty(), "!table.empty()", "Empty string table");
  const core::StringCaseEqualTo equal;
  for (const StringTableItem& item : table)
    if (item.text && equal(item.text, text)) return item.value;
  return table.front().value;
}
