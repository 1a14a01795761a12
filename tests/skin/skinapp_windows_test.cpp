// ctest-labels: gui
// The skin application's window list on Xvfb with a fake browser host:
// windows opened from JSON and YAML configurations, the main window, and the
// close of all windows leaving the list one window per tick.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/dictionary.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwindow.h"
#include "tests/core/test_util.h"
#include "tests/skin/skinwindow_test_util.h"

namespace {

using skinwindow_test::Pump;
using skinwindow_test::PumpUntil;

// Registers the environment while statics are initialised, before the tests run, as this file has
// no main of its own. The variable only gives the call a place; the framework owns the object.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

class SkinAppWindows : public skinwindow_test::Test {
 protected:
  void SetUp() override {
    skinwindow_test::Test::SetUp();
    // A skip or a fatal failure in the base class leaves only the base's SetUp, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    std::ofstream(skin_.Path("main.json")) << R"({"url": "http://skin.example/main.html"})";
    std::ofstream(skin_.Path("second.yml")) << "url: http://skin.example/second.html\n";
    ASSERT_TRUE(SkinFile_Attach(skin_.path().c_str()));
    SkinApp_Init();
    ASSERT_TRUE(SkinApp_LoadConfig(config_.d));
  }
  void TearDown() override {
    SkinApp_Remove();
    SkinFile_Remove();
    skinwindow_test::Test::TearDown();
  }

  test_util::TempDir skin_{"kl_skinapp_windows"};
  test_util::Root config_;
};

TEST_F(SkinAppWindows, AllWindowsCloseOnePerTick) {
  const std::string first = SkinApp_OpenWindow("main.json");
  const std::string second = SkinApp_OpenWindow("second.yml");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  EXPECT_EQ(skin::internal::SkinApp_GetWindowCount(), 2);
  EXPECT_TRUE(SkinApp_IsMainWindow(first.c_str()));
  EXPECT_FALSE(SkinApp_IsMainWindow(second.c_str()));

  ASSERT_TRUE(SkinApp_Start("1.0"));
  // Ticks alone must not close anything: with windows open the loop goes on and both stay listed.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(SkinApp_Process());
    Pump();
  }
  EXPECT_EQ(skin::internal::SkinApp_GetWindowCount(), 2);
  for (const std::string& id : {first, second}) {
    void* handle = Class_ConvertFromInstanceId(id.c_str());
    ASSERT_NE(handle, nullptr);
    SkinWindow_Show(handle);
    GtkWidget* native = GTK_WIDGET(skin::internal::SkinWindow_GetNativeWindow(handle));
    // Mapping happens in the event loop, so the test waits for it before closing windows that are
    // really on screen.
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(native); }));
  }

  // Closing is posted: nothing happens inside the call.
  SkinApp_CloseAllWindows();
  EXPECT_EQ(skin::internal::SkinApp_GetWindowCount(), 2);
  std::vector<int> counts;
  // Ticks until the application reports its end. A count is noted only when it changes, so closing
  // both windows in one tick would leave 2, 0 instead of 2, 1, 0.
  ASSERT_TRUE(PumpUntil([&] {
    if (!SkinApp_Process()) return true;
    Pump();
    const int count = skin::internal::SkinApp_GetWindowCount();
    if (counts.empty() || counts.back() != count) counts.push_back(count);
    return false;
  }));
  // 2, then 1, then none: never two at once.
  EXPECT_EQ(counts, (std::vector<int>{2, 1, 0})) << counts.size();
  EXPECT_EQ(skin::internal::SkinApp_GetState(), 5);
  EXPECT_FALSE(SkinApp_IsRunning());
  // The id was the main window's above; once the window is gone it no longer counts as such.
  EXPECT_FALSE(SkinApp_IsMainWindow(first.c_str()));
}

}  // namespace
