#pragma once
// The browser side of the page-to-native script bridge: the resource
// handler that answers a page's synchronous requests to host "interop".

#include <string_view>

#include "browser/cef/engine/cef.h"

namespace browser::cef {

// A new handler (one reference for the engine) for an interop request, or
// null when the request does not fit. The request is borrowed.
cef_resource_handler_t* CEFInteropStart(std::string_view url, cef_request_t* request);

}  // namespace browser::cef
