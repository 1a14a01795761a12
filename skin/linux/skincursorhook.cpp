// The process-wide cursor hook: this program's own gdk_window_set_cursor,
// which passes a change on to GDK's only while cursor changes are allowed
// (a page that set a named cursor keeps it until it asks for "auto").
// There is no spell checker to keep from being created on this platform.

#include <dlfcn.h>
#include <gdk/gdk.h>

#include <atomic>

#include "skin/skinwindow.h"

namespace {

using SetCursorFunction = void (*)(GdkWindow*, GdkCursor*);

std::atomic<bool> g_installed{false};

SetCursorFunction Next() {
  static const auto next = reinterpret_cast<SetCursorFunction>(dlsym(RTLD_NEXT, "gdk_window_set_cursor"));
  return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void gdk_window_set_cursor(GdkWindow* window, GdkCursor* cursor) {
  if (g_installed.load() && !SkinWindow_GetAllowCursorChange()) return;
  if (SetCursorFunction next = Next()) next(window, cursor);
}

bool SkinWindow_Init(const char*) {
  bool expected = false;
  return g_installed.compare_exchange_strong(expected, true);
}

bool SkinWindow_Remove() {
  bool expected = true;
  return g_installed.compare_exchange_strong(expected, false);
}
