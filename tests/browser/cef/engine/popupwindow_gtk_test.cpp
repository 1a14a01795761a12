// ctest-labels: gui
// A popup browser's GTK window over a recording host, without Chromium:
// frames painted at their scale, input, focus, resizes and closes handed
// to the host in the engine's terms.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "browser/cef/engine/paint.h"
#include "browser/cef/engine/popupwindow.h"
#include "tests/browser/cef/cef_fakes.h"
#include "tests/browser/cef/engine/gdk_events.h"
#include "tests/core/ui/ui_test_util.h"

namespace {

using browser::cef::engine::Bitmap;
using browser::cef::engine::PopupWindow;
using cef_fakes::FakeBrowserHost;

// Left half red, right half blue (premultiplied BGRA, opaque).
Bitmap Halves(int width, int height) {
  Bitmap b;
  b.width = width;
  b.height = height;
  b.bgra.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &b.bgra[(static_cast<size_t>(y) * width + x) * 4];
      const bool left = x < width / 2;
      p[0] = left ? 0 : 255;
      p[1] = 0;
      p[2] = left ? 255 : 0;
      p[3] = 255;
    }
  return b;
}

// Without a window manager, so that sizes are exactly those asked for.
class PopupWindowGtk : public ui_test::Test {
 protected:
  void SetUp() override {
    ui_test::Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_ref_ = FakeBrowserHost::Make(&host_);
    window_ = PopupWindow::Create(cef_fakes::Give(host_ref_.get()), 100, 60);
    ASSERT_TRUE(window_);
    window_->Show();
    ASSERT_TRUE(ui_test::PumpUntil([&] { return gtk_widget_get_mapped(Toplevel()) && Area() &&
                                                gtk_widget_get_allocated_width(Area()) == 100; }));
    ui_test::Pump();
  }
  void TearDown() override {
    window_.reset();
    host_ref_.reset();
    ui_test::Test::TearDown();
  }

  GtkWidget* Toplevel() { return GTK_WIDGET(window_->handle()); }
  GtkWidget* Area() { return gtk_bin_get_child(GTK_BIN(Toplevel())); }
  // The host's calls since the last look, without resizes and focus changes.
  std::vector<std::string> Input() {
    ui_test::Pump();
    std::vector<std::string> out;
    for (const std::string& c : host_->calls)
      if (c != "resized" && c.rfind("focus", 0) != 0) out.push_back(c);
    host_->calls.clear();
    return out;
  }

  FakeBrowserHost* host_ = nullptr;
  cef_fakes::Ref<cef_browser_host_t> host_ref_;
  std::unique_ptr<PopupWindow> window_;
};

TEST_F(PopupWindowGtk, PaintsFramesInLogicalPixels) {
  EXPECT_EQ(window_->ViewRect().width, 100);
  EXPECT_EQ(window_->ViewRect().height, 60);
  // A frame at scale 2 has twice the pixels and still fills the window.
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    window_->Paint(Halves(static_cast<int>(100 * scale), static_cast<int>(60 * scale)), scale);
    EXPECT_TRUE(ui_test::PumpUntil([&] {
      return gdk_events::ScreenPixel(Area(), 20, 30) == 0xff0000 && gdk_events::ScreenPixel(Area(), 80, 30) == 0x0000ff;
    }, 10)) << std::hex << gdk_events::ScreenPixel(Area(), 20, 30) << " " << gdk_events::ScreenPixel(Area(), 80, 30);
    // Fill a frame of the other colours first, so that the next scale
    // shows its own paint.
    window_->Paint(Bitmap{1, 1, {0, 255, 0, 255}}, 1.0f);
    EXPECT_TRUE(ui_test::PumpUntil([&] { return gdk_events::ScreenPixel(Area(), 0, 0) == 0x00ff00; }, 10));
  }
}

