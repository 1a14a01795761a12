#pragma once
// Re-issues a page's request through the engine's own URL loader, so that
// the response-header rules can rewrite the headers of its answer: the
// loader is both the request's resource handler and the URL request's
// client, and serves the received body to the engine as it arrives.

#include <string_view>

#include "browser/cef/engine/cef.h"

namespace browser::cef::ResourceLoader {

// A new handler (one reference for the engine) for a page, frame or script
// request whose URL a header rule matches; null otherwise, or when the URL
// request cannot start. frame and request are borrowed.
cef_resource_handler_t* Start(std::string_view url, cef_frame_t* frame, cef_request_t* request);

}  // namespace browser::cef::ResourceLoader
