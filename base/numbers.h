#pragma once
// How the metafile reader takes numbers from value text, whatever the
// value's JSON type: strict decimal integers for sizes, offsets and
// indexes, and lenient leading-digit forms for attributes and times.

#include <cstdint>
#include <string_view>

namespace base {

enum class NumberParse { kOk, kNotANumber, kOutOfRange };

// An optional minus sign and decimal digits, nothing else; digits beyond
// the 64-bit range give kOutOfRange.
NumberParse ParseInteger(std::string_view text, int64_t* value);
// Leading blanks, an optional sign, then the leading digits; 0 without
// digits. Saturates at the 64-bit range.
int64_t ParseLeadingInteger(std::string_view text);
// The longest leading decimal floating-point number; 0 without one or when
// it is not finite.
double ParseLeadingDouble(std::string_view text);

}  // namespace base
