#include "core/time.h"

#include <curl/curl.h>

#include <atomic>
#include <cmath>
#include <cstdarg>

#include "core/debug.h"
#include "core/str.h"

namespace {

std::atomic<TimeCurrentOverride> g_current_override{nullptr};
std::atomic<TimeCurrentOverride> g_gmt_override{nullptr};

__attribute__((format(printf, 2, 3))) void Append(std::string& text, const char* format, ...) {
  std::string piece;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, piece, args);
  va_end(args);
  text += piece;
}

int64_t BootTimeMicroseconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Encoded times that the calendar conversion can take.
bool IsEncodable(double encoded) { return std::isfinite(encoded) && encoded >= 0 && encoded < 1e17; }

bool LocalFields(double encoded, struct tm* fields) {
  return Time_ConvertUnixToLocalTm(static_cast<time_t>(std::floor(encoded)), fields);
}

// Two-digit year of the short date styles.
int ShortYear(const struct tm& fields) { return (fields.tm_year + 1900) % 100; }

void AppendComposed(const struct tm& fields, double seconds, uint32_t flags, std::string& text) {
  const bool compact = flags & core::time_style::kShort;
  const char* number = compact ? "%d" : "%.2d";
  if (flags & core::time_style::kMonth) Append(text, number, fields.tm_mon + 1);
  if (flags & core::time_style::kDay) {
    if (!text.empty()) text += '/';
    Append(text, number, fields.tm_mday);
  }
  if (flags & core::time_style::kYear) {
    if (!text.empty()) text += '/';
    Append(text, number, compact ? ShortYear(fields) : fields.tm_year + 1900);
  }
  if (flags & (core::time_style::kHour | core::time_style::kMinute | core::time_style::kSecond)) {
    if (!text.empty()) text += ' ';
  }
  if (flags & core::time_style::kHour) Append(text, number, fields.tm_hour);
  if (flags & core::time_style::kMinute) {
    if (!text.empty()) text += ':';
    Append(text, number, fields.tm_min);
  }
  if (flags & core::time_style::kSecond) {
    if (!text.empty()) text += ':';
    if (flags & core::time_style::kFraction)
      Append(text, compact ? "%0.2g" : "%06.3f", seconds);
    else
      Append(text, number, fields.tm_sec);
  }
}

}  // namespace

double Time_GetCurrentEncodedGMT() {
  if (TimeCurrentOverride function = g_gmt_override.load()) return function();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

double Time_GetCurrentEncodedLocal(struct tm* fields) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  if (!Time_ConvertUnixToLocalTm(ts.tv_sec, &local)) return 0;
  if (fields) *fields = local;
  struct tm copy = local;
  return static_cast<double>(timegm(&copy)) + static_cast<double>(ts.tv_nsec / 1000) / 1e6;
}

bool Time_ConvertUnixToLocalTm(time_t seconds, struct tm* fields) {
  if (!fields) return false;
  return localtime_r(&seconds, fields) != nullptr;
}

double Time_ConvertGMTTmToEncoded(const struct tm* fields) {
  core::CheckPointer(fields);
  struct tm copy = *fields;
  copy.tm_isdst = 0;
  return static_cast<double>(timegm(&copy));
}

double Time_GetEncoded(int hour, int minute, double second, int month, int day, int year) {
  struct tm fields {};
  fields.tm_sec = std::isfinite(second) ? static_cast<int>(second) : 0;
  fields.tm_min = minute;
  fields.tm_hour = hour;
  fields.tm_mday = day;
  fields.tm_mon = month - 1;
  fields.tm_year = year - 1900;
  return Time_ConvertGMTTmToEncoded(&fields);
}

struct tm Time_GetDecoded(double encoded, double* seconds) {
  struct tm fields {};
  if (!Time_ConvertEncodedToGMTTm(encoded, &fields)) {
    fields = {};
    if (seconds) *seconds = 0;
    return fields;
  }
  if (seconds) *seconds = fields.tm_sec + (encoded - std::floor(encoded));
  return fields;
}

bool Time_ConvertEncodedToGMTTm(double encoded, struct tm* fields) {
  if (!fields || !IsEncodable(encoded)) return false;
  const time_t whole = static_cast<time_t>(std::floor(encoded));
  return gmtime_r(&whole, fields) != nullptr;
}

double Time_GetCurrent() {
  if (TimeCurrentOverride function = g_current_override.load()) return function();
  return static_cast<double>(BootTimeMicroseconds()) / 1e6;
}

int64_t Time_GetCycleCount() {
  if (TimeCurrentOverride function = g_current_override.load()) return std::llround(function() * 1e6);
  return BootTimeMicroseconds();
}

bool Time_CurrentOverride(TimeCurrentOverride function) {
  g_current_override.store(function);
  return true;
}

bool Time_CurrentEncodedGMTOverride(TimeCurrentOverride function) {
  g_gmt_override.store(function);
  return true;
}

