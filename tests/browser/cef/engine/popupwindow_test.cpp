// ctest-labels: heavy gui
// Popup windows against the system's Chromium under Xvfb: a page's
// window.open after a click makes a GTK window placed by the popup client
// from the page's features, showing the popup page; the window's input and
// size reach the page, and closing it closes the popup browser.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/pipe.h"
#include "browser/cef/popupclienthandler.h"
#include "core/dictionary.h"
#include "core/ui/nativeui.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/browser/cef/engine/gdk_events.h"
#include "tests/browser/cef/engine/page_server.h"
#include "tests/browser/cef/engine/test_client.h"
#include "tests/browser/cef/fake_parent_handler.h"
#include "tests/core/ui/ui_test_util.h"

namespace {

using browser::cef::PopupClientHandler;
using browser::cef::engine::Ref;
using fake_parent::FakeParent;
using gdk_events::ScreenPixel;

constexpr const char* kOpener =
    "<body style='margin:0'><button id=b style='position:absolute;left:0;top:0;width:100px;height:40px'"
    " onclick=\"window.open('/popup','','width=400,height=300,left=20,top=30')\">open</button>";
// Green, with a record of the presses and key strokes it gets.
constexpr const char* kPopup =
    "<title>Page Title</title><body style='margin:0;background:rgb(0,200,0)'>"
    "<input id=i style='position:absolute;left:300px;top:250px;width:60px'>"
    "<script>window.presses=[];addEventListener('mousedown',e=>presses.push(e.clientX+','+e.clientY+','+e.button));"
    "</script>";

// Without a window manager, so that the window's place is the one asked.
class PopupWindows : public ui_test::Test {
 protected:
  void SetUp() override {
    if (!engine_test::HaveChromium()) GTEST_SKIP() << "no chromium";
    ui_test::Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // On the harness's private session bus Chromium waits for a password
    // store that never answers (its pages with it), so it starts without
    // the bus.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved_bus = bus ? bus : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    engine_ = std::make_unique<engine_test::Engine>();
    if (!saved_bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    ASSERT_TRUE(engine_->started());
    server_ = std::make_unique<engine_test::PageServer>([](const engine_test::PageRequest& request) {
      engine_test::PageAnswer answer;
      answer.headers = {{"Content-Type", "text/html"}};
      answer.body = request.path == "/popup" ? kPopup : kOpener;
      return answer;
    });
    client_ = new engine_test::TestClient;
    client_->popup_client = [this](const cef_popup_features_t& features) {
      PopupClientHandler* handler = PopupClientHandler::Create(&parent_, &features);
      cef_client_t* client = handler->GetClient();
      handler->Release();
      return client;
    };
  }
  void TearDown() override {
    if (opener_) {
      Ref<cef_browser_host_t> host(opener_->get_host(opener_.get()));
      host->close_browser(host.get(), 1);
      EXPECT_TRUE(engine_test::RunUntil([&] { return client_->before_close > 0; }));
      opener_.reset();
    }
    parent_.last_created.reset();
    if (client_) client_->Release();
    engine_.reset();
    server_.reset();
    ui_test::Test::TearDown();
  }

  void Open() {
    cef_window_info_t info{};
    info.windowless_rendering_enabled = 1;
    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    browser::cef::engine::CefString blank("about:blank"), url(server_->Url("/"));
    opener_ = Ref<cef_browser_t>(
        cef_browser_host_create_browser_sync(&info, client_->Get(), blank.get(), &settings, nullptr, nullptr));
    ASSERT_TRUE(opener_);
    Ref<cef_frame_t> frame(opener_->get_main_frame(opener_.get()));
    frame->load_url(frame.get(), url.get());
    ASSERT_TRUE(PumpUntil([&] { return Evaluate(opener_.get(), "String(!!document.getElementById('b'))") == "true"; }))
        << Evaluate(opener_.get(), "location.href");
  }

  // The popup page's answer to expression (strings bare).
  std::string Evaluate(cef_browser_t* browser, const std::string& expression) {
    return engine_test::Evaluate(browser::cef::engine::SessionOf(cef_fakes::Give(browser)), expression);
  }

  bool PumpUntil(const std::function<bool()>& condition, double seconds = 30) {
    return ui_test::PumpUntil(condition, seconds);
  }

  std::unique_ptr<engine_test::PageServer> server_;
  std::unique_ptr<engine_test::Engine> engine_;
  engine_test::TestClient* client_ = nullptr;
  FakeParent parent_{nullptr};
  Ref<cef_browser_t> opener_;
};

TEST_F(PopupWindows, ShowsThePopupPagePlacedAsAskedAndClosesWithIt) {
  Open();
  // The click is the user gesture window.open needs.
  {
    Ref<cef_browser_host_t> host(opener_->get_host(opener_.get()));
    cef_mouse_event_t at{20, 10, EVENTFLAG_LEFT_MOUSE_BUTTON};
    host->send_mouse_click_event(host.get(), &at, MBT_LEFT, 0, 1);
    host->send_mouse_click_event(host.get(), &at, MBT_LEFT, 1, 1);
  }
  ASSERT_TRUE(PumpUntil([&] { return !parent_.created.empty(); }));
  cef_browser_t* popup = parent_.last_created.get();
  Ref<cef_browser_host_t> host(popup->get_host(popup));
  void* handle = host->get_window_handle(host.get());
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(GTK_IS_WINDOW(handle));
  GtkWidget* window = GTK_WIDGET(handle);
  GtkWidget* area = gtk_bin_get_child(GTK_BIN(window));
  ASSERT_NE(area, nullptr);
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));

  // Mapped where and as large as the page asked, with the page's green.
  EXPECT_TRUE(PumpUntil([&] {
    int width = 0, height = 0;
    NativeWindow_GetSize(window, &width, &height);
    return gtk_widget_get_mapped(window) && width == 400 && height == 300 && NativeWindow_GetX(window) == 20 &&
           NativeWindow_GetY(window) == 30;
  }));
  EXPECT_TRUE(PumpUntil([&] { return ScreenPixel(area, 200, 150) == 0x00c800; }))
      << std::hex << ScreenPixel(area, 200, 150);
  EXPECT_EQ(Evaluate(popup, "innerWidth+'x'+innerHeight"), "400x300");

  // Clicks and keys in the window reach the page.
  gdk_events::Click(area, 320, 255);
  EXPECT_TRUE(PumpUntil([&] { return Evaluate(popup, "presses.join(' ')") == "320,255,0"; }))
      << Evaluate(popup, "presses.join(' ')");
  gdk_events::Type(area, GDK_KEY_k);
  EXPECT_TRUE(PumpUntil([&] { return Evaluate(popup, "document.getElementById('i').value") == "k"; }))
      << Evaluate(popup, "document.getElementById('i').value");

  // The page's view follows the window's size.
  gtk_window_resize(GTK_WINDOW(window), 500, 350);
  EXPECT_TRUE(PumpUntil([&] { return Evaluate(popup, "innerWidth+'x'+innerHeight") == "500x350"; }))
      << Evaluate(popup, "innerWidth+'x'+innerHeight");

  // Closing the window closes the browser; the popup client tells its
  // parent, and the window goes.
  gtk_window_close(GTK_WINDOW(window));
  EXPECT_TRUE(PumpUntil([&] { return parent_.closed.size() == 1u && window == nullptr; }));
  EXPECT_EQ(parent_.closed, parent_.created);
  if (window) g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  host.reset();
}

}  // namespace
