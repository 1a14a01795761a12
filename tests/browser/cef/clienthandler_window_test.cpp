// ctest-labels: gui
// The client handler over a real skin window: the page's measured content
// size, clamped to the screen, the window's limits and its minimum.
#include <gtest/gtest.h>

#include <string>

#include "browser/cef/clienthandler.h"
#include "browser/cef/interopwire.h"
#include "browser/cef/popupclienthandler.h"
#include "browser/cef/scopedcefstring.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "workflow/workflowapp.h"
#include "tests/browser/cef/cef_fakes.h"
#include "tests/skin/skinwindow_test_util.h"

namespace {

// Drives a ClientHandler bound to a real skin window while the browser side is faked, and reads
// the outcome from the native window or from the window info it fills. A test makes the window
// first, creates the handler on its handle, then feeds it a size message, a popup browser or a
// popup request. Window changes show up only after pumping, so the tests poll for them with
// PumpUntil. Where a main browser was set, its on_before_close is delivered before the handler is
// released. The environment is registered during static initialization, so it is in place before
// googletest starts running tests.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

using browser::cef::ClientHandler;
using cef_fakes::FakeBrowser;
using cef_fakes::Ref;
using skinwindow_test::PumpUntil;
using skinwindow_test::Settle;
using skinwindow_test::Window;

// The callbacks do nothing because the tests look at the window alone. A delegate lives on the
// test's stack and is declared before the handler that points to it, so the handler has to be
// released within the same scope.
struct NoDelegate : browser::cef::ClientHandlerDelegate {
  void OnUnembed() override {}
  void OnViewChange(ClientHandler*, unsigned char*, int, int, int) override {}
};

using ClientHandlerWindow = skinwindow_test::Test;

TEST_F(ClientHandlerWindow, ContentSizeIsClampedToScreenLimitsAndMinimum) {
  NativeScreenInfo screen{};
  struct Case {
    const char* json;
    int width, height;        // the page's content size
    int wantW, wantH;         // 0: the screen's
  };
  // The rows cover a size above the screen, one below the minimum, one that fits and one above an
  // explicit maximum. So 100x120 is raised to 400x300, while 640x480 passes unchanged. The first
  // row reaches the screen clamp only on a screen smaller than 5000 pixels each way.
  const Case cases[] = {
      {R"({"windowFrame": "Borderless", "minWidth": 400, "minHeight": 300})", 5000, 5000, 0, 0},
      {R"({"windowFrame": "Borderless", "minWidth": 400, "minHeight": 300})", 100, 120, 400, 300},
      {R"({"windowFrame": "Borderless", "minWidth": 400, "minHeight": 300})", 640, 480, 640, 480},
      {R"({"windowFrame": "Borderless", "minWidth": 400, "minHeight": 300, "maxWidth": 700, "maxHeight": 500})",
       5000, 5000, 700, 500},
  };
  for (const Case& c : cases) {
    Window window(c.json);
    window.Show();
    // Asked for through this window's own handle, because the rows with a wanted size of 0 take
    // their expectation from it.
    ASSERT_TRUE(NativeWindow_GetScreenInfo(SkinWindow_GetNativeHandle(window.handle()), &screen));
    const int wantW = c.wantW ? c.wantW : screen.width;
    const int wantH = c.wantH ? c.wantH : screen.height;
    NoDelegate delegate;
    ClientHandler* handler = ClientHandler::Create(&delegate, window.handle());
    Ref<cef_browser_t> browser = FakeBrowser::Make(1);
    handler->SetBrowser(browser.get());
    Ref<cef_client_t> client(handler->GetClient());
    // The size enters through the client interface, the way the engine delivers a page's message.
    // An object passed as an argument carries one reference for the callee to release, so share()
    // is used and the local one stays valid for the close below.
    client->on_process_message_received(client.get(), browser.share(), nullptr, PID_RENDERER,
                                        browser::cef::ToEngineMessage(browser::cef::ContentSizeMessage({c.width, c.height})));
    int w = 0, h = 0;
    // An expectation rather than an assertion, so the teardown below still runs after a mismatch.
    // The lambda writes w and h by reference, which lets the failure text show the last size seen.
    EXPECT_TRUE(PumpUntil(
        [&] {
          SkinWindow_GetSize(window.handle(), &w, &h);
          return w == wantW && h == wantH;
        },
        10))
        << c.json << " " << c.width << "x" << c.height << " gave " << w << "x" << h;
    cef_life_span_handler_t* life = client->get_life_span_handler(client.get());
    life->on_before_close(life, browser.share());
    life->base.release(&life->base);
    client.reset();
    handler->Release();
    Settle(3);
  }
}

// The window handle the engine hands back is the skin window's own view:
// icon and centring reach the native window without complaint.
TEST_F(ClientHandlerWindow, BrowserOfAWindowTakesItsIconAndCentresOnItsOpener) {
  Window window(R"({"windowFrame": "Borderless", "minWidth": 400, "minHeight": 300})");
  window.Show();
  NoDelegate delegate;
  ClientHandler* handler = ClientHandler::Create(&delegate, window.handle());
  Ref<cef_browser_t> main = FakeBrowser::Make(1);
  FakeBrowser::Of(main).Host().window = SkinWindow_GetBasicWindowHandle(window.handle());
  handler->SetBrowser(main.get());

  Window popupWindow(R"({"windowFrame": "Borderless", "minWidth": 200, "minHeight": 150})");
  popupWindow.Show();
  // Apart first, so that only the centring brings them together.
  SkinWindow_SetOrigin(window.handle(), 40, 40);
  SkinWindow_SetOrigin(popupWindow.handle(), 800, 500);
  // Both moves must have taken effect before PopupCreated, or a late one could undo the centring.
  ASSERT_TRUE(PumpUntil([&] {
    return SkinWindow_GetX(window.handle()) == 40 && SkinWindow_GetX(popupWindow.handle()) == 800;
  }));
  Ref<cef_browser_t> popup = FakeBrowser::Make(2);
  FakeBrowser::Of(popup).Host().window = SkinWindow_GetNativeHandle(popupWindow.handle());
  // The opener is given as a native handle, and it is what ties the popup to the first window.
  FakeBrowser::Of(popup).Host().opener = SkinWindow_GetNativeHandle(window.handle());
  handler->PopupCreated(popup.get());
  // Centred over the opener's content: the centres meet.
  const auto centre = [](void* w) {
    return std::pair{SkinWindow_GetX(w) + SkinWindow_GetWidth(w) / 2, SkinWindow_GetY(w) + SkinWindow_GetHeight(w) / 2};
  };
  EXPECT_TRUE(PumpUntil(
      [&] {
        const auto a = centre(window.handle()), b = centre(popupWindow.handle());
        // Halving an odd size drops half a pixel and placing the popup can round again, hence the
        // tolerance. With the opener 400 wide at x 40 the centre is 240, so a popup 200 wide
        // belongs at about x 140.
        return std::abs(a.first - b.first) <= 2 && std::abs(a.second - b.second) <= 2;
      },
      10));

  handler->PopupClosed(popup.get());
  Ref<cef_client_t> client(handler->GetClient());
  cef_life_span_handler_t* life = client->get_life_span_handler(client.get());
  life->on_before_close(life, main.share());
  life->base.release(&life->base);
  client.reset();
  handler->Release();
}

// Popups belong to the skin window's content view unless the configuration
// makes them modeless.
TEST_F(ClientHandlerWindow, PopupsAreParentedToTheWindowUnlessModeless) {
  Window window(R"({"windowFrame": "Borderless", "minWidth": 400, "minHeight": 300})");
  NoDelegate delegate;
  ClientHandler* handler = ClientHandler::Create(&delegate, window.handle());
  void* view = SkinWindow_GetBasicWindowHandle(window.handle());
  // A null view would equal the answer expected for an unparented popup, and the cases could no
  // longer be told apart.
  ASSERT_NE(view, nullptr);
  struct Case {
    const char* config;
    bool parented;
  };
  // An absent key and true both give the window's view as parent; an explicit false gives null.
  const Case cases[] = {
      {"{}", true},
      {R"({"cef": {"modelessPopups": true}})", true},
      {R"({"cef": {"modelessPopups": false}})", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    test_util::Root config, merged;
    ASSERT_TRUE(core::JSON(config.d).Load(std::string_view(c.config)));
    Dictionary_Merge(merged.d, Dictionary_SkipRoot(config.d), core::merge_flags::kOverwrite);
    ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(merged.d));
    cef_string_t url = browser::cef::ToCefString("https://skin.test/popup.html");
    cef_popup_features_t features{};
    cef_window_info_t info{};
    // Had the field started at null, the last case would pass even if BeforePopup never wrote it.
    info.parent_view = &info;  // anything but the answers
    browser::cef::PopupClientHandler* popup =
        handler->BeforePopup(nullptr, nullptr, &url, WOD_NEW_POPUP, &features, &info);
    EXPECT_EQ(info.parent_view, c.parented ? view : nullptr) << c.config;
    if (popup) popup->Release();
    cef_string_clear(&url);
    WorkflowApp_RemoveMinimal();
  }
  // No browser was ever set on this handler, so there is no close to deliver first.
  handler->Release();
}

}  // namespace