bool Time_EncodedString(double encoded, uint32_t flags, std::string& text) {
  namespace style = core::time_style;
  if (!IsEncodable(encoded)) return false;

  // Styles with milliseconds print the instant rounded to milliseconds as a
  // whole, so that 59.9996 s reads as the next minute, never as "60.000".
  const double milliseconds = std::round(encoded * 1000);
  const double rounded = milliseconds / 1000;
  const double fraction = std::fmod(milliseconds, 1000) / 1000;

  std::string out;
  struct tm fields {};
  if (flags & style::kIsoLocal) {
    if (!LocalFields(rounded, &fields)) return false;
    Append(out, "%.4d-%.2d-%.2dT%.2d:%.2d:%06.3f", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
           fields.tm_hour, fields.tm_min, fields.tm_sec + fraction);
    const long offset = fields.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    Append(out, "%c%.2ld", offset < 0 ? '-' : '+', magnitude / 3600);
    if (magnitude % 3600 != 0) Append(out, ":%.2ld", magnitude % 3600 / 60);
  } else if (flags & style::kIsoUtc) {
    if (!Time_ConvertEncodedToGMTTm(rounded, &fields)) return false;
    Append(out, "%.4d-%.2d-%.2dT%.2d:%.2d:%06.3fZ", fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
           fields.tm_hour, fields.tm_min, fields.tm_sec + fraction);
  } else if (flags & (style::kRfc822 | style::kRfc850 | style::kHttp)) {
    if (!Time_ConvertEncodedToGMTTm(encoded, &fields)) return false;
    const char* shortDay = core::kShortDays[fields.tm_wday];
    const char* month = core::kShortMonths[fields.tm_mon];
    if (flags & style::kRfc822)
      Append(out, "%s, %.2d %s %.2d %.2d:%.2d:%.2d GMT", shortDay, fields.tm_mday, month, ShortYear(fields),
             fields.tm_hour, fields.tm_min, fields.tm_sec);
    else if (flags & style::kRfc850)
      Append(out, "%s, %.2d-%s-%.2d %.2d:%.2d:%.2d GMT", core::kDays[fields.tm_wday], fields.tm_mday, month,
             ShortYear(fields), fields.tm_hour, fields.tm_min, fields.tm_sec);
    else
      Append(out, "%s, %.2d %s %d %.2d:%.2d:%.2d GMT", shortDay, fields.tm_mday, month, fields.tm_year + 1900,
             fields.tm_hour, fields.tm_min, fields.tm_sec);
  } else {
    const bool withFraction = (flags & style::kSecond) && (flags & style::kFraction);
    if (!Time_ConvertEncodedToGMTTm(withFraction ? rounded : encoded, &fields)) return false;
    AppendComposed(fields, fields.tm_sec + fraction, flags, out);
  }
  text = std::move(out);
  return true;
}

std::string Time_DurationString(double x, uint32_t flags) {
  namespace df = core::duration_flags;
  if (!(x > 0)) x = 0;                // negative and NaN count as 0
  if (x > 1e15) x = 1e15;             // keeps every unit within 64 bits
  const bool wantMs = flags & df::kMilliseconds;
  const int64_t whole = static_cast<int64_t>(wantMs ? std::trunc(x) : std::round(x));
  const int64_t totalMs = static_cast<int64_t>(x * 1000);

  struct Unit {
    uint32_t flag;
    int64_t size;  // seconds
    int pad;
    const char* shortLabel;
    const char* singular;
    const char* plural;
  };
  static constexpr Unit kUnits[] = {
      {df::kWeeks, 604800, 2, "w", " week", " weeks"},      {df::kDays, 86400, 0, "d", " day", " days"},
      {df::kHours, 3600, 2, "h", " hour", " hours"},        {df::kMinutes, 60, 2, "m", " minute", " minutes"},
      {df::kSeconds, 1, 2, "s", " second", " seconds"},
  };
  static constexpr Unit kMs = {df::kMilliseconds, 0, 3, "ms", " millisecond", " milliseconds"};
  static constexpr int64_t kModulo[] = {0, 7, 24, 60, 60};

  int64_t values[6] = {};
  if (flags & df::kCarry) {
    // Each shown unit takes what the larger shown units left over.
    int64_t remaining = whole;
    for (int i = 0; i < 5; ++i) {
      if (!(flags & kUnits[i].flag)) continue;
      values[i] = remaining / kUnits[i].size;
      remaining -= values[i] * kUnits[i].size;
    }
    values[5] = totalMs - (whole - remaining) * 1000;
  } else {
    for (int i = 0; i < 5; ++i) {
      values[i] = whole / kUnits[i].size;
      if (kModulo[i]) values[i] %= kModulo[i];
    }
    values[5] = totalMs - whole * 1000;
  }
  if (values[5] < 0) values[5] = 0;

  const bool labels = flags & (df::kShortLabels | df::kLongLabels);
  std::string text;
  int appended = 0;
  for (int i = 0; i < 6; ++i) {
    const Unit& unit = i < 5 ? kUnits[i] : kMs;
    if (!(flags & unit.flag)) continue;
    if ((flags & df::kTwoUnits) && appended == 2) break;
    const int64_t value = values[i];
    if (labels && value < 1 && !(flags & df::kShowZero)) continue;
    if (!text.empty()) text += ' ';
    const long long number = value;
    if ((flags & df::kPad) && unit.pad)
      Append(text, "%.*lld", unit.pad, number);
    else
      Append(text, "%lld", number);
    if (flags & df::kLongLabels)
      text += value == 1 ? unit.singular : unit.plural;
    else if (flags & df::kShortLabels)
      text += unit.shortLabel;
    ++appended;
  }
  return text;
}

std::optional<double> Time_ParseStringEncoded(const char* text) {
  core::CheckPointer(text);
  const time_t parsed = curl_getdate(text, nullptr);
  if (parsed == -1) return std::nullopt;
  if (static_cast<double>(parsed) > 9007199254740992.0) return 0.0;
  return static_cast<double>(parsed);
}
