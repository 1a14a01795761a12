#pragma once
// The platform part of the host's start: the native browser's table, the
// web server's child access, the main-thread tick, the quit signals and the
// registration of the program's URL schemes with the desktop.

struct WebBrowserInterface;

// Stores the native browser's table (none when the host is unavailable),
// lets the browser's own processes reach the skin web server, starts the
// tick and registers the URL schemes. True.
bool Host_PlatformInit(const WebBrowserInterface** nativeTable);

namespace host::internal {
// Test seam: the table Host_PlatformInit answers in place of the WebKit
// host's (null: no native browser), for the rest of the process.
void SetNativeBrowserTableForTesting(const WebBrowserInterface* table);
}  // namespace host::internal
