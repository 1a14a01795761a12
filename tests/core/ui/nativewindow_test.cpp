// ctest-labels: gui
// Window operations on real GtkWindows under Xvfb, checked against what
// xwininfo, wmctrl, xprop, xdpyinfo and xdotool report.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/time.h"
#include "core/ui/linux/nativedock.h"
#include "core/ui/linux/nativeui_internal.h"
#include "core/ui/nativeui.h"
#include "tests/core/test_util.h"
#include "tests/core/ui/ui_test_util.h"

namespace {

using test_util::Shell;
using ui_test::FieldValue;
using ui_test::Hex;
using ui_test::NewWindow;
using ui_test::PropertyNumbers;
using ui_test::PumpUntil;
using ui_test::Xid;

// The -1 values stand for a window that wmctrl does not list, and match none of the expected
// sizes.
struct WmctrlRow {
  int x = -1, y = -1, width = -1, height = -1;
};

// The row of wmctrl -lG for a window: "id desktop x y width height host title".
WmctrlRow Wmctrl(unsigned long id) {
  char wanted[32];
  std::snprintf(wanted, sizeof(wanted), "0x%08lx", id);
  std::istringstream lines(Shell("wmctrl -lG"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string first;
    int desktop = 0;
    WmctrlRow row;
    if (fields >> first >> desktop >> row.x >> row.y >> row.width >> row.height && first == wanted) return row;
  }
  return {};
}

class Windows : public ui_test::WindowManagerTest {};

TEST_F(Windows, MoveSizeAndPositionAgreeWithTheTools) {
  GtkWindow* window = NewWindow("Kethra move probe");
  struct Place {
    int x, y, width, height;
  } places[] = {{100, 120, 320, 240}, {400, 300, 500, 260}, {0, 0, 200, 150}};
  for (const Place& p : places) {
    NativeWindow_Move(window, p.x, p.y);
    NativeWindow_Size(window, p.width, p.height);
    int width = 0, height = 0;
    // A move or resize is only a request, which the window manager carries out later. Pumping
    // until the window reports the new values keeps the tools below from measuring a state in
    // between.
    ASSERT_TRUE(PumpUntil([&] {
      NativeWindow_GetSize(window, &width, &height);
      return NativeWindow_GetX(window) == p.x && NativeWindow_GetY(window) == p.y && width == p.width &&
             height == p.height;
    })) << NativeWindow_GetX(window) << "," << NativeWindow_GetY(window) << " " << width << "x" << height;
    // xwininfo: the content's absolute position and its offset in the frame.
    const std::string info = Shell("xwininfo -id " + Hex(Xid(window)));
    // The position the API works with is the frame's corner, while the size is the content's. With
    // a title bar of 20 pixels, for example, a window moved to y 120 has its content at 140 with
    // an offset of 20, and 140 - 20 gives 120 again.
    const int absX = FieldValue(info, "Absolute upper-left X"), absY = FieldValue(info, "Absolute upper-left Y");
    const int relX = FieldValue(info, "Relative upper-left X"), relY = FieldValue(info, "Relative upper-left Y");
    EXPECT_EQ(absX - relX, p.x) << info;
    EXPECT_EQ(absY - relY, p.y) << info;
    EXPECT_EQ(FieldValue(info, "Width"), p.width);
    EXPECT_EQ(FieldValue(info, "Height"), p.height);
    // wmctrl adds the frame offset to the absolute position once more.
    const WmctrlRow row = Wmctrl(Xid(window));
    // With the same example wmctrl would print 160 for y, and taking off twice the 20 leads back
    // to 120.
    EXPECT_EQ(row.x - 2 * relX, p.x);
    EXPECT_EQ(row.y - 2 * relY, p.y);
    EXPECT_EQ(row.width, p.width);
    EXPECT_EQ(row.height, p.height);
    // The title bar is there: the content sits below the frame's top.
    EXPECT_GT(relY, 0);
  }
}

TEST_F(Windows, FrameOffsetsAreTheWindowManagersExtents) {
  GtkWindow* window = NewWindow("Kethra frame probe");
  std::vector<long> extents;
  // The property appears only once the window manager has framed the window. Until then the list
  // has no four numbers, and indexing it below would go wrong.
  ASSERT_TRUE(PumpUntil([&] {
    extents = PropertyNumbers(Shell("xprop -id " + Hex(Xid(window)) + " _NET_FRAME_EXTENTS"));
    return extents.size() == 4;
  }));
  // _NET_FRAME_EXTENTS gives its numbers in the order left, right, top, bottom.
  const long left = extents[0], right = extents[1], top = extents[2], bottom = extents[3];
  int dw = -1, dh = -1;
  ASSERT_TRUE(PumpUntil([&] {
    NativeWindow_GetFrameOffset(window, 300, 200, &dw, &dh);
    // The offset is what the frame adds to the content in total, so both sides count for the
    // width, and top and bottom for the height.
    return dw == left + right && dh == top + bottom;
  })) << dw << "x" << dh;
  int x = 5, y = 6, width = 300, height = 200;
  // The values are changed in place. Only the height grows by the frame; the width stays at 300
  // and the position is not touched, unlike the offset above, which also has a width part.
  EXPECT_TRUE(NativeWindow_AdjustWindowSize(window, &x, &y, &width, &height));
  EXPECT_EQ(height, 200 + top + bottom);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(y, 6);
  // Without a title bar nothing is added.
  NativeWindow_SetFrame(window, core::native_frame::kBorderless);
  // Waits for the window manager to drop the frame, since the old extents could otherwise still be
  // added below.
  ASSERT_TRUE(PumpUntil([&] {
    return PropertyNumbers(Shell("xprop -id " + Hex(Xid(window)) + " _NET_FRAME_EXTENTS")) ==
           std::vector<long>{0, 0, 0, 0};
  }));
  // Put back by hand because the first call left the enlarged height in it.
  height = 200;
  EXPECT_TRUE(NativeWindow_AdjustWindowSize(window, &x, &y, &width, &height));
  EXPECT_EQ(height, 200);
  EXPECT_TRUE(NativeWindow_GetFrameOffset(window, 300, 200, &dw, &dh));
  EXPECT_EQ(dw, 0);
  EXPECT_EQ(dh, 0);
}

TEST_F(Windows, FrameStyles) {
  // The window is not shown here: only the settings that the frame value leaves on the widget are
  // checked.
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A value is a style in the low bits plus 4 for resizable. Popup (2) reads back as borderless
  // (1), so 2 becomes 1 and 6 becomes 5, while the 4 is kept as it was set.
  struct Case {
    int value;
    int frame;
    bool decorated;
  } cases[] = {{0, 0, true}, {4, 4, true}, {1, 1, false}, {5, 5, false}, {2, 1, false}, {6, 5, false}};
  for (const Case& c : cases) {
    EXPECT_TRUE(NativeWindow_SetFrame(widget, c.value));
    EXPECT_EQ(NativeWindow_GetFrame(widget), c.frame) << c.value;
    EXPECT_EQ(static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(widget))), c.decorated) << c.value;
    EXPECT_TRUE(gtk_window_get_deletable(GTK_WINDOW(widget)));
    EXPECT_EQ(NativeWindow_GetResizable(widget), (c.value & 4) != 0);
    // Only a borderless window paints its own (clear) background.
    EXPECT_EQ(static_cast<bool>(gtk_widget_get_app_paintable(widget)), (c.value & 3) == 1) << c.value;
  }
  // The last row left the frame at 5. Setting resizable again keeps that, and clearing it takes
  // off just the 4, so the borderless part remains.
  NativeWindow_SetResizable(widget, true);
  EXPECT_EQ(NativeWindow_GetFrame(widget), 5);
  NativeWindow_SetResizable(widget, false);
  EXPECT_EQ(NativeWindow_GetFrame(widget), 1);
  gtk_widget_destroy(widget);
}

