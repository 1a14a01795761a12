/*
 * Serves a browser window opened by a page, as one object that is all of that browser's handlers.
 * Decisions about popups, screen and resource loads go to the parent ClientHandler, on which it
 * holds a reference from construction until OnBeforeClose. In between, OnAfterCreated gives the
 * native window its title, size, position and frame. Callbacks come on more than one thread, so
 * each gets the parent through HoldParent, copes with null, and releases it after use.
 */
#include "browser/cef/popupclienthandler.h"

#include <atomic>
#include <mutex>
#include <string>

#include "browser/cef/clienthandler.h"
#include "browser/cef/handler/clienthandlers.h"
#include "core/log.h"
#include "core/ui/nativeui.h"
#include "skin/skinwindow.h"

namespace browser::cef {
namespace {

using handler::Ref;

// The native window of a browser: its host's window handle, or null.
void* WindowOf(cef_browser_t* browser) {
  if (!browser || !browser->get_host) return nullptr;
  // The wrapper takes over the reference that get_host returns and drops it on leaving.
  Ref<cef_browser_host_t> host(browser->get_host(browser));
  return host && host->get_window_handle ? host->get_window_handle(host.get()) : nullptr;
}

class PopupClientHandlerImpl final
    : public handler::Counted<PopupClientHandler, handler::Client, handler::LifeSpanHandler, handler::DisplayHandler,
                              handler::RequestHandler, handler::RenderHandler, handler::ResourceRequestHandler> {
 public:
  // The features are copied because OnAfterCreated reads them later. Null features leave all
  // fields zero, so nothing counts as set and the window's own size and position are the starting
  // point.
  PopupClientHandlerImpl(ClientHandler* parent, const cef_popup_features_t* features) : parent_(parent) {
    if (features) features_ = *features;
    if (parent_) parent_->AddRef();
  }

  // PopupClientHandler, and the count every adapter shares.
  bool GetShowDeveloperTools() override { return showDeveloperTools_.load(); }
  void SetShowDeveloperTools(bool show) override { showDeveloperTools_.store(show); }
  // Adds a reference for the receiver, which GivePopupClient counts on. cef() is qualified here
  // and below because each adapter base has its own structure.
  cef_client_t* GetClient() override { return handler::adapt::Give(handler::Client::cef()); }

  // Client: this object is every handler it hands out.
  cef_display_handler_t* GetDisplayHandler() override { return handler::DisplayHandler::cef(); }
  cef_life_span_handler_t* GetLifeSpanHandler() override { return handler::LifeSpanHandler::cef(); }
  cef_render_handler_t* GetRenderHandler() override { return handler::RenderHandler::cef(); }
  cef_request_handler_t* GetRequestHandler() override { return handler::RequestHandler::cef(); }

  // Life span.
  bool OnBeforePopup(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame, const cef_string_t* targetUrl,
                     const cef_string_t*, cef_window_open_disposition_t disposition, bool,
                     const cef_popup_features_t* features, cef_window_info_t* windowInfo, Ref<cef_client_t>& client,
                     cef_browser_settings_t*, Ref<cef_dictionary_value_t>&, bool&) override {
    ClientHandler* parent = HoldParent();
    if (!parent) return !client;
    // A popup of a popup follows the skin window's rules and registers
    // with its handler, like a first-level one.
    PopupClientHandler* popup =
        parent->BeforePopup(browser.get(), frame.get(), targetUrl, disposition, features, windowInfo);
    // The popup carries its own reference, so the parent can go before the popup is handed over.
    parent->Release();
    return GivePopupClient(popup, client);
  }

  void OnAfterCreated(Ref<cef_browser_t> browser) override {
    int width = features_.width;
    int height = features_.height;
    SetTitle(browser.get());
    void* skinWindow = nullptr;
    // Without a parent the sizes stay unconverted and the window gets no skin frame.
    if (ClientHandler* parent = HoldParent()) {
      parent->LogicalToDevice(width);
      parent->LogicalToDevice(height);
      // The counterpart of PopupClosed in OnBeforeClose.
      parent->PopupCreated(browser.get());
      skinWindow = parent->GetSkinWindowHandle();
      parent->Release();
    }
    void* window = WindowOf(browser.get());
    if (!window) {
      core::LogWarning("WebBrowser - popup has no native window: left where the engine put it");
      return;
    }
    int x = NativeWindow_GetX(window);
    int y = NativeWindow_GetY(window);
    int currentWidth = 0, currentHeight = 0;
    NativeWindow_GetSize(window, &currentWidth, &currentHeight);
    // Has to follow the conversion above, since the current size replaces the converted value of a
    // dimension the page didn't set. With only a width of 400 requested and a window 600 high, the
    // adjustment starts from the converted 400 and from 600.
    if (!features_.widthSet) width = currentWidth;
    if (!features_.heightSet) height = currentHeight;
    NativeWindow_AdjustWindowSize(window, &x, &y, &width, &height);
    // Set after the adjustment, so a position the page asked for wins over the adjusted one.
    if (features_.xSet) x = features_.x;
    if (features_.ySet) y = features_.y;
    NativeWindow_Move(window, x, y);
    NativeWindow_Size(window, width, height);
    if (skinWindow)
      NativeWindow_SetFrame(window, NativeWindow_TranslateFrameString(SkinWindow_GetPopupFrame(skinWindow)));
  }

  // Takes the member's reference out under the lock, so a second call, a late callback or the
  // destructor finds null and can't release it again. The parent is called after the lock is gone:
  // mutex_ isn't recursive, and a call back into HoldParent would otherwise block for good.
  void OnBeforeClose(Ref<cef_browser_t> browser) override {
    ClientHandler* parent = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      parent = std::exchange(parent_, nullptr);
    }
    if (!parent) return;
    parent->PopupClosed(browser.get());
    parent->Release();
  }

