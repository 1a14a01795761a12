/*
 * Carries the engine's callbacks about one browser to C++ virtual methods. The engine asks Client
 * for a handler and gets a C struct or null; it then calls through the function pointers that the
 * handler's constructor put in that struct. Those pointers are lambdas that find the C++ object
 * with S, wrap the reference-counted arguments, convert between C ints and bool, and call the
 * virtual method. ResourceRequestHandler lies one step further: RequestHandler hands it out for a
 * given request.
 */
#pragma once
// Adapters of a browser's client and the handlers it hands out: display,
// render, request, life span, context menu, dialogs, keyboard, load and
// per-resource requests.

#include "browser/cef/handler/handler.h"

namespace browser::cef::handler {

// Short name for the smart pointer in which engine objects reach the virtual methods; strings,
// rectangles and other plain structs stay raw pointers.
template <typename T>
using Ref = ScopedRefPtr<T>;

// What a browser reacts to depends on which getters answer a handler. Display, render, request and
// life span must be decided by the subclass; the other four getters answer null unless overridden.
class Client : public Handler<cef_client_t> {
 public:
  Client() {
    // A lambda without captures converts to the plain function pointer the C struct holds. Being
    // written inside a member function, it may use the private S even though S is declared further
    // down.
    cef_.get_display_handler = [](cef_client_t* s) { return adapt::Give(S(s)->GetDisplayHandler()); };
    cef_.get_render_handler = [](cef_client_t* s) { return adapt::Give(S(s)->GetRenderHandler()); };
    cef_.get_request_handler = [](cef_client_t* s) { return adapt::Give(S(s)->GetRequestHandler()); };
    cef_.get_life_span_handler = [](cef_client_t* s) { return adapt::Give(S(s)->GetLifeSpanHandler()); };
    cef_.get_context_menu_handler = [](cef_client_t* s) { return adapt::Give(S(s)->GetContextMenuHandler()); };
    cef_.get_jsdialog_handler = [](cef_client_t* s) { return adapt::Give(S(s)->GetJsDialogHandler()); };
    cef_.get_keyboard_handler = [](cef_client_t* s) { return adapt::Give(S(s)->GetKeyboardHandler()); };
    cef_.get_load_handler = [](cef_client_t* s) { return adapt::Give(S(s)->GetLoadHandler()); };
    // This callback comes to the client directly, without a handler object in between, so Client
    // overrides deal with process messages themselves.
    cef_.on_process_message_received = [](cef_client_t* s, cef_browser_t* browser, cef_frame_t* frame,
                                          cef_process_id_t source, cef_process_message_t* message) {
      return S(s)->OnProcessMessageReceived(adapt::Wrap(browser), adapt::Wrap(frame), source, adapt::Wrap(message)) ? 1
                                                                                                                      : 0;
    };
  }
  // The getters answer without a reference of the caller's; null for none.
  virtual cef_display_handler_t* GetDisplayHandler() = 0;
  virtual cef_render_handler_t* GetRenderHandler() = 0;
  virtual cef_request_handler_t* GetRequestHandler() = 0;
  virtual cef_life_span_handler_t* GetLifeSpanHandler() = 0;
  // With null the engine has no struct to call through, so the callbacks of that handler are not
  // made for this browser.
  virtual cef_context_menu_handler_t* GetContextMenuHandler() { return nullptr; }
  virtual cef_jsdialog_handler_t* GetJsDialogHandler() { return nullptr; }
  virtual cef_keyboard_handler_t* GetKeyboardHandler() { return nullptr; }
  virtual cef_load_handler_t* GetLoadHandler() { return nullptr; }
  virtual bool OnProcessMessageReceived(Ref<cef_browser_t>, Ref<cef_frame_t>, cef_process_id_t,
                                        Ref<cef_process_message_t>) {
    // False reports the message as not handled, which is the answer of a client that expects none.
    return false;
  }

