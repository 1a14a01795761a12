#include "host/linux/hostplatform.h"

#include "browser/awk/awkwebbrowser.h"
#include "host/linux/hosttimer.h"
#include "skin/skinapp.h"

bool Host_PlatformInit(const WebBrowserInterface** nativeTable) {
  if (nativeTable) *nativeTable = browser::awk::GetInterface();
  SkinApp_WebServerSetEnableChildAccess(true);
  host::internal::StartHostTimer();
  return true;
}
