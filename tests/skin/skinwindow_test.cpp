// ctest-labels: gui
// Skin windows on Xvfb and openbox with a fake browser host: the
// configuration, a painted frame seen by the X tools, resizes against the
// limits, page-driven moves, frame events from script calls and from the
// window manager, the state machine, the close sequence and the load
// time-out.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/log.h"
#include "skin/linux/skinwindowview.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinwindow_internal.h"
#include "tests/core/test_util.h"
#include "tests/skin/skinwindow_test_util.h"

namespace {

// Drives skin windows through their C-style calls and checks the results from three sides: the
// getters, the script events a Recorder gathers, and what outside X tools report or do. Window
// changes pass through the X server and the window manager, so the tests poll with PumpUntil, Wait
// or SizeIs for what should happen and use Settle before checking that something did not.
// FakeBrowser logs calls to the browser host as strings in shared static state, and time-outs are
// crossed by advancing the shared test clock g_now. Googletest owns the environment registered
// here and deletes it, so nothing else may.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

using skinwindow_test::FakeBrowser;
using skinwindow_test::PumpUntil;
using skinwindow_test::Script;
using skinwindow_test::Settle;
using skinwindow_test::Wait;
using skinwindow_test::Window;
using test_util::Shell;

// The handle is an untyped pointer, and this cast is unchecked, so it fits only handles made by
// the skin window code. It serves to read fields of the record directly, as the aspect ratio is
// below.
SkinWindowStruct* Record(Window& window) { return static_cast<SkinWindowStruct*>(window.handle()); }

// The -1 defaults mark a window that was not found, so a comparison with a real width or height
// fails instead of passing by chance.
struct Row {
  int x = -1, y = -1, width = -1, height = -1;
};

// The row of wmctrl -lG for the window.
Row Wmctrl(const std::string& xid) {
  // Base 16 accepts the 0x prefix. Going through a number evens out the padding: 0x1a00003 becomes
  // 0x01a00003, the eight-digit form wmctrl prints, so the text comparison below can match.
  unsigned long id = std::stoul(xid, nullptr, 16);
  char wanted[32];
  std::snprintf(wanted, sizeof(wanted), "0x%08lx", id);
  std::istringstream lines(Shell("wmctrl -lG"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string first;
    int desktop = 0;
    Row row;
    // The host name and title that follow the geometry are left unread, so spaces in a title do no
    // harm. A line that does not parse is skipped.
    if (fields >> first >> desktop >> row.x >> row.y >> row.width >> row.height && first == wanted) return row;
  }
  return {};
}

// Polls, because a resize is a request to the X server and the new size arrives later as an event.
// Returns false if the size is not reached within the limit, so callers can assert on it.
bool SizeIs(Window& window, int width, int height) {
  return PumpUntil([&] {
    int w = 0, h = 0;
    SkinWindow_GetSize(window.handle(), &w, &h);
    return w == width && h == height;
  }, 15);
}

// Adds nothing to the shared fixture but the suite name. The tests below that need no window use
// plain TEST under other suite names.
class SkinWindows : public skinwindow_test::Test {};

TEST_F(SkinWindows, ConfigurationGivesLimitsAndFrames) {
  // Each row gives a configuration and the values it must end up as. Minimums below 1 are raised
  // to 1. A maximum of 0 means no limit, and one below the minimum is lifted to it: maxWidth 100
  // against the default minimum of 600 gives 600. A ratio with height 0 yields its width, 16,
  // rather than a division by zero. Frame styles ignore case, and an unknown one falls back to
  // Normal.
  struct Case {
    const char* json;
    int min_width, min_height, max_width, max_height;
    double aspect;
    const char* frame;
    bool resizable;
  } cases[] = {
      {"{}", 600, 400, 0, 0, 0, "Normal", false},
      {R"({"minWidth": 0, "minHeight": -3})", 1, 1, 0, 0, 0, "Normal", false},
      {R"({"maxWidth": 100, "maxHeight": 0})", 600, 400, 600, 0, 0, "Normal", false},
      {R"({"aspectRatio": {"width": 16, "height": 0}})", 600, 400, 0, 0, 16, "Normal", false},
      {R"({"aspectRatio": 1.5})", 600, 400, 0, 0, 1.5, "Normal", false},
      {R"({"windowFrame": "POPUP"})", 600, 400, 0, 0, 0, "Popup", false},
      {R"({"windowFrame": "Frameless"})", 600, 400, 0, 0, 0, "Normal", false},
      {R"({"windowFrame": {"style": "Borderless", "resizable": true}})", 600, 400, 0, 0, 0, "Borderless", true},
  };
  for (const Case& c : cases) {
    Window window(c.json);
    EXPECT_EQ(SkinWindow_GetMinWidth(window.handle()), c.min_width) << c.json;
    EXPECT_EQ(SkinWindow_GetMinHeight(window.handle()), c.min_height) << c.json;
    EXPECT_EQ(SkinWindow_GetMaxWidth(window.handle()), c.max_width) << c.json;
    EXPECT_EQ(SkinWindow_GetMaxHeight(window.handle()), c.max_height) << c.json;
    // The ratio is read from the record itself, as a double, since 1.5 must survive unrounded.
    EXPECT_DOUBLE_EQ(Record(window)->aspect_ratio, c.aspect) << c.json;
    EXPECT_EQ(SkinWindow_GetWindowFrame(window.handle()), c.frame) << c.json;
    EXPECT_EQ(SkinWindow_GetWindowResizable(window.handle()), c.resizable) << c.json;
    // A new window stays in state 0 until SkinWindow_Process moves it on.
    EXPECT_EQ(skin::internal::SkinWindow_GetState(window.handle()), 0);
  }
}

TEST_F(SkinWindows, TitleIsDecodedAndHiddenUntilShown) {
  // In the raw string the \n reaches the JSON parser as an escape and becomes a real line break.
  // The title drops it without putting a space there, hence "friendslauncher", while the entity
  // turns into a plain ampersand.
  Window window(R"({"title": "Kethra &amp; friends\nlauncher"})");
  EXPECT_EQ(SkinWindow_GetTitle(window.handle()), "Kethra & friendslauncher");
  EXPECT_FALSE(SkinWindow_IsVisible(window.handle()));
  // The browser is embedded when the window is created, even though the window is still hidden.
  EXPECT_TRUE(FakeBrowser::Count("Embed"));
  Window shown(R"({"visible": true})");
  EXPECT_TRUE(SkinWindow_IsVisible(shown.handle()));
}

// A frame of four coloured quadrants: what the view draws is what X shows.
TEST_F(SkinWindows, PaintsTheFrameOfTheViewCallback) {
  Window window;
  script_test::Recorder events("SkinWindow", window.id());
  window.Show();
  // The frame below is built for exactly 600 x 400, so the window must have that size before the
  // frame is handed over.
  ASSERT_TRUE(SizeIs(window, 600, 400));
  ASSERT_NE(FakeBrowser::last, nullptr);
  // The view registers this callback with the host. Calling it by hand plays the part of a browser
  // that has finished drawing.
  ASSERT_NE(FakeBrowser::last->callback, nullptr);
  const int width = 600, height = 400;
  std::vector<unsigned char> pixels(width * height * 4);
  // BGRA: red, green, blue and white quadrants.
  const unsigned char colours[4][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The two comparisons form an index from 0 to 3: x = 500, y = 100 gives 0 * 2 + 1 = 1,
      // green, and x = 100, y = 300 gives 1 * 2 + 0 = 2, blue.
      const unsigned char* c = colours[(y >= height / 2) * 2 + (x >= width / 2)];
      std::copy(c, c + 4, &pixels[(y * width + x) * 4]);
    }
  // The length is in bytes, four for each pixel: 600 * 400 * 4 = 960000.
  ASSERT_TRUE(FakeBrowser::last->callback(FakeBrowser::last->user, pixels.data(), static_cast<int>(pixels.size()),
                                          width, height));
  // The event tells that the view took the frame. The pause after it leaves time for the drawing
  // to reach the screen before the screenshot.
  ASSERT_TRUE(Wait(events, "ViewChange"));
  Settle(50);

  const std::string info = Shell("xwininfo -id " + window.xid());
  EXPECT_EQ(ui_test::FieldValue(info, "Width"), 600);
  EXPECT_EQ(ui_test::FieldValue(info, "Height"), 400);
  const Row row = Wmctrl(window.xid());
  EXPECT_EQ(row.width, 600);
  EXPECT_EQ(row.height, 400);

  // These are the root coordinates of the window's own area, inside any frame the window manager
  // adds, so a probe at left + x, top + y hits pixel x, y of the painted frame.
  const int left = ui_test::FieldValue(info, "Absolute upper-left X");
  const int top = ui_test::FieldValue(info, "Absolute upper-left Y");
  test_util::TempDir dir;
  const std::string shot = dir.Path("root.png");
  // Capturing the root window rather than this one proves that the pixels are really on the
  // screen.
  Shell("import -window root " + shot);
  // One point well inside each quadrant, so a small offset at the edges cannot change the colour
  // read. Red and blue would be swapped here if the view took BGRA for RGBA.
  struct Probe {
    int x, y;
    const char* colour;
  } probes[] = {{100, 100, "srgb(255,0,0)"}, {500, 100, "srgb(0,255,0)"}, {100, 300, "srgb(0,0,255)"},
                {500, 300, "srgb(255,255,255)"}};
  for (const Probe& p : probes) {
    const std::string pixel = Shell("convert " + shot + " -format '%[pixel:p{" + std::to_string(left + p.x) + "," +
                                    std::to_string(top + p.y) + "}]' info:");
    EXPECT_NE(pixel.find(p.colour), std::string::npos) << p.x << "," << p.y << " " << pixel;
  }
}

TEST_F(SkinWindows, UserResizesStopAtTheLimits) {
  Window window(R"({"windowFrame": "Resizable", "minWidth": 400, "minHeight": 300,
                   "maxWidth": 700, "maxHeight": 500})");
  script_test::Recorder events("SkinWindow", window.id());
  window.Show();
  // The window opens at its minimum size when the configuration names one, here 400 x 300 instead
  // of the default 600 x 400.
  ASSERT_TRUE(SizeIs(window, 400, 300));
  // One request below both limits, one above both and one between them. Width and height are
  // clamped separately, and 550 x 450 passes unchanged.
  struct Case {
    int width, height, expect_width, expect_height;
  } cases[] = {{200, 100, 400, 300}, {1000, 900, 700, 500}, {550, 450, 550, 450}};
  for (const Case& c : cases) {
    Shell("xdotool windowsize " + window.xid() + " " + std::to_string(c.width) + " " + std::to_string(c.height));
    EXPECT_TRUE(SizeIs(window, c.expect_width, c.expect_height)) << c.width << "x" << c.height;
  }
  ASSERT_TRUE(Wait(events, "Size"));
  // The last Size event belongs to the last row. xdotool resizes from outside the program, so the
  // event counts as coming from the frame.
  const auto* size = events.Last("Size");
  EXPECT_EQ(size->Bool("frameNotification"), true);
  EXPECT_EQ(size->Int("width"), 550);
  EXPECT_EQ(size->Int("height"), 450);
}

TEST_F(SkinWindows, UserResizesKeepTheAspectRatio) {
  Window window(R"({"windowFrame": "Resizable", "minWidth": 200, "minHeight": 100, "aspectRatio": 2})");
  window.Show();
  // The request has a ratio of about 2.67, so it cannot be granted as it stands and one side has
  // to give way.
  Shell("xdotool windowsize " + window.xid() + " 800 300");
  ASSERT_TRUE(PumpUntil([&] {
    int w = 0, h = 0;
    SkinWindow_GetSize(window.handle(), &w, &h);
    return w != 600 || h != 400;
  }, 15));
  Settle(20);
  int w = 0, h = 0;
  SkinWindow_GetSize(window.handle(), &w, &h);
  // Whole pixels rarely hit a ratio exactly, so a small tolerance is allowed: 801 x 400 would give
  // 2.0025.
  EXPECT_NEAR(static_cast<double>(w) / h, 2.0, 0.02) << w << "x" << h;
}

TEST_F(SkinWindows, ScriptResizesReportFrameNotificationFalse) {
  Window window(R"({"windowFrame": "Resizable"})");
  script_test::Recorder events("SkinWindow", window.id());
  window.Show();
  // A negative side is refused with false, before the valid call whose events are checked.
  EXPECT_FALSE(SkinWindow_SetSize(window.handle(), -1, 500));
  ASSERT_TRUE(SkinWindow_SetSize(window.handle(), 700, 450));
  ASSERT_TRUE(SizeIs(window, 700, 450));
  ASSERT_TRUE(Wait(events, "Size"));
  EXPECT_EQ(events.Last("Size")->Bool("frameNotification"), false);
  EXPECT_EQ(events.Last("Size")->Int("width"), 700);
  // The host learns the view's size.
  EXPECT_TRUE(PumpUntil([] { return FakeBrowser::Count("SetSize 700 450"); }));

  // The same size again reports nothing.
  const int sizes = events.Count("Size");
  SkinWindow_SetSize(window.handle(), 700, 450);
  // An event that must not come cannot be waited for, so the loop runs for a while to give a stray
  // one the chance to show up.
  Settle(50);
  EXPECT_EQ(events.Count("Size"), sizes);
}

TEST_F(SkinWindows, PageDrivenMoveFollowsTheDrag) {
  Window window(R"({"windowFrame": "Borderless"})");
  script_test::Recorder events("SkinWindow", window.id());
  window.Show();
  // A known origin makes the later positions plain sums of origin and pointer movement.
  SkinWindow_SetOrigin(window.handle(), 100, 100);
  ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetX(window.handle()) == 100; }));
  Settle(20);
  Shell("xdotool mousemove 300 200 mousedown 1");
  Settle(10);
  // The button is already down, as it would be when a page starts a drag. BeginMove is fired
  // inside this call, so its count is checked without waiting, and it carries the pointer's screen
  // position.
  ASSERT_TRUE(SkinWindow_BeginMove(window.handle()));
  ASSERT_EQ(events.Count("BeginMove"), 1);
  EXPECT_EQ(events.Last("BeginMove")->Int("x"), 300);
  EXPECT_EQ(events.Last("BeginMove")->Int("y"), 200);
  Shell("xdotool mousemove 340 230");
  // The pointer went 40 to the right, so x goes from 100 to 140. Waiting for this with the button
  // still held proves that the window follows during the drag and not just at its end.
  ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetX(window.handle()) == 140; }));
  Shell("xdotool mousemove 380 260 mouseup 1");
  ASSERT_TRUE(Wait(events, "EndMove"));
  const auto* end = events.Last("EndMove");
  // EndMove repeats the starting point and gives the whole distance as deltas: 380 - 300 = 80 and
  // 260 - 200 = 60. The window ends at 100 + 80 = 180 and 100 + 60 = 160.
  EXPECT_EQ(end->Int("x"), 300);
  EXPECT_EQ(end->Int("y"), 200);
  EXPECT_EQ(end->Int("deltaX"), 80);
  EXPECT_EQ(end->Int("deltaY"), 60);
  EXPECT_TRUE(PumpUntil([&] { return SkinWindow_GetX(window.handle()) == 180 && SkinWindow_GetY(window.handle()) == 160; }));
  ASSERT_TRUE(Wait(events, "Move"));
  // Moves during a drag count as the frame's, although a script call began the drag.
  EXPECT_EQ(events.Last("Move")->Bool("frameNotification"), true);
}

