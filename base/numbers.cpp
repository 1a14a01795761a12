/*
 * Reads numbers from text that need not end in a null. ParseInteger takes the whole text or
 * refuses it, and says why; the two lenient readers skip blanks, read as far as the number goes
 * and fall back to 0.
 */
#include "base/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace base {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f' || text.front() == '\v'))
    text.remove_prefix(1);
  return text;
}

}  // namespace

NumberParse ParseInteger(std::string_view text, int64_t* value) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return NumberParse::kNotANumber;
  // Checked before converting, so kOutOfRange is given for true integers alone. On failure *value
  // is left untouched.
  for (char c : digits)
    if (!IsDigit(c)) return NumberParse::kNotANumber;
  int64_t result = 0;
  // Converts with the sign included, so the smallest 64-bit value is accepted.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (error == std::errc::result_out_of_range) return NumberParse::kOutOfRange;
  if (error != std::errc() || end != text.data() + text.size()) return NumberParse::kNotANumber;
  *value = result;
  return NumberParse::kOk;
}

int64_t ParseLeadingInteger(std::string_view text) {
  text = SkipBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t result = 0;
  for (char c : text) {
    if (!IsDigit(c)) break;
    const int digit = c - '0';
    // Tests before multiplying, so nothing overflows: after 922337203685477580 a 7 still fits
    // exactly, an 8 gives kMax, and further digits stay there.
    result = result > (kMax - digit) / 10 ? kMax : result * 10 + digit;
  }
  return negative ? -result : result;
}

double ParseLeadingDouble(std::string_view text) {
  text = SkipBlanks(text);
  // std::from_chars accepts a minus sign but no plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only a number that starts like one: no "inf" or "nan".
  const size_t first = !text.empty() && text.front() == '-' ? 1 : 0;
  if (text.size() <= first || !(IsDigit(text[first]) || text[first] == '.')) return 0;
  double result = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), result, std::chars_format::general);
  // A number too large for a double, such as 1e999, ends here as 0.
  if (error != std::errc() || !std::isfinite(result)) return 0;
  (void)end;
  return result;
}

}  // namespace base
