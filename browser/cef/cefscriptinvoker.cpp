#include "browser/cef/cefscriptinvoker.h"

#include "core/log.h"

// Stand-in until the script bridge is built: no handler, so the page's
// NativeInterop functions reach no native code.
cef_v8handler_t* browser::cef::CEFScriptInvoker::GetV8Handler() {
  core::LogWarning("Chromium script bridge not built: no native-function handler");
  return nullptr;
}
