#include "tests/host/x_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace x_cursor {

std::string CursorName(const std::string& display) {
  Display* x = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!x) return {};
  std::string name;
  int event = 0, error = 0;
  if (XFixesQueryExtension(x, &event, &error)) {
    if (XFixesCursorImage* image = XFixesGetCursorImage(x)) {
      if (image->name) name = image->name;
      XFree(image);
    }
  }
  XCloseDisplay(x);
  return name;
}

}  // namespace x_cursor
