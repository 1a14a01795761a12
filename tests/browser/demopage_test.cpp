// ctest-labels: gui
// The bundled demo page in a real skin window of the WebKit host, served by
// the skin web server with the script providers the program registers: each
// of its steps must report success in the page.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/coreinterop.h"
#include "core/interop.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"
#include "tests/browser/awk/awk_test_util.h"
#include "tests/test_paths.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowinterop.h"
#include "workflow/workflowmanager.h"

namespace {

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new awk_test::Environment);

// The skin web server over the bundled skin; its address is the content URL.
class BundleServer {
 public:
  BundleServer() {
    EXPECT_TRUE(SkinFile_Attach((test_paths::SourceDir() + "/resources/app.bundle").c_str()));
    handle_ = SkinWebServer_Create();
    SkinWebServer_SetEnableChildAccess(handle_, 1);
    EXPECT_TRUE(SkinWebServer_Start(handle_));
    current_ = this;
    EXPECT_TRUE(script_test::PumpUntil([&] {
      SkinWebServer_Process(handle_);
      return SkinWebServer_IsRunning(handle_) && !Address().empty();
    }));
    skin::internal::SkinApp_SetContentUrl(Address());
    WorkflowApp_AddMacro("contentUrl", Address().c_str());
  }
  ~BundleServer() {
    current_ = nullptr;
    skin::internal::SkinApp_SetContentUrl("");
    SkinWebServer_Delete(&handle_);
    SkinFile_Remove();
  }
  BundleServer(const BundleServer&) = delete;
  BundleServer& operator=(const BundleServer&) = delete;

  std::string Address() { return SkinWebServer_GetAddressPath(handle_); }
  static void Pass() {
    if (current_) SkinWebServer_Process(current_->handle_);
    WorkflowManager_Process();
  }

 private:
  static inline BundleServer* current_ = nullptr;
  void* handle_ = nullptr;
};

class DemoPage : public ui_test::Test {
 protected:
  void SetUp() override {
    ui_test::Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(WorkflowManager_Init());
    ASSERT_TRUE(Interop_Add("core", nullptr, nullptr, CoreInterop_CreateInstance, nullptr, nullptr));
    ASSERT_TRUE(Interop_Add("workflow", nullptr, nullptr, WorkflowInterop_CreateInstance, nullptr, nullptr));
    ASSERT_TRUE(WebBrowser_Init(browser::awk::GetInterface(), ""));
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) {
      awk_test::Settle(5);
      WebBrowser_Remove();
      Interop_FreeLibraryByName("workflow");
      Interop_FreeLibraryByName("core");
      WorkflowManager_Remove();
    }
    ui_test::Test::TearDown();
  }
  bool ready_ = false;
};

TEST_F(DemoPage, EveryStepSucceeds) {
  BundleServer server;
  // Where the page saves its window's picture.
  test_util::TempDir storage("kl_demo_storage");
  WorkflowApp_AddMacro("localStorage", (storage.path() + "/").c_str());
  std::stringstream config;
  config << std::ifstream(test_paths::SourceDir() + "/resources/app.bundle/main.json").rdbuf();
  awk_test::Window window(config.str());
  ASSERT_TRUE(window.Load());
  // Nine steps, each a line: "ok ..." or "FAILED ...".
  const std::string status = "document.getElementById('status').textContent";
  std::string text;
  const bool finished = gui_harness::WaitFor([&] {
    text = awk_test::Evaluate(window.view(), status).text;
    return std::count(text.begin(), text.end(), '\n') == 8;
  }, 120, [] {
    awk_test::Pump();
    BundleServer::Pass();
  });
  ASSERT_TRUE(finished) << text;
  EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
  EXPECT_EQ(SkinWindow_GetWidth(window.handle()), 720);
  // Then the page saves a picture of its window.
  EXPECT_TRUE(gui_harness::WaitFor([&] { return std::filesystem::exists(storage.Path("demo-window.png")); }, 60,
                                   [] {
                                     awk_test::Pump();
                                     BundleServer::Pass();
                                   }));
}

}  // namespace
