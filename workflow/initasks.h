#pragma once
// The "IniRead", "IniWrite" and "Macro" task types. IniRead reads keys of
// an INI file into status values and runs "read" (every key found) or
// "notRead"; IniWrite writes key/value pairs into a section of an INI file,
// creating it when needed and replacing it whole only once the new text is
// written out; Macro adds macros to its workflow or, with "global", to the
// application, from its arguments or from a fetched document.

#include <cstdint>

inline constexpr uint32_t kIniReadTaskClassId = 0x1bc7e39c;
inline constexpr uint32_t kIniWriteTaskClassId = 0xd12bd46f;
inline constexpr uint32_t kMacroTaskClassId = 0xb2e7ee71;
