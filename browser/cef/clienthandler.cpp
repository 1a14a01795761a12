#include "browser/cef/clienthandler.h"

#include "core/log.h"

namespace browser::cef {

// Stand-ins until the client handler is built: no handler, so no Chromium
// window can be made, and every credential challenge is declined.
ClientHandler* ClientHandler::Create(ClientHandlerDelegate*, void*) {
  core::LogWarning("WebBrowser - client handler not built: no Chromium window");
  return nullptr;
}

bool GetAuthCredentials(bool, const cef_string_t*, int, const cef_string_t*, ScopedRefPtr<cef_auth_callback_t>) {
  core::LogWarning("WebBrowser - credential prompt not built: challenge declined");
  return false;
}

bool CancelAllAuthCredentials() { return true; }

}  // namespace browser::cef
