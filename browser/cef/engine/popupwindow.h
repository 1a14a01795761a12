#pragma once
// The top-level GTK window of a popup browser. Browsers render off screen,
// so a popup page (window.open, a link with a target) would have nowhere
// to show: this window is its host's window handle, paints the page's
// frames at one image pixel per device pixel of its logical size, hands
// mouse, wheel, key and focus input to the host, resizes the page's view
// with itself, and asks the host to close the browser when the user closes
// it. GTK runs on TID_UI only, and so does everything here.

#include <memory>

#include "browser/cef/engine/cef.h"

namespace browser::cef::engine {

struct Bitmap;

class PopupWindow {
 public:
  // An unmapped window of width x height logical pixels over host, whose
  // reference it keeps until it is destroyed; null when GTK has no
  // display.
  static std::unique_ptr<PopupWindow> Create(cef_browser_host_t* host, int width, int height);
  // Destroys the window; its host hears nothing more of it.
  ~PopupWindow();
  PopupWindow(const PopupWindow&) = delete;
  PopupWindow& operator=(const PopupWindow&) = delete;

  // The GtkWindow, or null once something else destroyed it.
  void* handle() const;
  void Show();
  // The page's view in logical pixels: the window's content.
  cef_rect_t ViewRect() const;
  // A frame of the page, scale device pixels to the logical pixel.
  void Paint(const Bitmap& bitmap, float scale);

  struct State;

 private:
  explicit PopupWindow(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace browser::cef::engine
