#pragma once
// The engine's resource handler for skin content: a request for the content
// host is answered by the skin content handler, and the body is streamed
// from the skin package entry it opens, or from the bytes it hands over.

#include <string_view>

#include "browser/cef/engine/cef.h"

namespace browser::cef {

// "Server" header value of every skin answer.
std::string_view SkinLoaderServerName();

// A new handler (one reference for the engine) for a POST, GET or HEAD;
// null for any other method, which the engine then loads itself. The
// request is borrowed.
cef_resource_handler_t* SkinLoaderStart(std::string_view url, cef_request_t* request);

}  // namespace browser::cef