 private:
  // The argument must be the struct of a Client, since adapt::Self is told which class to lead
  // back to and the pointer type alone does not prove it. The S of the other classes here follows
  // the same rule.
  static Client* S(cef_client_t* self) { return adapt::Self<Client>(self); }
};

// The two methods belong together: the first may take over showing the menu, the second hears of
// the command picked. Both are pure, so a client that gives out this handler has to decide on
// both.
class ContextMenuHandler : public Handler<cef_context_menu_handler_t> {
 public:
  using T = cef_context_menu_handler_t;
  ContextMenuHandler() {
    cef_.run_context_menu = [](T* s, cef_browser_t* browser, cef_frame_t* frame, cef_context_menu_params_t* params,
                               cef_menu_model_t* model, cef_run_context_menu_callback_t* callback) {
      // The callback arrives as a Ref, so an implementation can keep it beyond this call and
      // answer once the user has chosen, instead of blocking the engine while the menu is open.
      return S(s)->RunContextMenu(adapt::Wrap(browser), adapt::Wrap(frame), adapt::Wrap(params), adapt::Wrap(model),
                                  adapt::Wrap(callback))
                 ? 1
                 : 0;
    };
    cef_.on_context_menu_command = [](T* s, cef_browser_t* browser, cef_frame_t* frame,
                                      cef_context_menu_params_t* params, int commandId, cef_event_flags_t flags) {
      return S(s)->OnContextMenuCommand(adapt::Wrap(browser), adapt::Wrap(frame), adapt::Wrap(params), commandId, flags)
                 ? 1
                 : 0;
    };
  }
  // True means the implementation shows the menu itself and owes the engine an answer through
  // callback, either the chosen command or a cancel. False leaves the menu to the engine.
  virtual bool RunContextMenu(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame,
                              Ref<cef_context_menu_params_t> params, Ref<cef_menu_model_t> model,
                              Ref<cef_run_context_menu_callback_t> callback) = 0;
  // True means the command was carried out here; false lets the engine apply its own action for
  // commandId. eventFlags tells which modifier keys and buttons were down.
  virtual bool OnContextMenuCommand(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame,
                                    Ref<cef_context_menu_params_t> params, int commandId,
                                    cef_event_flags_t eventFlags) = 0;

 private:
  static ContextMenuHandler* S(T* self) { return adapt::Self<ContextMenuHandler>(self); }
};

// The four methods have defaults that do nothing, so a subclass overrides just the notices it
// wants.
class DisplayHandler : public Handler<cef_display_handler_t> {
 public:
  using T = cef_display_handler_t;
  DisplayHandler() {
    // The title is passed on as the caller's own pointer. By CEF's convention such a string is
    // valid only during the call, so an override that needs it later must copy the text.
    cef_.on_title_change = [](T* s, cef_browser_t* browser, const cef_string_t* title) {
      S(s)->OnTitleChange(adapt::Wrap(browser), title);
    };
    // The list handle is likewise the caller's: the entries have to be read out before returning,
    // not kept by handle.
    cef_.on_favicon_urlchange = [](T* s, cef_browser_t* browser, cef_string_list_t urls) {
      S(s)->OnFaviconUrlChange(adapt::Wrap(browser), urls);
    };
    cef_.on_console_message = [](T* s, cef_browser_t* browser, cef_log_severity_t level, const cef_string_t* message,
                                 const cef_string_t* source, int line) {
      // The 1 or 0 is a real answer here, not just a notice: 1 stops the engine from also writing
      // the message to its own console output.
      return S(s)->OnConsoleMessage(adapt::Wrap(browser), level, message, source, line) ? 1 : 0;
    };
    cef_.on_cursor_change = [](T* s, cef_browser_t* browser, cef_cursor_handle_t cursor, cef_cursor_type_t type,
                               const cef_cursor_info_t* info) {
      // info describes a custom cursor image and has meaning only when type says the cursor is
      // custom; for the stock shapes type is enough.
      return S(s)->OnCursorChange(adapt::Wrap(browser), cursor, type, info) ? 1 : 0;
    };
  }
  virtual void OnTitleChange(Ref<cef_browser_t>, const cef_string_t*) {}
  virtual void OnFaviconUrlChange(Ref<cef_browser_t>, cef_string_list_t) {}
  virtual bool OnConsoleMessage(Ref<cef_browser_t>, cef_log_severity_t, const cef_string_t*, const cef_string_t*,
                                int) {
    return false;
  }
  virtual bool OnCursorChange(Ref<cef_browser_t>, cef_cursor_handle_t, cef_cursor_type_t, const cef_cursor_info_t*) {
    // False says the cursor change was not handled here.
    return false;
  }

