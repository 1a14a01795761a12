#pragma once
// The one scheme-handler factory for http and https: per request of a page
// it chooses the skin loader (the content host), the script bridge
// (interop calls the skin's own documents make, never a navigation), a
// re-issue through the URL loader (requests whose response headers a rule
// rewrites), or declines, and the engine loads the request itself.

#include "browser/cef/engine/cef.h"

namespace browser::cef::SchemeHandlerFactory {

// Registers the factory for http, then https; true when both took. Then
// the response-header rules of cefConfig ("cef" of the configuration), when
// it has a "responseHeaders" list, are loaded and that item removed.
bool Register(void* cefConfig);
// Removes the factories; at engine removal, since every window shares them.
void Clear();

// The factory's engine structure (never released).
cef_scheme_handler_factory_t* Get();

// Whether the frame's page is the skin's: on the content host or on the
// development server. The URL is the one the engine tracks for the frame.
bool IsFrameOriginAllowed(cef_frame_t* frame);

}  // namespace browser::cef::SchemeHandlerFactory
