/*
 * Checks which kernel release strings the host accepts, then applies the check to the running
 * system.
 */
#include "host/oscheck.h"

#include <gtest/gtest.h>

namespace {

TEST(OsCheckTest, KernelReleaseAgainstMinimum) {
  struct Case {
    const char* release;
    bool supported;
  };
  // The parts compare as numbers, not text: 5.9 is below 5.10, and 10.13 is above it. A missing
  // minor is fine for 6.
  const Case cases[] = {
      {"5.4.0-150-generic", false},
      {"4.19.0", false},
      {"5.9", false},
      {"5.10.0-28-amd64", true},
      {"5.10", true},
      {"6.1.0-18-amd64", true},
      {"6", true},
      {"10.13", true},
      // Unreadable: accepted.
      {"", true},
      {"linux", true},
      {nullptr, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::IsOsVersionSupported(c.release), c.supported) << (c.release ? c.release : "null");
  }
  // The build machines run a supported kernel.
  EXPECT_TRUE(host::CheckOsMinVersion());
}

}  // namespace
