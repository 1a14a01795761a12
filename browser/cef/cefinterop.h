#pragma once
// The browser side of the page-to-native script bridge: the resource
// handler that answers a skin page's synchronous requests to host
// "interop" (or the content host's "/instances/" path) by creating,
// finding, calling and releasing script-class instances. Every operation
// runs on the main thread; the engine's request waits for it.
//
// Ids come from the page. A create names its window by id: the id must
// name a skin window, and the one showing the requesting page when the
// browser host tells which that is; anything else is answered 400.

#include <string_view>

#include "browser/cef/engine/cef.h"

namespace browser::cef {

// A new handler (one reference for the engine) for an interop request, or
// null when the request does not fit. The request and browser (the page's,
// may be null) are borrowed.
cef_resource_handler_t* CEFInteropStart(std::string_view url, cef_request_t* request,
                                        cef_browser_t* browser = nullptr);

// The skin window showing a browser (borrowed), or null; set by the browser
// host. Without one, a create only checks that its id names a window.
using BrowserWindowLookup = void* (*)(cef_browser_t* browser);
void CEFInterop_SetBrowserWindowLookup(BrowserWindowLookup lookup);

namespace internal {
// Test seam: how a handler's task reaches the main thread (default
// cef_post_task on TID_UI); answers whether it was taken. null restores.
using TaskPoster = bool (*)(cef_task_t* task);
void CEFInterop_SetTaskPoster(TaskPoster poster);
}  // namespace internal

}  // namespace browser::cef
