#pragma once
// The native progress window of a run without skin windows (the self-update):
// one per process, its bar driven by task status notifications, closed by the
// first completed workflow run.

#include <memory>

#include "core/ui/progresswindow.h"

namespace host {

class ProgressDialog {
 public:
  // Localises both keys and opens the window; false when none opened (no
  // display).
  static bool Start(const char* title_key, const char* text_key);
  // Makes the window the current one, closing a previous one; false for null.
  static bool Start(std::unique_ptr<core::ProgressWindow> window);
  // Closes the current window, if any.
  static void Close();
  static bool IsOpen();
};

}  // namespace host
