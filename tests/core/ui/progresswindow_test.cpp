// ctest-labels: gui
// The progress window: its window and widgets, the 40 ms throttle on a test
// clock, and the event pumping that lasts exactly as long as the window.

#include "core/ui/progresswindow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/time.h"
#include "tests/core/test_util.h"
#include "tests/core/ui/ui_test_util.h"

namespace {

using ui_test::PumpUntil;
using ui_test::Walk;

double g_now = 0;
double TestClock() { return g_now; }

class ProgressWindowTest : public ui_test::WindowManagerTest {
 protected:
  void SetUp() override {
    ui_test::WindowManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Thread_Init();
    EventQueue_Init();
    NotificationCenter_Init();
    g_now = 100;
    Time_CurrentOverride(TestClock);
  }
  void TearDown() override {
    Time_CurrentOverride(nullptr);
    NotificationCenter_Remove();
    EventQueue_Remove();
    Thread_Remove();
    ui_test::WindowManagerTest::TearDown();
  }
};

GtkWindow* FindWindow(const char* title) {
  for (GtkWindow* window : ui_test::Toplevels())
    if (gtk_window_get_title(window) && std::string(gtk_window_get_title(window)) == title) return window;
  return nullptr;
}

GtkProgressBar* BarOf(GtkWindow* window) {
  GtkProgressBar* bar = nullptr;
  Walk(GTK_WIDGET(window), [&](GtkWidget* w) {
    if (GTK_IS_PROGRESS_BAR(w)) bar = GTK_PROGRESS_BAR(w);
  });
  return bar;
}

TEST_F(ProgressWindowTest, WindowLabelBarAndThrottle) {
  std::unique_ptr<core::ProgressWindow> progress = core::ProgressWindow::Start("Updating Kethra", "Downloading files");
  ASSERT_NE(progress, nullptr);
  GtkWindow* window = FindWindow("Updating Kethra");
  ASSERT_NE(window, nullptr);
  std::string text;
  Walk(GTK_WIDGET(window), [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w)) text = gtk_label_get_text(GTK_LABEL(w));
  });
  EXPECT_EQ(text, "Downloading files");
  GtkProgressBar* bar = BarOf(window);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(gtk_progress_bar_get_fraction(bar), 0.0);
  // 400 x 114, centred on the screen; xwininfo agrees.
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  int width = 0, height = 0;
  ASSERT_TRUE(PumpUntil([&] {
    gtk_window_get_size(window, &width, &height);
    return width == 400 && height == 114;
  })) << width << "x" << height;
  // The window manager may place it a moment after the size is known.
  std::string info;
  PumpUntil([&] {
    info = test_util::Shell("xwininfo -id " + ui_test::Hex(ui_test::Xid(window)));
    return std::abs(ui_test::FieldValue(info, "Absolute upper-left X") + 200 - 640) <= 10;
  });
  EXPECT_EQ(ui_test::FieldValue(info, "Width"), 400);
  const int x = ui_test::FieldValue(info, "Absolute upper-left X");
  EXPECT_NEAR(x + 200, 640, 10) << info;

  // Full at once, right after the start.
  progress->SetProgress(1.0);
  EXPECT_EQ(gtk_progress_bar_get_fraction(bar), 1.0);
  // Below 1: at most one update each 40 ms.
  g_now += 1;
  progress->SetProgress(0.25);
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.25);
  g_now += 0.01;
  progress->SetProgress(0.5);
  g_now += 0.02;
  progress->SetProgress(0.6);
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.25);
  g_now += 0.011;
  progress->SetProgress(0.7);
  EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(bar), 0.7);
  // 1 is never held back.
  progress->SetProgress(1.0);
  EXPECT_EQ(gtk_progress_bar_get_fraction(bar), 1.0);
}

TEST_F(ProgressWindowTest, PumpsEventsWhileItLives) {
  std::unique_ptr<core::ProgressWindow> progress = core::ProgressWindow::Start("Updating", "Please wait");
  ASSERT_NE(progress, nullptr);
  // Only the notification centre's passes run the main loop here.
  int fired = 0;
  g_idle_add(
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return TRUE;
      },
      &fired);
  // Idle work runs once the window's own events are through.
  EXPECT_TRUE(gui_harness::WaitFor([&] { return fired > 0; }, 30, [] { NotificationCenter_Process(); }));
  GtkWidget* window = GTK_WIDGET(FindWindow("Updating"));
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
  progress.reset();
  EXPECT_EQ(window, nullptr);
  const int before = fired;
  for (int i = 0; i < 50; ++i) NotificationCenter_Process();
  EXPECT_EQ(fired, before);
  g_idle_remove_by_data(&fired);
}

}  // namespace