// The pointer's movement sizes the content, within the limits and the ratio.
TEST_F(SkinWindows, PageDrivenResizeKeepsLimitsAndRatio) {
  // Sizes start from the minimum. In the first row 400 + 300 = 700 is cut to 500 and 300 + 50 =
  // 350 stands, having no maximum. In the second, 300 x 200 is raised back to 400 x 300. In the
  // third, 100 * 2 = 200 beats 10, so the height becomes 200 + 100 = 300 and the width 300 * 2 =
  // 600.
  struct Case {
    const char* json;
    int dx, dy;
    int width, height;
  } cases[] = {
      {R"({"windowFrame": "Borderless", "minWidth": 400, "minHeight": 300, "maxWidth": 500})", 300, 50, 500, 350},
      {R"({"windowFrame": "Borderless", "minWidth": 400, "minHeight": 300})", -100, -100, 400, 300},
      // Vertical movement times the ratio exceeds the horizontal: the width follows the height.
      {R"({"windowFrame": "Borderless", "minWidth": 400, "minHeight": 200, "aspectRatio": 2})", 10, 100, 600, 300},
  };
  for (const Case& c : cases) {
    Window window(c.json);
    window.Show();
    SkinWindow_SetOrigin(window.handle(), 50, 50);
    // The origin must have settled before the drag begins, or a late move could mix with the
    // resize.
    ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetX(window.handle()) == 50; }));
    Settle(10);
    Shell("xdotool mousemove 300 300 mousedown 1");
    Settle(10);
    SkinWindow_BeginSize(window.handle());
    Shell("xdotool mousemove " + std::to_string(300 + c.dx) + " " + std::to_string(300 + c.dy) + " mouseup 1");
    EXPECT_TRUE(SizeIs(window, c.width, c.height)) << c.json << " " << SkinWindow_GetWidth(window.handle()) << "x"
                                                    << SkinWindow_GetHeight(window.handle());
  }
}

