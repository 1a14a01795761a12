// ctest-labels: gui
// The harness itself: the display, the window manager and the session bus
// it starts, as the standard tools see them.

#include "tests/gui/gui_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/core/test_util.h"

namespace {

using test_util::Shell;

class Harness : public gui_harness::WindowManagerTest {};

TEST_F(Harness, DisplayWindowManagerAndBus) {
  const gui_harness::Harness& h = gui_harness::Harness::Get();
  EXPECT_EQ(std::string(std::getenv("DISPLAY")), h.Display());
  const std::string root = Shell("xwininfo -root");
  EXPECT_NE(root.find("Width: 1280"), std::string::npos) << root;
  EXPECT_NE(root.find("Height: 800"), std::string::npos) << root;
  EXPECT_NE(root.find("Depth: 24"), std::string::npos) << root;
  EXPECT_NE(Shell("wmctrl -m").find("Openbox"), std::string::npos);
  const std::string names = Shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                  "org.freedesktop.DBus.ListNames");
  EXPECT_NE(names.find("org.freedesktop.DBus"), std::string::npos) << names;
  EXPECT_EQ(std::string(std::getenv("GDK_BACKEND")), "x11");
  EXPECT_EQ(std::string(std::getenv("HOME")), h.Home());
  EXPECT_EQ(h.Home().rfind("/tmp/kl-gui-", 0), 0u);
}

// A child of the test (here a death test started anew) uses the same display.
TEST_F(Harness, ChildrenFindTheHarness) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string display = gui_harness::Harness::Get().Display();
  EXPECT_EXIT(
      {
        gui_harness::Harness& child = gui_harness::Harness::Get();
        const bool same = child.Start({.window_manager = true}) && child.Display() == display;
        std::_Exit(same ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
