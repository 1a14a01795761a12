// ctest-labels: heavy
// The Chromium web browser table from start to removal: the engine started
// by Init, a skin window's browser embedded, a skin page from the content
// host navigated to and painted, the browser unembedded, and the engine
// removed with no Chromium process left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "browser/cef/cefwebbrowser.h"
#include "browser/cef/clienthandler.h"
#include "browser/cef/engine/devtools.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"
#include "workflow/workflowapp.h"

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

constexpr const char* kContent = "https://webbrowser7.skin/";

struct Painted {
  int calls = 0;
  int width = 0, height = 0, bytes = 0;
};
// Keeps the size of the latest paint and counts the calls. The pixels themselves are not stored,
// since the test judges only the dimensions.
bool OnPaint(void* user, const void*, int byteCount, int width, int height) {
  auto* p = static_cast<Painted*>(user);
  ++p->calls;
  p->width = width;
  p->height = height;
  p->bytes = byteCount;
  return true;
}

// Adds the notification centre to the engine's own waiting loop. Queued notifications are
// delivered before each check, so a condition that depends on one can come true while waiting.
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  return engine_test::RunUntil(
      [&] {
        NotificationCenter_Process();
        return done();
      },
      timeoutMs);
}

// The page's title, through the engine's session of the record's browser.
std::string Title(void* handle) {
  browser::cef::ClientHandler* handler = browser::cef::internal::GetClientHandler(handle);
  // The handler disappears once the browser has closed. The placeholder cannot equal the expected
  // title, so a poll at that moment simply fails to match.
  if (!handler) return "<no handler>";
  return engine_test::Evaluate(browser::cef::engine::SessionOf(handler->GetBrowser()), "document.title", false,
                               5000);
}

std::string Macro(const char* key) {
  return Dictionary_GetStringByKey(WorkflowApp_GetMacroDictionaryHandle(), key).value_or("<none>");
}

TEST(CefWebBrowserChromium, ASkinWindowsPageFromStartToRemoval) {
  if (!engine_test::HaveChromium()) GTEST_SKIP() << "no Chromium";
  test_util::TempDir dir{"kl_cefwebbrowser"};
  const char* oldHome = std::getenv("HOME");
  // The value is copied before HOME changes, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string home = oldHome ? oldHome : "";
  setenv("HOME", dir.path().c_str(), 1);
  // The path is unique to this run and appears on the engine's command line. The count of
  // processes at the end uses it to find this engine's processes and no others.
  const std::string profile = dir.Path("profile");
  const std::string profileSwitch = "--user-data-dir=" + profile;
  const char* argv[] = {"prog", profileSwitch.c_str()};
  CommandLine_Init(2, argv);
  ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
  void* cef = nullptr;
  ASSERT_TRUE(Dictionary_EnsureDictionaryByPath(WorkflowApp_GetConfigHandle(), "cef", &cef));

  const std::string root = dir.Path("skin");
  std::filesystem::create_directories(root);
  test_util::WriteFile(root + "/index.html",
                       "<title>skin</title><body style='background:#0f0'><p>skin page</p></body>");
  ASSERT_TRUE(SkinFile_Attach(root.c_str()));
  skin::internal::SkinApp_SetContentUrl(kContent);

  const WebBrowserInterface& t = *browser::cef::GetInterface();
  ASSERT_TRUE(t.Init("/usr/lib/chromium"));
  EXPECT_EQ(Macro("host"), "CEF");
  EXPECT_GE(std::atoi(Macro("hostMajorVersion").c_str()), browser::cef::kMinimumEngineMajor);
  // This is a starts-with test. The added dot matters: a hostVersion of 9 would accept 9.1 but not
  // 91.0.
  EXPECT_EQ(Macro("hostEngineVersion").rfind(Macro("hostVersion") + ".", 0), 0u) << Macro("hostEngineVersion");

  void* window = SkinWindow_Create();
  void* handle = t.Create();
  ASSERT_TRUE(t.Embed(handle, window, nullptr));
  EXPECT_TRUE(t.CheckEmbed(handle));
  Painted painted;
  EXPECT_TRUE(t.SetViewChangeCallback(handle, &painted, OnPaint));
  EXPECT_TRUE(t.SetSize(handle, 320, 240));
  EXPECT_TRUE(t.Show(handle));
  EXPECT_TRUE(t.Navigate(handle, (std::string(kContent) + "index.html").c_str()));
  // The title is asked for only after the first paint. Both are needed, since a paint may come
  // from a blank page before the skin page has loaded.
  EXPECT_TRUE(RunUntil([&] { return painted.calls > 0 && Title(handle) == "skin"; }));
  EXPECT_GE(painted.width, 1);
  EXPECT_GE(painted.height, 1);
  // Four bytes per pixel with no padding between rows; a full 320 by 240 view would be 307200
  // bytes.
  EXPECT_EQ(painted.bytes, painted.width * painted.height * 4);
  // Input reaches the page without complaint.
  EXPECT_TRUE(t.SimulateMouseMove(handle, 1, 1, 0, false));
  EXPECT_TRUE(t.SimulateMouseDown(handle, 1, 1, web_browser_modifier::kLeftButton));
  EXPECT_TRUE(t.SimulateMouseUp(handle, 1, 1, web_browser_modifier::kLeftButton));

  bool closed = false;
  const std::string log = test_util::CaptureDebugLog([&] {
  EXPECT_TRUE(t.Unembed(handle));
  // Unembed only starts the closing. The record drops its handler when the engine reports the
  // browser closed, so the loop has to keep running until then, for at most eight seconds. The
  // captured log is printed if that never happens.
  closed = RunUntil([&] { return browser::cef::internal::GetClientHandler(handle) == nullptr; }, 8000);
  });
  EXPECT_TRUE(closed) << log;
  EXPECT_FALSE(t.CheckEmbed(handle));
  EXPECT_TRUE(t.Release(&handle));
  SkinWindow_Release(&window);

  // The engine is removed only after the browser, its record and the window are gone, and the
  // processes are counted after that.
  EXPECT_TRUE(t.Remove());
  EXPECT_EQ(engine_test::CountProcessesWith(profile), 0) << "a Chromium process outlived the engine";
  // A second removal does nothing.
  EXPECT_TRUE(t.Remove());

  SkinFile_Remove();
  skin::internal::SkinApp_SetContentUrl("");
  WorkflowApp_RemoveMinimal();
  CommandLine_Remove();
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