TEST_F(SkinWindows, WithoutCanMoveADragAndCentringMoveNothing) {
  Window window(R"({"windowFrame": "Borderless"})");
  window.Show();
  const int x = SkinWindow_GetX(window.handle());
  const int y = SkinWindow_GetY(window.handle());
  SkinWindow_SetCanMove(window.handle(), false);
  // The refusal is reported at once, so no waiting is needed.
  EXPECT_FALSE(SkinWindow_Center(window.handle()));
  Shell("xdotool mousemove 300 200 mousedown 1");
  SkinWindow_BeginMove(window.handle());
  Shell("xdotool mousemove 360 260");
  // The pause comes while the button is still held, so a wrongly started drag would have time to
  // move the window before the release ends it.
  Settle(30);
  Shell("xdotool mouseup 1");
  Settle(30);
  EXPECT_EQ(SkinWindow_GetX(window.handle()), x);
  EXPECT_EQ(SkinWindow_GetY(window.handle()), y);
}

TEST_F(SkinWindows, CentreUsesTheWholeScreen) {
  Window window(R"({"windowFrame": "Borderless"})");
  window.Show();
  // Starting in the corner makes sure that the centred position is the work of SkinWindow_Center
  // and not where the window was first placed.
  SkinWindow_SetOrigin(window.handle(), 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return SkinWindow_GetX(window.handle()) == 0; }));
  // Half of what is left over on each axis: (1280 - 600) / 2 = 340 and (800 - 400) / 2 = 200.
  ASSERT_TRUE(SkinWindow_Center(window.handle()));
  // 1280 x 800 screen, 600 x 400 content.
  EXPECT_TRUE(PumpUntil([&] { return SkinWindow_GetX(window.handle()) == 340 && SkinWindow_GetY(window.handle()) == 200; }))
      << SkinWindow_GetX(window.handle()) << "," << SkinWindow_GetY(window.handle());
}