TEST_F(Windows, MinimizeMaximizeRestoreHideShowClose) {
  GtkWindow* window = NewWindow("Kethra state probe");
  // Taken once and used throughout: hiding and showing again unmaps and maps the same X window, so
  // the id stays valid.
  const std::string id = Hex(Xid(window));
  EXPECT_TRUE(NativeWindow_IsVisible(window));
  NativeWindow_Minimize(window);
  ASSERT_TRUE(PumpUntil([&] { return NativeWindow_IsMinimized(window); }));
  // A minimized window does not count as visible, which is why the wait after the restore asks for
  // both.
  EXPECT_FALSE(NativeWindow_IsVisible(window));
  EXPECT_NE(Shell("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_HIDDEN"), std::string::npos);
  NativeWindow_Restore(window);
  ASSERT_TRUE(PumpUntil([&] { return !NativeWindow_IsMinimized(window) && NativeWindow_IsVisible(window); }));
  NativeWindow_Maximize(window);
  ASSERT_TRUE(PumpUntil([&] { return NativeWindow_IsMaximized(window); }));
  EXPECT_NE(Shell("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos);
  NativeWindow_Hide(window);
  // Both the API's answer and GTK's mapped state have to turn before xwininfo is asked about the X
  // window.
  ASSERT_TRUE(PumpUntil([&] { return !NativeWindow_IsVisible(window) && !gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  EXPECT_NE(Shell("xwininfo -id " + id).find("IsUnMapped"), std::string::npos);
  NativeWindow_Show(window);
  ASSERT_TRUE(PumpUntil([&] { return Shell("xwininfo -id " + id).find("IsViewable") != std::string::npos; }));
  EXPECT_TRUE(NativeWindow_IsVisible(window));
  // Closing asks the window; a plain window goes.
  GtkWidget* gone = GTK_WIDGET(window);
  // GTK sets gone to null when the window is finalized. This is the only way to see its end, as
  // window itself is then a dangling pointer and must not be used.
  g_object_add_weak_pointer(G_OBJECT(gone), reinterpret_cast<gpointer*>(&gone));
  NativeWindow_Close(window);
  ASSERT_TRUE(PumpUntil([&] { return gone == nullptr; }));
}

TEST_F(Windows, CenterOverAnotherWindow) {
  GtkWindow* other = NewWindow("Kethra centre other", 600, 400);
  NativeWindow_Move(other, 100, 100);
  ASSERT_TRUE(PumpUntil([&] { return NativeWindow_GetX(other) == 100 && NativeWindow_GetY(other) == 100; }));
  // The other window is 600 by 400 at (100, 100). A size of 200 by 100 gives 100 + (600 - 200) / 2
  // = 300 and 100 + (400 - 100) / 2 = 250. With 201 by 101 the halves of 399 and 299 are cut to
  // 199 and 149, which gives 299 and 249.
  struct Case {
    int width, height, x, y;
  } cases[] = {{200, 100, 300, 250}, {201, 101, 299, 249}, {801, 501, 0, 50}};
  // The last: (600 - 801) / 2 = -100 and (400 - 501) / 2 = -50, rounded toward zero.
  cases[2].x = 100 - 100;
  cases[2].y = 100 - 50;
  GtkWindow* window = NewWindow("Kethra centre probe", 200, 100);
  for (const Case& c : cases) {
    NativeWindow_Size(window, c.width, c.height);
    // The position is worked out from the window's size, so the resize has to have arrived before
    // the window is centred.
    ASSERT_TRUE(PumpUntil([&] {
      int w = 0, h = 0;
      NativeWindow_GetSize(window, &w, &h);
      return w == c.width && h == c.height;
    }));
    NativeWindow_Center(window, other);
    EXPECT_TRUE(PumpUntil([&] { return NativeWindow_GetX(window) == c.x && NativeWindow_GetY(window) == c.y; }))
        << c.width << ": " << NativeWindow_GetX(window) << "," << NativeWindow_GetY(window);
  }
  // Alone, it is centred on the work area (here the whole screen).
  NativeWindow_Size(window, 300, 200);
  ASSERT_TRUE(PumpUntil([&] {
    int w = 0;
    // Null is accepted for a dimension that is not wanted.
    NativeWindow_GetSize(window, &w, nullptr);
    return w == 300;
  }));
  int dw = 0, dh = 0;
  NativeWindow_GetFrameOffset(window, 300, 200, &dw, &dh);
  NativeWindow_Center(window, nullptr);
  EXPECT_TRUE(PumpUntil([&] {
    // Here the frame counts as part of the window: its share comes off the free space before that
    // is halved, on a screen of 1280 by 800.
    return NativeWindow_GetX(window) == (1280 - 300 - dw) / 2 && NativeWindow_GetY(window) == (800 - 200 - dh) / 2;
  })) << NativeWindow_GetX(window) << "," << NativeWindow_GetY(window);
}

TEST_F(Windows, MinimumSizeGoesToTheSizeHints) {
  GtkWindow* window = NewWindow("Kethra minimum probe");
  // The two setters are separate calls but end up in one size hint, so setting one must not reset
  // the other; the change to 350 below checks this.
  NativeWindow_SetMinimumWidth(window, 400);
  NativeWindow_SetMinimumHeight(window, 300);
  const std::string id = Hex(Xid(window));
  ASSERT_TRUE(PumpUntil([&] {
    return Shell("xprop -id " + id + " WM_NORMAL_HINTS").find("minimum size: 400 by 300") != std::string::npos;
  })) << Shell("xprop -id " + id + " WM_NORMAL_HINTS");
  // One dimension replaced, the other kept.
  NativeWindow_SetMinimumWidth(window, 350);
  ASSERT_TRUE(PumpUntil([&] {
    return Shell("xprop -id " + id + " WM_NORMAL_HINTS").find("minimum size: 350 by 300") != std::string::npos;
  }));
  // A size below the minimum is raised to it: 100 by 100 becomes 350 by 300.
  NativeWindow_Size(window, 100, 100);
  EXPECT_TRUE(PumpUntil([&] {
    int w = 0, h = 0;
    NativeWindow_GetSize(window, &w, &h);
    return w == 350 && h == 300;
  }));
}

TEST_F(Windows, TitlesAndViews) {
  GtkWindow* window = NewWindow("first");
  // Characters outside ASCII show that the title keeps its UTF-8 on the way to the X server and
  // back.
  const char* title = "Kethra \u2013 \u00fcn\u00efcode";
  EXPECT_TRUE(NativeWindow_SetTitle(window, title));
  EXPECT_EQ(NativeWindow_GetTitle(window), title);
  EXPECT_TRUE(PumpUntil([&] {
    // xdotool ends its output with a line break, which the comparison has to include.
    return Shell("xdotool getwindowname " + std::to_string(Xid(window))) == std::string(title) + "\n";
  }));
  // A view stands for its window.
  GtkWidget* view = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  EXPECT_EQ(NativeWindow_GetTitle(view), title);
  // The move is asked of the view and carried out on the window around it. The position can then
  // be read from either.
  NativeWindow_Move(view, 222, 111);
  EXPECT_TRUE(PumpUntil([&] { return NativeWindow_GetX(window) == 222 && NativeWindow_GetY(view) == 111; }));
  // A view outside any window has none of it.
  GtkWidget* loose = gtk_label_new("loose");
  // A new widget has only a floating reference, and no container takes this one over. Sinking it
  // gives the test a reference of its own, which it drops at the end.
  g_object_ref_sink(loose);
  EXPECT_EQ(NativeWindow_GetTitle(loose), "");
  EXPECT_EQ(NativeWindow_GetX(loose), 0);
  EXPECT_EQ(NativeWindow_GetFrame(loose), 0);
  // A setter without a window does nothing and still returns true, whereas GetSize returns false
  // and writes 0 over the -1.
  EXPECT_TRUE(NativeWindow_SetTitle(loose, "ignored"));
  int w = -1;
  EXPECT_FALSE(NativeWindow_GetSize(loose, &w, nullptr));
  EXPECT_EQ(w, 0);
  g_object_unref(loose);
}

class Screen : public ui_test::Test {};

TEST_F(Screen, ScreenInfoAgreesWithXdpyinfo) {
  NativeScreenInfo info{};
  ASSERT_TRUE(NativeWindow_GetScreenInfo(nullptr, &info));
  EXPECT_EQ(info.x, 0);
  EXPECT_EQ(info.y, 0);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 800);
  // No panels: the work area is the whole screen.
  EXPECT_EQ(info.workArea.width, 1280);
  EXPECT_EQ(info.workArea.height, 800);
  EXPECT_TRUE(info.primary);
  EXPECT_EQ(info.scaleFactor, 1.0);
  const std::string dpy = Shell("xdpyinfo");
  const size_t at = dpy.find("resolution:");
  ASSERT_NE(at, std::string::npos);
  int dpiX = 0, dpiY = 0;
  // xdpyinfo prints the value as two numbers joined by an x, so both have to be read before they
  // can be compared.
  ASSERT_EQ(std::sscanf(dpy.c_str() + at, "resolution: %dx%d", &dpiX, &dpiY), 2);
  EXPECT_EQ(info.dpiX, dpiX);
  EXPECT_EQ(info.dpiY, dpiY);
  // A window's screen is the same one.
  GtkWindow* window = NewWindow("Kethra screen probe");
  // The same call with a window in place of null has to lead to the same screen.
  NativeScreenInfo mine{};
  ASSERT_TRUE(NativeWindow_GetScreenInfo(window, &mine));
  EXPECT_EQ(mine.width, info.width);
  EXPECT_EQ(mine.dpiX, info.dpiX);
  test_util::Root root;
  NativeScreenInfo_CopyToDictionary(&mine, root);
  int32_t width = 0;
  EXPECT_TRUE(Dictionary_GetInt32ByPath(root, "workAreaSize.width", &width));
  EXPECT_EQ(width, 1280);
}

TEST_F(Screen, MouseFollowsXdotool) {
  // In a screen of 1280 by 800 the last column is 1279 and the last row 799, so the second and
  // third points lie on the right and bottom edges.
  struct Point {
    int x, y;
  } points[] = {{123, 456}, {1279, 0}, {640, 799}};
  for (const Point& p : points) {
    Shell("xdotool mousemove " + std::to_string(p.x) + " " + std::to_string(p.y));
    EXPECT_TRUE(PumpUntil([&] { return NativeMouse_GetX() == p.x && NativeMouse_GetY() == p.y; }))
        << NativeMouse_GetX() << "," << NativeMouse_GetY();
  }
}

// The starting value is replaced before the clock is put in place.
double g_now = 500;
double TestClock() { return g_now; }

TEST_F(Screen, TheDockTileBecomesTheWindowsIcon) {
  // The clock goes on from the real one, which the tile started with.
  g_now = Time_GetCurrent();
  Time_CurrentOverride(TestClock);
  GtkWindow* window = NewWindow("Kethra icon probe");
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
  // The colour is written as RGBA, so this is opaque blue, which the pixel check below finds again
  // in the third channel.
  gdk_pixbuf_fill(icon, 0x0000ffff);
  EXPECT_TRUE(NativeWindow_SetBigIcon(window, icon));
  void* got = nullptr;
  EXPECT_TRUE(NativeWindow_GetDefaultIcon(window, &got));
  EXPECT_EQ(got, icon);
  // The test drops its reference while the tile has yet to draw the icon, so SetBigIcon has to
  // have kept one of its own.
  g_object_unref(icon);
  EXPECT_TRUE(core::ui::DockTile()->Dirty());
  NativeTaskbar_SetProgress(window, 50);
  // The refresh goes by the clock, so a second is added by hand before it instead of waiting.
  g_now += 1;
  NativeTaskbar_Refresh();
  // The list is new and freed by the caller, but the pixbufs in it still belong to GTK, so
  // g_list_free is called without releasing them.
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_NE(icons, nullptr);
  GdkPixbuf* drawn = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(drawn), NativeDockTileView::kSize);
  // Blue icon above, the bar's fill colour at its left half.
  const guchar* pixels = gdk_pixbuf_get_pixels(drawn);
  const int stride = gdk_pixbuf_get_rowstride(drawn);
  const int channels = gdk_pixbuf_get_n_channels(drawn);
  // A pixel lies at row * stride + column * channels. The stride has to come from the pixbuf
  // because rows can be padded. This is column 10 of row 10, in the icon; the next is column 20 of
  // row 120, which at 50 percent lies in the filled half of a bar across 128 pixels.
  const guchar* top = pixels + 10 * stride + 10 * channels;
  const guchar* bar = pixels + 120 * stride + 20 * channels;
  EXPECT_EQ(top[2], 255);
  EXPECT_EQ(bar[0], 30);
  EXPECT_EQ(bar[1], 104);
  g_list_free(icons);
  // The window shows it.
  EXPECT_TRUE(PumpUntil([&] {
    return Shell("xprop -id " + Hex(Xid(window)) + " _NET_WM_ICON").find("Icon (128 x 128)") != std::string::npos;
  }));
  // Nothing left to show: no icon.
  NativeWindow_SetBigIcon(window, nullptr);
  NativeTaskbar_SetProgress(window, -2);
  // The clock stands still between the steps, so the second refresh needs a step of its own.
  g_now += 1;
  NativeTaskbar_Refresh();
  EXPECT_EQ(gtk_window_get_default_icon_list(), nullptr);
  EXPECT_EQ(gtk_window_get_icon(window), nullptr);
  // The override holds for the whole process, and without this later tests would run on a clock
  // that no longer moves.
  Time_CurrentOverride(nullptr);
}

}  // namespace
