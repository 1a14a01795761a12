#pragma once
// The engine layer's request routing, as the rest of the layer sees it:
// URL requests started from a page's frame. The routing module also
// defines the C functions of cef_request.h (factories, requests,
// responses, upload data, URL requests, the cross-origin list).

#include "browser/cef/engine/cef.h"

namespace browser::cef::engine {

// cef_frame_t.create_urlrequest: a request in the frame's page; null when
// it cannot start.
cef_urlrequest_t* CreateFrameUrlRequest(cef_frame_t* frame, cef_request_t* request,
                                        cef_urlrequest_client_t* client);

}  // namespace browser::cef::engine