// Frame events tell script calls (false) from the window manager's (true).
TEST_F(SkinWindows, MaximizeMinimizeAndRestoreFromScriptAndWindowManager) {
  Window window(R"({"windowFrame": "Resizable"})");
  script_test::Recorder events("SkinWindow", window.id());
  window.Show();
  void* h = window.handle();

  SkinWindow_Maximize(h);
  ASSERT_TRUE(Wait(events, "Maximize"));
  EXPECT_EQ(events.Last("Maximize")->Bool("frameNotification"), false);
  EXPECT_TRUE(SkinWindow_IsMaximized(h));
  ASSERT_TRUE(SkinWindow_Restore(h));
  ASSERT_TRUE(Wait(events, "Restore"));
  EXPECT_EQ(events.Last("Restore")->Bool("frameNotification"), false);
  // Restoring brings back the size from before the maximize, not just the normal state.
  EXPECT_TRUE(SizeIs(window, 600, 400));
  EXPECT_FALSE(SkinWindow_Restore(h));  // neither minimized nor maximized

  // Lets the changes caused by the script calls run out before the window manager acts, so that
  // the two sources stay apart.
  Settle(20);
  Shell("wmctrl -i -r " + window.xid() + " -b add,maximized_vert,maximized_horz");
  // Wait counts from the start of the recording: this is the second Maximize, and the later calls
  // wait for the second and third Restore in the same way.
  ASSERT_TRUE(Wait(events, "Maximize", 2));
  EXPECT_EQ(events.Last("Maximize")->Bool("frameNotification"), true);
  // Zooming a zoomed window fires nothing.
  SkinWindow_Maximize(h);
  Settle(50);
  EXPECT_EQ(events.Count("Maximize"), 2);
  Shell("wmctrl -i -r " + window.xid() + " -b remove,maximized_vert,maximized_horz");
  ASSERT_TRUE(Wait(events, "Restore", 2));
  EXPECT_EQ(events.Last("Restore")->Bool("frameNotification"), true);

  Settle(20);
  SkinWindow_Minimize(h);
  ASSERT_TRUE(Wait(events, "Minimize"));
  EXPECT_EQ(events.Last("Minimize")->Bool("frameNotification"), false);
  EXPECT_TRUE(SkinWindow_IsMinimized(h));
  Settle(20);
  // Activating a minimized window brings it back, which is reported as a Restore from the window
  // manager.
  Shell("wmctrl -i -a " + window.xid());
  ASSERT_TRUE(Wait(events, "Restore", 3));
  EXPECT_EQ(events.Last("Restore")->Bool("frameNotification"), true);
}

