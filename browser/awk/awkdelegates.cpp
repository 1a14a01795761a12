/*
 * Signal handlers that let a WebKitGTK view serve a skin window's page and open that page's popups
 * in top-level GTK windows. The connect functions pass a delegate pointer as the handlers' data,
 * and DisconnectDelegates finds the handlers again by that same pointer, so a delegate has to live
 * until then. A popup gets a delegate of its own in OnCreate, tied to the popup view's lifetime.
 * The skin window is reached through its instance id and released after use, so one that is
 * already gone is passed over.
 */
#include "browser/awk/awkdelegates.h"

#include "core/challenge.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/ui/nativeui.h"
#include "skin/skinwindow.h"

namespace browser::awk {
namespace {

namespace key = core::challenge_key;

constexpr const char* kPopupDelegateKey = "kl-awk-popup-delegate";
// Raised in OnCreate and lowered by the window's destroy signal. Both run on GTK's thread, so a
// plain int is enough.
int g_popup_windows = 0;

// Where a popup opens: the skin window's place and size, and whether its
// popup frame asks for a resizable window.
struct PopupPlace {
  int x = 0;
  int y = 0;
  int width = 800;
  int height = 600;
  bool resizable = false;
};

// The defaults stand when the skin window no longer exists. A reported size counts only as a
// whole: 0 by 700 keeps 800 by 600 rather than mixing the two.
PopupPlace PlaceOf(const std::string& skinWindowId) {
  PopupPlace place;
  void* window = Class_AcquireFromInstanceId(skinWindowId.c_str(), kSkinWindowClassId);
  if (!window) return place;
  place.x = SkinWindow_GetX(window);
  place.y = SkinWindow_GetY(window);
  int width = 0;
  int height = 0;
  if (SkinWindow_GetSize(window, &width, &height) && width > 0 && height > 0) {
    place.width = width;
    place.height = height;
  }
  place.resizable = NativeWindow_TranslateFrameString(SkinWindow_GetPopupFrame(window)) == core::native_frame::kResizable;
  SkinWindow_Release(&window);
  return place;
}

// Until WebKit emits this, the window made in OnCreate stays hidden. A view outside a window has
// some other widget as its toplevel, which the type check catches.
void OnReadyToShow(WebKitWebView* view, gpointer) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(window)) return;
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

// A page opens a window. WebKit loads the request into the returned view
// itself.
GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction*, gpointer data) {
  auto* delegate = static_cast<UIDelegate*>(data);
  const PopupPlace place = PlaceOf(delegate->skin_window_id);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_move(GTK_WINDOW(window), place.x, place.y);
  gtk_window_set_default_size(GTK_WINDOW(window), place.width, place.height);
  gtk_window_set_resizable(GTK_WINDOW(window), place.resizable ? TRUE : FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  ++g_popup_windows;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { --g_popup_windows; }), nullptr);

  // WebKit requires the view returned from the create signal to be related to the one that asked
  // for it.
  GtkWidget* popup = webkit_web_view_new_with_related_view(view);
  // The popup's own delegate: its opener's view may go first.
  auto* own = new UIDelegate{delegate->skin_window_id};
  // The popup view owns this delegate and deletes it when the view itself is finalized, so popups
  // need no DisconnectDelegates call.
  g_object_set_data_full(G_OBJECT(popup), kPopupDelegateKey, own,
                         [](gpointer p) { delete static_cast<UIDelegate*>(p); });
  ConnectUIDelegate(own, WEBKIT_WEB_VIEW(popup));
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(OnReadyToShow), nullptr);
  // A script's window.close() (the popup's own or its opener's) closes the
  // native window too.
  g_signal_connect(popup, "close", G_CALLBACK(+[](WebKitWebView* closed, gpointer) {
    // Destroying the toplevel takes the popup view with it and fires the destroy handler that
    // lowers the count.
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(closed));
    if (GTK_IS_WINDOW(toplevel)) gtk_widget_destroy(toplevel);
  }), nullptr);
  gtk_container_add(GTK_CONTAINER(window), popup);
  return popup;
}

// Alerts go to our message box; confirm and prompt are answered at once
// (cancel, no text), as a view without dialogs answers them.
gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  // TRUE tells WebKit the dialog is handled, so it shows none of its own. The before-unload
  // question is confirmed, so a page cannot hold up leaving it.
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      NativeWindow_MessageBox(nullptr, webkit_script_dialog_get_message(dialog), "Host", 0);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
  }
  return TRUE;
}

