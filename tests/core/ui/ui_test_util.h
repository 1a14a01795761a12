#pragma once
// Helpers of the native UI tests: the GTK main loop pumped until a condition
// holds, the toplevel windows, work done from inside a modal loop, and a
// fixture that starts the native UI on the GUI harness.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/ui/nativeui.h"
#include "tests/gui/gui_harness.h"

// From GDK's X11 backend, declared here: its header brings in Xlib, whose
// macros clash with the test framework's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace ui_test {

inline void Pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Pumps the main loop until condition holds.
inline bool PumpUntil(const std::function<bool()>& condition, double seconds = 30) {
  return gui_harness::WaitFor(condition, seconds, Pump);
}

inline std::vector<GtkWindow*> Toplevels() {
  std::vector<GtkWindow*> windows;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) windows.push_back(GTK_WINDOW(l->data));
  g_list_free(list);
  return windows;
}

// The first toplevel of type T that is visible.
template <typename T>
T* FindToplevel(GType type) {
  for (GtkWindow* window : Toplevels())
    if (G_TYPE_CHECK_INSTANCE_TYPE(window, type) && gtk_widget_get_visible(GTK_WIDGET(window)))
      return reinterpret_cast<T*>(window);
  return nullptr;
}

// Runs fn from the main loop every few milliseconds until it answers true,
// also from inside a modal loop such as gtk_dialog_run.
inline void RunWhenReady(std::function<bool()> fn) {
  auto* heap = new std::function<bool()>(std::move(fn));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 5,
      [](gpointer data) -> gboolean { return (*static_cast<std::function<bool()>*>(data))() ? FALSE : TRUE; }, heap,
      [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// Every widget below root, depth first.
inline void Walk(GtkWidget* root, const std::function<void(GtkWidget*)>& visit) {
  visit(root);
  if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* l = children; l; l = l->next) Walk(GTK_WIDGET(l->data), visit);
    g_list_free(children);
  }
}

// The X window id, as xwininfo and wmctrl name it.
inline unsigned long Xid(GtkWindow* window) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
}

inline std::string Hex(unsigned long id) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%lx", id);
  return text;
}

// A shown top-level window of that content size, its mapping waited for.
inline GtkWindow* NewWindow(const char* title, int width = 300, int height = 200) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_widget_show(window);
  PumpUntil([&] { return gtk_widget_get_mapped(window); });
  return GTK_WINDOW(window);
}

// The native UI started on the harness for each test.
class Test : public gui_harness::Test {
 protected:
  void SetUp() override {
    gui_harness::Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(NativeUI_Init());
    ASSERT_NE(gdk_display_get_default(), nullptr);
    started_ = true;
  }
  void TearDown() override {
    if (started_) NativeUI_Remove();
  }
  bool started_ = false;
};

class WindowManagerTest : public Test {
 protected:
  gui_harness::Options HarnessOptions() const override { return {.window_manager = true}; }
};

}  // namespace ui_test

namespace ui_test {

// The number after "label:" in a tool's report ("Width: 300"); -1 when absent.
inline int FieldValue(const std::string& text, const std::string& label) {
  const size_t at = text.find(label + ":");
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + label.size() + 1);
}

// The numbers after "name = " in xprop's answer ("_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 5").
inline std::vector<long> PropertyNumbers(const std::string& text) {
  std::vector<long> numbers;
  const size_t at = text.find(" = ");
  if (at == std::string::npos) return numbers;
  const char* p = text.c_str() + at + 3;
  while (*p) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, 0);
    if (end == p) break;
    numbers.push_back(value);
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return numbers;
}

}  // namespace ui_test

namespace ui_test {

// A helper program with pipes to its input and from its output, read line by
// line while the main loop goes on. It ends when its input closes.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    started_ = g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                        &pid_, &input_, &output_, nullptr, &error);
    if (error) g_error_free(error);
  }
  ~Helper() {
    CloseInput();
    if (output_ >= 0) close(output_);
    if (started_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  bool started() const { return started_; }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }
  // The next line, pumping the main loop meanwhile; empty at the end or the
  // time-out.
  std::string ReadLine(double seconds = 30) {
    std::string line;
    bool done = false;
    PumpUntil(
        [&] {
          pollfd p{output_, POLLIN, 0};
          while (!done && poll(&p, 1, 0) > 0) {
            char c = 0;
            if (read(output_, &c, 1) != 1) {
              done = true;
              break;
            }
            if (c == '\n')
              done = true;
            else
              line.push_back(c);
          }
          return done;
        },
        seconds);
    return done ? line : std::string();
  }

 private:
  bool started_ = false;
  GPid pid_ = 0;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace ui_test
