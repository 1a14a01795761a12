// ctest-labels: gui
// The client handler over a real skin window: the page's measured content
// size, clamped to the screen, the window's limits and its minimum.
#include <gtest/gtest.h>

#include <string>

#include "browser/cef/clienthandler.h"
#include "browser/cef/interopwire.h"
#include "tests/browser/cef/cef_fakes.h"
#include "tests/skin/skinwindow_test_util.h"

namespace {

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

using browser::cef::ClientHandler;
using cef_fakes::FakeBrowser;
using cef_fakes::Ref;
using skinwindow_test::PumpUntil;
using skinwindow_test::Settle;
using skinwindow_test::Window;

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
    ASSERT_TRUE(NativeWindow_GetScreenInfo(SkinWindow_GetNativeHandle(window.handle()), &screen));
    const int wantW = c.wantW ? c.wantW : screen.width;
    const int wantH = c.wantH ? c.wantH : screen.height;
    NoDelegate delegate;
    ClientHandler* handler = ClientHandler::Create(&delegate, window.handle());
    Ref<cef_browser_t> browser = FakeBrowser::Make(1);
    handler->SetBrowser(browser.get());
    Ref<cef_client_t> client(handler->GetClient());
    client->on_process_message_received(client.get(), browser.share(), nullptr, PID_RENDERER,
                                        browser::cef::ToEngineMessage(browser::cef::ContentSizeMessage({c.width, c.height})));
    int w = 0, h = 0;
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
  ASSERT_TRUE(PumpUntil([&] {
    return SkinWindow_GetX(window.handle()) == 40 && SkinWindow_GetX(popupWindow.handle()) == 800;
  }));
  Ref<cef_browser_t> popup = FakeBrowser::Make(2);
  FakeBrowser::Of(popup).Host().window = SkinWindow_GetNativeHandle(popupWindow.handle());
  FakeBrowser::Of(popup).Host().opener = SkinWindow_GetNativeHandle(window.handle());
  handler->PopupCreated(popup.get());
  // Centred over the opener's content: the centres meet.
  const auto centre = [](void* w) {
    return std::pair{SkinWindow_GetX(w) + SkinWindow_GetWidth(w) / 2, SkinWindow_GetY(w) + SkinWindow_GetHeight(w) / 2};
  };
  EXPECT_TRUE(PumpUntil(
      [&] {
        const auto a = centre(window.handle()), b = centre(popupWindow.handle());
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

}  // namespace
