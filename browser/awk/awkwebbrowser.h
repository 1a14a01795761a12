#pragma once
// The native browser host: skin pages in WebKitGTK views.

struct WebBrowserInterface;

namespace browser::awk {
// The host's operation table; none while the host is unavailable.
const WebBrowserInterface* GetInterface();
}  // namespace browser::awk
