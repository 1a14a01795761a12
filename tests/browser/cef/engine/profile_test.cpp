// The engine profile's frame settings: made in a new profile, merged into an
// existing one with everything else kept (python3's json as the oracle),
// and refused, unchanged, where the file is not Chromium's form.

#include "browser/cef/engine/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/core/test_util.h"

namespace {

using browser::cef::engine::AllowCrossSiteFrames;

// python3 compares before and after: after is before with the one key set.
bool SameButTheControls(const std::string& before, const std::string& after) {
  const std::string script =
      "import json,sys\n"
      "a=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2]))\n"
      "a.setdefault('profile',{})['cookie_controls_mode']=0\n"
      "sys.exit(0 if a==b and type(b['profile']['cookie_controls_mode']) is int else 1)\n";
  test_util::TempDir dir("kl-prefs");
  test_util::WriteFile(dir.Path("check.py"), script);
  std::string output;
  return test_util::RunCommand(std::string(test_util::kPython) + " " + dir.Path("check.py") + " '" + before + "' '" +
                                   after + "' 2>&1",
                               &output) == 0;
}

TEST(EngineProfile, MakesAndMergesTheFrameSettings) {
  test_util::TempDir dir("kl-profile");
  ASSERT_FALSE(dir.path().empty());
  test_util::WriteFile(dir.Path("empty.json"), "{}");

  // A new profile: the folder and the file are made.
  ASSERT_TRUE(AllowCrossSiteFrames(dir.path(), ""));
  EXPECT_TRUE(SameButTheControls(dir.Path("empty.json"), dir.Path("Default/Preferences")));

  // An existing one keeps every other setting, numbers as written, keys
  // differing only in case, text outside ASCII.
  const std::string existing =
      R"({"profile":{"cookie_controls_mode":1,"content_settings":{"exceptions":{"site_engagement":)"
      R"({"https://abc.skin:443,*":{"setting":{"lastEngagementTime":1.3442839920452948e+16,"rawScore":4.5,)"
      R"("lastShortcutLaunchTime":0.0}}}}}},"Key":1,"key":[true,null,"\u00e9t\u00e9"],"big":9007199254740993})";
  std::filesystem::create_directories(dir.Path("Profile 1"));
  test_util::WriteFile(dir.Path("Profile 1/Preferences"), existing);
  test_util::WriteFile(dir.Path("existing.json"), existing);
  const std::string log = test_util::CaptureLog([&] { EXPECT_TRUE(AllowCrossSiteFrames(dir.path(), "Profile 1")); });
  ASSERT_EQ(log.find("Chromium engine"), std::string::npos) << log;
  const std::string merged = test_util::ReadFile(dir.Path("Profile 1/Preferences"));
  EXPECT_TRUE(SameButTheControls(dir.Path("existing.json"), dir.Path("Profile 1/Preferences"))) << merged;
  for (const char* number : {"1.3442839920452948e+16", "0.0", "9007199254740993"})
    EXPECT_NE(merged.find(number), std::string::npos) << number << " in " << merged;

  // Already allowed: the file is not rewritten.
  const std::string allowed = R"({ "profile" : { "cookie_controls_mode" : 0 } })";
  test_util::WriteFile(dir.Path("Default/Preferences"), allowed);
  EXPECT_TRUE(AllowCrossSiteFrames(dir.path(), "Default"));
  EXPECT_EQ(test_util::ReadFile(dir.Path("Default/Preferences")), allowed);
}

TEST(EngineProfile, LeavesWhatIsNotItsFormUnchanged) {
  test_util::TempDir dir("kl-profile");
  ASSERT_FALSE(dir.path().empty());
  std::filesystem::create_directories(dir.Path("Default"));
  for (const std::string text : {"{\"profile\":", "[1,2]", "{\"profile\":\"x\"}", "\"text\""}) {
    SCOPED_TRACE(text);
    test_util::WriteFile(dir.Path("Default/Preferences"), text);
    std::string log = test_util::CaptureLog([&] { EXPECT_FALSE(AllowCrossSiteFrames(dir.path(), "")); });
    EXPECT_NE(log.find("frames keep the engine's defaults"), std::string::npos) << log;
    EXPECT_EQ(test_util::ReadFile(dir.Path("Default/Preferences")), text);
  }
  for (const char* name : {"..", ".", "a/b"}) EXPECT_FALSE(AllowCrossSiteFrames(dir.path(), name)) << name;
  EXPECT_FALSE(AllowCrossSiteFrames("", ""));
}

}  // namespace
