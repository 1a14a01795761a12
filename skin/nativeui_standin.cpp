// Stand-in for the native message box until the native UI lands; replaced
// by its functions of the same names.

#include "skin/nativeui_standin.h"

#include <atomic>

#include "core/log.h"

namespace {
std::atomic<NativeMessageBoxFunction> g_override{nullptr};
}  // namespace

bool NativeUI_MessageBoxOverride(NativeMessageBoxFunction function) {
  g_override.store(function);
  return true;
}

int NativeWindow_MessageBox(void* window, const char* text, const char* caption, int flags) {
  if (NativeMessageBoxFunction function = g_override.load()) return function(window, text, caption, flags);
  return NativeWindow_MessageBoxDefault(window, text, caption, flags);
}

int NativeWindow_MessageBoxDefault(void*, const char* text, const char* caption, int flags) {
  return NativeUI_MessageBoxCmdLine(text, caption, flags);
}

int NativeUI_MessageBoxCmdLine(const char* text, const char* caption, int flags) {
  core::LogDebug("%s: %s", caption ? caption : "", text ? text : "");
  switch (flags & 0x0f) {
    case 1:
    case 3:
      return 2;
    case 4:
      return 7;
    default:
      return 0;
  }
}
