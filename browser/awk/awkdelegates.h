#pragma once
// The two delegates of a native browser view, as signal handlers on the
// WebKitWebView. The UI delegate serves the page of one skin window: it
// opens the page's popups in native windows of their own and answers the
// page's script dialogs (alert in our message box; confirm and prompt
// answered at once, as with no dialog at all). The navigation delegate
// trims context menus to Inspect Element, logs failed loads and answers
// authentication challenges from the stored challenge responses. A skin
// window whose page process ends gets its emergency way out.

#include <webkit2/webkit2.h>

#include <string>

namespace browser::awk {

struct UIDelegate {
  // The skin window, by instance id: a popup may outlive it.
  std::string skin_window_id;
};

struct NavigationDelegate {};

// Connects the delegate's handlers to view; the delegate must outlive the
// connection (DisconnectDelegates).
void ConnectUIDelegate(UIDelegate* delegate, WebKitWebView* view);
void ConnectNavigationDelegate(NavigationDelegate* delegate, WebKitWebView* view);
void DisconnectDelegates(WebKitWebView* view, UIDelegate* ui, NavigationDelegate* navigation);
// For the skin window's own view: when its web process ends, the error is
// logged and the skin window is put into its emergency-close state.
// Disconnected with the UI delegate.
void WatchWebProcess(UIDelegate* delegate, WebKitWebView* view);
// The log line of a web process's end.
const char* TerminationText(WebKitWebProcessTerminationReason reason);

// Removes every item of menu except Inspect Element; true when one is left.
bool FilterContextMenu(WebKitContextMenu* menu);
// The challenge dictionary of an authentication request (null without a
// realm): "filter", "type", "host" ("%s:%d"), "realm". The caller releases it.
void* ChallengeInfo(bool proxy, const char* host, unsigned port, const char* realm);

namespace internal {
// The native windows of popups still open.
int PopupWindowCount();
}  // namespace internal

}  // namespace browser::awk