TEST_F(SkinWindows, VetoedOperationsDoNothing) {
  Window window(R"({"windowFrame": "Resizable"})");
  script_test::Recorder events("SkinWindow", window.id());
  window.Show();
  SkinWindow_SetCanMaximize(window.handle(), false);
  SkinWindow_SetCanMinimize(window.handle(), false);
  SkinWindow_Maximize(window.handle());
  SkinWindow_Minimize(window.handle());
  // The window manager too is refused.
  Shell("wmctrl -i -r " + window.xid() + " -b add,maximized_vert,maximized_horz");
  Settle(100);
  EXPECT_EQ(events.Count("Maximize"), 0);
  EXPECT_EQ(events.Count("Minimize"), 0);
  // Polled instead of checked once, so a passing maximized state is tolerated and just the final
  // state counts.
  EXPECT_TRUE(PumpUntil([&] { return !SkinWindow_IsMaximized(window.handle()); }));
}

TEST_F(SkinWindows, ShowAndHideEventsAndCanShow) {
  Window window;
  script_test::Recorder events("SkinWindow", window.id());
  window.Show();
  // Show and Hide are fired inside the calls themselves, so their counts are checked right away.
  ASSERT_EQ(events.Count("Show"), 1);
  EXPECT_EQ(events.Last("Show")->Bool("frameNotification"), false);
  SkinWindow_Hide(window.handle());
  EXPECT_EQ(events.Count("Hide"), 1);
  EXPECT_FALSE(SkinWindow_IsVisible(window.handle()));

  SkinWindow_SetCanShow(window.handle(), false);
  SkinWindow_Show(window.handle());
  Settle(50);
  EXPECT_EQ(events.Count("Show"), 1);
  EXPECT_FALSE(SkinWindow_IsVisible(window.handle()));
  // Asks the X server as well, since the visible flag alone would not prove that the window stayed
  // unmapped.
  EXPECT_NE(Shell("xwininfo -id " + window.xid()).find("IsUnMapped"), std::string::npos);
}

TEST_F(SkinWindows, ActivationAndMouseLeave) {
  Window window;
  script_test::Recorder events("SkinWindow", window.id());
  window.Show();
  Shell("xdotool windowactivate --sync " + window.xid());
  ASSERT_TRUE(Wait(events, "Activate"));
  EXPECT_TRUE(SkinWindow_IsActivated(window.handle()));
  // A second window of the program takes the focus away. Deactivation is also passed to the
  // browser host, as CaptureLost.
  Window other;
  other.Show();
  Shell("xdotool windowactivate --sync " + other.xid());
  ASSERT_TRUE(Wait(events, "Deactivate"));
  EXPECT_FALSE(SkinWindow_IsActivated(window.handle()));
  EXPECT_TRUE(FakeBrowser::Count("CaptureLost"));

  const int x = SkinWindow_GetX(window.handle());
  const int y = SkinWindow_GetY(window.handle());
  // Puts the pointer in the middle of the 600 x 400 content. It has to be inside first, or the
  // move to the corner of the screen would not count as leaving.
  Shell("xdotool windowactivate --sync " + window.xid() + " mousemove " + std::to_string(x + 300) + " " +
        std::to_string(y + 200));
  Settle(20);
  Shell("xdotool mousemove 5 5");
  ASSERT_TRUE(Wait(events, "MouseLeave"));
  // The host is given -1 -1, a position outside the view, in place of the real pointer position.
  EXPECT_TRUE(FakeBrowser::Count("MouseLeave -1 -1"));
}

// logind's PrepareForSleep, from a stand-in that owns its name on the
// harness's bus (serving as the system bus of this process).
TEST_F(SkinWindows, SleepAndWakeFollowLogind) {
  // Must come before the window is created, because the address is read when the process connects
  // to its system bus.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", gui_harness::Harness::Get().BusAddress().c_str(), 1);
  GError* error = nullptr;
  // A private connection, separate from the one the window listens on. The message-bus flag makes
  // GDBus register with the bus, without which it could not request a name.
  GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
      gui_harness::Harness::Get().BusAddress().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(logind, nullptr) << (error ? error->message : "");
  GVariant* reply = g_dbus_connection_call_sync(logind, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);

  Window window;
  script_test::Recorder events("SkinWindow", window.id());
  // The bus does not keep signals for later subscribers, so the window's subscription has to be in
  // place before the first one is sent.
  Settle(20);
  // In this signal true means the system is about to sleep and false that it has woken up. With no
  // destination named, the signal is broadcast.
  for (bool sleeping : {true, false})
    g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
  // Emitting only queues the message; the flush sends both before the wait begins.
  g_dbus_connection_flush_sync(logind, nullptr, nullptr);
  ASSERT_TRUE(Wait(events, "Wake"));
  // Comparing the whole list checks the order and also that no other event was recorded.
  EXPECT_EQ(events.Names(), (std::vector<std::string>{"Sleep", "Wake"}));
  g_object_unref(logind);
}

