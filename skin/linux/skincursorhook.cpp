// The process-wide cursor hook: this program's own gdk_window_set_cursor,
// which passes a change on to GDK's only while cursor changes are allowed
// (a page that set a named cursor keeps it until it asks for "auto").
// Spell checking belongs to the browser engine here: the native browser
// hands in how to turn it off and back on.

#include <dlfcn.h>
#include <gdk/gdk.h>

#include <atomic>

#include "skin/skinwindow.h"

namespace {

using SetCursorFunction = void (*)(GdkWindow*, GdkCursor*);

std::atomic<bool> g_installed{false};
void (*g_spell_checker_hook)(bool) = nullptr;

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
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  if (g_spell_checker_hook) g_spell_checker_hook(true);
  return true;
}

bool SkinWindow_Remove() {
  bool expected = true;
  if (!g_installed.compare_exchange_strong(expected, false)) return false;
  if (g_spell_checker_hook) g_spell_checker_hook(false);
  return true;
}

void SkinWindow_SetSpellCheckerHook(void (*hook)(bool installed)) {
  g_spell_checker_hook = hook;
  if (hook && g_installed.load()) hook(true);
}
