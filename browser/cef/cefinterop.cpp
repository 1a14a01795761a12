// Stand-in: the script bridge is not built yet; interop requests are not
// answered here and the page's call fails.
#include "browser/cef/cefinterop.h"

#include "core/log.h"

namespace browser::cef {

cef_resource_handler_t* CEFInteropStart(std::string_view, cef_request_t*) {
  core::LogWarning("WebBrowser - script bridge not built: interop request not answered");
  return nullptr;
}

}  // namespace browser::cef
