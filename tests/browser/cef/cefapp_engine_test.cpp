// The application object in the engine against the system's Chromium: the
// command line it shapes is the one Chromium runs with, and the children's
// switches reach Chromium's environment in the form the children read.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/childswitches.h"
#include "tests/browser/cef/engine/engine_fixture.h"

namespace {

std::vector<std::string> ReadNulSeparated(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t at = 0;
  while (at < all.size()) {
    const size_t end = all.find('\0', at);
    out.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The Chromium browser process of the profile: the one without --type.
std::string BrowserProcess(const std::string& profile) {
  DIR* dir = opendir("/proc");
  std::string found;
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    bool mine = false;
    bool child = false;
    for (const auto& a : ReadNulSeparated(base + "/cmdline")) {
      mine = mine || a.find(profile) != std::string::npos;
      // Children may rewrite their command line into one text.
      child = child || a.rfind("--type=", 0) == 0 || a.find(" --type=") != std::string::npos;
    }
    if (mine && !child) found = base;
  }
  if (dir) closedir(dir);
  return found;
}

std::map<std::string, std::string> g_env;
const char* FromChromium(const char* name) {
  const auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(CEFAppEngine, ChromiumRunsWithTheShapedLineAndTheChildSwitches) {
  if (!engine_test::HaveChromium()) GTEST_SKIP() << "no chromium";
  // The engine takes over the reference that comes with the object.
  cef_app_t* app = browser::cef::CEFApp::Get();
  {
    engine_test::Engine engine(app);
    ASSERT_TRUE(engine.started());
    const std::string process = BrowserProcess(engine.profile());
    ASSERT_FALSE(process.empty());
    const auto argv = ReadNulSeparated(process + "/cmdline");
    const auto has = [&](const std::string& a) {
      for (const auto& x : argv)
        if (x == a) return true;
      return false;
    };
    std::string all;
    for (const auto& x : argv) all += x + " ";
    EXPECT_TRUE(has("--password-store=basic")) << all;
    EXPECT_TRUE(has("--disable-gpu-shader-disk-cache"));
    EXPECT_FALSE(has("--use-mock-keychain"));
    for (const auto& entry : ReadNulSeparated(process + "/environ")) {
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) g_env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    ASSERT_TRUE(g_env.count(browser::cef::childswitches::kSwitchesVariable));
    // What a child of this Chromium would append: its numbered log-file id.
    const auto child = browser::cef::childswitches::ReadChildArguments("renderer", &FromChromium);
    ASSERT_TRUE(child) << g_env[browser::cef::childswitches::kSwitchesVariable];
    ASSERT_FALSE(child->empty());
    EXPECT_EQ(child->front().rfind("--debugfileid=cef.", 0), 0u) << child->front();
    EXPECT_NE(child->front().find(".renderer"), std::string::npos) << child->front();
  }
  // The engine gave back every reference: the next object is a new one.
  cef_app_t* fresh = browser::cef::CEFApp::Get();
  EXPECT_EQ(fresh->base.has_one_ref(&fresh->base), 1);
  EXPECT_EQ(fresh->base.release(&fresh->base), 1);
}

}  // namespace
