#include "browser/awk/awkwebbrowser.h"

#include "core/log.h"

// Stand-in until the WebKitGTK host is built: no table, so start-up reports
// that the native webview failed to load.
const WebBrowserInterface* browser::awk::GetInterface() {
  core::LogWarning("WebKit browser host not built: no native table");
  return nullptr;
}
