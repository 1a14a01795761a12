// ctest-labels: gui
// Message boxes on a display: every button's answer, the dialog as it is
// found among the toplevels, a real click through xdotool, the console
// answer of --cmdline, and the box of a fatal assertion.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "core/ui/nativeui.h"
#include "tests/core/test_util.h"
#include "tests/core/ui/ui_test_util.h"

namespace {

using ui_test::FindToplevel;
using ui_test::RunWhenReady;
using ui_test::Walk;

// Holds copies of the dialog's properties rather than widget pointers, so a test can still check
// them after the box has been answered and has gone.
struct Seen {
  std::vector<std::string> labels;
  std::string primary;
  std::string secondary;
  // No expected type in the tests is GTK_MESSAGE_OTHER, so a box that was never inspected fails
  // the type check.
  GtkMessageType type = GTK_MESSAGE_OTHER;
  bool modal = false;
};

// The box's buttons in order, its texts and its kind.
Seen Inspect(GtkMessageDialog* dialog) {
  Seen seen;
  // Labels are collected in the order Walk visits the widgets, and the test compares them as an
  // ordered list.
  Walk(GTK_WIDGET(dialog), [&](GtkWidget* w) {
    if (GTK_IS_BUTTON(w)) seen.labels.emplace_back(gtk_button_get_label(GTK_BUTTON(w)));
  });
  // g_object_get hands out newly allocated strings, which must be freed here, and null for a text
  // that is not set; a std::string must not be built from null.
  gchar* primary = nullptr;
  gchar* secondary = nullptr;
  g_object_get(dialog, "text", &primary, "secondary-text", &secondary, "message-type", &seen.type, nullptr);
  seen.primary = primary ? primary : "";
  seen.secondary = secondary ? secondary : "";
  g_free(primary);
  g_free(secondary);
  seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  return seen;
}

// Returns null when no button has the label. The pointer belongs to the dialog and is valid only
// while the box exists.
GtkButton* ButtonLabelled(GtkMessageDialog* dialog, const std::string& label) {
  GtkButton* found = nullptr;
  Walk(GTK_WIDGET(dialog), [&](GtkWidget* w) {
    if (GTK_IS_BUTTON(w) && label == gtk_button_get_label(GTK_BUTTON(w))) found = GTK_BUTTON(w);
  });
  return found;
}

class MessageBoxes : public ui_test::Test {};

TEST_F(MessageBoxes, EveryButtonHasItsAnswer) {
  // The low hex digit of flags picks the buttons and the next one the message type: 0x34 gives Yes
  // and No (4) with a warning (0x30). A 2 in the low digit still gives a lone Ok.
  struct Case {
    int flags;
    std::vector<std::string> labels;
    GtkMessageType type;
  } cases[] = {
      {0x00, {"Ok"}, GTK_MESSAGE_INFO},
      {0x01, {"Ok", "Cancel"}, GTK_MESSAGE_INFO},
      {0x13, {"Yes", "No", "Cancel"}, GTK_MESSAGE_ERROR},
      {0x34, {"Yes", "No"}, GTK_MESSAGE_WARNING},
      {0x22, {"Ok"}, GTK_MESSAGE_INFO},
      {0x40, {"Ok"}, GTK_MESSAGE_INFO},
  };
  // The final 7 stands for "No", the one other label in the table.
  const auto answerOf = [](const std::string& label) {
    return label == "Ok" ? 1 : label == "Cancel" ? 2 : label == "Yes" ? 6 : 7;
  };
  for (const Case& c : cases) {
    // One box is opened per button, so 0x13 runs three times and expects 6, 7 and 2 in turn.
    for (const std::string& press : c.labels) {
      Seen seen;
      RunWhenReady([&] {
        GtkMessageDialog* dialog = FindToplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
        // Returning false asks to be called again, so nothing is read or clicked before the box is
        // on screen.
        if (!dialog || !gtk_widget_get_mapped(GTK_WIDGET(dialog))) return false;
        seen = Inspect(dialog);
        if (GtkButton* button = ButtonLabelled(dialog, press)) gtk_button_clicked(button);
        return true;
      });
      // This call returns only once the box is answered, so the callback that presses the button
      // has to be registered before it.
      const int answer = NativeWindow_MessageBox(nullptr, "Install the update now?", "Kethra", c.flags);
      EXPECT_EQ(answer, answerOf(press)) << c.flags << " " << press;
      EXPECT_EQ(seen.labels, c.labels) << c.flags;
      EXPECT_EQ(seen.type, c.type) << c.flags;
      EXPECT_EQ(seen.primary, "Kethra");
      EXPECT_EQ(seen.secondary, "Install the update now?");
      EXPECT_TRUE(seen.modal);
    }
  }
  // Nothing stays behind.
  EXPECT_EQ(FindToplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG), nullptr);
}

// Closing gives Cancel's answer (2) where that button exists, otherwise that of the last button: 1
// for a lone Ok, 7 for Yes and No.
TEST_F(MessageBoxes, ClosingWithoutAButton) {
  struct Case {
    int flags;
    int answer;
  } cases[] = {{0, 1}, {1, 2}, {3, 2}, {4, 7}};
  for (const Case& c : cases) {
    RunWhenReady([&] {
      GtkMessageDialog* dialog = FindToplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
      if (!dialog) return false;
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
      return true;
    });
    EXPECT_EQ(NativeWindow_MessageBox(nullptr, "t", "c", c.flags), c.answer) << c.flags;
  }
}

