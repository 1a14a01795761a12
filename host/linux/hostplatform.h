#pragma once
// The platform part of the host's start: the native browser's table, the
// web server's child access and the main-thread tick.

struct WebBrowserInterface;

// Stores the native browser's table (none when the host is unavailable),
// lets the browser's own processes reach the skin web server, and starts
// the tick. True.
bool Host_PlatformInit(const WebBrowserInterface** nativeTable);
