#pragma once
// The client of a skin window's main Chromium browser. It answers the
// engine's life-span, load, request, resource, context-menu, keyboard,
// display and render callbacks for that browser, keeps the browser and the
// popups opened from its page, and reports to its owner, the window's
// browser record, through ClientHandlerDelegate. Popups have a client of
// their own (PopupClientHandler) that asks this one for every policy.
//
// Also here: the bridge that turns the engine's credential challenges into
// "Challenge" "Request" notifications and their answers back into the
// engine's callbacks.

#include "browser/cef/engine/cef.h"
#include "browser/cef/scopedrefptr.h"

namespace browser::cef {

class ClientHandler;
class PopupClientHandler;

// What a client handler reports to the browser record that owns it; both
// arrive on the main thread.
class ClientHandlerDelegate {
 public:
  // The window's main browser has closed (after its popups).
  virtual void OnUnembed() = 0;
  // A freshly painted off-screen image (BGRA, rows top to bottom).
  virtual void OnViewChange(ClientHandler* handler, unsigned char* pixels, int byteCount, int width, int height) = 0;

 protected:
  ~ClientHandlerDelegate() = default;
};

class ClientHandler {
 public:
  // A new handler (count 1) for the skin window, reporting to delegate.
  static ClientHandler* Create(ClientHandlerDelegate* delegate, void* skinWindow);

  virtual ~ClientHandler() = default;
  virtual void AddRef() = 0;
  // True when this was the last reference.
  virtual bool Release() = 0;

  // The engine's client (one new reference).
  virtual cef_client_t* GetClient() = 0;
  // The main browser's host and the main browser (one new reference each),
  // or null.
  virtual cef_browser_host_t* GetBrowserHost() = 0;
  virtual cef_browser_t* GetBrowser() = 0;
  // Holds browser (the engine's reference is the caller's); null drops it.
  virtual void SetBrowser(cef_browser_t* browser) = 0;
  virtual void* GetSkinWindowHandle() = 0;
  // Main thread only.
  virtual bool ExecuteScript(const char* name, const char* payload) = 0;

  // For the popups' clients.
  virtual void PopupCreated(cef_browser_t* browser) = 0;
  virtual void PopupClosed(cef_browser_t* browser) = 0;
  virtual void ResourceRedirect(cef_browser_t* browser, cef_frame_t* frame, cef_request_t* request,
                                cef_string_t* newUrl) = 0;
  virtual cef_return_value_t BeforeResourceLoad(PopupClientHandler* popupHandler, cef_browser_t* browser,
                                                cef_frame_t* frame, cef_request_t* request,
                                                cef_callback_t* callback) = 0;
  // A new popup client (one reference for the caller), or null when the
  // popup is refused.
  virtual PopupClientHandler* BeforePopup(cef_browser_t* browser, cef_frame_t* frame, const cef_string_t* targetUrl,
                                          cef_window_open_disposition_t disposition,
                                          const cef_popup_features_t* popupFeatures,
                                          cef_window_info_t* windowInfo) = 0;
  virtual bool GetScreenInfo(cef_browser_t* browser, cef_screen_info_t* screenInfo) = 0;

  // Device pixels = logical pixels x scale factor, truncated toward zero.
  void LogicalToDevice(int& value) const { value = static_cast<int>(value * scaleFactor_); }
  void DeviceToLogical(int& value) const { value = static_cast<int>(value / scaleFactor_); }

  // Written by the browser record.
  double scaleFactor_ = 1.0;
  bool showDeveloperTools_ = false;
  bool cursorChangeDisabled_ = false;
};

// Starts a credential challenge for the engine (on its IO thread): the
// callback is answered when a "Challenge" "Response" arrives. True: the
// engine waits for the answer.
bool GetAuthCredentials(bool isProxy, const cef_string_t* host, int port, const cef_string_t* realm,
                        ScopedRefPtr<cef_auth_callback_t> callback);
// Cancels every pending challenge.
bool CancelAllAuthCredentials();

namespace internal {
// Test seams for the engine's thread check and delayed posting (what
// cef_currently_on and cef_post_delayed_task do); null restores them.
using CurrentlyOnFunction = int (*)(cef_thread_id_t thread);
using PostDelayedTaskFunction = int (*)(cef_thread_id_t thread, cef_task_t* task, int64_t delayMs);
void SetThreadFunctions(CurrentlyOnFunction currentlyOn, PostDelayedTaskFunction postDelayedTask);
}  // namespace internal

}  // namespace browser::cef
