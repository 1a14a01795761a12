/*
 * Keeps the process's single progress window and ties it to two notifications: a task status moves
 * the bar, a completed workflow run closes the window. Start registers both observers with the raw
 * window pointer, then hands ownership to a static holder. Replacing, closing and process exit all
 * go through Current::Reset, which removes the observers before the old window is destroyed.
 */
#include "host/progressdialog.h"

#include <utility>

#include "core/dictionary.h"
#include "core/notification.h"
#include "skin/l10n.h"

namespace host {
namespace {

bool OnComplete(void* user, const char* type, const char* notification, const char* sender, void* info);
bool OnTaskStatus(void* user, const char* type, const char* notification, const char* sender, void* info);

void RemoveObservers(core::ProgressWindow* window) {
  // At exit the centre may already be gone, and with it the observers.
  if (!NotificationCenter_IsInitialized()) return;
  NotificationCenter_RemoveObserver("WorkflowRun", "Complete", window, OnComplete);
  NotificationCenter_RemoveObserver("Task", "Status", window, OnTaskStatus);
}

// Owns the current window; a window still open at exit loses its observers
// before it goes.
class Current {
 public:
  ~Current() { Reset(nullptr); }

  // The new window is in place before the old one goes; previous is destroyed on return, after its
  // observers were removed.
  void Reset(std::unique_ptr<core::ProgressWindow> window) {
    std::unique_ptr<core::ProgressWindow> previous = std::exchange(window_, std::move(window));
    if (previous) RemoveObservers(previous.get());
  }
  bool IsOpen() const { return window_ != nullptr; }

 private:
  std::unique_ptr<core::ProgressWindow> window_;
};

Current& CurrentWindow() {
  static Current current;
  return current;
}

// Destroys the window that was registered as this observer's user pointer, so nothing here may
// touch that pointer afterwards.
bool OnComplete(void*, const char*, const char*, const char*, void*) {
  CurrentWindow().Reset(nullptr);
  return true;
}

bool OnTaskStatus(void* user, const char*, const char*, const char*, void* info) {
  double progress = 0;
  // A status without a progress value, or with a negative one, leaves the bar where it is.
  if (info && Dictionary_GetFloatByPath(info, "overallProgress", &progress) && progress >= 0) {
    static_cast<core::ProgressWindow*>(user)->SetProgress(progress);
  }
  return true;
}

}  // namespace

bool ProgressDialog::Start(const char* title_key, const char* text_key) {
  skin::L10N& l10n = skin::L10N::Get();
  const std::string title = l10n.LocalizeString(title_key);
  const std::string text = l10n.LocalizeString(text_key);
  return Start(core::ProgressWindow::Start(title.c_str(), text.c_str()));
}

bool ProgressDialog::Start(std::unique_ptr<core::ProgressWindow> window) {
  if (!window) return false;
  // Moving the unique_ptr below does not change the window's address, so the pointer registered
  // here stays valid.
  NotificationCenter_AddObserver("WorkflowRun", "Complete", window.get(), OnComplete);
  NotificationCenter_AddObserver("Task", "Status", window.get(), OnTaskStatus);
  CurrentWindow().Reset(std::move(window));
  return true;
}

void ProgressDialog::Close() { CurrentWindow().Reset(nullptr); }

bool ProgressDialog::IsOpen() { return CurrentWindow().IsOpen(); }

}  // namespace host
