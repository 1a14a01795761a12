#include "host/switchpolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using host::ChildType;
using host::ShouldPassSwitchToChild;

TEST(SwitchPolicyTest, SwitchesByChildType) {
  struct Case {
    const char* name;
    bool unsandboxed, sandboxed, reporter, restart;
  };
  const Case cases[] = {
      {"skin", true, true, true, true},
      {"verbose", true, true, true, true},
      {"append", true, true, true, true},
      {"debugdir", true, false, true, true},
      {"debugfile", true, false, true, true},
      {"debugfileid", true, true, false, false},
      {"disable-setuid-sandbox", false, true, false, true},
      {"wfworker", false, false, false, false},
      {"wfendpoint", false, false, false, false},
      {"wfselfupdate", false, false, false, false},
      {"elevated", false, false, false, true},
      {"crashautosend", false, false, false, true},
      {"session", false, false, false, true},
      // Matching is exact and case-sensitive.
      {"skins", false, false, false, true},
      {"Skin", false, false, false, true},
      {"", false, false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldPassSwitchToChild(c.name, ChildType::kUnsandboxedEngine), c.unsandboxed) << c.name;
    EXPECT_EQ(ShouldPassSwitchToChild(c.name, ChildType::kSandboxedEngine), c.sandboxed) << c.name;
    EXPECT_EQ(ShouldPassSwitchToChild(c.name, ChildType::kCrashReporter), c.reporter) << c.name;
    EXPECT_EQ(ShouldPassSwitchToChild(c.name, ChildType::kRestart), c.restart) << c.name;
  }
}

}  // namespace
