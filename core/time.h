#pragma once
// Wall-clock instants ("encoded times": double seconds since 1970-01-01 UTC),
// the monotonic clock, calendar conversion, fixed date styles, duration text
// and date parsing.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// Style flags of Time_EncodedString. The first fixed style set wins; without
// one the text is composed from the field bits.
namespace core::time_style {
constexpr uint32_t kYear = 0x1;
constexpr uint32_t kMonth = 0x2;
constexpr uint32_t kDay = 0x8;
constexpr uint32_t kHour = 0x10;
constexpr uint32_t kMinute = 0x20;
constexpr uint32_t kSecond = 0x40;
constexpr uint32_t kFraction = 0x80;
constexpr uint32_t kShort = 0x2000;                // "%d" numbers, two-digit year
constexpr uint32_t kDate = kYear | kMonth | kDay;  // 11: 12/20/2026
constexpr uint32_t kRfc822 = 0x1000000;            // Sun, 06 Nov 94 08:49:37 GMT
constexpr uint32_t kRfc850 = 0x2000000;            // Sunday, 06-Nov-94 08:49:37 GMT
constexpr uint32_t kHttp = 0x4000000;              // Sun, 06 Nov 1994 08:49:37 GMT
constexpr uint32_t kIsoLocal = 0x8000000;          // 1994-11-06T14:19:37.000+05:30
constexpr uint32_t kIsoUtc = 0x10000000;           // 1994-11-06T08:49:37.000Z
}  // namespace core::time_style

// Flags of Time_DurationString.
namespace core::duration_flags {
constexpr uint32_t kWeeks = 0x4;
constexpr uint32_t kDays = 0x8;
constexpr uint32_t kHours = 0x10;
constexpr uint32_t kMinutes = 0x20;
constexpr uint32_t kSeconds = 0x40;
constexpr uint32_t kMilliseconds = 0x80;
constexpr uint32_t kShortLabels = 0x100;  // "1h 2m"
constexpr uint32_t kLongLabels = 0x200;   // "1 hour 2 minutes"
constexpr uint32_t kShowZero = 0x400;     // labelled units below 1 are shown too
constexpr uint32_t kCarry = 0x800;        // a shown unit takes up the hidden larger ones
constexpr uint32_t kPad = 0x1000;         // zero-padded numbers
constexpr uint32_t kTwoUnits = 0x2000;    // at most the first two units
}  // namespace core::duration_flags

namespace core {
inline constexpr const char* kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
inline constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace core

double Time_GetCurrentEncodedGMT();
// Local fields of now (copied to *fields when given) and the local encoded
// time; 0 when the local conversion fails.
double Time_GetCurrentEncodedLocal(struct tm* fields);
bool Time_ConvertUnixToLocalTm(time_t seconds, struct tm* fields);
// The fields read as UTC; the daylight-saving flag is ignored.
double Time_ConvertGMTTmToEncoded(const struct tm* fields);
// month 1-12; second is truncated to whole seconds.
double Time_GetEncoded(int hour, int minute, double second, int month, int day, int year);
// UTC fields (all zero on failure); *seconds gets tm_sec plus the fraction.
struct tm Time_GetDecoded(double encoded, double* seconds = nullptr);
bool Time_ConvertEncodedToGMTTm(double encoded, struct tm* fields);

// Monotonic seconds (counts through sleep) and the same clock in microseconds.
double Time_GetCurrent();
int64_t Time_GetCycleCount();
// Test seam: replaces the monotonic clock (seconds); null restores it.
using TimeCurrentOverride = double (*)();
bool Time_CurrentOverride(TimeCurrentOverride function);
// Test seam: replaces the wall clock of Time_GetCurrentEncodedGMT (encoded
// seconds); null restores it.
bool Time_CurrentEncodedGMTOverride(TimeCurrentOverride function);

// False (text untouched) for a negative time; otherwise replaces text.
bool Time_EncodedString(double encoded, uint32_t flags, std::string& text);
std::string Time_DurationString(double seconds, uint32_t flags);
// A date text in any form libcurl's date parser reads; no value when it can't.
std::optional<double> Time_ParseStringEncoded(const char* text);
