// ctest-labels: gui
// Window lookup on a real display, with and without a window manager's
// client list.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/sysinfo.h"
#include "tests/core/test_util.h"
#include "tests/gui/gui_harness.h"

// Last: its macros would clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// A top-level X window with a title, a class and this process as owner.
class ProbeWindow {
 public:
  ProbeWindow(const char* title, const char* className) : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 120, 80, 0, 0, 0);
    XStoreName(display_, window_, title);
    XClassHint hint{const_cast<char*>("probe"), const_cast<char*>(className)};
    XSetClassHint(display_, window_, &hint);
    const long pid = getpid();
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(display_, False);
  }
  ~ProbeWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  void Map() {
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  int id() const { return static_cast<int>(window_); }

 private:
  Display* display_;
  Window window_;
};

class Sysinfo : public gui_harness::WindowManagerTest {};

TEST_F(Sysinfo, WindowLookupOnADisplay) {
  // A pid that owns no window never matches, whatever the patterns.
  EXPECT_EQ(Platform_FindWindow("*", "*", false, 0x3fffffff), 0);
  ProbeWindow probe("Kethra probe window", "KethraProbe");
  // Not yet mapped: found among all windows, not among those on screen.
  ASSERT_TRUE(gui_harness::WaitFor([&] { return Platform_FindWindow("Kethra probe*", "", false, 0) != 0; }));
  EXPECT_EQ(Platform_FindWindow("Kethra probe*", "", true, 0), 0);
  probe.Map();
  // Mapped, the window manager lists it; wmctrl sees the same window.
  ASSERT_TRUE(gui_harness::WaitFor([&] { return Platform_FindWindow("Kethra probe*", "", true, 0) == probe.id(); }));
  EXPECT_EQ(Platform_FindWindow("*", "Kethra*", true, getpid()), probe.id());
  EXPECT_EQ(Platform_FindWindow("Kethra probe window", "KethraProbe", true, getpid()), probe.id());
  EXPECT_EQ(Platform_FindWindow("kethra probe*", "", true, 0), 0);
  EXPECT_EQ(Platform_FindWindow("Kethra probe*", "Other", true, 0), 0);
  const std::string listed = test_util::Shell("wmctrl -lp");
  char id[32];
  std::snprintf(id, sizeof(id), "0x%08x", probe.id());
  const size_t line = listed.find(id);
  ASSERT_NE(line, std::string::npos) << listed;
  EXPECT_NE(listed.find(" " + std::to_string(getpid()) + " ", line), std::string::npos) << listed;
}

// The window manager raises and focuses the window asked for, also when it
// was minimised; xdotool reads the active window back.
TEST_F(Sysinfo, ActivatingAWindowMakesItTheActiveOne) {
  EXPECT_FALSE(Platform_ActivateWindow(0));
  ProbeWindow first("Kethra first window", "KethraProbe");
  ProbeWindow second("Kethra second window", "KethraProbe");
  first.Map();
  second.Map();
  ASSERT_TRUE(gui_harness::WaitFor([&] { return Platform_FindWindow("Kethra second*", "", true, 0) != 0; }));
  const auto active = [] { return test_util::Shell("xdotool getactivewindow 2>/dev/null"); };
  for (const bool minimised : {false, true}) {
    SCOPED_TRACE(minimised ? "minimised" : "behind another");
    ASSERT_TRUE(Platform_ActivateWindow(second.id()));
    ASSERT_TRUE(gui_harness::WaitFor([&] { return active() == std::to_string(second.id()) + "\n"; }));
    if (minimised) test_util::Shell("xdotool windowminimize --sync " + std::to_string(first.id()));
    EXPECT_TRUE(Platform_ActivateWindow(first.id()));
    EXPECT_TRUE(gui_harness::WaitFor([&] { return active() == std::to_string(first.id()) + "\n"; })) << active();
  }
}

}  // namespace