 private:
  static DisplayHandler* S(T* self) { return adapt::Self<DisplayHandler>(self); }
};

// Used for the alert, confirm and prompt dialogs of a page, told apart by type. defaultPrompt
// matters for prompts alone.
class JsDialogHandler : public Handler<cef_jsdialog_handler_t> {
 public:
  using T = cef_jsdialog_handler_t;
  JsDialogHandler() {
    cef_.on_jsdialog = [](T* s, cef_browser_t* browser, const cef_string_t* originUrl, cef_jsdialog_type_t type,
                          const cef_string_t* message, const cef_string_t* defaultPrompt,
                          cef_jsdialog_callback_t* callback, int* suppressMessage) {
      // The C side passes an int pointer where the virtual method takes a bool reference. The
      // local stands between the two and has to live until the call returns, because the reference
      // points into it.
      adapt::Flag suppress(suppressMessage);
      return S(s)->OnJsDialog(adapt::Wrap(browser), originUrl, type, message, defaultPrompt, adapt::Wrap(callback),
                              suppress.value())
                 ? 1
                 : 0;
    };
  }
  // The answer and suppressMessage are read together. True means the dialog is handled here and
  // callback must be run when the user is done, at once or later. False with suppressMessage true
  // drops the message without a dialog; false with it false leaves the dialog to the engine.
  virtual bool OnJsDialog(Ref<cef_browser_t> browser, const cef_string_t* originUrl, cef_jsdialog_type_t type,
                          const cef_string_t* message, const cef_string_t* defaultPrompt,
                          Ref<cef_jsdialog_callback_t> callback, bool& suppressMessage) = 0;

 private:
  static JsDialogHandler* S(T* self) { return adapt::Self<JsDialogHandler>(self); }
};

// A key event can pass here twice: OnPreKeyEvent sees it before the page does, OnKeyEvent after
// the page had its chance and left it unused.
class KeyboardHandler : public Handler<cef_keyboard_handler_t> {
 public:
  using T = cef_keyboard_handler_t;
  KeyboardHandler() {
    cef_.on_pre_key_event = [](T* s, cef_browser_t* browser, const cef_key_event_t* event, cef_event_handle_t osEvent,
                               int* isKeyboardShortcut) {
      adapt::Flag shortcut(isKeyboardShortcut);
      // Returning 1 from this early stage consumes the key, so the page does not get it.
      return S(s)->OnPreKeyEvent(adapt::Wrap(browser), event, osEvent, shortcut.value()) ? 1 : 0;
    };
    cef_.on_key_event = [](T* s, cef_browser_t* browser, const cef_key_event_t* event, cef_event_handle_t osEvent) {
      return S(s)->OnKeyEvent(adapt::Wrap(browser), event, osEvent) ? 1 : 0;
    };
  }
  // The default lets the key go on to the page and leaves the shortcut flag alone. An override
  // that wants the key back in OnKeyEvent as a shortcut sets the flag to true and answers false.
  virtual bool OnPreKeyEvent(Ref<cef_browser_t>, const cef_key_event_t*, cef_event_handle_t, bool&) { return false; }
  // The only pure method of the class, since the keys a page leaves unused are the main reason to
  // supply this handler. True means the key was handled.
  virtual bool OnKeyEvent(Ref<cef_browser_t> browser, const cef_key_event_t* event, cef_event_handle_t osEvent) = 0;

