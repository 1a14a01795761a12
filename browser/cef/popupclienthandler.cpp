#include "browser/cef/popupclienthandler.h"

#include "core/log.h"

namespace browser::cef {

// Stand-in until the popup client is built: every popup is refused.
PopupClientHandler* PopupClientHandler::Create(ClientHandler*, const cef_popup_features_t*) {
  core::LogWarning("WebBrowser - popup client not built: popup refused");
  return nullptr;
}

}  // namespace browser::cef
