#include "browser/cef/cefwebbrowser.h"

#include "core/log.h"

// Stand-in until the Chromium host is built: no table, so start-up falls
// back to the native view or refuses the engine.
const WebBrowserInterface* browser::cef::GetInterface() {
  core::LogWarning("Chromium browser host not built: no table");
  return nullptr;
}