TEST_F(PopupWindowGtk, HandsMouseInputToTheHost) {
  GtkWidget* area = Area();
  gdk_events::Button(area, GDK_BUTTON_PRESS, 10, 20, 1, 0, 1000);
  gdk_events::Button(area, GDK_BUTTON_RELEASE, 10, 20, 1, GDK_BUTTON1_MASK, 1050);
  // A second press soon after at the same place is a double click; GTK's
  // own double-click event adds nothing.
  gdk_events::Button(area, GDK_BUTTON_PRESS, 11, 21, 1, 0, 1100);
  gdk_events::Button(area, GDK_2BUTTON_PRESS, 11, 21, 1, 0, 1100);
  gdk_events::Button(area, GDK_BUTTON_RELEASE, 11, 21, 1, GDK_BUTTON1_MASK, 1150);
  // Later, or with another button, counting starts again.
  gdk_events::Button(area, GDK_BUTTON_PRESS, 11, 21, 1, 0, 9000);
  gdk_events::Button(area, GDK_BUTTON_PRESS, 30, 40, 3, GDK_CONTROL_MASK, 9010);
  EXPECT_EQ(Input(), (std::vector<std::string>{
                         "click 0 10,20 flags=0 up=0 n=1",
                         "click 0 10,20 flags=16 up=1 n=1",
                         "click 0 11,21 flags=0 up=0 n=2",
                         "click 0 11,21 flags=16 up=1 n=2",
                         "click 0 11,21 flags=0 up=0 n=1",
                         "click 2 30,40 flags=4 up=0 n=1",
                     }));

  struct Wheel {
    GdkScrollDirection direction;
    double dx, dy;
    const char* expected;
  };
  const Wheel wheels[] = {
      {GDK_SCROLL_UP, 0, 0, "wheel 5,6 flags=0 0,120"},
      {GDK_SCROLL_DOWN, 0, 0, "wheel 5,6 flags=0 0,-120"},
      {GDK_SCROLL_LEFT, 0, 0, "wheel 5,6 flags=0 120,0"},
      {GDK_SCROLL_RIGHT, 0, 0, "wheel 5,6 flags=0 -120,0"},
      {GDK_SCROLL_SMOOTH, 0.5, 1.5, "wheel 5,6 flags=0 -60,-180"},
  };
  for (const Wheel& w : wheels) {
    gdk_events::Scroll(area, w.direction, 5, 6, w.dx, w.dy);
    EXPECT_EQ(Input(), std::vector<std::string>{w.expected});
  }
  // A smooth scroll that moves nothing sends nothing.
  gdk_events::Scroll(area, GDK_SCROLL_SMOOTH, 5, 6, 0, 0);
  EXPECT_TRUE(Input().empty());

  gdk_events::Motion(area, 7, 8, GDK_SHIFT_MASK | GDK_BUTTON1_MASK);
  EXPECT_EQ(Input(), std::vector<std::string>{"move 7,8 flags=18"});
}

TEST_F(PopupWindowGtk, HandsKeysToTheHost) {
  GtkWidget* area = Area();
  const std::string a = std::to_string(gdk_events::KeycodeOf(area, GDK_KEY_a));
  const std::string enter = std::to_string(gdk_events::KeycodeOf(area, GDK_KEY_Return));
  struct Case {
    guint keyval;
    guint state;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A raw key-down, the character it types, the key-up.
      {GDK_KEY_a, 0, {"key 0 char=97 code=" + a + " flags=0", "key 3 char=97 code=" + a + " flags=0",
                      "key 2 char=97 code=" + a + " flags=0"}},
      {GDK_KEY_A, GDK_SHIFT_MASK, {"key 0 char=65 code=" + a + " flags=2", "key 3 char=65 code=" + a + " flags=2",
                                   "key 2 char=65 code=" + a + " flags=2"}},
      // A chord with Control is a command: no character.
      {GDK_KEY_a, GDK_CONTROL_MASK, {"key 0 char=97 code=" + a + " flags=4", "key 2 char=97 code=" + a + " flags=4"}},
      {GDK_KEY_Return, 0, {"key 0 char=13 code=" + enter + " flags=0", "key 3 char=13 code=" + enter + " flags=0",
                           "key 2 char=13 code=" + enter + " flags=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyval);
    gdk_events::Type(area, c.keyval, c.state);
    EXPECT_EQ(Input(), c.expected);
  }
}

TEST_F(PopupWindowGtk, ResizesAndClosesThroughTheHost) {
  host_->calls.clear();
  gtk_window_resize(GTK_WINDOW(Toplevel()), 150, 90);
  EXPECT_TRUE(ui_test::PumpUntil([&] { return window_->ViewRect().width == 150 && window_->ViewRect().height == 90; }));
  EXPECT_NE(std::find(host_->calls.begin(), host_->calls.end(), "resized"), host_->calls.end());

  // The user's close asks the page; the window stays until the browser
  // has closed.
  gtk_window_close(GTK_WINDOW(Toplevel()));
  EXPECT_EQ(Input(), std::vector<std::string>{"close force=0"});
  ASSERT_NE(window_->handle(), nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(Toplevel()));

  // Destroyed from elsewhere, the window takes the browser with it.
  gtk_widget_destroy(Toplevel());
  EXPECT_EQ(Input(), std::vector<std::string>{"close force=1"});
  EXPECT_EQ(window_->handle(), nullptr);
  window_->Paint(Halves(2, 2), 1.0f);
}

TEST_F(PopupWindowGtk, GoesWithoutTellingTheHost) {
  GtkWidget* toplevel = Toplevel();
  g_object_add_weak_pointer(G_OBJECT(toplevel), reinterpret_cast<gpointer*>(&toplevel));
  host_->calls.clear();
  window_.reset();
  ui_test::Pump();
  EXPECT_EQ(toplevel, nullptr);
  EXPECT_TRUE(host_->calls.empty());
  // The host's reference went with the window.
  EXPECT_TRUE(host_ref_->base.has_one_ref(&host_ref_->base));
}

}  // namespace