  // Display: the window keeps the skin window's title whatever the page
  // calls itself.
  void OnTitleChange(Ref<cef_browser_t> browser, const cef_string_t*) override { SetTitle(browser.get()); }

  // Request.
  cef_resource_request_handler_t* GetResourceRequestHandler(Ref<cef_browser_t>, Ref<cef_frame_t>,
                                                            Ref<cef_request_t>, bool, bool, const cef_string_t*,
                                                            bool&) override {
    // Answers with this same object, which brings the popup's loads and redirects to the two
    // methods below.
    return handler::ResourceRequestHandler::cef();
  }

  // Render.
  bool GetScreenInfo(Ref<cef_browser_t> browser, cef_screen_info_t* info) override {
    ClientHandler* parent = HoldParent();
    if (!parent) return false;
    const bool answered = parent->GetScreenInfo(browser.get(), info);
    parent->Release();
    return answered;
  }

  // Resource requests (on the engine's IO thread).
  cef_return_value_t OnBeforeResourceLoad(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame,
                                          Ref<cef_request_t> request, Ref<cef_callback_t> callback) override {
    ClientHandler* parent = HoldParent();
    // After the close nobody is left to decide about the request, so it is cancelled.
    if (!parent) return RV_CANCEL;
    const cef_return_value_t answer =
        parent->BeforeResourceLoad(this, browser.get(), frame.get(), request.get(), callback.get());
    parent->Release();
    return answer;
  }

  void OnResourceRedirect(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame, Ref<cef_request_t> request,
                          Ref<cef_response_t>, cef_string_t* newUrl) override {
    ClientHandler* parent = HoldParent();
    // Without a parent the redirect goes ahead with newUrl untouched.
    if (!parent) return;
    parent->ResourceRedirect(browser.get(), frame.get(), request.get(), newUrl);
    parent->Release();
  }

 private:
  ~PopupClientHandlerImpl() override {
    // Still set only if OnBeforeClose never ran. No lock is needed, as the last reference is gone.
    if (parent_) parent_->Release();
  }

  // The parent with a reference of the caller's, or null once the popup
  // has closed; the IO thread's callbacks race with the close.
  ClientHandler* HoldParent() {
    // Reading the pointer and adding the reference must happen under one lock; otherwise
    // OnBeforeClose could release the parent between the two. Each non-null result needs a Release
    // by the caller.
    std::lock_guard<std::mutex> lock(mutex_);
    if (parent_) parent_->AddRef();
    return parent_;
  }

  void SetTitle(cef_browser_t* browser) {
    void* window = WindowOf(browser);
    if (!window) return;
    std::string title;
    if (ClientHandler* parent = HoldParent()) {
      // The title is stored in the string before the parent is released. If the parent or its skin
      // window is gone, the native window gets an empty title.
      if (void* skinWindow = parent->GetSkinWindowHandle()) title = SkinWindow_GetTitle(skinWindow);
      parent->Release();
    }
    NativeWindow_SetTitle(window, title.c_str());
  }

  cef_popup_features_t features_{};
  std::mutex mutex_;
  // Owns one reference while not null; read and cleared under mutex_ once the object is in use.
  ClientHandler* parent_;
  // Atomic, so the getter and setter work without mutex_.
  std::atomic<bool> showDeveloperTools_{true};
};

}  // namespace

// The new object starts with a count of one, which belongs to the caller.
PopupClientHandler* PopupClientHandler::Create(ClientHandler* parent, const cef_popup_features_t* features) {
  return new PopupClientHandlerImpl(parent, features);
}

// True tells the engine to block the popup. For a new popup the count goes from 1 to 2 in
// GetClient, whose reference client takes over, and back to 1 with Release, so client ends up as
// the owner.
bool GivePopupClient(PopupClientHandler* popup, ScopedRefPtr<cef_client_t>& client) {
  if (!popup) {
    client.reset();
    return true;
  }
  client.reset(popup->GetClient());
  popup->Release();
  return false;
}

}  // namespace browser::cef