// The call gets a label inside the window, and the box must still become transient for the
// toplevel that contains it.
TEST_F(MessageBoxes, ParentWindow) {
  GtkWindow* parent = ui_test::NewWindow("Kethra box parent");
  GtkWidget* view = gtk_label_new("view");
  gtk_container_add(GTK_CONTAINER(parent), view);
  GtkWindow* transientFor = nullptr;
  RunWhenReady([&] {
    GtkMessageDialog* dialog = FindToplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
    if (!dialog) return false;
    // Read while the box is open, as the dialog cannot be asked after the call has returned.
    transientFor = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    gtk_dialog_response(GTK_DIALOG(dialog), 1);
    return true;
  });
  EXPECT_EQ(NativeWindow_MessageBox(view, "t", "c", 0), 1);
  EXPECT_EQ(transientFor, parent);
}

class ClickedBox : public ui_test::WindowManagerTest {};

// A real pointer click on "No", sent through the X server; repeated while
// the window manager may still be placing the box.
TEST_F(ClickedBox, XdotoolClicksNo) {
  bool clicked = false;
  gint64 last = 0;
  RunWhenReady([&] {
    GtkMessageDialog* dialog = FindToplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
    // Without a box this means "keep waiting" before the first click and "finished" after it.
    if (!dialog) return clicked;
    GtkButton* no = ButtonLabelled(dialog, "No");
    // The clock counts microseconds, so clicks are at least half a second apart.
    if (!no || !gtk_widget_get_mapped(GTK_WIDGET(no)) || g_get_monotonic_time() - last < 500000) return false;
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(no), &a);
    int x = 0, y = 0;
    // A GtkButton draws in its parent's window and its allocation is relative to that, so both
    // offsets are added. With an origin of 400,300 and an allocation of 60x30 at 100,80, the
    // pointer goes to 530,395.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(no)), &x, &y);
    const std::string command = "xdotool mousemove " + std::to_string(x + a.x + a.width / 2) + " " +
                                std::to_string(y + a.y + a.height / 2) + " click 1";
    // Spawned without waiting, because this callback runs on the main loop that must go on to
    // receive the click.
    g_spawn_command_line_async(command.c_str(), nullptr);
    clicked = true;
    last = g_get_monotonic_time();
    return false;
  });
  EXPECT_EQ(NativeWindow_MessageBox(nullptr, "Really quit?", "Kethra", 3), 7);
  EXPECT_TRUE(ui_test::PumpUntil([&] { return FindToplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG) == nullptr; }));
  // The timer sees no box any more and ends.
  ui_test::Pump();
}

// No callback is set up to press a button: the call has to return by itself, with No (7) for flags
// 4.
TEST_F(MessageBoxes, CmdlineAnswersOnTheConsole) {
  int answer = 0;
  const std::string log = test_util::CaptureDebugLog([&] {
    Debug_SetFlags(Debug_Flags() | core::debug_flags::kCmdline);
    answer = NativeWindow_MessageBox(nullptr, "Retry the download?", "Kethra", 4);
  });
  EXPECT_EQ(answer, 7);
  EXPECT_NE(log.find("Kethra: Retry the download?"), std::string::npos) << log;
  EXPECT_EQ(FindToplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG), nullptr);
}

class AbortBoxDeathTest : public ui_test::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs the test binary afresh for the child instead of continuing in a
    // fork that shares the parent's display connection.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ui_test::Test::SetUp();
  }
};

// The override gets the assertion with the error caption and flags 0x2010.
TEST_F(AbortBoxDeathTest, AFatalAssertionAsksTheOverride) {
  EXPECT_DEATH(
      {
        NativeUI_MessageBoxOverride([](void*, const char* text, const char* caption, int flags) {
          // Death tests match their pattern against standard error, so the override reports its
          // arguments there; 0x2010 prints as 8208 in decimal.
          fprintf(stderr, "box <%s> <%s> %d\n", caption, text, flags);
          return 1;
        });
        Debug_AbortInt("here.cpp", 9, "Assertion failed (%s) %s", "ok", "broken");
      },
      "box <Internal error...> <ABORT - Assertion failed \\(ok\\) broken \\(here.cpp:9\\)> 8208");
}

// The default box, answering on the console with --cmdline.
TEST_F(AbortBoxDeathTest, WithoutAnOverrideTheDefaultBox) {
  EXPECT_DEATH(
      {
        // The console log, on standard error where the test reads it.
        dup2(STDERR_FILENO, STDOUT_FILENO);
        Debug_SetFlags(core::debug_flags::kCmdline | core::debug_flags::kWindow);
        core::Log().Init("prog", "", core::log_level::kDebug);
        Debug_AbortInt("here.cpp", 9, "%s", "broken");
      },
      "Internal error...: ABORT - broken");
}

// Another thread's assertion shows no box: GTK stays on the main thread.
TEST_F(AbortBoxDeathTest, NoBoxOffTheMainThread) {
  // EXPECT_EXIT tells the two endings apart: an override that was called would exit with code 3,
  // while the expected end is SIGILL.
  EXPECT_EXIT(
      {
        NativeUI_MessageBoxOverride([](void*, const char*, const char*, int) -> int { _exit(3); });
        std::thread([] { Debug_AbortInt("here.cpp", 9, "%s", "from a worker"); }).join();
      },
      testing::KilledBySignal(SIGILL), "ABORT - from a worker");
}

}  // namespace
