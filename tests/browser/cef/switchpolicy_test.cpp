/*
 * Pins down which command-line switches travel to which child process. The first tests ask the
 * policy predicates about single names, pairing accepted names with near misses. The later ones
 * run the whole launch: an EngineChildLauncher parses the parent's command line, and Build writes
 * into a RecordingChild, which keeps each addition as text. Comparing that list whole checks order
 * and catches extra or missing switches too.
 */
#include "browser/cef/switchpolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using host::ChildType;
using host::ShouldPassSwitchToChild;
using host::ShouldRemoveSwitch;

TEST(SwitchPolicyTest, SwitchesByChildType) {
  struct Case {
    const char* name;
    bool unsandboxed, sandboxed, reporter, restart;
  };
  // Columns follow the fields of Case: unsandboxed engine, sandboxed engine, crash reporter,
  // restart. An unlisted name such as "skins" reaches a restart but no other child, so a new
  // switch must be added to the policy before an engine child sees it. The restart column is false
  // just for debugfileid and the three wf names.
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

TEST(SwitchPolicyTest, RemovedFromHandOver) {
  // "skin" is removed here although the table above passes it to all four child types: the two
  // predicates answer separate questions.
  for (const char* name :
       {"crashautosend", "crashid", "crashreport", "devserver", "devtools", "elevated", "ie", "skin"}) {
    EXPECT_TRUE(ShouldRemoveSwitch(name)) << name;
  }
  for (const char* name : {"skins", "Skin", "open", "verbose", "wfworker", "", "crash"}) {
    EXPECT_FALSE(ShouldRemoveSwitch(name)) << name;
  }
}

TEST(SwitchPolicyTest, EngineLoggingForwarded) {
  for (const char* name : {"enable-logging", "log-file", "log-level"}) {
    EXPECT_TRUE(browser::cef::ForwardChromiumSwitchToChild(name)) << name;
  }
  // "verbose" is refused here even though ShouldPassSwitchToChild accepts it, so a switch the
  // engine children need may be let through by either predicate.
  for (const char* name : {"log", "Log-level", "log-levels", "verbose", ""}) {
    EXPECT_FALSE(browser::cef::ForwardChromiumSwitchToChild(name)) << name;
  }
}

// Records what the launch adds, in order, as command-line text.
class RecordingChild : public host::EngineChildCommandLine {
 public:
  explicit RecordingChild(std::string type = {}) : type_(std::move(type)) {}
  void AppendArgument(const std::string& argument) override { added.push_back(argument); }
  void AppendSwitch(const std::string& name) override { added.push_back("--" + name); }
  // Keeps the "=" even for an empty value, so a recorded "--commit" proves that the launcher
  // called AppendSwitch instead.
  void AppendSwitchWithValue(const std::string& name, const std::string& value) override {
    added.push_back("--" + name + "=" + value);
  }
  std::string GetSwitchValue(const std::string& name) override { return name == "type" ? type_ : ""; }

  std::vector<std::string> added;

 private:
  std::string type_;
};

using Lines = std::vector<std::string>;

// The number belongs to the launcher and rises with each Build whatever the child's type, so the
// second renderer gets 02, not 01. A child without a type uses up a number too, and its id ends
// there with no trailing dot.
TEST(SwitchPolicyTest, EngineChildLogFileIdCountsChildren) {
  host::EngineChildLauncher launcher("/opt/app/kethralauncher");
  RecordingChild first("renderer"), second("gpu-process"), third("renderer"), untyped;
  launcher.Build(first);
  launcher.Build(second);
  launcher.Build(third);
  launcher.Build(untyped);
  EXPECT_EQ(first.added, Lines{"--debugfileid=cef.00.renderer"});
  EXPECT_EQ(second.added, Lines{"--debugfileid=cef.01.gpu-process"});
  EXPECT_EQ(third.added, Lines{"--debugfileid=cef.02.renderer"});
  EXPECT_EQ(untyped.added, Lines{"--debugfileid=cef.03"});
}

TEST(SwitchPolicyTest, EngineChildGetsSwitchesOfItsSandbox) {
  struct Case {
    const char* own;
    Lines expected;
  };
  // The child's own id comes first, then the forwarded switches in the parent's order. In the
  // first row the parent's --debugfileid=main is also passed on after main.cef.00.renderer, while
  // --wfworker, --elevated and the bare argument "plain" are dropped.
  const Case cases[] = {
      // Sandboxed: no debug folder or file, but the setuid switch; the
      // parent's id prefixes the child's; engine logging always travels.
      {"app --debugfileid=main --skin=/s --debugdir=/d --debugfile=f --disable-setuid-sandbox --log-level=0 "
       "--enable-logging --wfworker --elevated plain",
       {"--debugfileid=main.cef.00.renderer", "--debugfileid=main", "--skin=/s", "--disable-setuid-sandbox",
        "--log-level=0", "--enable-logging"}},
      // Unsandboxed: the reverse for those three.
      {"app --no-sandbox --verbose --debugdir=/d --debugfile=f --disable-setuid-sandbox --log-file=x.log",
       {"--debugfileid=cef.00.renderer", "--verbose", "--debugdir=/d", "--debugfile=f", "--log-file=x.log"}},
      // A value in quotes arrives without them; an empty value as a bare switch.
      {"app \"--skin=/a b\" --commit=", {"--debugfileid=cef.00.renderer", "--skin=/a b", "--commit"}},
  };
  for (const Case& c : cases) {
    // A new launcher for each row restarts the count, which is why every expected id holds 00.
    host::EngineChildLauncher launcher(c.own);
    RecordingChild child("renderer");
    launcher.Build(child);
    EXPECT_EQ(child.added, c.expected) << c.own;
  }
}

}  // namespace
