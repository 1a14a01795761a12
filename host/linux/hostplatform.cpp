/*
 * Prepares the platform side of the start: picks the native browser's table, then starts the tick
 * and signal watch before registering URL schemes.
 */
#include "host/linux/hostplatform.h"

#include "browser/awk/awkwebbrowser.h"
#include "core/executable.h"
#include "core/platform_path.h"
#include "host/hostinit.h"
#include "host/linux/desktopentry.h"
#include "host/linux/hosttimer.h"
#include "skin/skinapp.h"

namespace {
// A flag of its own, because a null table is itself a valid override.
bool g_test_override = false;
const WebBrowserInterface* g_test_table = nullptr;
}  // namespace

void host::internal::SetNativeBrowserTableForTesting(const WebBrowserInterface* table) {
  g_test_override = true;
  g_test_table = table;
}

bool Host_PlatformInit(const WebBrowserInterface** nativeTable) {
  if (nativeTable) *nativeTable = g_test_override ? g_test_table : browser::awk::GetInterface();
  SkinApp_WebServerSetEnableChildAccess(true);
  host::internal::StartHostTimer();
  host::internal::WatchQuitSignals();
  // The registration's result is ignored, so a failure there does not stop the start.
  if (const std::vector<std::string> schemes = host::internal::UrlSchemes(); !schemes.empty())
    host::RegisterUrlSchemes(schemes, Platform_GetModuleFilename(nullptr),
                             Executable_GetProductName().value_or("kethralauncher"));
  return true;
}