// state 0 -> 1 (navigated with the window's id) -> 2 (closed) -> 3 -> done.
TEST_F(SkinWindows, StateMachineRunsToTheEnd) {
  Window window(R"({"url": "http://skin.example/main.html?page=1"})");
  void* h = window.handle();
  EXPECT_TRUE(SkinWindow_Process(h));
  EXPECT_EQ(skin::internal::SkinWindow_GetState(h), 1);
  // The window's id is joined with & because the address already has a query; the existing
  // parameter stays in front.
  const std::string navigated = "Navigate http://skin.example/main.html?page=1&window=" + std::string(window.id());
  EXPECT_TRUE(FakeBrowser::Count(navigated)) << FakeBrowser::calls.back();
  window.Show();
  // Not loaded: a user close closes even without canClose.
  SkinWindow_Close(h);
  // The close runs through the event loop, so state 2 is polled for. By then the browser is
  // detached and the window hidden.
  ASSERT_TRUE(PumpUntil([&] { return skin::internal::SkinWindow_GetState(h) == 2; }));
  EXPECT_TRUE(FakeBrowser::Count("Unembed"));
  EXPECT_FALSE(SkinWindow_IsVisible(h));
  // True asks the caller to keep calling. This call moves state 2 to 3, and the next one returns
  // false, which ends the loop.
  EXPECT_TRUE(SkinWindow_Process(h));
  EXPECT_EQ(skin::internal::SkinWindow_GetState(h), 3);
  EXPECT_FALSE(SkinWindow_Process(h));
}

TEST_F(SkinWindows, LoadedPageDecidesAboutTheClose) {
  Window window;
  script_test::Recorder events("SkinWindow", window.id());
  void* h = window.handle();
  SkinWindow_Process(h);
  window.Show();
  SkinWindow_Loaded(h);
  // Asks the window manager to close the window, as its close button would. Once loaded, a page
  // without canClose just gets the Close event, and the window stays visible in state 1.
  Shell("wmctrl -i -c " + window.xid());
  ASSERT_TRUE(Wait(events, "Close"));
  EXPECT_EQ(events.Last("Close")->Bool("frameNotification"), true);
  EXPECT_EQ(skin::internal::SkinWindow_GetState(h), 1);
  EXPECT_TRUE(SkinWindow_IsVisible(h));

  // With canClose set, the next close needs no answer from the page and goes through.
  SkinWindow_SetCanClose(h, true);
  SkinWindow_Close(h);
  ASSERT_TRUE(PumpUntil([&] { return skin::internal::SkinWindow_GetState(h) == 2; }));
}

TEST_F(SkinWindows, LiveScriptInstancesDelayTheCloseUpToThirtySeconds) {
  Window window;
  void* h = window.handle();
  SkinWindow_Process(h);
  window.Show();
  // The script keeps one native instance alive in the page, which is what holds the close back.
  Script script(window);
  ASSERT_TRUE(script.made());
  const std::string log = test_util::CaptureLog([&] {
    SkinWindow_Close(h);
    // Retried every 250 ms while the wait lasts.
    Settle(300);
    EXPECT_EQ(skin::internal::SkinWindow_GetState(h), 1);
    // Moves the test clock, so no real half minute passes. Exactly 30 seconds still counts as
    // waiting; the extra second below ends it.
    skinwindow_test::g_now += 30;
    Settle(300);
    EXPECT_EQ(skin::internal::SkinWindow_GetState(h), 1);
    skinwindow_test::g_now += 1;
    EXPECT_TRUE(PumpUntil([&] { return skin::internal::SkinWindow_GetState(h) == 2; }));
  });
  // The window closes with the instance still alive, and the log must name how many were left.
  EXPECT_NE(log.find("1 native instance(s) leaked"), std::string::npos) << log;
}

int g_boxes = 0;
// Stands in for the native message box, so no dialog blocks the test. It checks the text, caption
// and flags of each call and counts it.
int CountBox(void*, const char* text, const char* caption, int flags) {
  EXPECT_STREQ(text, "Timeout waiting for window to load");
  EXPECT_STREQ(caption, "Host");
  EXPECT_EQ(flags, 16);
  ++g_boxes;
  return 1;
}

TEST_F(SkinWindows, LoadTimeout) {
  // Localisation installs its own box on first use; ours goes after it.
  skin::L10N::Get();
  NativeUI_MessageBoxOverride(CountBox);
  g_boxes = 0;
  {
    // Main window, not shown: times out after loadTimeout seconds.
    Window window(R"({"loadTimeout": 5})");
    skin::internal::SkinApp_SetMainWindow(window.handle());
    // The first call navigates and moves the window to state 1; the load is waited for from here.
    SkinWindow_Process(window.handle());
    // At exactly 5 seconds nothing happens yet; the box appears once the limit is exceeded, at
    // 5.5.
    skinwindow_test::g_now += 5;
    SkinWindow_Process(window.handle());
    EXPECT_EQ(g_boxes, 0);
    skinwindow_test::g_now += 0.5;
    SkinWindow_Process(window.handle());
    EXPECT_EQ(g_boxes, 1);
    EXPECT_EQ(skin::internal::SkinWindow_GetState(window.handle()), 2);
    EXPECT_TRUE(FakeBrowser::Count("Unembed"));
    // Cleared before the window is destroyed at the end of the block, so the application keeps no
    // pointer to a dead window.
    skin::internal::SkinApp_SetMainWindow(nullptr);
  }
  // Each row takes away one condition for the time-out: a loadTimeout of 0 turns it off, a shown
  // window is exempt, and so is a window that is not the main one.
  struct Case {
    const char* json;
    bool main;
    bool show;
  } cases[] = {
      {R"({"loadTimeout": 0})", true, false},
      {R"({"loadTimeout": 5})", true, true},
      {R"({"loadTimeout": 5})", false, false},
  };
  for (const Case& c : cases) {
    Window window(c.json);
    if (c.main) skin::internal::SkinApp_SetMainWindow(window.handle());
    if (c.show) window.Show();
    SkinWindow_Process(window.handle());
    skinwindow_test::g_now += 100;
    SkinWindow_Process(window.handle());
    // The count is still the 1 from the block above, so a single new box in this loop would be
    // noticed.
    EXPECT_EQ(g_boxes, 1) << c.json << " main " << c.main << " shown " << c.show;
    EXPECT_EQ(skin::internal::SkinWindow_GetState(window.handle()), 1) << c.json;
    skin::internal::SkinApp_SetMainWindow(nullptr);
  }
  // The override is global to the process and would otherwise catch message boxes in later tests.
  NativeUI_MessageBoxOverride(nullptr);
}

TEST_F(SkinWindows, EmergencyCloseOpensTheWayOut) {
  Window window(R"({"windowFrame": "Popup"})");
  Script script(window);
  ASSERT_TRUE(script.made());
  // Readies the window for a user whose page cannot help any more: closing is allowed, the Popup
  // frame becomes Normal, and the script's instances are dropped so they cannot delay a close.
  EXPECT_TRUE(SkinWindow_SetReadyEmergencyClose(window.handle()));
  EXPECT_TRUE(SkinWindow_GetCanClose(window.handle()));
  EXPECT_EQ(SkinWindow_GetWindowFrame(window.handle()), "Normal");
  EXPECT_FALSE(Interop_DispatchHasInstance(script.id().c_str()));
}

// A page that can no longer answer (its renderer is gone): a close already
// asked of it goes ahead; without one the window stays open for the user.
TEST_F(SkinWindows, EmergencyCloseLetsAPendingCloseGoAhead) {
  // Runs the same steps with and without a close request before the emergency call, the one
  // difference that decides the outcome.
  for (const bool asked : {false, true}) {
    Window window;
    script_test::Recorder events("SkinWindow", window.id());
    void* h = window.handle();
    SkinWindow_Process(h);
    window.Show();
    SkinWindow_Loaded(h);
    Script script(window);
    ASSERT_TRUE(script.made());
    if (asked) {
      SkinWindow_Close(h);
      // The event shows that the page has been asked. It never answers, so the close stays pending
      // until the emergency call.
      ASSERT_TRUE(Wait(events, "Close"));
    }
    EXPECT_TRUE(SkinWindow_SetReadyEmergencyClose(h));
    EXPECT_FALSE(Interop_DispatchHasInstance(script.id().c_str()));
    if (asked) {
      // No second SkinWindow_Close is needed, and the clock is not advanced: with the script
      // instance gone, nothing is left to wait for.
      EXPECT_TRUE(PumpUntil([&] { return skin::internal::SkinWindow_GetState(h) == 2; }));
      EXPECT_FALSE(SkinWindow_IsVisible(h));
    } else {
      Settle(100);
      EXPECT_EQ(skin::internal::SkinWindow_GetState(h), 1);
      EXPECT_TRUE(SkinWindow_IsVisible(h));
      EXPECT_EQ(events.Count("Close"), 0);
    }
  }
}

TEST_F(SkinWindows, WithoutABrowserThereIsNoNativeWindow) {
  // Takes the fake host away before the window is made, so creation finds no browser to embed. The
  // handle still works, but the calls that need a native window return null or false.
  WebBrowser_Remove();
  Window window(R"({"visible": true})");
  EXPECT_EQ(window.native(), nullptr);
  EXPECT_EQ(SkinWindow_GetNativeHandle(window.handle()), nullptr);
  EXPECT_FALSE(SkinWindow_SetSize(window.handle(), 10, 10));
  EXPECT_FALSE(SkinWindow_Center(window.handle()));
  EXPECT_EQ(skin::internal::SkinWindow_GetState(window.handle()), 0);
  // The state machine waits for a page view that never comes.
  EXPECT_TRUE(SkinWindow_Process(window.handle()));
  EXPECT_EQ(skin::internal::SkinWindow_GetState(window.handle()), 0);
  // Puts the fake host back for the tests that follow. The checks above are EXPECTs, which do not
  // end the test, so this line is reached even when one of them fails.
  ASSERT_TRUE(WebBrowser_Init(&skinwindow_test::kFakeTable, "fake"));
}

TEST(SkinWindowView, ModifierBits) {
  // For buttons one modifier is reported at a time: shift wins over control, and control is given
  // when shift is absent.
  EXPECT_EQ(skin::ViewButtonModifiers(GDK_SHIFT_MASK | GDK_CONTROL_MASK), 0x008);
  EXPECT_EQ(skin::ViewButtonModifiers(GDK_CONTROL_MASK | GDK_MOD1_MASK), 0x020);  // alt is not reported
  EXPECT_EQ(skin::ViewButtonModifiers(GDK_SUPER_MASK), 0x040);
  EXPECT_EQ(skin::ViewButtonModifiers(GDK_MOD1_MASK), 0);
  // For keys the bits add up: 0x008 for shift, 0x010 for alt and 0x020 for control make 0x038.
  // Keypad keys give 0x080, while function and arrow keys give 0x100.
  EXPECT_EQ(skin::ViewKeyModifiers(GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_CONTROL_MASK, GDK_KEY_a), 0x038);
  EXPECT_EQ(skin::ViewKeyModifiers(0, GDK_KEY_KP_5), 0x080);
  EXPECT_EQ(skin::ViewKeyModifiers(0, GDK_KEY_F5), 0x100);
  EXPECT_EQ(skin::ViewKeyModifiers(0, GDK_KEY_Left), 0x100);
}

// Chromium renders off-screen, so its view forwards pointer and keys
// without any switch or setting asking for it; a keypad key sends no
// character.
TEST_F(SkinWindows, WindowlessViewForwardsInput) {
  skin::internal::SkinApp_SetCEFEnabled(true);
  Window window;
  // The switch matters just while the window is created. Resetting it at once keeps it from
  // reaching later windows, and this one stays windowless.
  skin::internal::SkinApp_SetCEFEnabled(false);
  ASSERT_TRUE(skin::ViewIsWindowless(GTK_WIDGET(SkinWindow_GetNativeHandle(window.handle()))));
  SkinWindow_Process(window.handle());
  window.Show();
  Shell("xdotool windowactivate --sync " + window.xid());
  const int x = SkinWindow_GetX(window.handle());
  const int y = SkinWindow_GetY(window.handle());
  int left = 0, top = 0;
  // Gives the screen position of the content itself, so a pointer at left + 10, top + 20 must
  // reach the host as 10 20.
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window.native())), &left, &top);
  Shell("xdotool mousemove " + std::to_string(left + 10) + " " + std::to_string(top + 20) +
        " keydown shift click 1 keyup shift");
  // The 9 is 0x008 for the held shift plus 1. The x and y read earlier serve only this failure
  // message.
  EXPECT_TRUE(PumpUntil([] { return FakeBrowser::Count("MouseD 10 20 9"); })) << x << "," << y;
  EXPECT_TRUE(PumpUntil([] { return FakeBrowser::Count("MouseU 10 20 9"); }));
  FakeBrowser::calls.clear();
  Shell("xdotool key KP_5");
  // The release comes last, so once it is seen the press must be there too, and a character would
  // already have been logged. 128 is the keypad bit 0x080.
  ASSERT_TRUE(PumpUntil([] { return FakeBrowser::Count("KeyU 128"); }));
  EXPECT_TRUE(FakeBrowser::Count("KeyD 128"));
  EXPECT_FALSE(FakeBrowser::Count("KeyC 128")) << testing::PrintToString(FakeBrowser::calls);
  FakeBrowser::calls.clear();
  Shell("xdotool key a");
  ASSERT_TRUE(PumpUntil([] { return FakeBrowser::Count("KeyU"); }));
  // An ordinary letter does send a character, with no modifier bits set.
  EXPECT_TRUE(FakeBrowser::Count("KeyC 0"));
}

