#include "core/time.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Sets the local zone for one test and restores the previous one.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::string Encoded(double t, uint32_t flags) {
  std::string text = "unset";
  EXPECT_TRUE(Time_EncodedString(t, flags, text)) << t << " " << flags;
  return text;
}

TEST(TimeTest, NegativeTimeLeavesTextUntouched) {
  for (const double t : {-1.0, -0.001, std::nan("")}) {
    std::string text = "kept";
    EXPECT_FALSE(Time_EncodedString(t, core::time_style::kHttp, text));
    EXPECT_FALSE(Time_EncodedString(t, core::time_style::kIsoLocal, text));
    EXPECT_EQ(text, "kept");
    struct tm fields {};
    EXPECT_FALSE(Time_ConvertEncodedToGMTTm(t, &fields));
  }
  EXPECT_FALSE(Time_ConvertEncodedToGMTTm(kRfcExample, nullptr));
}

TEST(TimeTest, FixedAndComposedStyles) {
  const double dec2026 = Time_GetEncoded(8, 5, 9, 12, 20, 2026);
  struct Case {
    double t;
    uint32_t flags;
    const char* text;
  } cases[] = {
      {kRfcExample, 0x4000000, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kRfcExample + 0.9, 0x4000000, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kRfcExample, 0x1000000, "Sun, 06 Nov 94 08:49:37 GMT"},
      {kRfcExample, 0x2000000, "Sunday, 06-Nov-94 08:49:37 GMT"},
      {946684800, 0x2000000, "Saturday, 01-Jan-00 00:00:00 GMT"},
      {kRfcExample + 0.5, 0x10000000, "1994-11-06T08:49:37.500Z"},
      {0, 0x10000000, "1970-01-01T00:00:00.000Z"},
      // The first fixed style in the order wins.
      {kRfcExample, 0x10000000 | 0x4000000 | 0x7B, "1994-11-06T08:49:37.000Z"},
      {kRfcExample, 0x4000000 | 0x1000000, "Sun, 06 Nov 94 08:49:37 GMT"},
      {dec2026, 11, "12/20/2026"},
      {dec2026, 0x7B, "12/20/2026 08:05:09"},
      {dec2026 + 0.25, 0xFB, "12/20/2026 08:05:09.250"},
      {dec2026, 0x2000 | 11, "12/20/26"},
      {Time_GetEncoded(8, 5, 9, 1, 5, 2005), 0x2000 | 0x7B, "1/5/5 8:5:9"},
      {dec2026, 0x2 | 0x8, "12/20"},
      {dec2026, 0x1, "2026"},
      {dec2026, 0x10 | 0x20, "08:05"},
      {dec2026, 0x20 | 0x40, "05:09"},
      {dec2026, 0x40, "09"},
      {dec2026 + 0.5, 0xC0, "09.500"},
      {dec2026, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Encoded(c.t, c.flags), c.text) << std::hex << c.flags;
}

TEST(TimeTest, MillisecondStylesCarryIntoTheNextMinute) {
  const double almost = Time_GetEncoded(23, 59, 59, 12, 31, 2026) + 0.9996;
  EXPECT_EQ(Encoded(almost, 0x10000000), "2027-01-01T00:00:00.000Z");
  EXPECT_EQ(Encoded(almost, 0x7B | 0x80), "01/01/2027 00:00:00.000");
  EXPECT_EQ(Encoded(almost - 0.001, 0x10000000), "2026-12-31T23:59:59.999Z");
  ScopedZone zone("UTC0");
  EXPECT_EQ(Encoded(almost, 0x8000000), "2027-01-01T00:00:00.000+00");
  // Whole-second styles keep the second the instant is in.
  EXPECT_EQ(Encoded(almost, 0x4000000), "Thu, 31 Dec 2026 23:59:59 GMT");
}

TEST(TimeTest, LocalStyleOffsets) {
  struct Case {
    const char* zone;
    const char* text;
  } cases[] = {
      {"IST-5:30", "1994-11-06T14:19:37.500+05:30"},
      {"EET-2", "1994-11-06T10:49:37.500+02"},
      {"<-0330>3:30", "1994-11-06T05:19:37.500-03:30"},
      {"UTC0", "1994-11-06T08:49:37.500+00"},
      {"<+0545>-5:45", "1994-11-06T14:34:37.500+05:45"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(Encoded(kRfcExample + 0.5, 0x8000000), c.text) << c.zone;
  }
}

TEST(TimeTest, HttpStyleMatchesPython) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  std::vector<double> instants;
  for (int i = 0; i < 200; ++i) instants.push_back(static_cast<double>((i * 2654435761u) % 4102444800u));
  std::string script = "import email.utils\nfor t in [";
  for (double t : instants) script += std::to_string(static_cast<long long>(t)) + ",";
  script += "]: print(email.utils.formatdate(t, usegmt=True))\n";
  const std::string path = testing::TempDir() + "time_oracle.py";
  FILE* file = fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs(script.c_str(), file);
  fclose(file);
  FILE* pipe = popen(("/usr/bin/python3 " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128];
  for (double t : instants) {
    ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
    std::string expected(line);
    expected.pop_back();
    EXPECT_EQ(Encoded(t, 0x4000000), expected);
    EXPECT_EQ(Time_ParseStringEncoded(expected.c_str()), t) << expected;
  }
  EXPECT_EQ(pclose(pipe), 0);
}

TEST(TimeTest, DurationStrings) {
  struct Case {
    double seconds;
    uint32_t flags;
    const char* text;
  } cases[] = {
      {3725.5, 0x270, "1 hour 2 minutes 6 seconds"},
      {3726, 0xA60, "62 minutes 6 seconds"},
      {3726, 0x260, "2 minutes 6 seconds"},
      {0, 0x170, ""},
      {0, 0x570, "0h 0m 0s"},
      {90061, 0x2178, "1d 1h"},
      {90001, 0x2178, "1d 1h"},
      {86401, 0x2178, "1d 1s"},  // the first two shown units
      {-5, 0x570, "0h 0m 0s"},
      {1, 0x240, "1 second"},
      {604800 + 86400, 0x20C, "1 week 1 day"},
      {3726, 0x70, "1 2 6"},
      {3726, 0x1070, "01 02 06"},
      {3725.005, 0x11C0, "05s 005ms"},
      {3725.5, 0x1C0, "5s 500ms"},
      {3725.5, 0x980, "3725500ms"},
      {3725.5, 0x9C0, "3725s 500ms"},
      {3725.9, 0x140, "6s"},  // rounded without milliseconds
      {3725.9, 0x1C0, "5s 900ms"},
      // Carry: each shown unit counts what the larger shown ones left.
      {3726, 0x850, "1 126"},
      {3726, 0x890, "1 126000"},
      {604800 * 2 + 3600, 0x814, "2 1"},
      {604800 + 90000, 0x814, "1 25"},
      {604800 + 90000, 0x810, "193"},
      {604800 + 90000, 0x808, "8"},
      {90061, 0x878, "1 1 1 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Time_DurationString(c.seconds, c.flags), c.text) << c.seconds << " " << std::hex << c.flags;
}

TEST(TimeTest, CalendarConversion) {
  EXPECT_EQ(Time_GetEncoded(8, 49, 37.9, 11, 6, 1994), kRfcExample);
  double seconds = 0;
  const struct tm fields = Time_GetDecoded(kRfcExample + 0.25, &seconds);
  EXPECT_EQ(fields.tm_year, 94);
  EXPECT_EQ(fields.tm_mon, 10);
  EXPECT_EQ(fields.tm_mday, 6);
  EXPECT_EQ(fields.tm_wday, 0);
  EXPECT_EQ(fields.tm_hour, 8);
  EXPECT_EQ(fields.tm_min, 49);
  EXPECT_EQ(fields.tm_sec, 37);
  EXPECT_DOUBLE_EQ(seconds, 37.25);
  struct tm copy = fields;
  copy.tm_isdst = 1;  // ignored: the fields are UTC
  EXPECT_EQ(Time_ConvertGMTTmToEncoded(&copy), kRfcExample);

  const struct tm none = Time_GetDecoded(-10, &seconds);
  EXPECT_EQ(none.tm_year, 0);
  EXPECT_EQ(none.tm_mday, 0);
  EXPECT_EQ(seconds, 0);
}

TEST(TimeTest, LocalConversion) {
  ScopedZone zone("IST-5:30");
  struct tm fields {};
  ASSERT_TRUE(Time_ConvertUnixToLocalTm(784111777, &fields));
  EXPECT_EQ(fields.tm_hour, 14);
  EXPECT_EQ(fields.tm_min, 19);
  EXPECT_EQ(fields.tm_gmtoff, 19800);
  EXPECT_FALSE(Time_ConvertUnixToLocalTm(0, nullptr));

  const double gmt = Time_GetCurrentEncodedGMT();
  const double local = Time_GetCurrentEncodedLocal(&fields);
  EXPECT_NEAR(local - gmt, 19800, 1);
  EXPECT_EQ(fields.tm_gmtoff, 19800);
  EXPECT_NEAR(Time_GetCurrentEncodedLocal(nullptr) - gmt, 19800, 1);
}

TEST(TimeTest, WallClockIsTheSystemClock) {
  const double now = Time_GetCurrentEncodedGMT();
  EXPECT_NEAR(now, static_cast<double>(time(nullptr)), 2);
}

double FixedClock() { return 1234.5678905; }

TEST(TimeTest, MonotonicClock) {
  const double a = Time_GetCurrent();
  const int64_t cycles = Time_GetCycleCount();
  const double b = Time_GetCurrent();
  EXPECT_LE(a, b);
  EXPECT_GE(static_cast<double>(cycles), a * 1e6 - 1);
  EXPECT_LE(static_cast<double>(cycles), b * 1e6 + 1);

  Time_CurrentOverride(FixedClock);
  EXPECT_EQ(Time_GetCurrent(), 1234.5678905);
  EXPECT_EQ(Time_GetCycleCount(), 1234567891);
  Time_CurrentOverride(nullptr);
  EXPECT_GE(Time_GetCurrent(), b);
}

TEST(TimeTest, ParseDates) {
  EXPECT_EQ(Time_ParseStringEncoded("Sun, 06 Nov 1994 08:49:37 GMT"), kRfcExample);
  EXPECT_EQ(Time_ParseStringEncoded("Sunday, 06-Nov-94 08:49:37 GMT"), kRfcExample);
  EXPECT_EQ(Time_ParseStringEncoded("Sun Nov  6 08:49:37 1994"), kRfcExample);
  EXPECT_EQ(Time_ParseStringEncoded("not a date at all"), std::nullopt);
  EXPECT_EQ(Time_ParseStringEncoded(""), std::nullopt);
  std::string text;
  ASSERT_TRUE(Time_EncodedString(kRfcExample, 0x1000000, text));
  EXPECT_EQ(Time_ParseStringEncoded(text.c_str()), kRfcExample);
}

TEST(TimeDeathTest, ParseOfNullAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Time_ParseStringEncoded(nullptr), "ABORT - Pointer is NULL");
  EXPECT_DEATH(Time_ConvertGMTTmToEncoded(nullptr), "ABORT - Pointer is NULL");
}

}  // namespace
