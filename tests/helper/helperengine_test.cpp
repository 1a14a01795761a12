// ctest-labels: heavy
// The helper program under the engine: with it as the children's program
// and no zygote, every Chromium child starts through it (and carries its
// numbered log-file id) and the page still loads; after the engine stops
// none of them is left.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/object.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/browser/cef/engine/test_client.h"
#include "tests/test_paths.h"

namespace {

using browser::cef::engine::Ref;
using engine_test::RunUntil;

std::string ReadProcFile(const std::string& pid, const char* name) {
  std::ifstream in("/proc/" + pid + "/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// The command lines of the Chromium processes of a profile.
std::vector<std::string> ProfileProcesses(const std::string& profile) {
  std::vector<std::string> lines;
  DIR* dir = opendir("/proc");
  if (!dir) return lines;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string line = ReadProcFile(entry->d_name, "cmdline");
    if (line.rfind("/usr/lib/chromium/chromium ", 0) == 0 && line.find(profile) != std::string::npos)
      lines.push_back(line);
  }
  closedir(dir);
  return lines;
}

TEST(HelperUnderTheEngine, EveryChildStartsThroughTheHelper) {
  if (!engine_test::HaveChromium()) GTEST_SKIP() << "no chromium";
  if (geteuid() != 0) GTEST_SKIP() << "children run through the helper only unsandboxed (as root here)";
  test_util::TempDir dir("kl_helperengine");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", dir.path().c_str(), 1);
  const std::string profile = dir.Path("profile");
  const std::string helper = test_paths::BinaryDir() + "/helper/kethralauncher-helper";
  cef_settings_t settings{};
  settings.size = sizeof settings;
  settings.windowless_rendering_enabled = 1;
  settings.log_severity = LOGSEVERITY_DISABLE;
  cef_string_from_utf8(profile.data(), profile.size(), &settings.cache_path);
  cef_string_from_utf8(helper.data(), helper.size(), &settings.browser_subprocess_path);
  char arg0[] = "helper_engine_test";
  char* argv[] = {arg0, nullptr};
  cef_main_args_t args{1, argv};
  // The application object hands the children their switches.
  const bool started = cef_initialize(&args, &settings, browser::cef::CEFApp::Get(), nullptr) == 1;
  cef_string_clear(&settings.cache_path);
  cef_string_clear(&settings.browser_subprocess_path);
  ASSERT_TRUE(started);

  auto* client = new engine_test::TestClient;
  {
    cef_window_info_t info{};
    info.windowless_rendering_enabled = 1;
    cef_browser_settings_t browserSettings{};
    browserSettings.size = sizeof browserSettings;
    const std::string url = "data:text/html,<p>child</p>";
    cef_string_t u{};
    cef_string_from_utf8(url.data(), url.size(), &u);
    Ref<cef_browser_t> browser(
        cef_browser_host_create_browser_sync(&info, client->Get(), &u, &browserSettings, nullptr, nullptr));
    cef_string_clear(&u);
    ASSERT_TRUE(browser);
    EXPECT_TRUE(RunUntil([&] { return client->loads_finished > 0; }));

    // Without the zygote Chromium starts every child through the helper:
    // the page loads only when the helper hands the engine its arguments
    // and descriptors untouched.
    int browsers = 0, renderers = 0;
    for (const std::string& line : ProfileProcesses(profile)) {
      if (line.find("--type=") == std::string::npos) {
        ++browsers;
        EXPECT_NE(line.find("--browser-subprocess-path=" + helper), std::string::npos) << line;
        EXPECT_NE(line.find("--no-zygote"), std::string::npos) << line;
        continue;
      }
      if (line.find("--type=renderer") != std::string::npos) ++renderers;
      // Each carries its kind and its id numbered by launch.
      const size_t type = line.find("--type=");
      const std::string kind = line.substr(type + 7, line.find(' ', type) - type - 7);
      const size_t id = line.find("--debugfileid=cef.");
      ASSERT_NE(id, std::string::npos) << line;
      const std::string value = line.substr(id + 14, line.find(' ', id) - id - 14);
      EXPECT_EQ(value.size(), 7 + kind.size()) << value;  // cef.NN.<kind>
      EXPECT_TRUE(value.ends_with("." + kind)) << value;
    }
    EXPECT_EQ(browsers, 1);
    EXPECT_GE(renderers, 1);

    cef_browser_host_t* host = browser->get_host(browser.get());
    host->close_browser(host, 1);
    host->base.release(&host->base);
    EXPECT_TRUE(RunUntil([&] { return client->before_close > 0; }));
  }
  client->Release();
  cef_shutdown();
  EXPECT_TRUE(RunUntil([&] { return ProfileProcesses(profile).empty(); }, 5000)) << "a child outlived the engine";
  EXPECT_EQ(engine_test::CountProcessesWith(profile), 0);
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
}

}  // namespace