 private:
  static KeyboardHandler* S(T* self) { return adapt::Self<KeyboardHandler>(self); }
};

// Follows a browser from the request for a popup, through its creation, to the last notice before
// it goes away.
class LifeSpanHandler : public Handler<cef_life_span_handler_t> {
 public:
  using T = cef_life_span_handler_t;
  LifeSpanHandler() {
    cef_.on_before_popup = [](T* s, cef_browser_t* browser, cef_frame_t* frame, const cef_string_t* targetUrl,
                              const cef_string_t* targetFrameName, cef_window_open_disposition_t disposition,
                              int userGesture, const cef_popup_features_t* features, cef_window_info_t* windowInfo,
                              cef_client_t** client, cef_browser_settings_t* settings,
                              cef_dictionary_value_t** extraInfo, int* noJavascriptAccess) {
      // client and extraInfo are pointers to object pointers that the callee may replace. The
      // locals present them as Ref references, so an override assigns a smart pointer instead of
      // counting references by hand.
      adapt::ObjectOut<cef_client_t> clientOut(client);
      adapt::ObjectOut<cef_dictionary_value_t> extraOut(extraInfo);
      adapt::Flag noAccess(noJavascriptAccess);
      // features is for reading only, while windowInfo and settings are passed straight through:
      // what an override writes there lands in the caller's structs without a copy back.
      return S(s)->OnBeforePopup(adapt::Wrap(browser), adapt::Wrap(frame), targetUrl, targetFrameName, disposition,
                                 userGesture != 0, features, windowInfo, clientOut.value(), settings,
                                 extraOut.value(), noAccess.value())
                 ? 1
                 : 0;
    };
    cef_.on_before_close = [](T* s, cef_browser_t* browser) { S(s)->OnBeforeClose(adapt::Wrap(browser)); };
    cef_.on_after_created = [](T* s, cef_browser_t* browser) { S(s)->OnAfterCreated(adapt::Wrap(browser)); };
  }
  // True cancels the popup.
  virtual bool OnBeforePopup(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame, const cef_string_t* targetUrl,
                             const cef_string_t* targetFrameName, cef_window_open_disposition_t disposition,
                             bool userGesture, const cef_popup_features_t* features, cef_window_info_t* windowInfo,
                             Ref<cef_client_t>& client, cef_browser_settings_t* settings,
                             Ref<cef_dictionary_value_t>& extraInfo, bool& noJavascriptAccess) = 0;
  // The last callback for this browser in the CEF life cycle, so an implementation lets go of the
  // references it holds to the browser here. It is pure so that this step cannot be forgotten.
  virtual void OnBeforeClose(Ref<cef_browser_t> browser) = 0;
  // From this call on the browser object can be used; a subclass that obtains its browser in some
  // other way can leave the empty default.
  virtual void OnAfterCreated(Ref<cef_browser_t>) {}

 private:
  static LifeSpanHandler* S(T* self) { return adapt::Self<LifeSpanHandler>(self); }
};

// The three methods are pure, so a client that answers this handler takes part in loading state,
// start and failure alike.
class LoadHandler : public Handler<cef_load_handler_t> {
 public:
  using T = cef_load_handler_t;
  LoadHandler() {
    cef_.on_loading_state_change = [](T* s, cef_browser_t* browser, int isLoading, int canGoBack, int canGoForward) {
      // The ints are compared with 0 so that any nonzero value counts as true: isLoading 1,
      // canGoBack 0 and canGoForward 0 arrive as true, false, false.
      S(s)->OnLoadingStateChange(adapt::Wrap(browser), isLoading != 0, canGoBack != 0, canGoForward != 0);
    };
    cef_.on_load_start = [](T* s, cef_browser_t* browser, cef_frame_t* frame, cef_transition_type_t transition) {
      S(s)->OnLoadStart(adapt::Wrap(browser), adapt::Wrap(frame), transition);
    };
    cef_.on_load_error = [](T* s, cef_browser_t* browser, cef_frame_t* frame, cef_errorcode_t error,
                            const cef_string_t* errorText, const cef_string_t* failedUrl) {
      S(s)->OnLoadError(adapt::Wrap(browser), adapt::Wrap(frame), error, errorText, failedUrl);
    };
  }
  // Describes the browser as a whole and so has no frame argument, unlike the two methods below.
  virtual void OnLoadingStateChange(Ref<cef_browser_t> browser, bool isLoading, bool canGoBack,
                                    bool canGoForward) = 0;
  // Called per frame, so a page with subframes can cause several calls; an implementation that
  // tracks just the page has to check whether frame is the main one.
  virtual void OnLoadStart(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame, cef_transition_type_t transition) = 0;
  // failedUrl names the address that did not load, which need not be what the frame shows now.
  // Both strings belong to the caller.
  virtual void OnLoadError(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame, cef_errorcode_t error,
                           const cef_string_t* errorText, const cef_string_t* failedUrl) = 0;

