/*
 * Puts one certificate error to the client's handler and turns its reply into a single
 * answer(true) or answer(false), through a callback whose two branches share the same function.
 */
#include "browser/cef/engine/certificateerror.h"

#include <memory>
#include <utility>

#include "browser/cef/engine/oncecallback.h"

namespace browser::cef::engine {

void AskAboutCertificate(const Ref<cef_request_handler_t>& handler, cef_browser_t* browser, cef_errorcode_t error,
                         const std::string& url, std::function<void(bool)> answer) {
  // Holding browser first means its reference is given back even when no handler takes it.
  Ref<cef_browser_t> held_browser(browser);
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(answer));
  auto* callback = new OnceCallback([shared] { (*shared)(true); }, [shared] { (*shared)(false); });
  Ref<cef_callback_t> held(callback->table());
  CefString text(url);
  const bool asked = handler && handler->on_certificate_error &&
                     handler->on_certificate_error(handler.get(), held_browser.take(), error, text.get(), nullptr,
                                                   held.share()) != 0;
  if (!asked) held->cancel(held.get());
}

}  // namespace browser::cef::engine
