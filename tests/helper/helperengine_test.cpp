// ctest-labels: heavy
// The helper program under the engine: with it as the children's program
// and no zygote, every Chromium child starts through it (and carries its
// numbered log-file id, which its log's first lines repeat) and the page
// still loads; nothing listens on a TCP port; after the engine stops none
// of them is left and none of their sockets listens.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/object.h"
#include "core/cmdline.h"
#include "tests/browser/cef/chromium_processes.h"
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
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string stateBefore = state ? state : "";
  setenv("XDG_STATE_HOME", dir.Path("state").c_str(), 1);
  // With --debug the policy hands the children --debug: each writes a log.
  const char* own[] = {"helper_engine_test", "--debug"};
  ASSERT_TRUE(CommandLine_Init(2, own));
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

  std::set<int> running;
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
    std::vector<std::string> childIds;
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
      childIds.push_back(value);
    }
    EXPECT_EQ(browsers, 1);
    EXPECT_GE(renderers, 1);

    // Every child's log (in the main program's folder) names its id.
    std::string logs;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path("state"), ignored))
      if (entry.is_regular_file() && entry.path().extension() == ".log") logs += test_util::ReadFile(entry.path());
    for (const std::string& id : childIds)
      EXPECT_NE(logs.find("--debugfileid=" + id), std::string::npos) << id << " has no log line";

    // The pipe is the only way in: no process of the engine takes a port.
    running = chromium_processes::ChromiumBelow();
    EXPECT_GE(running.size(), childIds.size() + 1);
    EXPECT_EQ(chromium_processes::ListenersOf(running, "tn"), "");

    cef_browser_host_t* host = browser->get_host(browser.get());
    host->close_browser(host, 1);
    host->base.release(&host->base);
    EXPECT_TRUE(RunUntil([&] { return client->before_close > 0; }));
  }
  client->Release();
  cef_shutdown();
  EXPECT_TRUE(RunUntil([&] { return ProfileProcesses(profile).empty(); }, 5000)) << "a child outlived the engine";
  EXPECT_EQ(engine_test::CountProcessesWith(profile), 0);
  // Found by program and parent chain too, whatever their command lines.
  EXPECT_TRUE(RunUntil([&] { return chromium_processes::StillRunning(running).empty(); }, 5000));
  EXPECT_TRUE(chromium_processes::ChromiumBelow().empty());
  EXPECT_EQ(chromium_processes::ListenersOf(running, "tn") + chromium_processes::ListenersOf(running, "x"), "");
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  if (stateBefore.empty()) unsetenv("XDG_STATE_HOME");
  else setenv("XDG_STATE_HOME", stateBefore.c_str(), 1);
  CommandLine_Remove();
}

}  // namespace