 private:
  static LoadHandler* S(T* self) { return adapt::Self<LoadHandler>(self); }
};

// Serves windowless rendering: the engine asks for geometry through the get methods, then delivers
// pixels through OnPaint. A drop-down popup is drawn apart from the page, with its own visibility
// and size notices.
class RenderHandler : public Handler<cef_render_handler_t> {
 public:
  using T = cef_render_handler_t;
  RenderHandler() {
    cef_.get_screen_info = [](T* s, cef_browser_t* browser, cef_screen_info_t* info) {
      return S(s)->GetScreenInfo(adapt::Wrap(browser), info) ? 1 : 0;
    };
    cef_.get_view_rect = [](T* s, cef_browser_t* browser, cef_rect_t* rect) {
      // This callback has no return value, so the rectangle filled in through the pointer is the
      // whole answer.
      S(s)->GetViewRect(adapt::Wrap(browser), rect);
    };
    cef_.get_screen_point = [](T* s, cef_browser_t* browser, int viewX, int viewY, int* screenX, int* screenY) {
      return S(s)->GetScreenPoint(adapt::Wrap(browser), viewX, viewY, screenX, screenY) ? 1 : 0;
    };
    cef_.on_popup_show = [](T* s, cef_browser_t* browser, int show) {
      S(s)->OnPopupShow(adapt::Wrap(browser), show != 0);
    };
    cef_.on_popup_size = [](T* s, cef_browser_t* browser, const cef_rect_t* rect) {
      S(s)->OnPopupSize(adapt::Wrap(browser), rect);
    };
    cef_.on_paint = [](T* s, cef_browser_t* browser, cef_paint_element_type_t type, size_t count,
                       const cef_rect_t* rects, const void* buffer, int width, int height) {
      // type tells whether the pixels are those of the page or of the popup, and the rectangles
      // mark the parts that changed. The array and the buffer are not copied on the way.
      S(s)->OnPaint(adapt::Wrap(browser), type, count, rects, buffer, width, height);
    };
  }
  // The only pure method here. True says that info was filled in; false says it was not.
  virtual bool GetScreenInfo(Ref<cef_browser_t> browser, cef_screen_info_t* info) = 0;
  // The default leaves the rectangle as the caller passed it, so a subclass that has a view size
  // to report must override this.
  virtual void GetViewRect(Ref<cef_browser_t>, cef_rect_t*) {}
  // False tells the engine that no position was given, and the two output ints stay untouched.
  virtual bool GetScreenPoint(Ref<cef_browser_t>, int, int, int*, int*) { return false; }
  virtual void OnPopupShow(Ref<cef_browser_t>, bool) {}
  virtual void OnPopupSize(Ref<cef_browser_t>, const cef_rect_t*) {}
  // The buffer holds width times height pixels of 4 bytes, so 800 by 600 means 1,920,000 bytes. It
  // is valid only during the call, so an override copies or uploads what it wants to keep.
  virtual void OnPaint(Ref<cef_browser_t>, cef_paint_element_type_t, size_t, const cef_rect_t*, const void*, int,
                       int) {}

 private:
  static RenderHandler* S(T* self) { return adapt::Self<RenderHandler>(self); }
};

// Decides on matters of whole requests: who watches a resource load, which credentials to give and
// what to do on a certificate error.
class RequestHandler : public Handler<cef_request_handler_t> {
 public:
  using T = cef_request_handler_t;
  RequestHandler() {
    cef_.get_resource_request_handler = [](T* s, cef_browser_t* browser, cef_frame_t* frame, cef_request_t* request,
                                           int isNavigation, int isDownload, const cef_string_t* initiator,
                                           int* disableDefaultHandling) {
      adapt::Flag disable(disableDefaultHandling);
      // adapt::Give is applied to the answer because the getter grants no reference. disable is
      // still alive while the virtual method runs, so the override can set it next to choosing a
      // handler.
      return adapt::Give(S(s)->GetResourceRequestHandler(adapt::Wrap(browser), adapt::Wrap(frame),
                                                         adapt::Wrap(request), isNavigation != 0, isDownload != 0,
                                                         initiator, disable.value()));
    };
    cef_.get_auth_credentials = [](T* s, cef_browser_t* browser, const cef_string_t* originUrl, int isProxy,
                                   const cef_string_t* host, int port, const cef_string_t* realm,
                                   const cef_string_t* scheme, cef_auth_callback_t* callback) {
      // realm and scheme come from the server's or proxy's challenge, and isProxy tells which of
      // the two asked. The callback is wrapped so that the user name and password can be supplied
      // after this call has returned.
      return S(s)->GetAuthCredentials(adapt::Wrap(browser), originUrl, isProxy != 0, host, port, realm, scheme,
                                      adapt::Wrap(callback))
                 ? 1
                 : 0;
    };
    cef_.on_certificate_error = [](T* s, cef_browser_t* browser, cef_errorcode_t error, const cef_string_t* url,
                                   cef_sslinfo_t* info, cef_callback_t* callback) {
      return S(s)->OnCertificateError(adapt::Wrap(browser), error, url, adapt::Wrap(info), adapt::Wrap(callback)) ? 1
                                                                                                                  : 0;
    };
    cef_.on_render_process_terminated = [](T* s, cef_browser_t* browser, cef_termination_status_t status) {
      S(s)->OnRenderProcessTerminated(adapt::Wrap(browser), status);
    };
  }
  // Answers without a reference of the caller's; null for the default.
  virtual cef_resource_request_handler_t* GetResourceRequestHandler(Ref<cef_browser_t> browser,
                                                                    Ref<cef_frame_t> frame,
                                                                    Ref<cef_request_t> request, bool isNavigation,
                                                                    bool isDownload, const cef_string_t* initiator,
                                                                    bool& disableDefaultHandling) = 0;
  virtual bool GetAuthCredentials(Ref<cef_browser_t>, const cef_string_t*, bool, const cef_string_t*, int,
                                  const cef_string_t*, const cef_string_t*, Ref<cef_auth_callback_t>) {
    // False means no credentials will follow, so the request goes on without them.
    return false;
  }
  virtual bool OnCertificateError(Ref<cef_browser_t>, cef_errorcode_t, const cef_string_t*, Ref<cef_sslinfo_t>,
                                  Ref<cef_callback_t>) {
    // False lets the error stand and the request is cancelled, so a page with a bad certificate
    // loads only if an override answers true and continues through the callback.
    return false;
  }
  // The default ignores the loss of the render process; an override can use status to tell a crash
  // from a normal end.
  virtual void OnRenderProcessTerminated(Ref<cef_browser_t>, cef_termination_status_t) {}

