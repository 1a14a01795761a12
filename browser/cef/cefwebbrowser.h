#pragma once
// The Chromium browser host: skin pages in windowless Chromium pages.

struct WebBrowserInterface;

namespace browser::cef {
// The host's operation table; none while the host is unavailable.
const WebBrowserInterface* GetInterface();
}  // namespace browser::cef
