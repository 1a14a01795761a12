// The progress window on GTK (see core/ui/progresswindow.h).

#include "core/ui/progresswindow.h"

#include <gtk/gtk.h>

#include <cstdint>

#include "core/class.h"
#include "core/debug.h"
#include "core/notification.h"
#include "core/time.h"
#include "core/ui/linux/nativeui_internal.h"

namespace {

// The size of the content, not of the window with its frame. The label and the bar are placed by
// fixed offsets inside it: 20 + 360 + 20 fills the width, the label covers y 30 to 50 and the bar
// y 60 to 80.
constexpr int kWidth = 400;
constexpr int kHeight = 114;
constexpr int64_t kUpdateInterval = 40000;  // microseconds

class ProgressWindowImpl final : public core::ProgressWindow, public core::Trackable {
 public:
  // next_update_ starts at the present time, so the first SetProgress is not held back by the
  // interval.
  ProgressWindowImpl(const char* title, const char* text) : next_update_(Time_GetCycleCount()) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    GtkWidget* content = gtk_fixed_new();
    gtk_widget_set_size_request(content, kWidth, kHeight);
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
    gtk_widget_set_size_request(label, 360, 20);
    gtk_fixed_put(GTK_FIXED(content), label, 20, 30);
    bar_ = GTK_PROGRESS_BAR(gtk_progress_bar_new());
    gtk_widget_set_size_request(GTK_WIDGET(bar_), 360, 20);
    gtk_progress_bar_set_fraction(bar_, 0);
    gtk_fixed_put(GTK_FIXED(content), GTK_WIDGET(bar_), 20, 60);
    gtk_container_add(GTK_CONTAINER(window_), content);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    // Registered last, once the window is complete. The destructor has to pass the same three
    // values to take the registration back.
    NotificationCenter_AddProcessObserver(GetInstanceId(), this, Pump);
  }

  ~ProgressWindowImpl() override {
    // No pass may reach the window once it goes.
    NotificationCenter_RemoveProcessObserver(GetInstanceId(), this, Pump);
    gtk_widget_destroy(window_);
  }

  void SetProgress(double fraction) override {
    const int64_t now = Time_GetCycleCount();
    // A value that comes too early is dropped, not kept for later: the bar moves again with the
    // first call after the interval. A value of 1 or more passes at any time, so the step to full
    // is not lost.
    if (fraction < 1 && now < next_update_) return;
    next_update_ = now + kUpdateInterval;
    gtk_progress_bar_set_fraction(bar_, fraction);
  }

 private:
  // FALSE keeps the call from blocking: with no event waiting it returns at once, and the work
  // that drives the passes goes on.
  static bool Pump(void*, const char*, const char*, const char*, void*) {
    gtk_main_iteration_do(FALSE);
    return true;
  }

  GtkWidget* window_;
  // Part of the widget tree under window_, which releases it; it is not freed on its own.
  GtkProgressBar* bar_;
  int64_t next_update_;
};

}  // namespace

std::unique_ptr<core::ProgressWindow> core::ProgressWindow::Start(const char* title, const char* text) {
  core::CheckPointer(title);
  core::CheckPointer(text);
  core::CheckMainThread();
  if (!core::ui::GtkReady()) return nullptr;
  return std::make_unique<ProgressWindowImpl>(title, text);
}