// The signal's result is the reverse of the filter's: TRUE suppresses the menu. WebKit offers
// Inspect Element only with developer extras on, so without them the filter leaves nothing.
gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Nothing left: no menu at all.
  return FilterContextMenu(menu) ? FALSE : TRUE;
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  if (Log_IsVerboseLevel("WebBrowser", 1))
    core::LogDebug("WebBrowser - Navigation Error - %s (Code %d)", uri ? uri : "", error ? error->code : 0);
  return FALSE;
}

gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  void* info = ChallengeInfo(webkit_authentication_request_is_for_proxy(request),
                             webkit_authentication_request_get_host(request),
                             webkit_authentication_request_get_port(request),
                             webkit_authentication_request_get_realm(request));
  WebKitCredential* credential = nullptr;
  if (info) {
    void* found = Dictionary_Create();
    const char* username = nullptr;
    const char* password = nullptr;
    // Both strings are read from found by pointer, so the credential is made before found is
    // released. A missing name or password leaves credential null.
    if (Challenge_ResponseFind(info, found) && Dictionary_GetStringPtrByKey(found, key::kUsername, &username) &&
        Dictionary_GetStringPtrByKey(found, key::kPassword, &password) && username && password)
      credential = webkit_credential_new(username, password, WEBKIT_CREDENTIAL_PERSISTENCE_PERMANENT);
    Dictionary_Release(&found);
    Dictionary_Release(&info);
  }
  // Without a stored answer the load goes on without credentials.
  webkit_authentication_request_authenticate(request, credential);
  if (credential) webkit_credential_free(credential);
  return TRUE;
}

// The page's web process is gone: the page can no longer decide about its
// window's close, so the window gets its emergency way out.
void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  core::LogError("%s", TerminationText(reason));
  auto* delegate = static_cast<UIDelegate*>(data);
  void* window = Class_AcquireFromInstanceId(delegate->skin_window_id.c_str(), kSkinWindowClassId);
  if (!window) return;
  SkinWindow_SetReadyEmergencyClose(window);
  SkinWindow_Release(&window);
}

}  // namespace

const char* TerminationText(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "Render process crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "Render process was killed for exceeding its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "Render process was terminated";
  }
  // Reached for a reason outside the three above, so the log line is never null.
  return "Render process ended";
}

// Kept apart from ConnectUIDelegate, which popups use too: this signal on a popup's view then
// leaves the skin window's close state alone.
void WatchWebProcess(UIDelegate* delegate, WebKitWebView* view) {
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), delegate);
}

void ConnectUIDelegate(UIDelegate* delegate, WebKitWebView* view) {
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), delegate);
  g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), delegate);
}

void ConnectNavigationDelegate(NavigationDelegate* delegate, WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), delegate);
  g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), delegate);
  g_signal_connect(view, "authenticate", G_CALLBACK(OnAuthenticate), delegate);
}

void DisconnectDelegates(WebKitWebView* view, UIDelegate* ui, NavigationDelegate* navigation) {
  if (ui) g_signal_handlers_disconnect_by_data(view, ui);
  if (navigation) g_signal_handlers_disconnect_by_data(view, navigation);
}

bool FilterContextMenu(WebKitContextMenu* menu) {
  // Removing an item changes the menu's own list, so the walk goes over a copy. Freeing the copy
  // frees its links, not the items.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at; at = at->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(at->data);
    if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) > 0;
}

// The dictionary is the search key OnAuthenticate hands to Challenge_ResponseFind. A server named
// intranet on port 8080 gives filter webgetserver, type 0 and host intranet:8080; a null host
// gives :8080. Without a realm there is nothing to look up.
void* ChallengeInfo(bool proxy, const char* host, unsigned port, const char* realm) {
  if (!realm || !*realm) return nullptr;
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, key::kFilter, proxy ? "webgetproxy" : "webgetserver");
  Dictionary_SetIntByKey(info, key::kType, proxy ? 1 : 0);
  Dictionary_SetStringByKey(info, key::kHost, std::string(host ? host : "") + ":" + std::to_string(port));
  Dictionary_SetStringByKey(info, key::kRealm, realm);
  return info;
}

namespace internal {
int PopupWindowCount() { return g_popup_windows; }
}  // namespace internal

}  // namespace browser::awk