 private:
  static RequestHandler* S(T* self) { return adapt::Self<RequestHandler>(self); }
};

// Follows one resource request: before it is sent, at a redirect and when it is finished. The
// first two must be implemented, the last is optional.
class ResourceRequestHandler : public Handler<cef_resource_request_handler_t> {
 public:
  using T = cef_resource_request_handler_t;
  ResourceRequestHandler() {
    cef_.on_before_resource_load = [](T* s, cef_browser_t* browser, cef_frame_t* frame, cef_request_t* request,
                                      cef_callback_t* callback) {
      // The result is an enum with more than two outcomes, so it is returned as it is instead of
      // being reduced to 1 or 0.
      return S(s)->OnBeforeResourceLoad(adapt::Wrap(browser), adapt::Wrap(frame), adapt::Wrap(request),
                                        adapt::Wrap(callback));
    };
    cef_.on_resource_redirect = [](T* s, cef_browser_t* browser, cef_frame_t* frame, cef_request_t* request,
                                   cef_response_t* response, cef_string_t* newUrl) {
      // newUrl is not const: it holds the redirect target on entry, and an override may write
      // another address into the same string to change where the request goes.
      S(s)->OnResourceRedirect(adapt::Wrap(browser), adapt::Wrap(frame), adapt::Wrap(request), adapt::Wrap(response),
                               newUrl);
    };
    cef_.on_resource_load_complete = [](T* s, cef_browser_t* browser, cef_frame_t* frame, cef_request_t* request,
                                        cef_response_t* response, cef_urlrequest_status_t status, int64_t length) {
      S(s)->OnResourceLoadComplete(adapt::Wrap(browser), adapt::Wrap(frame), adapt::Wrap(request),
                                   adapt::Wrap(response), status, length);
    };
  }
  // The answer says whether to continue, to cancel or to decide later. In the last case the
  // request waits until callback is run, so the override has to keep that Ref.
  virtual cef_return_value_t OnBeforeResourceLoad(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame,
                                                  Ref<cef_request_t> request, Ref<cef_callback_t> callback) = 0;
  virtual void OnResourceRedirect(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame, Ref<cef_request_t> request,
                                  Ref<cef_response_t> response, cef_string_t* newUrl) = 0;
  // status separates success from failure or cancellation, so the length alone does not prove that
  // the resource arrived whole.
  virtual void OnResourceLoadComplete(Ref<cef_browser_t>, Ref<cef_frame_t>, Ref<cef_request_t>, Ref<cef_response_t>,
                                      cef_urlrequest_status_t, int64_t) {}

 private:
  static ResourceRequestHandler* S(T* self) { return adapt::Self<ResourceRequestHandler>(self); }
};

}  // namespace browser::cef::handler