TEST_F(SkinWindows, WithoutOffscreenRenderingNoInputIsForwarded) {
  Window window;
  window.Show();
  ASSERT_FALSE(skin::ViewIsWindowless(GTK_WIDGET(SkinWindow_GetNativeHandle(window.handle()))));
  int left = 0, top = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window.native())), &left, &top);
  // The same kind of click and key press as in the windowless case, so the only difference is how
  // the view is rendered.
  Shell("xdotool windowactivate --sync " + window.xid() + " mousemove " + std::to_string(left + 10) + " " +
        std::to_string(top + 20) + " click 1 key a");
  Settle(50);
  EXPECT_FALSE(FakeBrowser::Count("Mouse"));
  EXPECT_FALSE(FakeBrowser::Count("Key"));
  // Shows that the host was being called all along, so the missing input is not just a silent
  // host.
  EXPECT_TRUE(FakeBrowser::Count("SetSize 600 400"));
}

TEST(SkinWindowDeathTest, WrongHandlesAbort) {
  // This style runs the test program anew for the child instead of going on from a fork, which
  // matters once earlier tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Readable, zeroed memory, so the handle check can look at it and find a mismatch. The null
  // pointer has its own message.
  int not_a_window[32] = {};
  EXPECT_DEATH(SkinWindow_Process(not_a_window), "Class mismatch pointer");
  EXPECT_DEATH(SkinWindow_Process(nullptr), "Pointer is NULL");
}

}  // namespace
