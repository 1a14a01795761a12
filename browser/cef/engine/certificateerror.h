#pragma once
// A page request's certificate error put to the client's request handler
// (Security.certificateError, answered with Security.handleCertificateError).

#include <functional>
#include <string>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/object.h"

namespace browser::cef::engine {

// answer(true) lets the request go on, answer(false) cancels it; it runs
// once: cancel when there is no handler, when it answers 0, or when it
// lets the callback go unanswered. browser's reference is taken over.
void AskAboutCertificate(const Ref<cef_request_handler_t>& handler, cef_browser_t* browser, cef_errorcode_t error,
                         const std::string& url, std::function<void(bool go_on)> answer);

}  // namespace browser::cef::engine
