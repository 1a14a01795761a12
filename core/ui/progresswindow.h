#pragma once
// A small native window with one line of text and a progress bar, shown while
// the program works without a skin window (a self-update). No message loop
// runs then, so the window keeps the event queue moving itself: on every pass
// of the notification centre's processing it dispatches one pending event.

#include <memory>

namespace core {

class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  // 0 empty, 1 full. Values below 1 are applied at most every 40 ms.
  virtual void SetProgress(double fraction) = 0;

  // Shows the window, centred; null without a display. Main thread only.
  static std::unique_ptr<ProgressWindow> Start(const char* title, const char* text);
};

}  // namespace core
